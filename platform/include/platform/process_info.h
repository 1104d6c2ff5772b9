#pragma once

#include <cstdint>

namespace platform {

std::uint32_t currentProcessId();
// The kernel's id of the calling thread (what tools such as ps and top show).
std::uint32_t currentThreadId();

}  // namespace platform
