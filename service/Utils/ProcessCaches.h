#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// Answers about the machine that the process reads once and keeps for its life. They live here,
// not inside their readers, so that the test programs can empty them for each test.
namespace osko::processcaches {

inline constexpr std::int32_t kBuildUnset = -1;

// The Windows build (Utils::getCachedWindowsBuild): read lock-free once filled; filled under the
// lock, so two first callers compute it once.
struct WindowsBuild {
    std::mutex mutex;
    std::atomic<std::int32_t> value{kBuildUnset};
};
WindowsBuild& windowsBuild();

// Whether the service runs under the system profile (Utils::isSystemAccount): once true, kept.
std::atomic<bool>& systemAccount();

}  // namespace osko::processcaches
