#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace platform::networkmanager {

// Reads at most limit bytes of a small file the system keeps (a lease file, the kernel's neighbour
// table); no link is followed at its name. False when it cannot be opened.
bool readSystemFile(const std::filesystem::path& file, std::size_t limit, std::string& out);

}  // namespace platform::networkmanager
