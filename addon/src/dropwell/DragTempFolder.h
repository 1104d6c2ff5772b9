#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace dropwell {

// A drag's own folder for downloaded files: made fresh (mode 0700) for each drag, every file in it
// created exclusively, so a download only ever writes a file this drag made. The folder is held
// open from its making: its files are made and removed through it, never through a link put in
// its place.
class DragTempFolder {
public:
    // A new folder "dropwell-XXXXXX" under root (empty: the system's temporary folder); nullptr
    // when it cannot be made (logged).
    static std::shared_ptr<DragTempFolder> create(const std::filesystem::path& root = {});
    // Removes the folder when it is empty; files a drop target may still read stay (KeptFolders
    // removes those of a file list later).
    ~DragTempFolder();
    DragTempFolder(const DragTempFolder&) = delete;
    DragTempFolder& operator=(const DragTempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // A new empty file for one stream's download of file `index`.
    std::optional<std::filesystem::path> createStreamFile(int index);
    // A new empty file named after a phone's file (see safeBaseName); when the name is taken, a
    // "1" goes before its extension ("a.txt" -> "a1.txt", "readme" -> "readme1") until it is free.
    std::optional<std::filesystem::path> reserveFile(std::string_view name);
    // Whether path is a file this folder created (and has not removed).
    bool owns(const std::filesystem::path& path) const;
    // Deletes a file this folder created; anything else is left alone. Result of the removal:
    // 0 removed, -1 not.
    int remove(const std::filesystem::path& path);

    // A phone's file name as a plain name in one folder: valid UTF-8 (each byte that is none
    // becomes U+FFFD), the part after the last "/" or "\", without control characters; a device
    // name of the desktop system (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any extension) gets a
    // "_" in front; at most 255 bytes, cut between characters, the extension kept; what is then
    // "", "." or ".." (or dots alone) becomes "file".
    static std::string safeBaseName(std::string_view name);

private:
    DragTempFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    bool createExclusive(const std::filesystem::path& file);

    std::filesystem::path path_;
    int fd_ = -1;  // the folder, open
    mutable std::mutex mutex_;
    std::set<std::filesystem::path> files_;
    std::atomic<unsigned> sequence_{0};
};

}  // namespace dropwell
