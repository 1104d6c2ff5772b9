#pragma once

// The owner rule's walks that the model of what a program loads (loaded_files.cpp) judges each
// file and folder it finds by: the same rule as programSafeFor's, on descriptors.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/safe_files.h"

namespace platform::judging {

// Closes a descriptor on every way out.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_;
};

// What judgeFile comes to at the end of the path.
enum class FileKind {
    Plain,   // a plain file that nobody else may write
    Socket,  // a socket: who may connect to it is no change of it, so its owner alone is judged
};

// The rule of programSafeFor (openSocketSafeFor for a socket), walked through descriptors: each
// folder is the one folderSafeFor's walk reached, the name is opened in it without following a
// link, and a link is read through its own descriptor. The real path of the file judged, with its
// descriptor (O_PATH) in `file`, the folder holding it in `folder` and its name there in `name`.
std::optional<std::filesystem::path> judgeFile(const std::filesystem::path& program, const Accounts& account,
                                               std::string* why, Fd& folder, Fd& file, std::string& name,
                                               FileKind kind = FileKind::Plain);

// The whole text of the file openFileSafeFor opens for `account`, at most maxBytes; nullopt with
// `why` naming the file and what failed.
std::optional<std::string> readFileSafeFor(const std::filesystem::path& file, const Accounts& account,
                                           std::size_t maxBytes, std::string& why);

// The real path of a folder that no account other than root and `accounts` can change, or of the
// place it would be made: a folder that exists passes folderOnlyFor's rule (its descriptor in
// `reached`); for a missing one, the deepest folder of its path that exists does, so nobody else
// can make it or put anything below it (`reached` left empty). A missing part named "..",
// or a link that leads nowhere, fails.
std::optional<std::filesystem::path> closedOrPlace(const std::filesystem::path& folder, const Accounts& accounts,
                                                   std::string* why, Fd* reached);

}  // namespace platform::judging
