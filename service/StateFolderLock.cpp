#include "StateFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// A holder writes its pid just after it took the lock: a reader that comes between waits a little.
constexpr int kPidReads = 20;
constexpr std::chrono::milliseconds kPidReadPause{10};
// A lock file its holder removed while this process waited for it is opened again, a few times.
constexpr int kLockTries = 8;

int readPid(int fd) {
    char text[32] = {};
    for (int i = 0; i < kPidReads; ++i) {
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        if (n > 0) {
            text[n] = '\0';
            char* end = nullptr;
            const long pid = std::strtol(text, &end, 10);
            if (end != text && pid > 0 && pid <= 0x3FFFFFFF) return static_cast<int>(pid);
        }
        std::this_thread::sleep_for(kPidReadPause);
    }
    return 0;
}

// The runtime lock's name: a hash of the folder's path (FNV-1a), which may be longer than a name.
std::string pathLockName(const std::string& path) {
    std::uint64_t h = 14695981039346656037ull;
    for (const unsigned char c : path) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char name[48];
    std::snprintf(name, sizeof name, "state-%016" PRIx64 ".lock", h);
    return name;
}

// Opens (making it) and locks the file `name` in the folder `dir`; `shown` names it in errors.
// Held: fd is the locked file, and the name still leads to it.
StateFolderLock::Result lockFile(int dir, const std::string& name, const std::string& shown, const std::string& text,
                                 int& fd, int& holderPid, std::string& error) {
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
        // Close-on-exec: the programs the service starts must not carry the lock beyond its end.
        fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = shown + ": " + std::strerror(errno);
            return StateFolderLock::Result::Failed;
        }
        struct stat st{};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
            ::close(fd);
            error = shown + " is not a plain file of its own";
            return StateFolderLock::Result::Failed;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int lockError = errno;
            if (lockError == EWOULDBLOCK) holderPid = readPid(fd);
            ::close(fd);
            if (lockError == EWOULDBLOCK) return StateFolderLock::Result::InUse;
            error = shown + ": " + std::strerror(lockError);
            return StateFolderLock::Result::Failed;
        }
        // The holder before may have removed the file between this open and the lock: then the lock
        // is on a file nobody else finds, and the name is opened again.
        struct stat now{};
        if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino) {
            // Should the pid not be written, the lock holds all the same; a refused start cannot name this process.
            if (::ftruncate(fd, 0) == 0) {
                [[maybe_unused]] const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
            }
            return StateFolderLock::Result::Held;
        }
        ::close(fd);
    }
    error = shown + ": it was removed and made again " + std::to_string(kLockTries) + " times while it was taken";
    return StateFolderLock::Result::Failed;
}

// Whether st is a folder of this account's own that nobody else may write in.
bool ownPrivateFolder(const struct stat& st, uid_t uid) {
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder for the runtime lock, opened (made when missing): -1 with the reason when it is not
// a folder of this account's own that no one else may write in (in /tmp another account could
// have put one there first) or is a link.
int openOwnFolder(const std::filesystem::path& dir, std::string& why) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        why = dir.string() + ": " + std::strerror(errno);
        return -1;
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !ownPrivateFolder(st, ::geteuid())) {
        if (fd >= 0) ::close(fd);
        why = dir.string() + " is not a folder of this account's own that only it may write in";
        return -1;
    }
    return fd;
}

}  // namespace

StateFolderLock::StateFolderLock(std::filesystem::path runtimeDir) : runtimeDir_(std::move(runtimeDir)) {}

StateFolderLock::~StateFolderLock() { release(); }

void StateFolderLock::release() {
    if (pathFd_ >= 0) {
        // Removed while still held: whoever opened it meanwhile finds the name gone once it has the
        // lock, and opens it again. Only in the folder it was made in, and only this very file.
        struct stat held{}, named{};
        if (::fstat(pathFd_, &held) == 0 &&
            ::fstatat(runtimeFd_, pathLockName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            ::unlinkat(runtimeFd_, pathLockName_.c_str(), 0);
        }
        ::close(pathFd_);
        pathFd_ = -1;
    }
    if (runtimeFd_ >= 0) {
        ::close(runtimeFd_);
        runtimeFd_ = -1;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::filesystem::path StateFolderLock::runtimeDirFor(std::uint32_t uid, const char* xdgRuntimeDir) {
    if (uid == 0) return "/run/harbo";
    struct stat st{};
    if (xdgRuntimeDir && xdgRuntimeDir[0] == '/' && ::lstat(xdgRuntimeDir, &st) == 0 && ownPrivateFolder(st, uid)) {
        return std::filesystem::path(xdgRuntimeDir) / "harbo";
    }
    return "/tmp/harbo-" + std::to_string(uid);
}

StateFolderLock::Result StateFolderLock::take(const std::filesystem::path& stateDir, int& holderPid, std::string& error) {
    holderPid = 0;
    release();
    std::error_code ec;
    std::filesystem::create_directories(stateDir, ec);
    const std::filesystem::path folder = std::filesystem::weakly_canonical(std::filesystem::absolute(stateDir, ec), ec);

    // First the lock named after the folder's path, which a deleted folder does not take along.
    notice_.clear();
    const std::filesystem::path runtime =
        runtimeDir_.empty() ? runtimeDirFor(static_cast<std::uint32_t>(::geteuid()), std::getenv("XDG_RUNTIME_DIR"))
                            : runtimeDir_;
    const std::string pid = std::to_string(::getpid()) + "\n";
    std::string why;
    const int rdir = openOwnFolder(runtime, why);
    if (rdir < 0) {
        notice_ = why + ": the state folder's own lock holds alone (a second service on the folder is still refused, "
                        "but not once the folder was deleted under this one)";
    } else {
        const std::string name = pathLockName(folder.string());
        int pathFd = -1;
        const Result r = lockFile(rdir, name, (runtime / name).string(), pid + folder.string() + "\n", pathFd, holderPid, error);
        if (r != Result::Held) {
            ::close(rdir);
            return r;
        }
        pathFd_ = pathFd;
        runtimeFd_ = rdir;
        pathLockName_ = name;
    }

    const int dir = ::open(stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        error = stateDir.string() + ": " + std::strerror(errno);
        release();
        return Result::Failed;
    }
    const Result r = lockFile(dir, kFileName, (stateDir / kFileName).string(), pid, fd_, holderPid, error);
    ::close(dir);
    if (r != Result::Held) {
        fd_ = -1;
        release();
    }
    return r;
}
