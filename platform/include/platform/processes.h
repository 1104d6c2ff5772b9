#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The account a program runs under: user, primary group and supplementary groups.
struct RunAs {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::vector<std::uint32_t> groups;
};

// What a program is started with. The program runs from an argv vector, never through a shell.
struct ProcessStart {
    std::filesystem::path program;   // the file to run (no search on PATH)
    std::vector<std::string> argv;   // argv[0] included; empty: the program path alone
    // "NAME=value" entries; nullopt: the service's own environment.
    std::optional<std::vector<std::string>> environment;
    std::filesystem::path workingDir;  // empty: the service's current folder
    // nullopt: the service's own account. Set: the program takes exactly these ids before it
    // runs (which needs the rights to change them; the start fails otherwise).
    std::optional<RunAs> runAs;
    // The "cgroup.procs" file of a control group, open for writing (not taken over; -1: none). The
    // program joins that group before it runs anything, while it still has the starter's rights,
    // so neither it nor what it starts is ever outside the group. Where the kernel refuses, the
    // program runs where the starter is, and groupRefused (when set) is told the error.
    int joinGroup = -1;
    std::function<void(int error)> groupRefused = {};
    // The program file as a check judged it (a descriptor of it, O_PATH will do; not taken over;
    // -1: none). Set, the program starts only when its path, looked up with the program's own ids
    // just before it runs, still leads to this very file; else the start fails with EACCES.
    int programFile = -1;
};

// The exit code a program reports while it still runs (as the system's exit-code query does).
inline constexpr std::uint32_t kStillActive = 259;

// One started program. Dropping the object leaves the program running; the platform still
// collects its end, so an ended program never lingers as a zombie.
class IChildProcess {
public:
    virtual ~IChildProcess() = default;
    virtual std::uint32_t pid() const = 0;
    // Waits up to timeout for the end; the exit code when it ended, nullopt while it still runs.
    // A program ended by a signal reports 128 + the signal, or the code given to terminate();
    // one whose end was collected elsewhere in the process reports 0xFFFFFFFF.
    virtual std::optional<std::uint32_t> wait(std::chrono::milliseconds timeout) = 0;
    virtual bool running() = 0;
    // Ends the program at once; its exit code then reads as exitCode. False when it had ended.
    virtual bool terminate(std::uint32_t exitCode) = 0;
};

// Which file a path leads to: its device and inode, the same whatever path or link reached it.
struct FileKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileKey&) const = default;
};

// The file at path, links followed; nullopt when there is none or it cannot be looked at.
std::optional<FileKey> fileKeyOf(const std::filesystem::path& path);

// One line of a process snapshot.
struct ProcessEntry {
    std::uint32_t pid = 0;
    std::uint32_t parentPid = 0;
    // The executable's file name without folders ("kapo.exe"), byte for byte as the file is named.
    std::string exeName;
    // The account it runs under: its real and its effective user id; nullopt when unknown.
    std::optional<std::uint32_t> uid = std::nullopt;
    std::optional<std::uint32_t> effectiveUid = std::nullopt;
    // The program file it runs: its path as the kernel names it, and the file itself. Empty and
    // nullopt when they cannot be read (another account's process, to a reader without the rights).
    // The file, not the path, says what runs: a path names what lies there now, and the kernel's
    // name of a file that another mount namespace shows is that namespace's.
    std::string exePath = {};
    std::optional<FileKey> exeFile = std::nullopt;
    // The file it runs is no longer at exePath, the path it had: removed since the process
    // started it, or another file renamed over it (an update of the program while it runs).
    bool exeReplaced = false;
};

// Programs of this machine.
class IProcesses {
public:
    virtual ~IProcesses() = default;
    // Starts a program; on failure returns null and sets error to the system's error code.
    virtual std::shared_ptr<IChildProcess> start(const ProcessStart& what, std::uint32_t& error) = 0;
    // Every running process (ended ones that were not yet collected do not count), in ascending
    // id order. False with the error code when the process list cannot be read.
    virtual bool snapshot(std::vector<ProcessEntry>& out, std::uint32_t& error) = 0;
    // Ends a process and every process below it at once, as a forced kill of the whole tree does.
    // False with the error code when the process does not exist or may not be ended; processes
    // below it that end meanwhile are no error.
    virtual bool terminateTree(std::uint32_t pid, std::uint32_t& error) = 0;
};

// A process that serves many clients raises its soft descriptor limit to the hard one
// (raiseDescriptorLimit). The limit it was given is kept, and every program started through this
// layer gets that one back before it runs: a program that waits with select() or sizes its tables
// by the limit must not inherit the raised one. restoreDescriptorLimit() puts the kept limit back
// and forgets it (programs then get the process's limit as it is). False when the limit cannot be
// read or set.
bool raiseDescriptorLimit();
bool restoreDescriptorLimit();

}  // namespace platform
