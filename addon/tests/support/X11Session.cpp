#include "X11Session.h"

#include <signal.h>

#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

#ifndef DROP_TARGET_SCRIPT
#error "DROP_TARGET_SCRIPT names tests/x11/drop_target.py"
#endif

namespace dropwell::testing {

namespace fs = std::filesystem;
using platform::testing::BackgroundProcess;
using platform::testing::runProgram;

namespace {

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits until the process wrote a line: its text without the line feed. Empty when it ended
// without one (it is not waited for then) or wrote none within the bound, which is far beyond a
// start on a busy machine; `why` then says which.
std::string firstLine(BackgroundProcess& process, std::chrono::milliseconds timeout, std::string& why) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string out = process.out();
        if (const auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
        if (const auto status = process.wait(std::chrono::milliseconds(0))) {
            why = "it ended (wait status " + std::to_string(*status) + ") without a line: " + process.err();
            return {};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            why = "no line within " + std::to_string(timeout.count()) + " ms: " + process.err();
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

constexpr std::chrono::seconds kStartBound{60};

}  // namespace

Xvfb::Xvfb(const fs::path& folder) {
    // -displayfd: the server takes the first free display number and writes it to standard
    // output, so tests running side by side (or another server here) never clash. -noreset: a
    // desktop's server always has the session's clients; this one would reset each time its last
    // client (one of the test's pointer moves) leaves, and close the connections that come meanwhile.
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0",
                                 "1024x768x24"},
        std::map<std::string, std::string>{}, (folder / "xvfb").string());
    std::string why;
    const std::string number = firstLine(*process_, kStartBound, why);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        throw std::runtime_error("Xvfb did not start: " + (number.empty() ? why : "it named no display: " + number));
    }
    display_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (process_->signal(SIGTERM)) process_->wait(std::chrono::seconds(5));
}

DropTarget::DropTarget(const std::string& display, const std::vector<TargetWindow>& windows, const fs::path& folder)
    : saveTo_(folder / "target-saved"), report_(folder / "target-report.json") {
    fs::create_directories(saveTo_);
    nlohmann::json specs = nlohmann::json::array();
    for (const auto& w : windows) {
        specs.push_back({{"title", w.title}, {"x", w.x}, {"y", w.y}, {"width", w.width}, {"height", w.height},
                         {"mode", w.mode}});
    }
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/python3", DROP_TARGET_SCRIPT, "--windows", specs.dump(), "--save-to",
                                 saveTo_.string(), "--report", report_.string()},
        std::map<std::string, std::string>{{"DISPLAY", display}, {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}},
        (folder / "drop-target").string());
    std::string why;
    if (firstLine(*process_, kStartBound, why) != "ready") {
        throw std::runtime_error("the drop target did not come up: " + process_->out() + why);
    }
}

nlohmann::json DropTarget::report() const {
    const auto j = nlohmann::json::parse(readAll(report_), nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
}

nlohmann::json DropTarget::window(const std::string& title) const {
    const auto r = report();
    if (!r.contains("windows") || !r["windows"].contains(title)) return nlohmann::json::object();
    return r["windows"][title];
}

bool DropTarget::waitFor(const std::function<bool(const nlohmann::json&)>& check, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check(report())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return check(report());
}

FileManager::FileManager(const std::string& display, const fs::path& show, const fs::path& folder) {
    if (!fs::exists("/usr/bin/thunar")) throw std::runtime_error("no file manager: install thunar (scripts/install-deps.sh)");
    const fs::path home = folder / "fm-home";
    const fs::path runtime = folder / "fm-runtime";
    fs::create_directories(home);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    bus_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--address=unix:path=" + (runtime / "bus").string(), "--print-address=1"},
        std::map<std::string, std::string>{{"HOME", home.string()}, {"XDG_RUNTIME_DIR", runtime.string()}},
        (folder / "fm-bus").string());
    std::string why;
    const std::string address = firstLine(*bus_, kStartBound, why);
    if (address.empty()) throw std::runtime_error("the file manager's bus did not start: " + why);
    const std::map<std::string, std::string> env{
        {"DISPLAY", display},
        {"DBUS_SESSION_BUS_ADDRESS", address},
        {"HOME", home.string()},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"GDK_BACKEND", "x11"},
        {"NO_AT_BRIDGE", "1"},
        {"GIO_USE_VFS", "local"},  // no virtual file system daemons: files are copied by the manager itself
        {"GVFS_DISABLE_FUSE", "1"},
    };
    process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{"/usr/bin/thunar", show.string()}, env,
                                                   (folder / "fm").string());
    // Its window bears the folder's name; without a window manager it sits where it was made.
    const std::string title = "^" + show.filename().string() + " - Thunar$";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto r = runProgram({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", title, "getwindowgeometry",
                                   "--shell"},
                                  {{"DISPLAY", display}}, {}, std::chrono::seconds(10));
        std::map<std::string, int> values;
        std::size_t at = 0;
        while (at < r.out.size()) {
            const std::size_t nl = r.out.find('\n', at);
            const std::string line = r.out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            at = nl == std::string::npos ? r.out.size() : nl + 1;
            const std::size_t eq = line.find('=');
            if (eq != std::string::npos && line.find_first_not_of("0123456789", eq + 1) == std::string::npos &&
                eq + 1 < line.size()) {
                values[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
            }
        }
        if (r.exited && r.exitCode == 0 && values.count("WIDTH") != 0 && values["WIDTH"] > 100) {
            window_ = TargetWindow{title, values["X"], values["Y"], values["WIDTH"], values["HEIGHT"], "fileManager"};
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("the file manager's window did not come: " + output());
}

FileManager::~FileManager() {
    if (process_->signal(SIGTERM)) process_->wait(std::chrono::seconds(5));
    if (bus_->signal(SIGTERM)) bus_->wait(std::chrono::seconds(5));
}

std::string FileManager::output() const { return process_->out() + process_->err(); }

bool xdotool(const std::string& display, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    // xdotool ends by itself at once; the bound only keeps one that hangs from holding the test.
    const auto r = runProgram(argv, {{"DISPLAY", display}}, {}, kStartBound);
    if (r.exited && r.exitCode == 0) return true;
    std::string command;
    for (const auto& a : args) command += " " + a;
    std::cerr << "xdotool" << command << " on " << display << ": "
              << (r.exited ? "exit code " + std::to_string(r.exitCode)
                           : "ended by signal " + std::to_string(r.signal) +
                                 (r.signal == SIGKILL ? " (at the bound of " + std::to_string(kStartBound.count()) +
                                                            " s, unless another killed it)"
                                                      : ""))
              << "; it said: " << r.err << r.out << "\n";
    return false;
}

}  // namespace dropwell::testing
