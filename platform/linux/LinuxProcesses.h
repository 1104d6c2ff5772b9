#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/processes.h"

namespace platform {

class LinuxChild;

// Starts a program as LinuxProcesses does (see ProcessStart; its own session, default signal
// handling, /dev/null as its standard streams, no other descriptor of the starter, the descriptor
// limit the process was given), leaving its end to the caller to collect. The child's id, or -1
// with error set.
pid_t spawnProgram(const ProcessStart& what, std::uint32_t& error);

// Programs started with posix_spawn from an argv vector. Each child is watched through a pidfd
// by one collector thread (started with the first child, joined on destruction), so a program
// that ends is collected even when nobody waits for it.
class LinuxProcesses final : public IProcesses {
public:
    // onlyBelow: when set, snapshots list only processes whose program file lies below it.
    explicit LinuxProcesses(const std::filesystem::path& onlyBelow = {});
    ~LinuxProcesses() override;
    LinuxProcesses(const LinuxProcesses&) = delete;
    LinuxProcesses& operator=(const LinuxProcesses&) = delete;

    std::shared_ptr<IChildProcess> start(const ProcessStart& what, std::uint32_t& error) override;
    // Reads /proc; processes that ended but were not yet collected by their parent are left out,
    // and so, with onlyBelow set, are those whose program file cannot be read or lies elsewhere.
    bool snapshot(std::vector<ProcessEntry>& out, std::uint32_t& error) override;
    // SIGKILL to the process, then to each process below it as the snapshot shows them.
    bool terminateTree(std::uint32_t pid, std::uint32_t& error) override;

private:
    void collectLoop();
    void wake();

    std::string onlyBelow_;  // with a trailing '/'; empty: every process
    std::mutex mutex_;
    std::vector<std::shared_ptr<LinuxChild>> children_;  // started and not yet collected
    bool stopping_ = false;
    int wakeFd_ = -1;
    std::thread collector_;
};

}  // namespace platform
