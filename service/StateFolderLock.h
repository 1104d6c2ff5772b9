#pragma once

#include <filesystem>
#include <string>

// One harboService per state folder: an exclusive lock on the file "harboService.lock" in the
// folder, held for the life of the process. The kernel lets the lock go however the process ends
// (a kill -9 included), so a lock is never left behind. The holder's pid stands in the file for
// the service that is refused.
class StateFolderLock {
public:
    static constexpr const char* kFileName = "harboService.lock";

    enum class Result {
        Held,   // this process holds the folder now
        InUse,  // another process holds it: holderPid (0 when it cannot be told)
        Failed  // the lock file cannot be used: error
    };

    StateFolderLock() = default;
    ~StateFolderLock();
    StateFolderLock(const StateFolderLock&) = delete;
    StateFolderLock& operator=(const StateFolderLock&) = delete;

    // Makes the folder when it is missing. The lock file is opened without following a link.
    Result take(const std::filesystem::path& stateDir, int& holderPid, std::string& error);

private:
    int fd_ = -1;
};
