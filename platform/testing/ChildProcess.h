#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

struct RunResult {
    int exitCode = -1;    // valid when exited
    int signal = 0;       // the signal that ended it, else 0
    bool exited = false;
    bool timedOut = false;  // its time ran out: it was killed, with every process under it
    std::string out;
    std::string err;
    std::chrono::milliseconds took{0};
    // When its time ran out: what it and every process under it were doing then (processes()'s
    // lines), and any other process that still held its output open.
    std::string atTimeOut;
};

// How the run ended, in words, for a test's failure message: its exit code or signal and how long
// it took, or what ran when its time ran out; then its standard output and error.
std::string describe(const RunResult& r);

// Kills (SIGKILL) the process pid, every process under it and any other process that holds one of
// the pipes named by their inode (a program's output that a child it left behind keeps open).
// Returns what they were doing just before, one line each, indented by depth: pid, state (as ps
// shows it), where the kernel held it waiting (wchan) and the command line.
std::string killProcessTree(pid_t pid, const std::vector<unsigned long>& pipes = {});

// Runs a program to its end with extra environment variables, feeding stdinText; kills it and
// every process under it after the time-out (then exited stays false and atTimeOut says what they
// were doing). Its end is the end of its output: a child that keeps the output open keeps the run
// going. With a read pause its output is read as a console or a journal that falls behind reads
// it: 4 KiB at a time, that long apart.
RunResult runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                     const std::string& stdinText = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(30),
                     std::chrono::milliseconds readPause = std::chrono::milliseconds(0));

// A file a program sees in place of one of the machine's: the program runs in a mount namespace
// of its own in which source is bind-mounted over target (e.g. a user database that gives the
// test's account a home in the test's folder), so nothing it does reaches the machine's file.
struct FileOverlay {
    std::string source;
    std::string target;
};

// A program left running in the background; its output goes to files the test can read.
class BackgroundProcess {
public:
    // With overlays the program runs in a mount namespace of its own (as root: only that; else
    // first a user namespace that maps the test's own user and group to themselves, so the
    // program keeps its ids and is known by them on a bus it connects to). A kernel that refuses
    // the namespaces makes the constructor throw std::runtime_error with the reason.
    BackgroundProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::string& outputPrefix, const std::vector<FileOverlay>& overlays = {});
    ~BackgroundProcess();  // kills it with SIGKILL when still running
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool signal(int sig);
    // Waits for it to end; nullopt on time-out. Returns the raw wait status (again on every later
    // call, once it ended).
    std::optional<int> wait(std::chrono::milliseconds timeout);
    std::string out() const;
    std::string err() const;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;  // once reaped
    std::string outPath_, errPath_;
};

}  // namespace platform::testing
