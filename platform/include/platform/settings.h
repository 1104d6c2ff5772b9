#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Settings of one run, read from environment variables. Every default equals the constant the
// system itself uses, so an empty environment behaves like a stock install.
struct Settings {
    std::filesystem::path stateDir;              // HARBO_STATE_DIR: root of the emulated machine state
    std::string bindAddress = "127.0.0.1";       // HARBO_BIND_ADDRESS: the local command server's address
    std::uint16_t portCommand = 9197;            // HARBO_PORT_COMMAND
    std::uint16_t portKapo = 9198;               // HARBO_PORT_KAPO
    std::uint16_t portTarnbox = 9199;            // HARBO_PORT_TARNBOX
    std::uint16_t portUsage = 9997;              // HARBO_PORT_USAGE
    std::uint16_t portPush = 13601;              // HARBO_PORT_PUSH
    std::uint16_t portSsdp = 2200;               // HARBO_PORT_SSDP
    std::string ssdpGroup = "239.255.255.250";   // HARBO_SSDP_GROUP
    std::uint16_t portLan = 10191;               // HARBO_PORT_LAN
    std::string userName;                        // HARBO_USER: the user whose HKCU hive is "current"
    std::filesystem::path systemdDir;            // HARBO_SYSTEMD_DIR: where the service's unit file goes
    // HARBO_SYSTEMCTL: the service manager's control program, told of installs and removals;
    // nullopt: /usr/bin/systemctl when the machine runs systemd, else none; an empty path: none
    // (HARBO_SYSTEMCTL=none: no service manager runs here, whatever the machine started with).
    std::optional<std::filesystem::path> systemctl;
    // HARBO_HOTSPOT_PASSPHRASE: of the hotspot the service opens. Empty: the install's own, which
    // the service makes at its first start and keeps (hotspot_passphrase.h).
    std::string hotspotPassphrase;
    // HARBO_ALLOWED_ORIGINS (comma-separated): web-page origins (http/https) the local command
    // server serves. Empty: requests from web pages are refused; packaged clients are unaffected.
    std::vector<std::string> allowedOrigins;
    // HARBO_ADAPTERS: which of this machine's real network adapters the PC reports, by interface
    // name ("eth0,wlan0"); "none" gives an empty list; nullopt (unset) reports all of them.
    std::optional<std::vector<std::string>> realAdapters;
    // HARBO_USB: whether this machine's own USB devices are seen ("all", the default) or only the
    // simulated world's ("none").
    bool realUsb = true;
    // HARBO_PROCESSES: which running programs a process snapshot lists: every process of this
    // machine ("all", the default) or only those whose program file lies below the state folder
    // ("state"), where the simulated PC's programs are installed, so runs side by side on one
    // machine do not take each other's programs for their own.
    bool onlyStatePrograms = false;
    // HARBO_SIM_WORLD: a JSON file describing the simulated PC's hardware, loaded at start; empty: none.
    std::filesystem::path simWorldFile;
    // Whether the radios, the Wi-Fi and the user sessions are this machine's own, reached through
    // its system services (BlueZ, NetworkManager, wpa_supplicant, logind), rather than the
    // simulated world's. A run that names no simulated world (HARBO_SIM_WORLD unset) uses them;
    // settings built for tests (withStateDir) keep the simulated world.
    bool systemServices = false;
    // HARBO_WIFI=system: the Wi-Fi, the mobile hotspot and Wi-Fi Direct go to NetworkManager and
    // wpa_supplicant even when a simulated world is named (its phones and its other areas stay
    // simulated): a run whose phones are simulated but whose Wi-Fi is this machine's (or a test's
    // mock services). Unset: the Wi-Fi follows systemServices.
    bool systemWifi = false;
    // Whether this process holds the state folder (the service, once its folder lock is taken; no
    // variable sets it): only then does the platform keep in that folder what it makes on the
    // machine for later runs to clean up (the interfaces added to the radios), and remove what a
    // killed run left. harboServiceWin7 and the tools build the platform on the same folder.
    bool holdsStateFolder = false;
    // DBUS_SYSTEM_BUS_ADDRESS: where the system services are reached.
    std::string systemBusAddress = "unix:path=/run/dbus/system_bus_socket";
    // HARBO_WIFI_READ_MS: the bound of one reading call to NetworkManager or wpa_supplicant (a
    // state, a property), 100 to 60000 ms. The tests' own: a test that stops the service while such
    // a read waits on a daemon that hangs lengthens it, so that the stop, not the bound, ends it
    // on a machine of any speed. A registered service does not take it along.
    std::chrono::milliseconds wifiReadBound{2000};
    // HARBO_CENTER_CA_FILE: a PEM file of certificates trusted for the connection center besides
    // the system's trust store; empty: the system's store only.
    std::filesystem::path centerCaFile;

    // Where a path "rooted at the current drive" lands on this machine.
    std::filesystem::path driveRoot() const { return stateDir / "drive"; }
    std::filesystem::path registryDir() const { return stateDir / "registry"; }

    // Reads the environment. On a malformed value returns nullopt and fills error with a readable text.
    static std::optional<Settings> fromEnvironment(std::string& error);
    // The defaults with the given state folder; for tests and tools.
    static Settings withStateDir(std::filesystem::path dir);
};

// The default state folder: $XDG_STATE_HOME/harbo, else ~/.local/state/harbo.
std::filesystem::path defaultStateDir();

// The settings a registered service runs with, of those of the environment that registered it:
// the service's own (the state folder, the address and ports, the console user, the hotspot's
// passphrase, the origins, the adapters, USB and the center's certificates), set and not empty,
// by name. The other HARBO_* variables are the demo's, the tests', the build's or the registering
// run's own (HARBO_SIM_WORLD, HARBO_JOBS, HARBO_SYSTEMCTL, ...): `leftOut` names them, in order.
struct RegisteredSettings {
    std::map<std::string, std::string> settings;
    std::vector<std::string> leftOut;
};
RegisteredSettings registeredSettingsOfEnvironment();
// Whether a setting's value is a secret that is never shown (the hotspot's passphrase).
bool secretSetting(std::string_view name);
// A line that quotes what the settings gave (a folder's or a file's path, a value, a refusal that
// names them) as one line holds it: utf::percentEscaped, with '%' as written. Whoever starts a
// program sets its environment, any byte in it: a line feed there must not forge a line of the
// log, nor an ESC drive the terminal that shows it.
std::string settingsLine(std::string_view line);
// How many bytes of a setting's value a line quotes.
inline constexpr std::size_t kQuotedSettingBytes = 200;
// A setting's value as a refusal or a warning quotes it: between single quotes, as one line holds
// it (settingsLine: a line feed as "%0a", a control byte, DEL or a byte beyond ASCII as its "%XX"),
// and of a longer value its first kQuotedSettingBytes bytes and its length.
std::string quotedSetting(std::string_view value);
// The line that says which HARBO_* variables a registration left out, and why; empty for none.
std::string leftOutSettingsNotice(const std::vector<std::string>& names);

}  // namespace platform
