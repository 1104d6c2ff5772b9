#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// One harboService per state folder. Two exclusive locks, held for the life of the process:
// - on the file "harboService.lock" in the folder, which also names the holder's pid;
// - on a lock file named after the folder's path in a runtime folder of the account's own
//   (runtimeDirFor): a user who deletes the state folder under a running service (to start the
//   demo afresh) deletes the first lock with it, and a second service on the same path is still
//   refused by this one. Where that folder is not the account's own (another account made it
//   first in /tmp, or others may write in it), it is not used: the state folder's own lock holds
//   alone and notice() says why; another account never keeps a service from starting.
// The kernel lets both go however the process ends (a kill -9 included), so a lock is never left
// behind; the runtime lock file is removed when the holder lets go in order, in the folder it was
// made in (the folder's name swapped for a link meanwhile leads nowhere else).
class StateFolderLock {
public:
    static constexpr const char* kFileName = "harboService.lock";

    enum class Result {
        Held,   // this process holds the folder now
        InUse,  // another process holds it: holderPid (0 when it cannot be told)
        Failed  // a lock file cannot be used: error
    };

    // runtimeDir: where the lock named after the folder's path lives; empty: the account's own
    // runtime folder (runtimeDirFor this process's account and XDG_RUNTIME_DIR).
    explicit StateFolderLock(std::filesystem::path runtimeDir = {});
    ~StateFolderLock();
    StateFolderLock(const StateFolderLock&) = delete;
    StateFolderLock& operator=(const StateFolderLock&) = delete;

    // Makes the folder when it is missing. The lock files are opened without following a link.
    Result take(const std::filesystem::path& stateDir, int& holderPid, std::string& error);
    // After a take that holds the folder: why the lock named after its path was not taken (its
    // runtime folder is not the account's own); empty when it was.
    const std::string& notice() const { return notice_; }

    // Where the runtime lock of the account with this uid lives: root's in /run/harbo only (a
    // root service run through "sudo -E" carries a user's XDG_RUNTIME_DIR); another account's in
    // $XDG_RUNTIME_DIR/harbo when xdgRuntimeDir is a folder of its own that nobody else may
    // write in, else in /tmp/harbo-<uid>.
    static std::filesystem::path runtimeDirFor(std::uint32_t uid, const char* xdgRuntimeDir);

private:
    void release();

    std::filesystem::path runtimeDir_;
    int fd_ = -1;
    int pathFd_ = -1;
    int runtimeFd_ = -1;  // the folder the path lock was made in
    std::string pathLockName_;
    std::string notice_;
};
