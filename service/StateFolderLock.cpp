#include "StateFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// A holder writes its pid just after it took the lock: a reader that comes between waits a little.
constexpr int kPidReads = 20;
constexpr std::chrono::milliseconds kPidReadPause{10};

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

}  // namespace

StateFolderLock::~StateFolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

StateFolderLock::Result StateFolderLock::take(const std::filesystem::path& stateDir, int& holderPid, std::string& error) {
    holderPid = 0;
    std::error_code ec;
    std::filesystem::create_directories(stateDir, ec);
    const int dir = ::open(stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        error = stateDir.string() + ": " + std::strerror(errno);
        return Result::Failed;
    }
    // Close-on-exec: the programs the service starts must not carry the lock beyond its end.
    const int fd = ::openat(dir, kFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int openError = errno;
    ::close(dir);
    if (fd < 0) {
        error = (stateDir / kFileName).string() + ": " + std::strerror(openError);
        return Result::Failed;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        error = (stateDir / kFileName).string() + " is not a plain file of its own";
        return Result::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int lockError = errno;
        if (lockError == EWOULDBLOCK) holderPid = readPid(fd);
        ::close(fd);
        if (lockError == EWOULDBLOCK) return Result::InUse;
        error = (stateDir / kFileName).string() + ": " + std::strerror(lockError);
        return Result::Failed;
    }
    // Should the pid not be written, the lock holds all the same; a refused start cannot name this process.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return Result::Held;
}
