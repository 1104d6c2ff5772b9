/*
 * Maps a settings URI to a desktop's own settings program and starts it as the user at the
 * console. launchUri finds the page in a fixed table, takes a token and then an environment block
 * from the session layer, sorts the page's commands by the user's desktop and starts the first one
 * whose program findProgram sees on the search path. The token has to come first, since both the
 * environment and the start need it. An unknown page or a missing program is still a successful
 * call with launched left false, while a failed token, environment or start becomes an HRESULT.
 */
#include "DesktopLauncher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace platform::logind {
namespace {

std::string lower(std::string s) {
    // The parameter is an unsigned char because std::tolower is undefined for negative values,
    // which a plain char gives for bytes above 0x7F.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The system's error as the launcher reports it (an HRESULT of the Win32 facility).
std::uint32_t hresultOf(std::uint32_t error) { return error == 0 ? kErrorUnexpected : 0x80070000u | (error & 0xFFFFu); }

std::string environmentValue(const std::vector<std::string>& env, const std::string& name) {
    // The "=" belongs to the prefix, so a longer name that merely begins with this one does not
    // match. The first match wins, and a missing variable reads as empty.
    const std::string prefix = name + "=";
    for (const auto& e : env) {
        if (e.compare(0, prefix.size(), prefix) == 0) return e.substr(prefix.size());
    }
    return {};
}

}  // namespace

const std::vector<SettingsPage>& settingsPages() {
    // The order of the commands counts: launchUri keeps it within its two groups, so
    // systemsettings is tried before systemsettings5. URIs and desktop names must be lower case
    // here, because only the other side of each comparison is lowered.
    static const std::vector<SettingsPage> pages{
        {"ms-settings:bluetooth",
         {{{"gnome", "ubuntu", "pop", "budgie"}, {"gnome-control-center", "bluetooth"}},
          {{"kde", "plasma"}, {"systemsettings", "kcm_bluetooth"}},
          {{"kde", "plasma"}, {"systemsettings5", "kcm_bluetooth"}},
          {{}, {"blueman-manager"}}}},
        {"ms-settings:network",
         {{{"gnome", "ubuntu", "pop", "budgie"}, {"gnome-control-center", "network"}},
          {{"kde", "plasma"}, {"systemsettings", "kcm_networkmanagement"}},
          {{"kde", "plasma"}, {"systemsettings5", "kcm_networkmanagement"}},
          {{}, {"nm-connection-editor"}}}},
        {"ms-settings:network-wifi",
         {{{"gnome", "ubuntu", "pop", "budgie"}, {"gnome-control-center", "wifi"}},
          {{"kde", "plasma"}, {"systemsettings", "kcm_networkmanagement"}},
          {{"kde", "plasma"}, {"systemsettings5", "kcm_networkmanagement"}},
          {{}, {"nm-connection-editor"}}}},
    };
    return pages;
}

DesktopLauncher::DesktopLauncher(ISessions& sessions, IProcesses& processes, std::string searchPath,
                                 std::function<void(const std::string&)> debug)
    : sessions_(sessions), processes_(processes), searchPath_(std::move(searchPath)), debug_(std::move(debug)) {}

std::string DesktopLauncher::findProgram(const std::string& name) const {
    std::size_t start = 0;
    while (start <= searchPath_.size()) {
        std::size_t end = searchPath_.find(':', start);
        if (end == std::string::npos) end = searchPath_.size();
        const std::string folder = searchPath_.substr(start, end - start);
        start = end + 1;
        if (folder.empty() || folder[0] != '/') continue;  // only absolute folders: no lookup relative to the service
        const std::string candidate = folder + "/" + name;
        struct stat st {};
        // stat follows links, so a linked program counts by its target. A folder of that name is
        // passed over, and one execute bit of any class is enough.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return candidate;
    }
    return {};
}

CallResult DesktopLauncher::launchUri(const std::string& uri, bool& launched) {
    launched = false;
    const auto& pages = settingsPages();
    const auto page = std::find_if(pages.begin(), pages.end(), [&](const SettingsPage& p) { return p.uri == lower(uri); });
    if (page == pages.end()) return CallResult::success();

    std::uint32_t error = 0;
    UserToken token;
    if (!sessions_.queryUserToken(sessions_.activeConsoleSessionId(), token, error)) {
        return CallResult::failure(hresultOf(error), "no user at the console to show " + uri + " to");
    }
    std::vector<std::string> environment;
    if (!sessions_.createEnvironmentBlock(token, environment, error)) {
        return CallResult::failure(hresultOf(error), "the console user's environment could not be made");
    }

    // The session's own desktop first, then the rest in the table's order.
    const std::string desktop = lower(environmentValue(environment, "XDG_SESSION_DESKTOP"));
    auto fits = [&](const SettingsCommand& c) {
        // A part of the name is enough: "plasmawayland" holds "plasma". With an empty desktop name
        // nothing fits, and the table's order stands.
        return std::any_of(c.desktops.begin(), c.desktops.end(),
                           [&](const std::string& d) { return !desktop.empty() && desktop.find(d) != std::string::npos; });
    };
    std::vector<const SettingsCommand*> order;
    // On "plasma" the bluetooth page gives systemsettings, systemsettings5, gnome-control-center,
    // blueman-manager. A command without desktops fits nothing here and comes in with the second
    // pass.
    for (const auto& c : page->commands) {
        if (fits(c)) order.push_back(&c);
    }
    for (const auto& c : page->commands) {
        if (!fits(c)) order.push_back(&c);
    }
    for (const SettingsCommand* c : order) {
        const std::string program = findProgram(c->argv.front());
        // Only a missing program leads on to the next command; once one is found, its start or its
        // failure is the answer.
        if (program.empty()) continue;
        ProcessStart start;
        start.program = program;
        start.argv = c->argv;
        // argv[0] becomes the full path that was found, so the program that runs is the one
        // findProgram checked.
        start.argv.front() = program;
        start.environment = environment;
        std::string refused;
        const auto child = createProcessAsUser(sessions_, processes_, token, start, error, &refused);
        if (!child) return CallResult::failure(hresultOf(error), refused.empty() ? "could not start " + program : refused);
        const auto code = child->wait(kAnswerWait);
        // No code means the program still runs after the wait, which counts as shown. The debug
        // line may therefore read *code, as launched is false only when there is one.
        launched = !code || *code == 0;
        if (!launched && debug_) debug_("settings pages: " + program + " ended with " + std::to_string(*code));
        return CallResult::success();
    }
    if (debug_) debug_("settings pages: no settings program for " + uri + " on " + searchPath_);
    return CallResult::success();
}

}  // namespace platform::logind
