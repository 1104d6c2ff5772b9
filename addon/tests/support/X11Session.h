#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ChildProcess.h"

// A real X11 desktop for a test: an X server of its own (Xvfb, on the first free display number),
// GTK drop targets in a child process (tests/x11/drop_target.py), and the pointer and keyboard
// driven through XTEST (xdotool). Everything started is stopped, by its pid, when it goes.
namespace dropwell::testing {

class Xvfb {
public:
    // Throws std::runtime_error when the server does not come up (within 20 s).
    explicit Xvfb(const std::filesystem::path& folder);
    // Ends the server (SIGTERM, so that it removes its socket and lock file; SIGKILL after 5 s).
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<platform::testing::BackgroundProcess> process_;
    std::string display_;
};

struct TargetWindow {
    std::string title;
    int x = 0, y = 0, width = 300, height = 300;
    std::string mode = "files";  // see drop_target.py
    int centreX() const { return x + width / 2; }
    int centreY() const { return y + height / 2; }
};

class DropTarget {
public:
    // Starts the windows and waits (20 s at most) until they are on the screen; throws
    // std::runtime_error when they do not come.
    DropTarget(const std::string& display, const std::vector<TargetWindow>& windows, const std::filesystem::path& folder);
    const std::filesystem::path& saveTo() const { return saveTo_; }
    // What the target saw so far ({"windows": {title: {...}}}).
    nlohmann::json report() const;
    nlohmann::json window(const std::string& title) const;
    // What the target process wrote (for a failure's message).
    std::string output() const { return process_->out() + process_->err(); }
    // Waits (bounded) until check holds for the report.
    bool waitFor(const std::function<bool(const nlohmann::json&)>& check,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    std::filesystem::path saveTo_;
    std::filesystem::path report_;
    std::unique_ptr<platform::testing::BackgroundProcess> process_;
};

// A desktop file manager of the machine (Thunar) showing one folder on the display, as a user
// has it open to drop files into: with a session bus of its own (a private dbus-daemon, which
// also starts its settings service) and a home of its own in the test's folder, so it neither
// meets nor changes anything of the machine. Both are ended, by their pids, when it goes.
class FileManager {
public:
    // Throws std::runtime_error when it is not installed or its window does not come (20 s).
    FileManager(const std::string& display, const std::filesystem::path& show, const std::filesystem::path& folder);
    ~FileManager();
    FileManager(const FileManager&) = delete;
    FileManager& operator=(const FileManager&) = delete;
    // Its window on the screen.
    TargetWindow window() const { return window_; }
    std::string output() const;

private:
    std::unique_ptr<platform::testing::BackgroundProcess> bus_;
    std::unique_ptr<platform::testing::BackgroundProcess> process_;
    TargetWindow window_;
};

// Runs xdotool on the display ("mousemove 10 10", "mousedown 1", "key Escape"...); true when it
// succeeded, else false with why on standard error.
bool xdotool(const std::string& display, const std::vector<std::string>& args);

}  // namespace dropwell::testing
