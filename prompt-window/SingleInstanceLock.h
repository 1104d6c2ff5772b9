#pragma once

#include <filesystem>

// A process-wide named mutex in the manner of the system's: whoever creates it first holds it for
// the life of the process; a later creator learns that it already exists. Here it is an exclusive
// flock on a lock file, so it is released whenever the holder ends, however it ends.
class SingleInstanceLock {
public:
    enum class Result {
        Created,        // this process now holds it
        AlreadyExists,  // another process holds it
        Failed,         // the lock file could not be made or opened
    };

    SingleInstanceLock() = default;
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    Result create(const std::filesystem::path& lockFile);

private:
    int fd_ = -1;
};
