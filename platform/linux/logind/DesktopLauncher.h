#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/launcher.h"
#include "platform/processes.h"
#include "platform/sessions.h"

namespace platform::logind {

// One way to show a settings page: a program (searched on the launcher's PATH) with its arguments,
// preferred on the desktops whose name (XDG_SESSION_DESKTOP) holds one of `desktops`.
struct SettingsCommand {
    std::vector<std::string> desktops;  // lower case; empty: any desktop
    std::vector<std::string> argv;      // argv[0] is the program's file name
};

struct SettingsPage {
    std::string uri;  // "ms-settings:bluetooth"
    std::vector<SettingsCommand> commands;
};

// The settings pages the service opens and the desktops' programs that show them.
const std::vector<SettingsPage>& settingsPages();

// Opens a settings URI in the console user's desktop: the page's settings program, started as
// that user with the session's environment block (never with the service's rights). xdg-open
// knows no handler for "ms-settings:", so the table names the desktops' settings programs.
//
// - A URI the table does not know (compared without ASCII case) is refused: success, launched false.
// - No user at the console: fails (the session layer's error, as an HRESULT), nothing is started.
// - No program of the page on the search path: success, launched false.
// - The program started: launched unless it ended with a non-zero code within `answerWait`
//   (a settings program that cannot reach the display gives up at once; one that hands the page
//   to a running instance ends with 0).
class DesktopLauncher final : public ILauncher {
public:
    static constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";
    static constexpr std::chrono::milliseconds kAnswerWait{2000};

    // searchPath: the folders (":"-separated) the settings programs are looked for in.
    DesktopLauncher(ISessions& sessions, IProcesses& processes, std::string searchPath = kDefaultSearchPath,
                    std::function<void(const std::string&)> debug = {});

    CallResult launchUri(const std::string& uri, bool& launched) override;

private:
    std::string findProgram(const std::string& name) const;

    ISessions& sessions_;
    IProcesses& processes_;
    const std::string searchPath_;
    const std::function<void(const std::string&)> debug_;
};

}  // namespace platform::logind
