#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::logind {

// Where the desktop system's special folders lie in a Linux home, relative to the home: the
// profile is the home itself, the roaming application data the XDG configuration folder
// (".config"), the local application data the XDG data folder (".local/share"), Desktop and
// Documents the folders the user's user-dirs.dirs names (XDG_DESKTOP_DIR, XDG_DOCUMENTS_DIR) when
// they lie in the home, else "Desktop" and "Documents". nullopt for an id not known here.
std::optional<std::filesystem::path> homeFolder(int folderId, const std::filesystem::path& home,
                                                const std::string& userDirs);

// The text of the home's ".config/user-dirs.dirs" when it is a regular file of the home's owner
// (at most 64 KiB), read without following a link below the home; empty otherwise.
std::string readUserDirs(const std::filesystem::path& home);

// base/relative as a folder that exists, made when missing (no link followed below base; what is
// made belongs to base's owner). With owner set, the folder must belong to that account, so the
// service never writes for a user in a folder the user pointed elsewhere. False with the
// system's error code.
bool folderBelow(const std::filesystem::path& base, const std::filesystem::path& relative,
                 std::optional<std::uint32_t> owner, std::filesystem::path& out, std::uint32_t& error);

}  // namespace platform::logind
