#include "TestPlatform.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ChildProcess.h"
#include "platform/clock.h"

namespace platform::testing {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "harbo-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void CapturingDebugOutput::write(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
}

std::vector<std::string> CapturingDebugOutput::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool CapturingDebugOutput::contains(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
        if (l.find(needle) != std::string::npos) return true;
    }
    return false;
}

void CapturingEventLog::reportInfo(const std::string& source, const std::string& text) {
    std::lock_guard lock(mutex_);
    texts_.push_back(source + ": " + text);
}

std::vector<std::string> CapturingEventLog::texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
}

std::chrono::system_clock::time_point ManualClock::wallNow() const {
    const std::int64_t base = wallBaseMs_.load();
    const auto baseTp = base < 0 ? std::chrono::system_clock::now()
                                 : std::chrono::system_clock::time_point(std::chrono::milliseconds(base));
    return baseTp + std::chrono::milliseconds(wallOffsetMs_.load());
}

void ManualClock::setWall(std::chrono::system_clock::time_point t) {
    wallOffsetMs_ = 0;
    wallBaseMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string ownAccountName() {
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return pw->pw_name;
    return std::to_string(::geteuid());
}

TestPlatform::TestPlatform() : TestPlatform([](PlatformHost&) {}) {}

TestPlatform::TestPlatform(const std::function<void(PlatformHost&)>& customise)
    : TestPlatform(customise, [](Settings&) {}) {}

TestPlatform::TestPlatform(const std::function<void(PlatformHost&)>& customise,
                           const std::function<void(Settings&)>& adjust) {
    Settings settings = Settings::withStateDir(dir_.path());
    // Tests never see the machine's own LAN or USB devices unless they ask for them, nor tell its
    // service manager.
    settings.realAdapters = std::vector<std::string>{};
    settings.realUsb = false;
    settings.onlyStatePrograms = true;
    settings.systemctl = std::filesystem::path("/bin/true");
    // A command server binds a port free at the time: tests run side by side, and beside a demo.
    settings.portCommand = 0;
    // The hotspot's passphrase is given, as HARBO_HOTSPOT_PASSPHRASE gives it (a run of the service
    // keeps one of its own in the state folder).
    settings.hotspotPassphrase = "90817263";
    adjust(settings);
    host_ = std::make_unique<PlatformHost>(std::move(settings));
    host_->useDebugOutput(debug_);
    host_->useEventLog(eventLog_);
    // The test's own users ("alice") are no accounts of this machine: their programs run under
    // the test's own account, as they would for an unprivileged service.
    host_->simWorld().sessions().setFallbackMachineAccount(ownAccountName());
    customise(*host_);
    platform_ = &host_->install();
}

TestPlatform::~TestPlatform() { host_.reset(); }

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool waitsOnADescriptor(pid_t tid) {
    // The kernel names the system call a thread waits in: its number first, "running" or -1 when
    // it is in none.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(in >> number)) return false;
    static const long waits[] = {
        SYS_read, SYS_readv, SYS_recvfrom, SYS_recvmsg, SYS_ppoll, SYS_pselect6, SYS_epoll_pwait,
#ifdef SYS_poll
        SYS_poll,
#endif
#ifdef SYS_select
        SYS_select,
#endif
#ifdef SYS_epoll_wait
        SYS_epoll_wait,
#endif
    };
    return std::find(std::begin(waits), std::end(waits), number) != std::end(waits);
}

std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::string folderListing(const std::filesystem::path& folder) {
    std::string out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        out += it->path().string() + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " " +
               std::to_string(st.st_size) + "\n";
    }
    return out;
}

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::filesystem::path folderOf(const std::filesystem::path& path, std::uint32_t owner, std::filesystem::perms perms) {
    return folderOf(path, owner, owner, perms);
}

std::filesystem::path folderOf(const std::filesystem::path& path, std::uint32_t owner, std::uint32_t group,
                               std::filesystem::perms perms) {
    std::filesystem::create_directories(path);
    if (::chown(path.c_str(), owner, group) != 0) throw std::runtime_error(path.string() + " cannot be given away");
    std::filesystem::permissions(path, perms);
    return path;
}

std::filesystem::path linkOf(const std::filesystem::path& to, const std::filesystem::path& at, std::uint32_t owner) {
    std::filesystem::create_symlink(to, at);
    if (::lchown(at.c_str(), owner, owner) != 0) throw std::runtime_error(at.string() + " cannot be given away");
    return at;
}

std::filesystem::path programLoading(const std::filesystem::path& file, const std::string& runPath,
                                     const std::vector<std::string>& needed, const std::filesystem::path& from) {
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::remove(file);
    std::filesystem::copy_file(from, file);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
    // One change a run: patchelf mixes up the strings of a run path and a library added at once.
    std::vector<std::vector<std::string>> changes;
    for (const std::string& library : needed) changes.push_back({"--add-needed", library});
    changes.push_back({"--set-rpath", runPath});
    for (std::vector<std::string>& argv : changes) {
        argv.insert(argv.begin(), "/usr/bin/patchelf");
        argv.push_back(file.string());
        const RunResult r = runProgram(argv);
        if (!r.exited || r.exitCode != 0) throw std::runtime_error("patchelf did not make " + file.string() + ": " + r.err);
    }
    return file;
}

std::filesystem::path todaysServiceLog(const std::filesystem::path& appData, const std::string& prefix) {
    const std::tm tm = toLocalTime(std::chrono::system_clock::now());
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
    return appData / "tarnbox" / "log" / "conn_service_log" / (prefix + day + ".log");
}

}  // namespace platform::testing
