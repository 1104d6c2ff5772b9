#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

// Files the service writes in folders that a user can write. Such a user could plant a link at
// any name below the folder and so redirect the service's writes to a file of its choosing; these
// calls never follow a link at a name they open or create below the base folder.

// Who owns a folder (after resolving links in its own path); nullopt when it is no folder.
std::optional<std::uint32_t> folderOwner(const std::filesystem::path& folder);

// Opens `relative` below `base` for appending, creating the folders on the way (mode 0700) and the
// file (mode 0600) where missing. Every name below base is opened with O_NOFOLLOW, so a link
// there fails the open (ELOOP or ENOTDIR) instead of being followed. What it creates belongs to
// the owner of base when the process may give it away (it runs as root), so a user's own folder
// holds only the user's files. Returns the descriptor (close-on-exec), or -1 with errno set.
int openForAppendBelow(const std::filesystem::path& base, const std::filesystem::path& relative);

// Opens the folder `relative` below `base` for reading its entries, without following a link at
// any name below base. Returns the descriptor (close-on-exec), or -1 with errno set.
int openFolderBelow(const std::filesystem::path& base, const std::filesystem::path& relative);

// Opens the folder `relative` below `base` as openFolderBelow does, making the folders on the way
// that are missing (mode 0700, given to the owner of base when the process runs as root). Returns
// the descriptor (close-on-exec), or -1 with errno set.
int makeFolderBelow(const std::filesystem::path& base, const std::filesystem::path& relative);

// Writes all n bytes to fd, again after an interruption; false (errno set) when a write fails.
bool writeWhole(int fd, const void* data, std::size_t n);

}  // namespace platform
