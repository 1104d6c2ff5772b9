/*
 * Turns environment variables into the service's Settings, and sorts the HARBO_ variables for a
 * registered service into those it takes along and those left out. Settings::fromEnvironment
 * starts from the defaults that withStateDir sets, lays the variables over them one by one and
 * gives up at the first bad value, with the reason in `error`. It reads through env(), for which
 * an empty variable is the same as an unset one. registeredSettingsOfEnvironment walks environ
 * itself and checks names, not values. Values quoted in error texts go through quotedSetting,
 * which escapes and shortens them.
 */
#include "platform/settings.h"

#include "platform/access_point_rules.h"
#include "platform/utf.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace platform {
namespace {

// Null for a variable that is unset or empty, so "HARBO_USER=" leaves the default in place. The
// pointer leads into the environment itself: copy the text before anything changes that variable.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

// An unset variable is a success that leaves `out` as it was, so the caller's default stands.
// `out` is not touched on failure either.
bool readPort(const char* name, std::uint16_t& out, std::string& error) {
    const char* v = env(name);
    if (!v) return true;
    const std::string_view s(v);
    unsigned value = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars stops at the first character that is no digit, so the end has to be compared too:
    // "80x" parses as 80 but ends before the x. The range is checked before the cast, which would
    // turn 65616 into 80. Port 0 passes.
    if (ec != std::errc() || p != s.data() + s.size() || value > 65535) {
        error = std::string(name) + " is not a port number: " + quotedSetting(v);
        return false;
    }
    out = static_cast<std::uint16_t>(value);
    return true;
}

// A number of milliseconds from `least` to `most`.
bool readMilliseconds(const char* name, std::chrono::milliseconds least, std::chrono::milliseconds most,
                      std::chrono::milliseconds& out, std::string& error) {
    const char* v = env(name);
    if (!v) return true;
    const std::string_view s(v);
    long long value = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Both limits are allowed values: with 100 and 60000, "100" is taken and "99" refused. A minus
    // sign parses here, as the value is signed, and it is the lower limit that turns such a number
    // away.
    if (ec != std::errc() || p != s.data() + s.size() || value < least.count() || value > most.count()) {
        error = std::string(name) + " is not a number of milliseconds from " + std::to_string(least.count()) + " to " +
                std::to_string(most.count()) + ": " + quotedSetting(v);
        return false;
    }
    out = std::chrono::milliseconds(value);
    return true;
}

// "a, b,,c" -> {"a", "b", "c"}: entries trimmed of blanks, empty ones dropped.
std::vector<std::string> splitList(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    // `<=` lets the loop run once more when the text ends in a comma; substr at the very end is
    // valid and gives an empty item, which is dropped.
    while (pos <= text.size()) {
        // Without a further comma, find gives npos and min makes that the end of the text. In "a,
        // b,,c" (7 characters) the last round takes "c" from 6 to 7, then pos becomes 8 and the
        // loop ends.
        const std::size_t comma = std::min(text.find(',', pos), text.size());
        std::string_view item = text.substr(pos, comma - pos);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) out.emplace_back(item);
        pos = comma + 1;
    }
    return out;
}

// HARBO_ADAPTERS: interface names separated by commas, or "none". A Linux interface name has 1 to
// 15 characters and no '/', ':' or white space.
bool readAdapterNames(std::optional<std::vector<std::string>>& out, std::string& error) {
    const char* v = env("HARBO_ADAPTERS");
    if (!v) return true;
    const std::string_view s(v);
    if (s == "none") {
        // A list that is present but empty says "no adapters", which differs from an unset
        // variable, where `out` stays as the caller had it.
        out = std::vector<std::string>{};
        return true;
    }
    std::vector<std::string> names;
    std::size_t start = 0;
    // Unlike splitList, an empty entry is an error here: "eth0," comes round once more with an
    // empty name and the whole list is refused.
    while (start <= s.size()) {
        std::size_t end = s.find(',', start);
        if (end == std::string_view::npos) end = s.size();
        std::string_view name = s.substr(start, end - start);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        const bool bad = name.empty() || name.size() > 15 || name == "." || name == ".." ||
                         name.find_first_of("/: \t\n") != std::string_view::npos;
        if (bad) {
            error = std::string("HARBO_ADAPTERS is not a list of interface names or \"none\": ") + quotedSetting(v);
            return false;
        }
        names.emplace_back(name);
        start = end + 1;
    }
    // Handed over only once all names have passed, so a bad list leaves `out` unchanged.
    out = std::move(names);
    return true;
}

// The variable goes first, then the account of the effective user id, then a fixed word, so the
// name is never empty. getpwuid's result lies in storage that a later call may overwrite;
// returning a std::string copies it in time.
std::string defaultUserName() {
    if (const char* u = env("HARBO_USER")) return u;
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
    return "user";
}

// The settings of the service's own, which a registered service takes along (the README's table
// but for the demo's world and the build's jobs).
constexpr std::array<std::string_view, 16> kServiceSettings = {
    "HARBO_STATE_DIR",      "HARBO_BIND_ADDRESS",       "HARBO_PORT_COMMAND",    "HARBO_PORT_KAPO",
    "HARBO_PORT_TARNBOX",   "HARBO_PORT_USAGE",         "HARBO_PORT_PUSH",       "HARBO_PORT_SSDP",
    "HARBO_SSDP_GROUP",     "HARBO_PORT_LAN",           "HARBO_USER",            "HARBO_HOTSPOT_PASSPHRASE",
    "HARBO_ALLOWED_ORIGINS", "HARBO_ADAPTERS",          "HARBO_USB",             "HARBO_CENTER_CA_FILE",
};

}  // namespace

RegisteredSettings registeredSettingsOfEnvironment() {
    RegisteredSettings out;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq || std::strncmp(*e, "HARBO_", 6) != 0) continue;
        std::string name(*e, static_cast<std::size_t>(eq - *e));
        // A HARBO_ name outside the list is reported even when its value is empty. A listed name
        // with an empty value is dropped without a word, since env() would read it as unset
        // anyway. A new setting that a registered service needs must therefore be added to
        // kServiceSettings, or it ends up in leftOut.
        if (std::find(kServiceSettings.begin(), kServiceSettings.end(), name) == kServiceSettings.end()) {
            out.leftOut.push_back(std::move(name));
        } else if (eq[1] != '\0') {
            out.settings[std::move(name)] = eq + 1;
        }
    }
    // The order of environ is not fixed, so sorting keeps the notice the same for the same set of
    // names.
    std::sort(out.leftOut.begin(), out.leftOut.end());
    return out;
}

bool secretSetting(std::string_view name) { return name == "HARBO_HOTSPOT_PASSPHRASE"; }

// Control characters and bytes outside ASCII become %xx, so a line break in a value shows as %0a
// and the text stays on one line. A '%' is kept as it is, which means the result can't be decoded
// back reliably: a typed "%0a" looks the same.
std::string settingsLine(std::string_view line) { return utf::percentEscaped(line, utf::Percent::Kept); }

// The cut is made before the escaping, so the limit counts bytes of the value itself and the text
// shown can be up to three times as long. The size added after a cut is that of the whole value.
std::string quotedSetting(std::string_view value) {
    const std::string shown = "'" + settingsLine(value.substr(0, kQuotedSettingBytes)) + "'";
    if (value.size() <= kQuotedSettingBytes) return shown;
    return shown + "... (" + std::to_string(value.size()) + " bytes)";
}

std::string leftOutSettingsNotice(const std::vector<std::string>& names) {
    if (names.empty()) return {};
    std::string list;
    // A variable's name, too, is whatever its setter made it (anything but '=').
    for (const auto& name : names) list += (list.empty() ? "" : ", ") + settingsLine(name);
    return "left out of the service's settings, as they are not the service's own (the demo's, the tests', the "
           "build's or this registration's): " +
           list;
}

// XDG_STATE_HOME is the state folder itself and gets just "harbo" added, while a home folder gets
// ".local/state/harbo". HOME wins over the account's entry, and /tmp stands in when neither is
// there. Nothing is created here.
std::filesystem::path defaultStateDir() {
    if (const char* x = env("XDG_STATE_HOME")) return std::filesystem::path(x) / "harbo";
    std::filesystem::path home;
    if (const char* h = env("HOME")) {
        home = h;
    } else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    } else {
        home = "/tmp";
    }
    return home / ".local" / "state" / "harbo";
}

Settings Settings::withStateDir(std::filesystem::path dir) {
    Settings s;
    s.stateDir = std::move(dir);
    s.userName = defaultUserName();
    // Built from s.stateDir, as `dir` has been moved from by now. Units then land below the state
    // folder; fromEnvironment replaces this with its own choice.
    s.systemdDir = s.stateDir / "systemd";
    return s;
}

// Gives nullopt with `error` set when a variable holds a value that can't be used; on success
// `error` is left alone. Variables without a check, such as HARBO_BIND_ADDRESS, are taken as they
// stand.
std::optional<Settings> Settings::fromEnvironment(std::string& error) {
    Settings s = withStateDir(env("HARBO_STATE_DIR") ? std::filesystem::path(env("HARBO_STATE_DIR")) : defaultStateDir());
    if (const char* v = env("HARBO_BIND_ADDRESS")) s.bindAddress = v;
    if (const char* v = env("HARBO_SSDP_GROUP")) s.ssdpGroup = v;
    if (const char* v = env("HARBO_HOTSPOT_PASSPHRASE")) {
        // Anything else could never open a hotspot.
        if (!isAccessPointPassphrase(v)) {
            // The value is not quoted here, unlike in the other errors: it is the one
            // secretSetting names, and the text would carry it along.
            error = "HARBO_HOTSPOT_PASSPHRASE must have 8 to 63 printable ASCII characters or 64 hexadecimal digits";
            return std::nullopt;
        }
        s.hotspotPassphrase = v;
    }
    // Set in either case, so withStateDir's folder below the state folder does not survive here:
    // without the variable it is the system's own.
    s.systemdDir = env("HARBO_SYSTEMD_DIR") ? std::filesystem::path(env("HARBO_SYSTEMD_DIR"))
                                            : std::filesystem::path("/etc/systemd/system");
    if (const char* v = env("HARBO_ALLOWED_ORIGINS")) s.allowedOrigins = splitList(v);
    if (const char* v = env("HARBO_SYSTEMCTL"); v && *v) {
        // "none" gives an empty path, while an unset variable keeps the default of Settings.
        s.systemctl = std::string_view(v) == "none" ? std::filesystem::path() : std::filesystem::path(v);
    }
    if (!readAdapterNames(s.realAdapters, error)) return std::nullopt;
    if (const char* v = env("HARBO_USB")) {
        if (std::string_view(v) != "all" && std::string_view(v) != "none") {
            error = std::string("HARBO_USB is neither \"all\" nor \"none\": ") + quotedSetting(v);
            return std::nullopt;
        }
        s.realUsb = std::string_view(v) == "all";
    }
    if (const char* v = env("HARBO_PROCESSES")) {
        if (std::string_view(v) != "all" && std::string_view(v) != "state") {
            error = std::string("HARBO_PROCESSES is neither \"all\" nor \"state\": ") + quotedSetting(v);
            return std::nullopt;
        }
        s.onlyStatePrograms = std::string_view(v) == "state";
    }
    if (const char* v = env("HARBO_SIM_WORLD")) s.simWorldFile = v;
    // Derived from the line before, so it has to follow it: naming a world file turns the system's
    // services off.
    s.systemServices = s.simWorldFile.empty();
    if (const char* v = env("HARBO_WIFI")) {
        // Any other word is refused rather than ignored, so a typing error can't quietly leave
        // systemWifi at its default.
        if (std::string_view(v) != "system") {
            error = std::string("HARBO_WIFI is not \"system\": ") + quotedSetting(v);
            return std::nullopt;
        }
        s.systemWifi = true;
    }
    if (const char* v = env("DBUS_SYSTEM_BUS_ADDRESS")) s.systemBusAddress = v;
    if (const char* v = env("HARBO_CENTER_CA_FILE")) s.centerCaFile = v;
    if (!readMilliseconds("HARBO_WIFI_READ_MS", std::chrono::milliseconds(100), std::chrono::milliseconds(60000),
                          s.wifiReadBound, error)) {
        return std::nullopt;
    }
    // `||` stops at the first port that fails, so `error` names that variable and no later call
    // overwrites it.
    if (!readPort("HARBO_PORT_COMMAND", s.portCommand, error) || !readPort("HARBO_PORT_KAPO", s.portKapo, error) ||
        !readPort("HARBO_PORT_TARNBOX", s.portTarnbox, error) || !readPort("HARBO_PORT_USAGE", s.portUsage, error) ||
        !readPort("HARBO_PORT_PUSH", s.portPush, error) || !readPort("HARBO_PORT_SSDP", s.portSsdp, error) ||
        !readPort("HARBO_PORT_LAN", s.portLan, error)) {
        return std::nullopt;
    }
    return s;
}

}  // namespace platform
