#include "X11Session.h"

#include <signal.h>

#include <fstream>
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

// Waits (bounded) until the process wrote a line; its text without the line feed, or empty.
std::string firstLine(const BackgroundProcess& process, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string out = process.out();
        if (const auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

}  // namespace

Xvfb::Xvfb(const fs::path& folder) {
    // -displayfd: the server takes the first free display number and writes it to standard
    // output, so tests running side by side (or another server here) never clash.
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
        std::map<std::string, std::string>{}, (folder / "xvfb").string());
    const std::string number = firstLine(*process_, std::chrono::seconds(20));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        throw std::runtime_error("Xvfb did not start: " + process_->err());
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
    if (firstLine(*process_, std::chrono::seconds(20)) != "ready") {
        throw std::runtime_error("the drop target did not come up: " + process_->out() + process_->err());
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

bool xdotool(const std::string& display, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = runProgram(argv, {{"DISPLAY", display}}, {}, std::chrono::seconds(10));
    return r.exited && r.exitCode == 0;
}

}  // namespace dropwell::testing
