#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <limits>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>

#include "LinuxProcesses.h"

extern char** environ;

namespace platform {

// One started program. Only this object collects its end (waitpid on its own id, under its lock),
// so the id cannot be reused by another process while the object still signals it.
class LinuxChild final : public IChildProcess {
public:
    LinuxChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ~LinuxChild() override {
        if (pidfd_ >= 0) ::close(pidfd_);
    }

    std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
    int pidfd() const { return pidfd_; }

    // Collects the end when it has happened; true once the program has ended.
    bool collect() {
        std::lock_guard lock(mutex_);
        return collectLocked();
    }

    std::optional<std::uint32_t> wait(std::chrono::milliseconds timeout) override {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            {
                std::lock_guard lock(mutex_);
                if (collectLocked()) return exitCode_;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            const int slice = static_cast<int>(std::min<std::int64_t>(left.count(), 100));
            if (pidfd_ >= 0) {
                pollfd p{pidfd_, POLLIN, 0};
                ::poll(&p, 1, slice);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(slice, 10)));
            }
        }
    }

    bool running() override { return !collect(); }

    bool terminate(std::uint32_t exitCode) override {
        std::lock_guard lock(mutex_);
        if (collectLocked()) return false;
        if (::kill(pid_, SIGKILL) != 0) return false;
        terminatedWith_ = exitCode;
        return true;
    }

private:
    bool collectLocked() {
        if (ended_) return true;
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid_) {
            ended_ = true;
            if (WIFEXITED(status)) {
                exitCode_ = static_cast<std::uint32_t>(WEXITSTATUS(status));
            } else if (WIFSIGNALED(status)) {
                exitCode_ = terminatedWith_ ? *terminatedWith_ : 128u + static_cast<std::uint32_t>(WTERMSIG(status));
            }
        } else if (r < 0 && errno == ECHILD) {
            // Collected elsewhere in the process: it has ended, its code is lost.
            ended_ = true;
            exitCode_ = 0xFFFFFFFFu;
        }
        return ended_;
    }

    const pid_t pid_;
    const int pidfd_;
    std::mutex mutex_;
    bool ended_ = false;
    std::uint32_t exitCode_ = 0;
    std::optional<std::uint32_t> terminatedWith_;
};

namespace {

std::vector<char*> cStrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

bool hasNul(const std::vector<std::string>& v) {
    return std::any_of(v.begin(), v.end(), [](const std::string& s) { return s.find('\0') != std::string::npos; });
}

bool readSmallFile(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    out.clear();
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > 64 * 1024) break;
    }
    ::close(fd);
    return true;
}

std::string baseName(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The file the process runs, as the kernel names it; empty where that cannot be read (another
// user's process, a kernel thread).
std::string exeLinkOf(const std::string& procDir) {
    char target[4096];
    const ssize_t n = ::readlink((procDir + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    return std::string(target, static_cast<std::size_t>(n));
}

// The path of the file the process runs, and whether that file is no longer there. The kernel
// names a file that was removed since (or that another file was renamed over: an update) by the
// path it had, with " (deleted)" added; a file whose own name ends so is still there, as the very
// file the process runs.
void setExePath(ProcessEntry& entry, std::string kernelName) {
    constexpr std::string_view kDeleted = " (deleted)";
    const std::string_view name(kernelName);
    if (name.size() > kDeleted.size() && name.substr(name.size() - kDeleted.size()) == kDeleted &&
        !(entry.exeFile && fileKeyOf(kernelName) == entry.exeFile)) {
        kernelName.resize(kernelName.size() - kDeleted.size());
        entry.exeReplaced = true;
    }
    entry.exePath = std::move(kernelName);
}

// The executable's file name: the file the process runs, or, where that cannot be read, the
// kernel's short name, completed from argv[0] when cut.
std::string exeNameOf(const std::string& exePath, const std::string& procDir, const std::string& comm) {
    if (!exePath.empty()) return baseName(exePath);
    constexpr std::size_t kCommMax = 15;
    if (comm.size() == kCommMax) {
        std::string cmdline;
        if (readSmallFile(procDir + "/cmdline", cmdline)) {
            const std::string argv0 = baseName(std::string_view(cmdline.c_str()));
            if (argv0.size() > comm.size() && argv0.compare(0, comm.size(), comm) == 0) return argv0;
        }
    }
    return comm;
}


// Every descriptor from 3 up is closed at exec, whatever flag it was opened with.
void closeFromThreeAtExec() {
#ifdef SYS_close_range
    constexpr unsigned kCloseRangeCloexec = 1u << 2;
    if (::syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec) == 0) return;
#endif
    rlimit lim{};
    const rlim_t top = (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
                           ? std::min<rlim_t>(lim.rlim_cur, 1u << 20)
                           : 1u << 16;
    for (int fd = 3; fd < static_cast<int>(top); ++fd) ::syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
}

// What the child tells the starter through the report pipe, one record per write (atomic: far
// below PIPE_BUF). A start that failed ends the child; a refused group only says so.
struct ChildReport {
    int stage;
    int error;
};
constexpr int kGroupRefused = 1;
constexpr int kStartFailed = 2;

// Which file a check judged: the child starts the program only where its path still leads there.
struct JudgedFile {
    bool set = false;
    std::uint32_t deviceMajor = 0;
    std::uint32_t deviceMinor = 0;
    std::uint64_t inode = 0;
};

// The descriptor limit the process was given, while it runs with a raised one.
std::mutex limitMutex;
std::optional<rlimit> givenLimit;

std::optional<rlimit> limitForPrograms() {
    std::lock_guard lock(limitMutex);
    return givenLimit;
}

// Starts the program in a child of its own: in the group joinGroup names (first of all, so that
// nothing the program does happens outside it), a session of its own (no controlling terminal of
// the service's), default signal handling with nothing blocked, /dev/null as its standard streams,
// no other descriptor of the service, the descriptor limit the service was given, and, with runAs,
// that account's ids instead of the service's.
// Between fork and exec the child only makes system calls, as a child of a threaded process must,
// and makes them through syscall(), not the C library's names: a library loaded ahead of it (a
// preload, a tracer) may wrap open, write or close with a lock of its own, and a lock another
// thread held at the fork is never given back in the child, which would then hang before its
// program ran, holding the service's descriptors, and the starter with it. The ids are set with
// the raw calls too, which act on the calling thread, the child's only one.
// With judged set, the program's path is looked up once more with the program's own ids right
// before the start, and must lead to the file judged (else EACCES): what runs is what was judged,
// and a path the account could not use fails as its start would. (It is started by that path, not
// from a descriptor: a program started from a descriptor takes the descriptor's number as its
// name on kernels before 6.14, and a script could not read itself through a close-on-exec one.
// The check that judged the file judged every folder on its path, so in between only root and the
// program's own account could change where the path leads.)
// A step that fails reports its errno through a pipe that exec closes, so the caller learns of
// a failed start as from a failed spawn. Returns the child's id, or -1 with error set.
pid_t spawnChild(const char* program, char* const* argv, char* const* envp, const std::string& workingDir,
                 const RunAs* runAs, const std::vector<gid_t>& groups, int joinGroup,
                 const std::optional<rlimit>& limit, const JudgedFile& judged, int& groupError, std::uint32_t& error) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = static_cast<std::uint32_t>(errno);
        return -1;
    }
    const char* const dir = workingDir.empty() ? nullptr : workingDir.c_str();
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = static_cast<std::uint32_t>(errno);
        ::close(report[0]);
        ::close(report[1]);
        return -1;
    }
    if (pid == 0) {
        auto tell = [&](int stage, int code) {
            const ChildReport r{stage, code};
            while (::syscall(SYS_write, report[1], &r, sizeof r) < 0 && errno == EINTR) {
            }
        };
        auto fail = [&](int code) {
            tell(kStartFailed, code);
            ::_exit(127);
        };
        // "0" is the writer itself: no id that could be another process's by now.
        if (joinGroup >= 0 && ::syscall(SYS_write, joinGroup, "0", 1) != 1) tell(kGroupRefused, errno);
        ::syscall(SYS_close, report[0]);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::syscall(SYS_setsid) < 0) fail(errno);
        const int null = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR));
        if (null < 0) fail(errno);
        for (int fd = 0; fd < 3; ++fd) {
            if (fd != null && ::syscall(SYS_dup3, null, fd, 0) < 0) fail(errno);
        }
        if (null > 2) ::syscall(SYS_close, null);
        if (runAs) {
            if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) fail(errno);
            if (::syscall(SYS_setresgid, runAs->gid, runAs->gid, runAs->gid) != 0) fail(errno);
            if (::syscall(SYS_setresuid, runAs->uid, runAs->uid, runAs->uid) != 0) fail(errno);
        }
        // After the switch, so the folder is entered with the program's own rights.
        if (dir && ::syscall(SYS_chdir, dir) != 0) fail(errno);
        closeFromThreeAtExec();
        // Before the limit is lowered: the service's descriptors above it are still open.
        if (judged.set) {
            const int now = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, program, O_PATH | O_CLOEXEC));
            if (now < 0) fail(errno);
            struct statx found;  // filled by the call (no library call to clear it here)
            const bool same = ::syscall(SYS_statx, now, "", AT_EMPTY_PATH, STATX_INO, &found) == 0 &&
                              found.stx_ino == judged.inode && found.stx_dev_major == judged.deviceMajor &&
                              found.stx_dev_minor == judged.deviceMinor;
            ::syscall(SYS_close, now);
            if (!same) fail(EACCES);
        }
        // Last, since closing the descriptors may need to know the raised limit. Lowering a soft
        // limit needs no rights; the descriptors above it close at exec.
        if (limit) ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &*limit, nullptr);
        ::syscall(SYS_execve, program, argv, envp);
        fail(errno);
    }
    ::close(report[1]);
    groupError = 0;
    int childError = 0;
    bool failed = false;
    for (;;) {
        ChildReport r{};
        const ssize_t n = ::read(report[0], &r, sizeof r);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof r)) break;  // exec closed the pipe
        if (r.stage == kGroupRefused) {
            groupError = r.error;
        } else {
            failed = true;
            childError = r.error;
            break;
        }
    }
    ::close(report[0]);
    if (failed) {
        // The child ended before its program ran: collect it here, nobody else knows of it.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        error = static_cast<std::uint32_t>(childError);
        return -1;
    }
    return pid;
}

}  // namespace

bool raiseDescriptorLimit() {
    std::lock_guard lock(limitMutex);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const rlimit given = givenLimit ? *givenLimit : limit;
    if (limit.rlim_cur >= limit.rlim_max) return true;
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return false;
    givenLimit = given;
    return true;
}

bool restoreDescriptorLimit() {
    std::lock_guard lock(limitMutex);
    if (!givenLimit) return true;
    const bool restored = ::setrlimit(RLIMIT_NOFILE, &*givenLimit) == 0;
    givenLimit.reset();
    return restored;
}

pid_t spawnProgram(const ProcessStart& what, std::uint32_t& error) {
    std::error_code ec;
    // Absolute, so that a working folder of the child does not change which file runs.
    const std::filesystem::path program = std::filesystem::absolute(what.program, ec);
    std::vector<std::string> args = what.argv.empty() ? std::vector<std::string>{what.program.string()} : what.argv;
    std::vector<std::string> envs;
    if (what.environment) {
        envs = *what.environment;
    } else {
        for (char** e = environ; e && *e; ++e) envs.emplace_back(*e);
    }
    const std::string workingDir = what.workingDir.string();
    if (ec || what.program.empty() || hasNul(args) || hasNul(envs) ||
        what.program.string().find('\0') != std::string::npos || workingDir.find('\0') != std::string::npos) {
        error = EINVAL;
        return -1;
    }
    auto argp = cStrings(args);
    auto envp = cStrings(envs);
    JudgedFile judged;
    if (what.programFile >= 0) {
        // The descriptor, held until the start is done, keeps the file's inode from being reused.
        struct statx file {};
        if (::statx(what.programFile, "", AT_EMPTY_PATH, STATX_INO, &file) != 0) {
            error = static_cast<std::uint32_t>(errno);
            return -1;
        }
        judged = {true, file.stx_dev_major, file.stx_dev_minor, file.stx_ino};
    }
    std::vector<gid_t> groups;
    if (what.runAs) groups.assign(what.runAs->groups.begin(), what.runAs->groups.end());
    int groupError = 0;
    const pid_t pid = spawnChild(program.c_str(), argp.data(), envp.data(), workingDir, what.runAs ? &*what.runAs : nullptr,
                                 groups, what.joinGroup, limitForPrograms(), judged, groupError, error);
    if (pid >= 0 && groupError != 0 && what.groupRefused) what.groupRefused(groupError);
    return pid;
}

LinuxProcesses::LinuxProcesses(const std::filesystem::path& onlyBelow) {
    if (!onlyBelow.empty()) {
        // The kernel names a program by its real path: compare with the folder's real path.
        std::error_code ec;
        onlyBelow_ = std::filesystem::weakly_canonical(onlyBelow, ec).string();
        if (ec || onlyBelow_.empty()) onlyBelow_ = onlyBelow.lexically_normal().string();
        if (onlyBelow_.back() != '/') onlyBelow_ += '/';
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

LinuxProcesses::~LinuxProcesses() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    if (collector_.joinable()) collector_.join();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void LinuxProcesses::wake() {
    if (wakeFd_ < 0) return;
    const std::uint64_t one = 1;
    const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    (void)n;
}

std::shared_ptr<IChildProcess> LinuxProcesses::start(const ProcessStart& what, std::uint32_t& error) {
    const pid_t pid = spawnProgram(what, error);
    if (pid < 0) return nullptr;

    // Without a pidfd (old kernels) the collector falls back to polling.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    auto child = std::make_shared<LinuxChild>(pid, pidfd);
    {
        std::lock_guard lock(mutex_);
        children_.push_back(child);
        if (!collector_.joinable() && !stopping_) collector_ = std::thread([this] { collectLoop(); });
    }
    wake();
    error = 0;
    return child;
}

void LinuxProcesses::collectLoop() {
    while (true) {
        std::vector<std::shared_ptr<LinuxChild>> watched;
        std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
        bool polling = false;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            watched = children_;
        }
        for (const auto& c : watched) {
            if (c->pidfd() >= 0) {
                fds.push_back({c->pidfd(), POLLIN, 0});
            } else {
                polling = true;
            }
        }
        // The time-out is only a safety net when every child has a pidfd.
        const int r = ::poll(fds.data(), fds.size(), polling ? 50 : 1000);
        if (r > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t v = 0;
            const ssize_t n = ::read(wakeFd_, &v, sizeof v);
            (void)n;
        }
        std::vector<LinuxChild*> ended;
        for (const auto& c : watched) {
            if (c->collect()) ended.push_back(c.get());
        }
        if (!ended.empty()) {
            std::lock_guard lock(mutex_);
            std::erase_if(children_, [&](const std::shared_ptr<LinuxChild>& c) {
                return std::find(ended.begin(), ended.end(), c.get()) != ended.end();
            });
        }
    }
}

namespace {

// The real and effective user ids of the process, from the "Uid:" line of its status (the
// credentials themselves: the owner of its /proc folder is root for a process that made itself
// not dumpable).
void readAccount(const std::string& procDir, ProcessEntry& entry) {
    std::string status;
    if (!readSmallFile(procDir + "/status", status)) return;
    const auto at = status.find("\nUid:");
    if (at == std::string::npos) return;
    const char* p = status.data() + at + 5;
    const char* end = status.data() + status.size();
    std::uint32_t ids[2] = {};
    for (std::uint32_t& id : ids) {
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        const auto [next, ec] = std::from_chars(p, end, id);
        if (ec != std::errc()) return;
        p = next;
    }
    entry.uid = ids[0];
    entry.effectiveUid = ids[1];
}

// Every running process, or with onlyBelow set those whose program file lies below it.
bool listProcesses(std::vector<ProcessEntry>& out, std::uint32_t& error, const std::string& onlyBelow) {
    out.clear();
    DIR* dir = ::opendir("/proc");
    if (!dir) {
        error = static_cast<std::uint32_t>(errno);
        return false;
    }
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        std::uint32_t pid = 0;
        auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc() || p != name.data() + name.size()) continue;
        const std::string procDir = "/proc/" + std::string(name);
        std::string stat;
        if (!readSmallFile(procDir + "/stat", stat)) continue;  // gone meanwhile
        // "<pid> (<comm>) <state> <ppid> ...": the name may itself hold ')' and blanks.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open || close + 4 > stat.size()) continue;
        const char state = stat[close + 2];
        if (state == 'Z' || state == 'X' || state == 'x') continue;  // ended, only its entry is left
        std::uint32_t ppid = 0;
        const char* ppidBegin = stat.data() + close + 4;
        std::from_chars(ppidBegin, stat.data() + stat.size(), ppid);
        const std::string comm = stat.substr(open + 1, close - open - 1);
        const std::string exeLink = exeLinkOf(procDir);
        if (!onlyBelow.empty() && exeLink.compare(0, onlyBelow.size(), onlyBelow) != 0) continue;
        ProcessEntry entry{pid, ppid, {}};
        readAccount(procDir, entry);
        // The file the process runs, reached through the kernel's own link to it.
        if (!exeLink.empty()) entry.exeFile = fileKeyOf(procDir + "/exe");
        setExePath(entry, exeLink);
        entry.exeName = exeNameOf(entry.exePath, procDir, comm);
        out.push_back(std::move(entry));
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    error = 0;
    return true;
}

}  // namespace

std::optional<FileKey> fileKeyOf(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool LinuxProcesses::snapshot(std::vector<ProcessEntry>& out, std::uint32_t& error) {
    return listProcesses(out, error, onlyBelow_);
}

bool LinuxProcesses::terminateTree(std::uint32_t pid, std::uint32_t& error) {
    // 0 and values that do not fit a pid_t would address process groups or every process.
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        error = EINVAL;
        return false;
    }
    // The tree is read before the root ends: its children are then handed to another parent.
    // Every process counts here, wherever its program lies.
    std::vector<ProcessEntry> all;
    std::uint32_t listError = 0;
    std::vector<std::uint32_t> tree{pid};
    if (listProcesses(all, listError, {})) {
        for (std::size_t i = 0; i < tree.size(); ++i) {
            for (const auto& e : all) {
                if (e.parentPid == tree[i] && e.pid != pid) tree.push_back(e.pid);
            }
        }
    }
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
        error = static_cast<std::uint32_t>(errno);
        return false;
    }
    for (std::size_t i = 1; i < tree.size(); ++i) ::kill(static_cast<pid_t>(tree[i]), SIGKILL);
    error = 0;
    return true;
}

}  // namespace platform
