#pragma once

#include <filesystem>
#include <string>

// One harboService per state folder. Two exclusive locks, held for the life of the process:
// - on the file "harboService.lock" in the folder, which also names the holder's pid;
// - on a lock file named after the folder's path in a runtime folder of the account's own
//   ($XDG_RUNTIME_DIR/harbo, else /run/harbo for root, else /tmp/harbo-<uid>): a user who deletes
//   the state folder under a running service (to start the demo afresh) deletes the first lock
//   with it, and a second service on the same path is still refused by this one.
// The kernel lets both go however the process ends (a kill -9 included), so a lock is never left
// behind; the runtime lock file is removed when the holder lets go in order.
class StateFolderLock {
public:
    static constexpr const char* kFileName = "harboService.lock";

    enum class Result {
        Held,   // this process holds the folder now
        InUse,  // another process holds it: holderPid (0 when it cannot be told)
        Failed  // a lock file cannot be used: error
    };

    // runtimeDir: where the lock named after the folder's path lives; empty: the account's own
    // runtime folder, as above.
    explicit StateFolderLock(std::filesystem::path runtimeDir = {});
    ~StateFolderLock();
    StateFolderLock(const StateFolderLock&) = delete;
    StateFolderLock& operator=(const StateFolderLock&) = delete;

    // Makes the folder when it is missing. The lock files are opened without following a link.
    Result take(const std::filesystem::path& stateDir, int& holderPid, std::string& error);

    // The runtime folder of this process's account (see above), made when missing and checked to
    // be a folder of the account's own that nobody else may write in.
    static bool accountRuntimeDir(std::filesystem::path& dir, std::string& error);

private:
    void release();

    std::filesystem::path runtimeDir_;
    int fd_ = -1;
    int pathFd_ = -1;
    std::filesystem::path pathLock_;
};
