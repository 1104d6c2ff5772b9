/*
 * Starts programs for tests, collects what they write, and ends them together with what they left
 * running. A run to the end goes over pipes: the program is spawned, a poll loop gathers both
 * outputs until they close or the deadline passes, and at the deadline the process tree is listed
 * from /proc, killed, and the remaining output drained before the program is reaped. A background
 * program writes to two files instead and is started by posix_spawn, or by fork when overlays must
 * be mounted first. Its object owns the pid until waitpid has reaped it, and a flag then stops
 * further use of that number.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "TestPlatform.h"

extern char** environ;

namespace platform::testing {
namespace {

// Lets extra override the test's own environment: both go into one map by name, so an inherited
// PATH=/bin and an extra PATH=/x give the single entry PATH=/x. The result is sorted by name.
std::vector<std::string> mergedEnv(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        // Splits at the first '=', so "A=b=c" becomes the name A with the value "b=c". An entry
        // without '=' is dropped.
        if (eq) all[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& [k, v] : extra) all[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : all) out.push_back(k + "=" + v);
    return out;
}

// The pointers lead into v's own strings, so v must outlive the result and stay unchanged while it
// is used. The closing null pointer is how exec finds the end of the list.
std::vector<char*> cstrs(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// argv must hold at least the program, given as a path, because posix_spawn does not search PATH.
// The actions stay the caller's to destroy.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            posix_spawn_file_actions_t* actions) {
    std::vector<std::string> args = argv;
    std::vector<std::string> envs = mergedEnv(env);
    auto argp = cstrs(args);
    auto envp = cstrs(envs);
    pid_t pid = -1;
    // posix_spawn returns an error number, not -1, so anything but 0 is a failure.
    if (::posix_spawn(&pid, args[0].c_str(), actions, nullptr, argp.data(), envp.data()) != 0) {
        throw std::runtime_error("cannot start " + args[0]);
    }
    return pid;
}

// Writes text to a file of /proc in the child (only system calls: the parent has threads).
bool writeProcFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The text has to go in one write, since the kernel takes a process's uid_map or gid_map once;
    // a short write therefore counts as failure.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Starts the program in a mount namespace of its own with the overlays bind-mounted, its standard
// streams on /dev/null and the two files. Between fork and exec the child only makes system calls;
// a step that fails sends its name's index and errno through a pipe that exec closes.
pid_t spawnWithOverlays(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                        const std::string& outPath, const std::string& errPath,
                        const std::vector<FileOverlay>& overlays) {
    // The index is the step number that fail() sends from the child, so the order here must match
    // those calls: 0 belongs to the parent, 1 to 8 to the child.
    static constexpr const char* kSteps[] = {"open the output files", "unshare",           "write setgroups",
                                             "write uid_map",         "write gid_map",     "make the mounts private",
                                             "bind-mount an overlay", "set the standard streams", "exec"};
    // All strings and pointer arrays are built before the fork. Another thread may hold the
    // allocator's lock at that moment, and a child that allocated afterwards could wait for it for
    // ever.
    std::vector<std::string> args = argv;
    std::vector<std::string> envs = mergedEnv(env);
    auto argp = cstrs(args);
    auto envp = cstrs(envs);
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // The fields are the id inside, the id outside and the length of the range: uid 1000 gives
    // "1000 1000 1", which maps that one id to itself.
    const std::string uidMap = std::to_string(uid) + " " + std::to_string(uid) + " 1\n";
    const std::string gidMap = std::to_string(gid) + " " + std::to_string(gid) + " 1\n";
    // These descriptors close at exec; the copies that dup2 makes on 0, 1 and 2 do not carry the
    // flag and stay open for the program.
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The -1 marks an end that is not open, so closeAll can run before the pipe exists.
    int report[2] = {-1, -1};
    auto closeAll = [&] {
        for (int fd : {in, out, err, report[0], report[1]}) {
            if (fd >= 0) ::close(fd);
        }
    };
    if (in < 0 || out < 0 || err < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        closeAll();
        throw std::runtime_error("cannot start " + args[0] + ": " + kSteps[0]);
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        closeAll();
        throw std::runtime_error("cannot start " + args[0] + ": fork");
    }
    if (pid == 0) {
        // errno is taken before any other call can change it. _exit skips the exit handlers and
        // stream buffers copied from the parent, which would otherwise run or be flushed twice.
        auto fail = [&](int step) {
            const int code[2] = {step, errno};
            while (::write(report[1], code, sizeof code) < 0 && errno == EINTR) {
            }
            ::_exit(127);
        };
        if (uid == 0) {
            if (::unshare(CLONE_NEWNS) != 0) fail(1);
        } else {
            // The new user namespace gives an ordinary account the right to mount within the mount
            // namespace created along with it.
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) fail(1);
            // The kernel refuses an unprivileged process's gid_map until setgroups is denied, so
            // this write comes before that one.
            if (!writeProcFile("/proc/self/setgroups", "deny")) fail(2);
            if (!writeProcFile("/proc/self/uid_map", uidMap)) fail(3);
            if (!writeProcFile("/proc/self/gid_map", gidMap)) fail(4);
        }
        // Nothing mounted here may reach the machine's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(5);
        // Overlays are mounted in the order given, so a later one with the same target covers an
        // earlier one. A bind mount needs an existing target.
        for (const auto& o : overlays) {
            if (::mount(o.source.c_str(), o.target.c_str(), nullptr, MS_BIND, nullptr) != 0) fail(6);
        }
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail(7);
        ::execve(args[0].c_str(), argp.data(), envp.data());
        // Reached only when execve failed, as it does not return on success.
        fail(8);
    }
    ::close(report[1]);
    // The parent's write end had to be closed before the read, which sees the end of the pipe only
    // once no writer is left. The -1 keeps closeAll from closing that number again.
    report[1] = -1;
    int code[2] = {0, 0};
    ssize_t n;
    do {
        // Waits until the child has either started the program or given up: 0 bytes mean that exec
        // closed the pipe, a full pair of ints means that a step failed.
        n = ::read(report[0], code, sizeof code);
    } while (n < 0 && errno == EINTR);
    closeAll();
    // The failed child is reaped before the throw, since no object will hold its pid. A code of
    // {6, ENOENT}, for example, is reported as "bind-mount an overlay" with the system's text for
    // a missing file.
    if (n == static_cast<ssize_t>(sizeof code)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw std::runtime_error("cannot start " + args[0] + " in a mount namespace of its own: " + kSteps[code[0]] +
                                 ": " + std::strerror(code[1]));
    }
    return pid;
}


// One process as /proc shows it.
struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?';
    std::string wchan;  // where the kernel holds it waiting, "-" when it runs
    std::string command;
};

// Builds the entry from the process's stat, wchan and cmdline. Processes may end while they are
// being read, so a stat text without a complete name and state gives nullopt instead of an error.
std::optional<ProcessEntry> processEntry(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string stat = readFile(dir + "/stat");
    // "pid (comm) state ppid ...": the name may hold anything, so the fields are read after its ')'.
    const auto open = stat.find('(');
    // The last ')' ends the name even when the name holds one itself: in "7 (a)b) S 1" it is at
    // index 6, and the state is read from index 8.
    const auto close = stat.rfind(')');
    // After the ')' come a space, the state, a space and the parent's first digit, so index close
    // + 4 must exist.
    if (open == std::string::npos || close == std::string::npos || close < open || close + 4 >= stat.size()) {
        return std::nullopt;
    }
    ProcessEntry e;
    e.pid = pid;
    std::istringstream(stat.substr(close + 2)) >> e.state >> e.parent;
    e.wchan = readFile(dir + "/wchan");
    if (e.wchan.empty() || e.wchan == "0") e.wchan = "-";
    std::string command = readFile(dir + "/cmdline");
    while (!command.empty() && command.back() == '\0') command.pop_back();
    // The kernel separates arguments with null bytes. The ones at the end are gone by now; those
    // between arguments become spaces to make one readable line.
    std::replace(command.begin(), command.end(), '\0', ' ');
    constexpr std::size_t kLongest = 300;
    if (command.size() > kLongest) command = command.substr(0, kLongest) + "...";
    // Kernel threads and zombies have an empty command line, so their name is shown in brackets,
    // as ps does.
    e.command = command.empty() ? "[" + stat.substr(open + 1, close - open - 1) + "]" : command;
    return e;
}

// Whether the process holds one of the pipes.
bool holdsPipe(pid_t pid, const std::vector<unsigned long>& pipes) {
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty loop, so a process that
    // is gone or may not be inspected counts as holding none of the pipes.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        for (unsigned long inode : pipes) {
            if (target == "pipe:[" + std::to_string(inode) + "]") return true;
        }
    }
    return false;
}

// The pid and every process under it, depth first with their depth; then the other processes
// (but this one) that hold one of the pipes, at depth -1. At most 200.
std::vector<std::pair<ProcessEntry, int>> processesOf(pid_t pid, const std::vector<unsigned long>& pipes) {
    constexpr std::size_t kMost = 200;
    // /proc is read once into these maps and the tree is then walked in memory, because a stat
    // names a process's parent but not its children.
    std::map<pid_t, ProcessEntry> all;
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (const auto& d : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = d.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (auto e = processEntry(static_cast<pid_t>(std::stol(name)))) {
            children.emplace(e->parent, e->pid);
            all.emplace(e->pid, std::move(*e));
        }
    }
    std::vector<std::pair<ProcessEntry, int>> out;
    std::set<pid_t> seen;
    // Used as a stack: taking the newest entry first lists a process's whole subtree before its
    // next sibling.
    std::vector<std::pair<pid_t, int>> todo{{pid, 0}};
    while (!todo.empty() && out.size() < kMost) {
        // A copy, because pop_back destroys the entry it comes from.
        const auto [at, depth] = todo.back();
        todo.pop_back();
        const auto found = all.find(at);
        // The entries were read at different moments, so a parent link may be stale or even form a
        // loop; seen ends the walk there. It also keeps the tree's processes out of the second
        // pass.
        if (found == all.end() || !seen.insert(at).second) continue;
        out.emplace_back(found->second, depth);
        const auto [first, last] = children.equal_range(at);
        for (auto c = first; c != last; ++c) todo.emplace_back(c->second, depth + 1);
    }
    for (const auto& [p, e] : all) {
        if (out.size() >= kMost || pipes.empty()) break;
        // This process holds the reading ends of runProgram's pipes, which have the same inodes as
        // the writing ends. Without the getpid test it would be listed and then killed by
        // killProcessTree.
        if (!seen.count(p) && p != ::getpid() && holdsPipe(p, pipes)) out.emplace_back(e, -1);
    }
    return out;
}

std::string linesOf(pid_t pid, const std::vector<std::pair<ProcessEntry, int>>& running) {
    std::ostringstream text;
    bool outside = false;
    for (const auto& [e, depth] : running) {
        // The heading is written once, which relies on processesOf putting the entries of depth -1
        // last.
        if (depth < 0 && !outside) {
            text << "outside it, holding its output open:\n";
            outside = true;
        }
        // Depth 0 is indented by 2 spaces, depth 1 by 4, and the processes outside the tree by 2.
        text << std::string(2 * static_cast<std::size_t>(std::max(depth, 0)) + 2, ' ') << "pid " << e.pid << " "
             << e.state << " " << e.wchan << "  " << e.command << "\n";
    }
    return running.empty() ? "  (pid " + std::to_string(pid) + " is gone)\n" : text.str();
}

// Both ends of a pipe share one inode, so the parent's reading end identifies the writing end a
// child holds. Gives 0 when fstat fails.
unsigned long inodeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

}  // namespace

// The list is taken before the first kill: once a parent is dead its children get a new parent,
// and the tree can no longer be followed. The caller still has to reap its own child.
std::string killProcessTree(pid_t pid, const std::vector<unsigned long>& pipes) {
    const auto running = processesOf(pid, pipes);
    ::kill(pid, SIGKILL);
    for (const auto& [e, depth] : running) ::kill(e.pid, SIGKILL);
    return linesOf(pid, running);
}

// The time-out is tested first, because a run killed at its deadline usually carries a signal too
// and would otherwise read as one that crashed. A run of 1500 ms is shown as 1.5 s.
std::string describe(const RunResult& r) {
    std::ostringstream text;
    const double seconds = static_cast<double>(r.took.count()) / 1000.0;
    if (r.timedOut) {
        text << "its time ran out after " << seconds << " s; what ran then:\n" << r.atTimeOut;
    } else if (r.exited) {
        text << "exit code " << r.exitCode << " after " << seconds << " s\n";
    } else {
        text << "ended by signal " << r.signal << " (" << strsignal(r.signal) << ") after " << seconds << " s\n";
    }
    text << "standard output:\n" << r.out << "\nstandard error:\n" << r.err;
    return text.str();
}

// Standard input is closed right after stdinText, so a program that reads it meets its end even
// when the text is empty. A run cut off by the time-out is returned as a result, not thrown.
RunResult runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const std::string& stdinText, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds readPause) {
    int in[2], out[2], err[2];
    // Close-on-exec leaves the child just its copies on 0, 1 and 2, and keeps programs started by
    // other threads from inheriting the ends, which would hold the output open.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    const pid_t pid = spawn(argv, env, &fa);
    // The parent's copies of the child's ends are closed next; while it held out[1] or err[1]
    // itself, reading would never reach the end.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Small inputs fit the pipe buffer; the child reads them whenever it likes.
    if (!stdinText.empty()) {
        const ssize_t n = ::write(in[1], stdinText.data(), stdinText.size());
        (void)n;
    }
    ::close(in[1]);

    RunResult r;
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + timeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    // Taken while both ends are open, since a closed descriptor can no longer be asked for its
    // inode.
    const std::vector<unsigned long> pipes = {inodeOf(out[0]), inodeOf(err[0])};
    int open = 2;
    bool killed = false;
    while (open > 0) {
        // The cast drops fractions, so 0.4 ms left counts as 0 and ends the run instead of polling
        // with a zero wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // It goes with everything it left running, so nothing of it outlives the test or keeps
            // writing to its files; what they were doing is kept for the test's message.
            r.atTimeOut = killProcessTree(pid, pipes);
            killed = true;
            break;
        }
        // An interrupted poll starts over with the time left worked out anew, so signals do not
        // stretch the deadline.
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
        if (readPause.count() > 0) std::this_thread::sleep_for(readPause);
        for (int i = 0; i < 2; ++i) {
            // poll skips an entry whose fd is -1. POLLHUP counts as ready because a pipe whose
            // writers are all gone may report that alone, and the read that finds its end must
            // still happen.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    // What it wrote before it was killed is kept.
    for (int i = 0; killed && i < 2; ++i) {
        // A stream closed in the loop was already read to its end. The others are made
        // non-blocking, so the drain stops when the pipe is empty even if some process still holds
        // it open.
        if (fds[i].fd < 0) continue;
        ::fcntl(fds[i].fd, F_SETFL, O_NONBLOCK);
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[i].fd, buf, sizeof buf)) > 0;) (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
    }
    // After a normal end both are -1 already; this closes what a time-out left open.
    for (auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    r.timedOut = killed;
    // A program that exits just as its time runs out still counts as timed out, so exited and
    // exitCode keep their defaults.
    if (!killed && WIFEXITED(status)) {
        r.exited = true;
        r.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    return r;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env, const std::string& outputPrefix,
                                     const std::vector<FileOverlay>& overlays)
    : outPath_(outputPrefix + ".out"), errPath_(outputPrefix + ".err") {
    // Mounting has to happen between fork and exec, which posix_spawn has no action for, hence the
    // separate way of starting.
    if (!overlays.empty()) {
        pid_ = spawnWithOverlays(argv, env, outPath_, errPath_, overlays);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // These opens run in the child, so the parent holds no descriptor of the two files.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_ = spawn(argv, env, &fa);
    posix_spawn_file_actions_destroy(&fa);
}

// Kills the program itself, not its children, and waits for it so that no zombie stays behind.
BackgroundProcess::~BackgroundProcess() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

// Once reaped, the pid may belong to a new process, so nothing is sent any more. A program that
// has ended but is not reaped yet still takes the signal, so true does not prove that it runs.
bool BackgroundProcess::signal(int sig) { return !reaped_ && ::kill(pid_, sig) == 0; }

// Looks every 5 ms. The first look comes before the deadline test, so a timeout of 0 is a plain
// check whether it has ended. The status needs the W macros: on Linux, exit code 3 comes as 768.
std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds timeout) {
    if (reaped_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // waitpid hands out a status once, so it is kept for later calls.
            status_ = status;
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Both go to the file at each call, so they work while the program runs, and a later call may show
// more.
std::string BackgroundProcess::out() const { return readFile(outPath_); }
std::string BackgroundProcess::err() const { return readFile(errPath_); }

}  // namespace platform::testing
