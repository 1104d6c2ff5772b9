#pragma once
// What the roads on the real daemons share: the guest's shell, BlueZ's view of the controllers, a
// bounded call on the service's command API and the phones of phone.py.
#include <Poco/Net/StreamSocket.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "RequiredSkip.h"
#include "RoadFindings.h"
#include "ServiceRun.h"

namespace guestroads {

using namespace e2e;

// Under emulation everything takes seconds: a slow poll, long bounds (liveness, not speed).
constexpr auto kLong = std::chrono::seconds(120);

inline bool inGuest() { return std::getenv("HARBO_IN_GUEST") != nullptr; }

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = kLong) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return true;
}

inline RunResult shell(const std::string& command, std::chrono::seconds bound = std::chrono::seconds(60)) {
    return runProgram({"/bin/sh", "-c", command}, {}, {}, bound);
}

// Whether a process owns name on the system bus now (an activatable name without one does not
// count: the guest has no systemd to start it).
inline bool onTheBus(const std::string& name) {
    return shell("busctl call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus NameHasOwner s " + name)
               .out == "b true\n";
}

// NetworkManager scans a Wi-Fi station that has just left a network (or whose own hotspot has just
// ended) every few seconds, backing off to about a minute over the next two; each scan of the
// emulated radio takes it off the channel of a group or hotspot on it for seconds, so a phone
// joining then misses the answers to its requests. Waits until wlan0's last scan is 30 s old: they
// are then 40 s apart or more. From a hotspot ended just before (the road before may have handed a
// phone one), NetworkManager's own back-off gets there about 125 s later (scans about 4, 4, 4, 7,
// 9, 14, 20, 28 and then 42 s apart), so the bound is twice that. False when they never calmed.
inline bool stationScansCalm() {
    const auto device = shell("busctl call org.freedesktop.NetworkManager /org/freedesktop/NetworkManager "
                              "org.freedesktop.NetworkManager GetDeviceByIpIface s wlan0");
    const auto a = device.out.find('"'), b = device.out.rfind('"');
    if (a == std::string::npos || b <= a) return false;
    const std::string path = device.out.substr(a + 1, b - a - 1);
    // LastScan: milliseconds of CLOCK_BOOTTIME (-1: never); /proc/uptime counts the same clock.
    return eventually(
        [&] {
            const auto r = shell("busctl get-property org.freedesktop.NetworkManager " + path +
                                 " org.freedesktop.NetworkManager.Device.Wireless LastScan; cat /proc/uptime");
            std::istringstream in(r.out);
            std::string type;
            long long lastScanMs = 0;
            double uptime = 0;
            if (!(in >> type >> lastScanMs >> uptime)) return false;
            return lastScanMs < 0 || uptime * 1000 - static_cast<double>(lastScanMs) >= 30000;
        },
        std::chrono::seconds(250));
}

// A controller's address as BlueZ reports it ("00:AA:01:00:00:00").
inline std::string controllerAddress(const std::string& hci) {
    const auto r = shell("busctl get-property org.bluez /org/bluez/" + hci + " org.bluez.Adapter1 Address");
    // s "00:AA:01:00:00:00"
    const std::string out = r.out;
    const auto a = out.find('"'), b = out.rfind('"');
    return a == std::string::npos || b <= a ? std::string() : out.substr(a + 1, b - a - 1);
}

// A run of the service as the roads start it: the desktop user's home, no USB backend.
inline void prepareRun(std::optional<ServiceRun>& run) {
    run.emplace(false);
    run->giveAccountAHome();
    run->env()["HARBO_USB"] = "none";
}

// The service's log beside the daemons' in the run's folder (named after the test), for the
// findings. Its first line gives the guest's zone: the service stamps its lines in local time, the
// daemons theirs in seconds since 1970 (the summary sets them side by side: RoadFindings.h); its
// second when the road's first check failed.
inline void keepServiceLog(const ServiceRun& run) {
    const char* out = std::getenv("HARBO_GUEST_OUT");
    if (!out) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char zone[8] = "+0000";
    if (::localtime_r(&now, &local)) std::strftime(zone, sizeof zone, "%z", &local);
    std::ofstream(std::filesystem::path(out) / "logs" / (std::string("service-") + info->name() + ".log"))
        << guest::kServiceLogClock << zone << "\n"
        << (guest::roadFailedAt() >= 0 ? guest::kRoadFailedAt + std::to_string(guest::roadFailedAt()) + "\n" : "")
        << run.log() << "\n---- standard error\n" << run.err();
}

// Every controller btvirt emulates, powered under BlueZ.
inline bool controllersPowered() {
    return shell("for a in hci0 hci1 hci2; do busctl get-property org.bluez /org/bluez/$a org.bluez.Adapter1 Powered"
                 " | grep -qx 'b true' || exit 1; done")
               .exitCode == 0;
}

// btvirt ended and started again: its controllers go and come back, BlueZ powers them.
inline bool restartControllers() {
    for (int attempt = 0; attempt < 2; ++attempt) {
        shell("kill $(cat /run/btvirt.pid) 2>/dev/null;"
              "for i in $(seq 100); do [ -e /sys/class/bluetooth/hci0 ] || break; sleep 0.2; done;"
              "btvirt -l3 >>\"$HARBO_GUEST_OUT/logs/btvirt.log\" 2>&1 & echo $! >/run/btvirt.pid");
        if (eventually(controllersPowered, std::chrono::seconds(60))) return true;
    }
    return false;
}

// BlueZ's records of the roads' phones go, as the next road expects. btvirt's controllers keep
// the IO capability they last answered and skip the IO Capability Request a later pairing owes
// the answering side; Linux holds the link for that request and lets go of it at Simple Pairing
// Complete, so the PC's kernel would drop the next phone's link while its RFCOMM channel is
// open. After a road that paired over BR/EDR the emulated controllers start afresh, as real ones
// would pair.
inline void forgetThePhones(bool pairedOverBrEdr) {
    shell("for p in $(busctl --list tree org.bluez | grep -E '^/org/bluez/hci[0-9]+/dev_[0-9A-F_]+$'); do"
          "  busctl call org.bluez ${p%/dev_*} org.bluez.Adapter1 RemoveDevice o $p; done");
    if (pairedOverBrEdr) {
        EXPECT_TRUE(restartControllers()) << "the controllers did not come back";
    }
}

// A command on the service's API that may take long under emulation (a connect: the GATT link,
// the hotspot, the phone joining): the reply's payload, parsed; discarded when none came in bound.
inline json longCall(std::uint16_t port, const json& request, std::chrono::seconds bound) {
    const std::string body = request.dump();
    const std::string bytes =
        localhttp::httpRequest("POST", std::to_string(body.size()) + "#" + body, {"Connection: close"});
    std::string raw;
    try {
        Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", port));
        s.setReceiveTimeout(Poco::Timespan(static_cast<long>(bound.count()), 0));
        s.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
        char buffer[8192];
        for (int n; (n = s.receiveBytes(buffer, sizeof buffer)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
    } catch (const Poco::Exception&) {
    }
    const auto head = raw.find("\r\n\r\n");
    const std::string payload = head == std::string::npos ? std::string() : raw.substr(head + 4);
    return json::parse(payload.substr(payload.find('#') + 1), nullptr, false);
}

// The address a phone told the PC when phone.py runs with "--says-ip wrong" (phone.py's WRONG_IP).
constexpr const char* kWrongPhoneAddress = "192.168.49.254";

// The addresses the Wi-Fi Direct group's DHCP server leased: its lease files under the service's
// state folder ("dnsmasq-<group>.leases", a lease a line: expiry, MAC, address, name, client id).
inline std::vector<std::string> groupLeases(const std::filesystem::path& state) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(state, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("dnsmasq-", 0) != 0 || it->path().extension() != ".leases") continue;
        std::istringstream in(readFile(it->path()));
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string expiry, mac, address;
            if (fields >> expiry >> mac >> address) out.push_back(address);
        }
    }
    return out;
}

// The desktop's user of the guest (guest-setup.sh).
constexpr const char* kUser = "dana";
constexpr int kUserId = 1500;

// A command's one-line answer without its line ends.
inline std::string answer(const RunResult& r) {
    std::string v = r.out;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    return v;
}

// One of logind's facts about a session ("Type", "Class", "Seat", "State", "Active", "Display"...).
inline std::string sessionProperty(const std::string& id, const std::string& name) {
    return answer(shell("loginctl show-session " + id + " --value -p " + name));
}

// A graphical session of the desktop user, opened through PAM as a display manager opens one
// (session.py: pam_systemd registers it with the real logind, seat0, virtual terminal vt), with its
// desktop (desktop-session.sh): an X server of the test's for "x11", weston's headless compositor
// with Xwayland for "wayland". It is made seat0's active session; the end logs it off.
class DesktopSession {
public:
    DesktopSession(const std::string& type, int vt) : type_(type) {
        std::vector<std::string> argv{"/usr/bin/python3", HARBO_GUEST_SESSION, "--user", kUser, "--type", type,
                                      "--vt", std::to_string(vt), "--desktop", "harbo-test"};
        if (type == "x11") {
            // A display number no X server of this machine's holds (the host's /tmp shows through).
            int n = 20;
            while (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") ||
                   std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)))
                ++n;
            argv.insert(argv.end(), {"--display", ":" + std::to_string(n)});
        }
        argv.insert(argv.end(), {"--", "/bin/sh", HARBO_GUEST_DESKTOP});
        process_ = std::make_unique<BackgroundProcess>(argv, std::map<std::string, std::string>{},
                                                       (dir_.path() / "session").string());
        json opened;
        eventually([&] {
            std::istringstream in(process_->out());
            for (std::string line; std::getline(in, line);) {
                json j = json::parse(line, nullptr, false);
                if (j.is_object()) opened = j;
            }
            return opened.is_object() || process_->wait(std::chrono::milliseconds(0)).has_value();
        });
        if (!opened.contains("session")) {
            why_ = "no session: " + opened.dump() + output();
            return;
        }
        id_ = opened.value("session", "");
        runtime_ = opened.value("runtime", "");
        // The desktop's files are the session's own (the runtime folder outlives a session for a while).
        const std::string published = logs() + ".env";
        if (!eventually([&] { return std::filesystem::exists(published); })) {
            why_ = "the session's desktop did not come up: " + output() + readFile(logs() + "/weston.log");
            return;
        }
        std::istringstream in(readFile(published));
        for (std::string line; std::getline(in, line);) {
            if (const auto eq = line.find('='); eq != std::string::npos) environment_[line.substr(0, eq)] = line.substr(eq + 1);
        }
        shell("loginctl activate " + id_);
        if (!eventually([&] { return sessionProperty(id_, "Active") == "yes"; }, std::chrono::seconds(60)))
            why_ = "the session is not seat0's active one: " + facts();
    }
    ~DesktopSession() { logOff(); }
    bool ready() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    const std::string& id() const { return id_; }
    const std::string& type() const { return type_; }
    const std::string& runtime() const { return runtime_; }
    // The folder of the desktop's logs (weston's), beside its published variables (<folder>.env).
    std::string logs() const { return runtime_ + "/harbo-desktop-" + id_; }
    // What the desktop told its programs (DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, XDG_*).
    const std::map<std::string, std::string>& environment() const { return environment_; }
    // What logind reports of it, for the test's output.
    std::string facts() const {
        return shell("loginctl show-session " + id_ + " -p Id -p Name -p Type -p Class -p Seat -p VTNr -p Display"
                     " -p Remote -p Active -p State -p Desktop").out;
    }
    // A command run as the session's user with the desktop's variables.
    RunResult runAsUser(const std::string& command, std::chrono::seconds bound = std::chrono::seconds(60)) const {
        std::string env;
        for (const auto& [k, v] : environment_) env += k + "='" + v + "' ";
        return shell("runuser -u " + std::string(kUser) + " -- env " + env + "sh -c \"" + command + "\"", bound);
    }
    // The user logs off (logind ends every process of the session); waits for session.py to end.
    void logOff() {
        if (!process_) return;
        if (!id_.empty()) shell("loginctl terminate-session " + id_);
        if (!process_->wait(std::chrono::seconds(60))) {
            process_->signal(SIGKILL);
            process_->wait(std::chrono::seconds(10));
        }
        // logind removes the session once its processes are gone.
        if (!id_.empty()) eventually([&] { return shell("loginctl show-session " + id_).exitCode != 0; }, std::chrono::seconds(60));
        process_.reset();
    }
    std::string output() const { return process_ ? process_->out() + process_->err() : std::string(); }

private:
    TempDir dir_;
    std::string type_;
    std::unique_ptr<BackgroundProcess> process_;
    std::string id_, runtime_, why_;
    std::map<std::string, std::string> environment_;
};

// One phone of phone.py, running until the test ends it; its report, a JSON object a line.
class Phone {
public:
    Phone(const std::string& role, std::vector<std::string> args) : report_(dir_.path() / "report.jsonl") {
        std::vector<std::string> argv{"/usr/bin/python3", HARBO_GUEST_PHONE, role, "--report", report_.string(),
                                      "--workdir", dir_.path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        process_ = std::make_unique<BackgroundProcess>(argv, std::map<std::string, std::string>{},
                                                       (dir_.path() / "phone").string());
    }
    ~Phone() {
        // SIGTERM: the phone leaves the network it joined and unregisters from BlueZ.
        if (process_->signal(SIGTERM) && !process_->wait(std::chrono::seconds(30))) process_->signal(SIGKILL);
        process_->wait(std::chrono::seconds(10));
        keepLogsOfAFailedRoad();
    }
    std::vector<json> events(const std::string& name = {}) const {
        std::vector<json> out;
        std::istringstream in(readFile(report_));
        for (std::string line; std::getline(in, line);) {
            json j = json::parse(line, nullptr, false);
            if (j.is_object() && (name.empty() || j.value("event", "") == name)) out.push_back(std::move(j));
        }
        return out;
    }
    // The first event of that name (waiting for it), or null.
    json await(const std::string& name, std::chrono::milliseconds bound = kLong) const {
        json found;
        eventually([&] {
            const auto list = events(name);
            if (!list.empty()) found = list.front();
            return !list.empty() || !events("failed").empty();
        }, bound);
        return found;
    }
    // Its report and its own output, then how it joined a network: its DHCP client's lines with
    // their times and its wpa_supplicant's events (association, handshake, disconnection).
    std::string output() const {
        std::string out = readFile(report_) + process_->out() + process_->err();
        const std::string dhcp = readFile(dir_.path() / "phone-dhcp.log");
        if (!dhcp.empty()) out += "---- the phone's DHCP client\n" + dhcp;
        std::string events;
        std::istringstream wpa(readFile(dir_.path() / "phone-wpa.log"));
        for (std::string line; std::getline(wpa, line);) {
            if (line.find("CTRL-EVENT-") != std::string::npos || line.find("WPA: Key negotiation") != std::string::npos ||
                line.find("Associated with") != std::string::npos || line.find("Trying to associate") != std::string::npos) {
                events += line + "\n";
            }
        }
        if (!events.empty()) out += "---- the phone's wpa_supplicant\n" + events;
        return out;
    }
    // The phone's program ended (it runs until the test ends it, unless it failed).
    bool ended() const { return process_->wait(std::chrono::milliseconds(0)).has_value(); }

private:
    // A road that failed keeps the phone's whole logs in the run's folder, named after the test.
    void keepLogsOfAFailedRoad() const {
        const char* out = std::getenv("HARBO_GUEST_OUT");
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        if (!out || !info || !::testing::Test::HasFailure()) return;
        for (const char* name : {"phone-dhcp.log", "phone-wpa.log"}) {
            std::error_code ec;
            std::filesystem::copy_file(dir_.path() / name,
                                       std::filesystem::path(out) / "logs" / (std::string(info->name()) + "-" + name),
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
    }

    TempDir dir_;
    std::filesystem::path report_;
    std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace guestroads
