/*
 * Starts a program as a child process, learns its TCP port from the text it writes, and reads CPU,
 * memory and scheduling figures of a process from /proc. Both start() methods end in
 * listeningPort(): ServiceUnderTest feeds it the day's log file, ListeningProgram the child's
 * captured standard output. ServiceUnderTest first prepares its state folder and registry, and
 * hands the same environment to each program it runs. Both classes own their child through
 * process_, and their destructors end it with stopProcess(). The port is set only once start() has
 * returned true, and sampleProcess() works from a pid alone.
 */
#include "ServiceUnderTest.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using platform::testing::readFile;
using platform::testing::runProgram;
using platform::testing::waitUntil;

// Takes the first match only. Port 0 or one above 65535, such as 70000, gives nullopt, so the
// callers' wait loops treat it like a missing line.
std::optional<std::uint16_t> listeningPort(const std::string& text) {
    static const std::regex listening("http server listening on [0-9.]+:([0-9]+)");
    std::smatch m;
    if (!std::regex_search(text, m, listening)) return std::nullopt;
    const int port = std::stoi(m[1].str());
    if (port <= 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

namespace {

// Takes the owner by reference and leaves it null, so a call without a child, or a second call,
// does nothing. SIGKILL follows only after ten seconds without an end.
void stopProcess(std::unique_ptr<platform::testing::BackgroundProcess>& p) {
    if (!p) return;
    p->signal(SIGTERM);
    if (!p->wait(std::chrono::seconds(10))) p->signal(SIGKILL);
    p.reset();
}

}  // namespace

std::string ServiceUnderTest::servicePath() {
    const char* other = std::getenv("HARBO_BENCH_SERVICE");
    // A variable that is set but empty counts as unset and falls back to the path built in.
    return other && *other ? other : HARBO_SERVICE_PATH;
}

ServiceUnderTest::ServiceUnderTest() = default;

ServiceUnderTest::~ServiceUnderTest() { stopProcess(process_); }

fs::path ServiceUnderTest::logFile() const { return platform::testing::todaysServiceLog(state_.path() / "appdata"); }

std::optional<ServiceUnderTest::Ended> ServiceUnderTest::stop(int sig, std::chrono::milliseconds bound) {
    if (!process_) return std::nullopt;
    // The end is seen the moment it comes through the process's descriptor, not at a poll's pace.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, process_->pid(), 0));
    // Taken before the signal goes out, so the measured time covers its delivery as well.
    const auto from = std::chrono::steady_clock::now();
    if (!process_->signal(sig)) {
        if (pidfd >= 0) ::close(pidfd);
        return std::nullopt;
    }
    // A pidfd turns readable when its process ends, which wakes the poll. Where pidfd_open failed,
    // this is skipped and the wait() below uses up the bound instead.
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(bound.count()));
        ::close(pidfd);
    }
    // Read before wait(), so collecting the status adds nothing to the figure.
    const auto ended = std::chrono::steady_clock::now();
    const auto status = process_->wait(pidfd >= 0 ? std::chrono::milliseconds(0) : bound);
    // process_ is kept here: the child still runs, and a later stop() or the destructor can still
    // reach it.
    if (!status) return std::nullopt;
    process_.reset();
    return Ended{pidfd >= 0 ? ended - from : std::chrono::steady_clock::now() - from, *status};
}

bool ServiceUnderTest::start(std::chrono::milliseconds timeout, const std::map<std::string, std::string>& extraEnv) {
    const fs::path appData = state_.path() / "appdata";
    fs::create_directories(appData);
    std::map<std::string, std::string> env{{"HARBO_STATE_DIR", state_.path().string()},
                                           {"HARBO_SYSTEMD_DIR", (state_.path() / "units").string()},
                                           {"HARBO_SYSTEMCTL", "/bin/true"},
                                           {"HARBO_PORT_COMMAND", "0"},
                                           {"HARBO_ADAPTERS", "none"}};
    // Applied last, so an entry of extraEnv replaces a default of the same name.
    for (const auto& [name, value] : extraEnv) env[name] = value;
    // The data folder must be in the registry before the service runs, as the loop below looks for
    // the log under that folder.
    const auto reg = runProgram({HARBO_REG_PATH, "add", "HKLM\\SOFTWARE\\tarnbox", "/v", "AppData", "/d",
                                 appData.string(), "/reg:32", "/f"},
                                env);
    if (reg.exitCode != 0) {
        error_ = "harbo-reg failed: " + reg.err;
        return false;
    }
    const std::string program = servicePath();
    const auto regServer = runProgram({program, "/RegServer"}, env);
    if (regServer.exitCode != 0) {
        error_ = "harboService /RegServer failed: " + regServer.err;
        return false;
    }
    // The clock starts before the child is created, so listeningAfter_ includes the cost of
    // spawning it.
    const auto spawned = std::chrono::steady_clock::now();
    process_ = std::make_unique<platform::testing::BackgroundProcess>(std::vector<std::string>{program}, env,
                                                                       (state_.path() / "service").string());
    const fs::path log = platform::testing::todaysServiceLog(appData);
    std::optional<std::uint16_t> port;
    const auto deadline = spawned + timeout;
    // The log is read before the deadline is checked, so even a zero timeout gets one look, and a
    // port found by the last read still counts.
    while (!(port = listeningPort(readFile(log))) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    listeningAfter_ = std::chrono::steady_clock::now() - spawned;
    // After a timeout the child is left running in process_: its stderr goes into the message, and
    // the destructor ends it.
    if (!port) {
        error_ = "no listening line in " + log.string() + "; stderr: " + process_->err().substr(0, 2000);
        return false;
    }
    port_ = *port;
    return true;
}

ListeningProgram::ListeningProgram(std::string path) : path_(std::move(path)) {}

ListeningProgram::~ListeningProgram() { stopProcess(process_); }

bool ListeningProgram::start(std::chrono::milliseconds timeout) {
    process_ = std::make_unique<platform::testing::BackgroundProcess>(std::vector<std::string>{path_},
                                                                       std::map<std::string, std::string>{},
                                                                       (dir_.path() / "program").string());
    std::optional<std::uint16_t> port;
    // The lambda stores the port as it tests for it, so the result of waitUntil() is not needed.
    waitUntil([&] { return (port = listeningPort(process_->out())).has_value(); }, timeout);
    if (!port) {
        error_ = path_ + " did not report its port; stderr: " + process_->err().substr(0, 2000);
        return false;
    }
    port_ = *port;
    return true;
}

std::optional<ProcessSample> sampleProcess(pid_t pid) {
    ProcessSample s;
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    {
        // Fields after the command name (which may hold blanks) start after its closing ")".
        const std::string stat = readFile(proc / "stat");
        // The last ")" is searched for because the name may hold one itself: in "7 (a) b) S 1" the
        // fields start at "S".
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) return std::nullopt;
        std::istringstream fields(stat.substr(close + 2));
        std::string f;
        std::vector<std::string> v;
        while (fields >> f) v.push_back(f);
        // state is field 3 of the whole line, utime 14, stime 15, num_threads 20.
        if (v.size() < 18) return std::nullopt;
        // v[0] is field 3, so field n sits at v[n - 3]: utime at v[11], stime at v[12],
        // num_threads at v[17]. With 100 ticks a second, 250 + 50 ticks make 3.0 s.
        const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
        s.cpuSeconds = (std::stod(v[11]) + std::stod(v[12])) / ticks;
        s.threads = std::stoi(v[17]);
    }
    {
        std::istringstream status(readFile(proc / "status"));
        std::string line;
        while (std::getline(status, line)) {
            std::istringstream l(line);
            std::string key;
            std::uint64_t value = 0;
            // From "VmRSS: 1234 kB" this takes the key and 1234 and leaves the unit. A key that
            // never appears leaves its figure at 0.
            l >> key >> value;
            if (key == "VmHWM:") s.peakResidentKiB = value;
            if (key == "VmRSS:") s.residentKiB = value;
        }
    }
    std::error_code ec;
    // With ec, a task folder that cannot be opened gives an empty loop instead of an exception,
    // and the per-thread sums stay 0.
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
        std::istringstream sched(readFile(task.path() / "schedstat"));
        std::uint64_t onCpuNs = 0;
        // Only the first number of schedstat is used. A thread that exits takes its share along,
        // so this sum can fall between two samples while cpuSeconds keeps it.
        if (sched >> onCpuNs) s.cpuSecondsPrecise += static_cast<double>(onCpuNs) / 1e9;
        std::istringstream status(readFile(task.path() / "status"));
        std::string line;
        while (std::getline(status, line)) {
            std::istringstream l(line);
            std::string key;
            std::uint64_t value = 0;
            l >> key >> value;
            if (key == "voluntary_ctxt_switches:") s.voluntarySwitches += value;
            if (key == "nonvoluntary_ctxt_switches:") s.involuntarySwitches += value;
        }
    }
    return s;
}
