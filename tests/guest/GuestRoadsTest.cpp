// The roads on the real system daemons, run inside the test guest (GuestSuite boots it; outside
// the guest these tests skip). The built harboService runs without a simulated world on the guest's
// system bus, where systemd's logind keeps the users' sessions, Debian's bluetoothd manages hci0
// (the PC's controller), hci1 (the classic phones') and hci2 (the BLE phone's),
// NetworkManager manages wlan0 (the PC's Wi-Fi) and shares a dummy internet connection, and the
// phones (phone.py) act only through BlueZ, the kernel's RFCOMM sockets and their own wpa_supplicant
// on wlan1, in a network namespace of their own. The tests share the guest: each one leaves it as
// it found it (no phone, no hotspot profile, no device records, every controller powered).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "GuestRoadSupport.h"
#include "dbus/SystemBus.h"
#include "firewalld/FirewalldFirewall.h"

using namespace guestroads;

namespace {

// The maker's company identifier and the connect service of the product client (the service's).
constexpr std::uint16_t kMaker = 0xFFFF;
constexpr const char* kProductService = "9fed64fd-e91a-499e-88dd-73dfe023feef";
// The connect service the PC suite looks for.
constexpr const char* kPcSuiteService = "9fed64fd-e91a-499e-88dd-73dfe023feed";
constexpr const char* kNotify = "0cb26b4e-864f-42a7-b400-7037b87205dd";
constexpr const char* kWrite = "ca71f41f-a830-4de8-899f-65791f1762f0";
constexpr const char* kCancel = "c64da13a-9c13-4ed6-b637-be5fe456220d";
// What the service lists the demo BLE phone as.
constexpr const char* kBlePhoneId = "112233445566";

// A TCP listener on the PC (every address of the guest's own namespace): accepts one connection,
// answers "pc" and records the peer's address.
class PcListener {
public:
    PcListener() : socket_(Poco::Net::SocketAddress("0.0.0.0", 0)), thread_([this] { serve(); }) {}
    ~PcListener() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return socket_.address().port(); }
    std::string peer() const {
        std::lock_guard lock(mutex_);
        return peer_;
    }

private:
    void serve() {
        // Bounded: the accept is polled for, and the test's end stops it.
        for (int i = 0; i < 2400 && !stop_; ++i) {
            pollfd p{socket_.impl()->sockfd(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            Poco::Net::StreamSocket s = socket_.acceptConnection();
            s.setReceiveTimeout(Poco::Timespan(10, 0));
            char buffer[200];
            s.receiveBytes(buffer, sizeof buffer);
            s.sendBytes("pc\n", 3);
            std::lock_guard lock(mutex_);
            peer_ = s.peerAddress().host().toString();
            return;
        }
    }
    Poco::Net::ServerSocket socket_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string peer_;
    std::thread thread_;
};

// Debian's firewalld, started for one road as its unit starts it, its log in the run's logs folder;
// asked and changed over its D-Bus interface, as firewall-cmd does (busctl: quicker than
// firewall-cmd's Python under emulation). It must be gone before any other road runs:
// NetworkManager puts the hotspot's interface into a zone of firewalld's while it runs. The end
// puts back what the road changed (panic mode off, the default zone it found, which firewalld keeps
// in its configuration file), stops it (on SIGTERM firewalld removes its rules; one that had to be
// killed has its tables removed here) and ends the polkitd that firewalld's first question started
// through the bus.
class FirewalldInGuest {
public:
    static constexpr const char* kName = "org.fedoraproject.FirewallD1";

    FirewalldInGuest() : polkitBefore_(onTheBus("org.freedesktop.PolicyKit1")) {
        process_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{"/bin/sh", "-c",
                                     "exec /usr/sbin/firewalld --nofork --nopid --debug=1 --log-target=console"
                                     " >>\"$HARBO_GUEST_OUT/logs/firewalld.log\" 2>&1"},
            std::map<std::string, std::string>{}, (dir_.path() / "firewalld").string());
        // Its name comes first, its answers once it has set the firewall up (seconds under emulation).
        ready_ = eventually([] {
            return shell(std::string("busctl --timeout=5 get-property ") + kName + " /org/fedoraproject/FirewallD1 " +
                         kName + " state").out == "s \"RUNNING\"\n";
        });
        if (ready_) defaultZone_ = unquoted(call("getDefaultZone").out);
    }
    ~FirewalldInGuest() { stop(); }
    bool ready() const { return ready_; }
    const std::string& defaultZone() const { return defaultZone_; }
    // A method of firewalld's main object ("zone.<method>" for its zone interface), as root.
    static RunResult call(const std::string& method, const std::string& arguments = {}) {
        const bool zone = method.rfind("zone.", 0) == 0;
        return shell(std::string("busctl --timeout=30 call ") + kName + " /org/fedoraproject/FirewallD1 " + kName +
                     (zone ? ".zone " + method.substr(5) : " " + method) + " " + arguments);
    }
    // Ends it as its unit does; the guest's firewall as it was before it started.
    void stop() {
        if (!process_) return;
        if (!defaultZone_.empty()) {
            if (call("queryPanicMode").out == "b true\n") call("disablePanicMode");
            if (unquoted(call("getDefaultZone").out) != defaultZone_) call("setDefaultZone", "s " + defaultZone_);
        }
        if (process_->signal(SIGTERM) && !process_->wait(std::chrono::seconds(60))) {
            process_->signal(SIGKILL);
            shell("python3 -c 'import nftables; n = nftables.Nftables()\n"
                  "for f in (\"inet\", \"ip\", \"ip6\"): n.cmd(\"delete table %s firewalld\" % f)'");
        }
        process_->wait(std::chrono::seconds(10));
        process_.reset();
        if (!polkitBefore_) {
            shell("p=$(busctl call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus"
                  " GetConnectionUnixProcessID s org.freedesktop.PolicyKit1 2>/dev/null | cut -d' ' -f2);"
                  " [ -n \"$p\" ] && kill \"$p\"");
        }
    }

private:
    // s "public" -> public
    static std::string unquoted(const std::string& reply) {
        const auto a = reply.find('"'), b = reply.rfind('"');
        return a == std::string::npos || b <= a ? std::string() : reply.substr(a + 1, b - a - 1);
    }
    TempDir dir_;
    bool polkitBefore_;
    std::unique_ptr<BackgroundProcess> process_;
    bool ready_ = false;
    std::string defaultZone_;
};

struct GuestRoads : ::testing::Test {
    std::optional<ServiceRun> run;
    std::string pcAddress;
    // The road linked a classic phone, which pairs (see forgetThePhones).
    bool pairedOverBrEdr = false;

    void SetUp() override {
        if (!inGuest()) HARBO_SKIP_NOT_HERE("runs inside the test guest (GuestSuite boots it)");
        pcAddress = controllerAddress("hci0");
        ASSERT_FALSE(pcAddress.empty()) << "BlueZ does not show the PC's controller";
        prepareRun(run);
    }
    void TearDown() override {
        if (!inGuest()) return;
        if (run) {
            if (HasFailure()) keepServiceLog(*run);
            run->stop(SIGTERM, std::chrono::seconds(60));
        }
        // The guest as it was: BlueZ running (a desktop's bus would start it again on demand), no
        // hotspot profile, no device records, every controller powered, no radio blocked.
        if (!onTheBus("org.bluez")) {
            shell("setsid /usr/libexec/bluetooth/bluetoothd -n -d >>\"$HARBO_GUEST_OUT/logs/bluetoothd.log\" 2>&1 &");
            eventually([] { return !controllerAddress("hci2").empty() && !controllerAddress("hci0").empty(); });
        }
        shell(std::string("rfkill unblock bluetooth; nmcli connection delete uuid ") + kHotspotUuid + " >/dev/null 2>&1");
        forgetThePhones(pairedOverBrEdr);
        shell("for a in hci0 hci1 hci2; do busctl set-property org.bluez /org/bluez/$a org.bluez.Adapter1 Powered b true; done");
        eventually([] {
            return shell("busctl get-property org.bluez /org/bluez/hci0 org.bluez.Adapter1 Powered").out == "b true\n";
        });
    }
    json query(const std::string& cmd) { return run->call({{"cmd", cmd}, {"args", json::array()}, {"app", "kapo"}}); }
    // The hotspot as a user who asked for 5 GHz left it: the service's profile on band "a", channel 36.
    static RunResult fiveGigahertzHotspotProfile() {
        return shell(std::string("nmcli connection add type wifi con-name 'harbo hotspot' connection.uuid ") + kHotspotUuid +
                     " connection.autoconnect no ssid demo-hotspot 802-11-wireless.mode ap 802-11-wireless.band a"
                     " 802-11-wireless.channel 36 wifi-sec.key-mgmt wpa-psk wifi-sec.psk demo-pass-4821"
                     " ipv4.method shared ipv6.method ignore");
    }
    bool logShows(const std::string& text, std::size_t times = 1) {
        return eventually([&] { return countOf(run->log(), text) >= times; });
    }
    bool pcBleEnabled() {
        const json radio = query("queryAdapter");
        return radio["data"].is_object() && radio["data"]["ble_enable"] == true;
    }
    // The radio goes off and comes back. bluetoothd 5.66 aborts when a powered-down adapter holds
    // a registered advertisement (its refresh is refused and the refusal is answered to a call
    // that does not exist); a desktop's bus starts it again on the next call, as this does: the
    // service must follow either way and advertise again.
    // scanAcross: the product client's scan started before the radio went off lists a BLE phone
    // that starts advertising once it is back (BlueZ dropped the discovery session with the radio).
    void radioOffAndOn(const std::string& off, const std::string& on, bool scanAcross = false) {
        ASSERT_TRUE(run->start()) << run->err();
        ASSERT_TRUE(logShows("BluetoothLEAdvertisementPublisher Started")) << run->log();
        ASSERT_TRUE(eventually([&] { return pcBleEnabled(); })) << query("queryAdapter").dump();
        if (scanAcross) query("startScan");

        const auto switchedOff = shell(off);
        ASSERT_EQ(switchedOff.exitCode, 0) << off << ": " << switchedOff.err;
        EXPECT_TRUE(eventually([&] { return !pcBleEnabled(); })) << query("queryAdapter").dump();
        // Switched on again; a bluetoothd that ended meanwhile is started again first.
        bool restarted = false;
        ASSERT_TRUE(eventually([&] {
            if (!onTheBus("org.bluez")) {
                restarted = true;
                startBluetoothdAgain();
            }
            return shell(on).exitCode == 0;
        })) << on;
        if (restarted) std::cout << "bluetoothd ended when the radio went off (BlueZ 5.66's abort); started again\n";
        EXPECT_TRUE(eventually([&] { return pcBleEnabled(); })) << query("queryAdapter").dump();
        // Not the log's second "Started": the log folds a repeated line into a summary that may
        // come only at the service's end. The phone hearing the PC again is the proof.
        // (The BLE phone on hci2 starts advertising while the listener on hci1 listens.)
        // bluetoothd may abort once more when the service registers its advertisement again (the
        // refresh fails the same way): then it is started again, as a desktop's bus would, and the
        // phones start anew. A bluetoothd still there when the phone heard nothing is a failure.
        std::optional<Phone> phone;
        bool heard = false;
        std::string listened;
        for (int start = 0; start < 3 && !heard; ++start) {
            if (start > 0) {
                if (onTheBus("org.bluez")) break;
                startBluetoothdAgain();
                std::cout << "bluetoothd ended again as the service advertised again; started again\n";
                ASSERT_TRUE(eventually([&] { return pcBleEnabled(); })) << query("queryAdapter").dump();
            }
            phone.reset();
            if (scanAcross) phone.emplace("ble", std::vector<std::string>{"--advert", demo::kBleAdvertisement,
                                                                          "--company", std::to_string(kMaker)});
            Phone listener("listen", {"--company", std::to_string(kMaker)});
            heard = pcHeardBy(listener);
            listened = listener.output();
        }
        ASSERT_TRUE(heard) << listened;
        if (!phone) return;
        ASSERT_FALSE(phone->await("advertising").is_null()) << phone->output();
        phoneIsListed(false);
    }
    // The phone advertising on hci2 is listed with its id and name; startScan: the product client
    // asks for a scan first (else the scan that runs lists it).
    void phoneIsListed(bool startScan = true) {
        if (startScan) query("startScan");
        json all;
        ASSERT_TRUE(eventually([&] {
            all = query("queryAll");
            return all["data"].is_array() && !all["data"].empty();
        })) << all.dump() << run->log();
        EXPECT_EQ(all["data"][0]["id"], kBlePhoneId) << all.dump();
        EXPECT_EQ(all["data"][0]["deviceName"], demo::kPhoneName) << all.dump();
    }
    // The PC's advertisement as the phone hears it: the PC form (format 0x20, a PC) with its address.
    // Waits until the phone heard it `times` times, or the phone failed.
    bool pcHeardBy(const Phone& listener, std::size_t times = 1) {
        std::string hex;
        for (const char c : pcAddress) {
            if (c != ':') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        bool heard = false;
        eventually([&] {
            std::size_t n = 0;
            for (const auto& e : listener.events("heard")) {
                const std::string p = e.value("payload", "");
                n += p.rfind("20", 0) == 0 && p.find(hex) == 6 ? 1 : 0;
            }
            heard = n >= times;
            return heard || !listener.events("failed").empty() || listener.ended();
        });
        return heard;
    }
    void phoneHearsThePc(const Phone& listener, std::size_t times = 1) {
        ASSERT_TRUE(pcHeardBy(listener, times)) << listener.output();
    }
    // bluetoothd started again after it ended (BlueZ 5.66's abort), once its controller is back.
    static void startBluetoothdAgain() {
        shell("setsid /usr/libexec/bluetooth/bluetoothd -n -d >>\"$HARBO_GUEST_OUT/logs/bluetoothd.log\" 2>&1 &");
        eventually([] { return !controllerAddress("hci0").empty(); }, std::chrono::seconds(30));
    }

    // The classic phone of that version (1 asks for the hotspot, 2 for a Wi-Fi Direct group) on
    // hci1 opens the PC's service, LinkGlance allows it from its list, the phone joins the network
    // it is handed and the product client's stand-in is started with its address. network and
    // lease: the phone's report of the network it was handed and of the address it got.
    // The BLE phone advertising, the service started and listing it, "connect" for the client kind
    // app answering the address the phone's lease gave it (lease: the phone's report of it).
    void connectAnswersTheAddressThePhoneGot(Phone& phone, const std::string& app, json& lease) {
        ASSERT_FALSE(phone.await("advertising").is_null()) << phone.output();
        ASSERT_TRUE(run->start()) << run->err();
        phoneIsListed();
        // The PC's own start on the controller (its advertisement and RFCOMM service registered)
        // is over before the connect: btvirt's emulated controller has lost the phone's GATT
        // services when both came at once.
        EXPECT_TRUE(logShows("BluetoothLEAdvertisementPublisher Started")) << run->log();

        const json reply = longCall(run->port(), {{"cmd", "connect"}, {"args", {kBlePhoneId}}, {"app", app}}, kLong);
        ASSERT_TRUE(reply.is_object()) << "no answer to connect\n" << phone.output() << run->log();
        lease = phone.await("lease", std::chrono::seconds(10));
        ASSERT_EQ(reply["error"], 0) << reply.dump() << "\n" << phone.output() << run->log();
        ASSERT_FALSE(lease.is_null()) << phone.output();
        EXPECT_EQ(reply["data"], lease["ip"]) << "the address the phone really got";
    }
    // The BLE phone is handed the hotspot (its profile as a user who asked for 5 GHz left it),
    // which NetworkManager runs on device under the service's profile, on 2.4 GHz (no country is
    // set): the name the phone joined, an access point, IPv4 shared; the phone reaches the PC over
    // it from the address it got. The SSID it was handed.
    std::string blePhoneReachesThePcOverTheHotspot(const std::string& device) {
        EXPECT_EQ(fiveGigahertzHotspotProfile().exitCode, 0);
        PcListener pc;
        Phone phone("ble", {"--advert", demo::kBleAdvertisement, "--company", std::to_string(kMaker), "--service",
                            kProductService, "--notify", kNotify, "--write", kWrite, "--cancel", kCancel, "--join",
                            "--tcp-port", std::to_string(pc.port())});
        json lease;
        connectAnswersTheAddressThePhoneGot(phone, "kapo", lease);
        if (HasFatalFailure()) return {};
        const json written = phone.await("written", std::chrono::seconds(1));
        const std::string ssid = written["network"].value("ssid", "?");
        const auto profile = shell(std::string("nmcli -t -f GENERAL.STATE,GENERAL.DEVICES,802-11-wireless.ssid,"
                                               "802-11-wireless.mode,802-11-wireless.band,ipv4.method connection show uuid ") +
                                   kHotspotUuid);
        EXPECT_NE(profile.out.find("GENERAL.STATE:activated"), std::string::npos) << profile.out;
        EXPECT_NE(profile.out.find("GENERAL.DEVICES:" + device + "\n"), std::string::npos) << profile.out;
        EXPECT_NE(profile.out.find("802-11-wireless.mode:ap"), std::string::npos) << profile.out;
        EXPECT_NE(profile.out.find("802-11-wireless.band:bg"), std::string::npos) << profile.out;
        EXPECT_NE(profile.out.find("ipv4.method:shared"), std::string::npos) << profile.out;
        EXPECT_NE(profile.out.find("802-11-wireless.ssid:" + ssid), std::string::npos) << profile.out << written.dump();
        EXPECT_EQ(phone.await("associated", std::chrono::seconds(1)).value("ssid", ""), ssid);
        const json tcp = phone.await("tcp");
        EXPECT_EQ(tcp.value("answer", ""), "pc") << phone.output();
        EXPECT_EQ(pc.peer(), lease.value("ip", "?"));
        EXPECT_EQ(run->log().find("\"psk\""), std::string::npos) << "no passphrase in the log";
        return ssid;
    }
    // Where the PC looks the phone up itself (the Wi-Fi Direct group's station and its lease), the
    // address handed on is the one the group's DHCP server leased, whatever the phone told (the
    // phone runs with "--says-ip none" or "wrong").
    void handedTheLeasedAddress(const std::string& handed) {
        const auto leased = groupLeases(run->state());
        ASSERT_EQ(leased.size(), 1u) << "the group's lease file";
        EXPECT_EQ(handed, leased.front());
        EXPECT_NE(handed, kWrongPhoneAddress);
    }
    // The product client: the real LinkGlance as its prompt and a stand-in kapo.exe (which writes
    // what it was started with, its user and its environment where the user it runs as may
    // write); the user's list of allowed phones holds the demo phone (A100) when allowListed, else
    // none (LinkGlance waits for the user). Its install folder.
    fs::path installProductClient(bool allowListed) {
        const fs::path kapoDir = run->state() / "Program Files" / "kapo";
        fs::create_directories(kapoDir);
        fs::copy_file(LINK_GLANCE_PATH, kapoDir / "LinkGlance.exe");
        installStandIn(kapoDir / "kapo.exe", kapoDir.string());
        // Its environment first: the arguments' file is the sign that it has started.
        std::string standIn = readFile(kapoDir / "kapo.exe");
        standIn.insert(standIn.find('\n') + 1, "env > \"" + (kapoDir / "kapo.exe.env").string() + "\"\n");
        std::ofstream(kapoDir / "kapo.exe", std::ios::trunc) << standIn;
        EXPECT_EQ(run->reg({"add", "HKLM\\SOFTWARE\\kapo", "/v", "InstPath", "/d", kapoDir.string(), "/reg:32", "/f"}),
                  0);
        fs::permissions(run->state(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
        fs::permissions(run->state() / "Program Files", fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
        EXPECT_EQ(shell("chown dana '" + kapoDir.string() + "'").exitCode, 0);
        EXPECT_EQ(shell(allowListed ? "install -d -o dana -g dana ~dana/.config ~dana/.config/LinkGlance && "
                                      "printf 'A100\\r\\n' > ~dana/.config/LinkGlance/allow_devices && "
                                      "chown dana: ~dana/.config/LinkGlance/allow_devices"
                                    : "rm -f ~dana/.config/LinkGlance/allow_devices")
                      .exitCode,
                  0);
        run->env()["HARBO_USER"] = kUser;
        return kapoDir;
    }
    void classicPhoneIsHandedToTheProductClient(int version, const std::string& mode, json& network, json& lease,
                                                const std::string& saysIp = "own") {
        pairedOverBrEdr = true;
        const fs::path kapoDir = installProductClient(true);
        if (HasFailure()) return;
        ASSERT_TRUE(run->start()) << run->err();
        // The user logs on to an X11 desktop once the service has read who sits at the PC:
        // logind's news of it reaches the service.
        ASSERT_TRUE(run->sessionsReported(kLong)) << run->log();
        DesktopSession desktop("x11", 2);
        ASSERT_TRUE(desktop.ready()) << desktop.why();
        std::cout << "the user's session, as logind reports it:\n" << desktop.facts();
        ASSERT_TRUE(logShows("OnSessionChange WTS_SESSION_LOGON  ...")) << run->log();
        ASSERT_TRUE(logShows("is_rfcomm_Created")) << "the PC's RFCOMM service is not offered\n" << run->log();

        // The phone on hci1 opens the PC's service on hci0 and speaks the dialogue; the consent comes
        // from LinkGlance's list; the phone joins the network it is handed.
        Phone phone("classic", {"--pc", pcAddress, "--join", "--version", std::to_string(version), "--says-ip", saysIp});
        ASSERT_FALSE(phone.await("frame", kLong).is_null()) << phone.output() << run->log();
        EXPECT_EQ(phone.events("frame").front().value("tag", -1), 1) << "the PC's versions";
        // The consent: LinkGlance, started in the user's session, answers from its list.
        ASSERT_TRUE(logShows("you have agree the allowed window!")) << phone.output() << run->log();
        EXPECT_NE(run->log().find("LinkGlance.exe \"demo-phone\" A100"), std::string::npos) << run->log();

        network = phone.await("network", kLong);
        ASSERT_FALSE(network.is_null()) << phone.output() << run->log();
        EXPECT_EQ(network.value("tag", -1), 2) << phone.output();
        EXPECT_EQ(network.value("mode", ""), mode) << phone.output();
        EXPECT_TRUE(network.value("psk_given", false)) << phone.output();
        lease = phone.await("lease", kLong);
        ASSERT_FALSE(lease.is_null()) << phone.output();
        const auto argv = standInStart(kapoDir, "kapo.exe");
        ASSERT_FALSE(argv.empty()) << run->log();
        EXPECT_NE(std::find(argv.begin(), argv.end(), "--h=" + lease.value("ip", "?")), argv.end());
        EXPECT_EQ(argv.back(), std::to_string(kUserId)) << "started as the session's user";
        if (saysIp == "own") return;
        const auto host = std::find_if(argv.begin(), argv.end(), [](const std::string& a) { return a.rfind("--h=", 0) == 0; });
        ASSERT_NE(host, argv.end());
        handedTheLeasedAddress(host->substr(4));
    }

    // The user's desktop session, the service started for it with LinkGlance on the session's
    // display (not offscreen), the classic phone of version 1 dialling in, and no phone on the
    // user's list: LinkGlance's window waits for the user. The prompt's process (its id, what it
    // runs with); its pid is 0 when none appeared.
    struct Prompt {
        pid_t pid = 0;
        std::map<std::string, std::string> env;
    };
    Prompt promptAppearsOn(const DesktopSession& desktop, std::optional<Phone>& phone) {
        Prompt prompt;
        run->env().erase("QT_QPA_PLATFORM");
        EXPECT_TRUE(run->start()) << run->err();
        EXPECT_TRUE(logShows("is_rfcomm_Created")) << "the PC's RFCOMM service is not offered\n" << run->log();
        if (HasFailure()) return prompt;
        phone.emplace("classic", std::vector<std::string>{"--pc", pcAddress, "--join", "--version", "1"});
        eventually([&] {
            const std::string found = shell("pgrep -u " + std::string(kUser) + " -f LinkGlance.exe").out;
            prompt.pid = static_cast<pid_t>(std::atoi(found.c_str()));
            return prompt.pid > 0;
        });
        EXPECT_GT(prompt.pid, 0) << "no prompt\n" << phone->output() << run->log();
        if (prompt.pid <= 0) return prompt;
        const std::string environ = readFile("/proc/" + std::to_string(prompt.pid) + "/environ");
        std::string shown;
        for (std::size_t at = 0; at < environ.size();) {
            const std::size_t end = std::min(environ.find('\0', at), environ.size());
            const std::string entry = environ.substr(at, end - at);
            if (const auto eq = entry.find('='); eq != std::string::npos) prompt.env[entry.substr(0, eq)] = entry.substr(eq + 1);
            at = end + 1;
        }
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_SESSION_ID", "XDG_SESSION_TYPE",
                                 "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM"}) {
            if (prompt.env.count(name)) shown += std::string("  ") + name + "=" + prompt.env[name] + "\n";
        }
        std::cout << "the prompt (pid " << prompt.pid << ", user " << answer(shell("ps -o user= -p " + std::to_string(prompt.pid)))
                  << ", control group " << answer(shell("cat /proc/" + std::to_string(prompt.pid) + "/cgroup"))
                  << ") runs with:\n" << shown;
        // As the user, in that session, with its display.
        EXPECT_EQ(answer(shell("stat -c %u /proc/" + std::to_string(prompt.pid))), std::to_string(kUserId));
        EXPECT_EQ(prompt.env["XDG_SESSION_ID"], desktop.id());
        EXPECT_EQ(prompt.env["XDG_SESSION_TYPE"], desktop.type());
        EXPECT_EQ(prompt.env["XDG_RUNTIME_DIR"], desktop.runtime());
        EXPECT_EQ(prompt.env.count("QT_QPA_PLATFORM"), 0u) << prompt.env["QT_QPA_PLATFORM"];
        // In the session's own scope, not the service's group: it ends with the session, and a
        // restart of the service leaves it be.
        const std::string scope = "/session-" + desktop.id() + ".scope";
        EXPECT_TRUE(eventually([&] {
            return readFile("/proc/" + std::to_string(prompt.pid) + "/cgroup").find(scope) != std::string::npos;
        }, std::chrono::seconds(10)))
            << readFile("/proc/" + std::to_string(prompt.pid) + "/cgroup");
        // (The display variables the desktop published for the user's programs the prompt may read
        // itself once it runs: its window on that display shows them.)
        return prompt;
    }
};

}  // namespace

TEST_F(GuestRoads, ThePcsAdvertisementIsHeardByThePhone) {
    ASSERT_TRUE(run->start()) << run->err();
    EXPECT_TRUE(logShows("BluetoothLEAdvertisementPublisher Started")) << run->log();
    Phone listener("listen", {"--company", std::to_string(kMaker)});
    ASSERT_FALSE(listener.await("listening").is_null()) << listener.output();
    phoneHearsThePc(listener);
    EXPECT_TRUE(pcBleEnabled());
}

TEST_F(GuestRoads, ABlePhoneIsScannedAndListed) {
    Phone phone("ble", {"--advert", demo::kBleAdvertisement, "--company", std::to_string(kMaker)});
    ASSERT_FALSE(phone.await("advertising").is_null()) << phone.output();
    ASSERT_TRUE(run->start()) << run->err();
    phoneIsListed();
}

// The hotspot as the user left it asks for 5 GHz (its profile's band "a"): the guest, as a PC
// without a country set, may start no access point there, so it comes up on 2.4 GHz and the log
// says why.
TEST_F(GuestRoads, ABlePhoneIsConnectedOverNetworkManagersHotspotAndReachesThePc) {
    blePhoneReachesThePcOverTheHotspot("wlan0");
    if (HasFatalFailure()) return;
    const auto channel = shell("iw dev wlan0 info");
    EXPECT_NE(channel.out.find("channel 6 (2437 MHz)"), std::string::npos) << channel.out;
    EXPECT_NE(run->err().find("may start no access point on 5 GHz"), std::string::npos) << run->err();
}

// A BLE phone of version 2, connected by the PC suite: the PC opens a Wi-Fi Direct group (on an
// interface of its own, NetworkManager managing wlan0), the phone joins it with the legacy name and
// passphrase written to it, and "connect" answers the address the PC found for the station that
// joined (its lease from the group's own DHCP server).
TEST_F(GuestRoads, ABlePhoneOfThePcSuiteJoinsAWifiDirectGroupAndConnectAnswersItsAddress) {
    Phone phone("ble", {"--advert", demo::kBleWifiDirectAdvertisement, "--company", std::to_string(kMaker), "--service",
                        kPcSuiteService, "--notify", kNotify, "--write", kWrite, "--cancel", kCancel, "--join",
                        "--says-ip", "none"});
    // Once the phone is handed the group, wlan0's station scans (as NetworkManager's periodic scans
    // do): the scan would take the shared radio off the group's channel for seconds while the phone
    // joins, so the service ends it. (Started only once the phone associated, it could come after a
    // quick lease, when the service rightly lets it run.)
    RunResult scan;
    std::thread scanner([&] {
        if (phone.await("written").is_null()) return;
        scan = shell("busctl call fi.w1.wpa_supplicant1 \"$(busctl call fi.w1.wpa_supplicant1 /fi/w1/wpa_supplicant1 "
                     "fi.w1.wpa_supplicant1 GetInterface s wlan0 | cut -d'\"' -f2)\" fi.w1.wpa_supplicant1.Interface "
                     "Scan 'a{sv}' 1 Type s passive");
    });
    json lease;
    connectAnswersTheAddressThePhoneGot(phone, "tarnbox", lease);
    scanner.join();
    if (HasFatalFailure()) return;
    EXPECT_EQ(scan.exitCode, 0) << scan.out << scan.err;
    // The platform's backends write to the service's standard error.
    EXPECT_TRUE(eventually([&] { return countOf(run->err(), "a scan of wlan0 is ended while a phone joins the group") > 0; }))
        << run->err();
    handedTheLeasedAddress(lease.value("ip", "?"));
    EXPECT_EQ(lease.value("ip", "").rfind("192.168.49.", 0), 0u) << lease.dump();
    const json written = phone.await("written", std::chrono::seconds(1));
    EXPECT_EQ(written["network"].value("connect_mode", ""), "wifiDirect") << written.dump();
    EXPECT_EQ(written["network"].value("ssid", "").rfind("DIRECT-", 0), 0u) << written.dump();
    EXPECT_EQ(phone.await("associated", std::chrono::seconds(1)).value("ssid", ""), written["network"].value("ssid", "?"));
}

// The radio switched off and on again, as a desktop's Bluetooth switch (BlueZ's Powered) or the
// kill switch (rfkill) does it: the service follows and advertises again. Switched off by someone
// else with the service's advertisement registered, bluetoothd 5.66 aborts (docs/REAL-DAEMONS.md,
// finding 3): the road starts it again as its unit would, and the service registers again once the
// radio is back on. The product client's scan, started before, goes on across the radio's change:
// a phone that starts advertising afterwards is listed.
TEST_F(GuestRoads, TheRadioSwitchedOffAndOnThroughBluezIsFollowedAndThePcAdvertisesAndScansAgain) {
    radioOffAndOn("busctl set-property org.bluez /org/bluez/hci0 org.bluez.Adapter1 Powered b false",
                  "busctl set-property org.bluez /org/bluez/hci0 org.bluez.Adapter1 Powered b true", true);
}

TEST_F(GuestRoads, TheRadioSwitchedOffAndOnThroughRfkillIsFollowedAndThePcAdvertisesAgain) {
    const std::string id = "$(basename $(dirname $(ls -d /sys/class/bluetooth/hci0/rfkill*/name)) | sed s/rfkill//)";
    radioOffAndOn("rfkill block " + id, "rfkill unblock " + id);
}

TEST_F(GuestRoads, TheControllerRemovedAndBackIsFollowedAndThePcAdvertisesAgain) {
    ASSERT_TRUE(run->start()) << run->err();
    ASSERT_TRUE(logShows("BluetoothLEAdvertisementPublisher Started")) << run->log();
    ASSERT_TRUE(eventually([&] { return pcBleEnabled(); })) << query("queryAdapter").dump();

    // btvirt ends: every virtual controller goes (a USB dongle pulled); then it starts again.
    ASSERT_EQ(shell("kill $(cat /run/btvirt.pid)").exitCode, 0);
    EXPECT_TRUE(eventually([&] { return !pcBleEnabled(); })) << query("queryAdapter").dump();
    ASSERT_EQ(shell("btvirt -l3 >>\"$HARBO_GUEST_OUT/logs/btvirt.log\" 2>&1 & echo $! >/run/btvirt.pid").exitCode, 0);
    ASSERT_TRUE(eventually(controllersPowered)) << "the controllers did not come back";
    pcAddress = controllerAddress("hci0");
    EXPECT_TRUE(eventually([&] { return pcBleEnabled(); })) << query("queryAdapter").dump();
    Phone listener("listen", {"--company", std::to_string(kMaker)});
    phoneHearsThePc(listener);
}

TEST_F(GuestRoads, AClassicPhoneOpensThePcServiceIsAllowedThroughLinkGlanceAndHandedToTheProductClient) {
    json network, lease;
    classicPhoneIsHandedToTheProductClient(1, "ap", network, lease);
}

// The classic phone of version 2 asks for a Wi-Fi Direct group. NetworkManager manages wlan0, so
// the group runs on an interface the backend adds on wlan0's radio and NetworkManager leaves
// alone; the phone joins it with the legacy name and passphrase it was handed, the group's own
// DHCP server leases it an address, and the product client is handed the address the PC found for
// the phone that joined.
TEST_F(GuestRoads, AClassicPhoneAskingForWifiDirectJoinsTheGroupAndIsHandedToTheProductClient) {
    json network, lease;
    classicPhoneIsHandedToTheProductClient(2, "wifiDirect", network, lease, "wrong");
    if (HasFatalFailure()) return;
    EXPECT_EQ(network.value("ssid", "").rfind("DIRECT-", 0), 0u) << network.dump();
    EXPECT_EQ(lease.value("ip", "").rfind("192.168.49.", 0), 0u) << lease.dump();
    const auto group = shell("iw dev wfd-wlan0 info; nmcli -t -f DEVICE,STATE device");
    EXPECT_NE(group.out.find("type AP"), std::string::npos) << group.out;
    EXPECT_NE(group.out.find("ssid " + network.value("ssid", "?")), std::string::npos) << group.out;
    EXPECT_NE(group.out.find("wfd-wlan0:unmanaged"), std::string::npos) << group.out;
    // The group and its interface end with the service.
    run->stop(SIGTERM, std::chrono::seconds(60));
    EXPECT_NE(shell("iw dev wfd-wlan0 info").exitCode, 0) << "the group's interface is left on the radio";
}

// The firewall the service reports ("getSystemStatus": "firewall") follows Debian's firewalld: none
// while it does not run; on in its default zone ("public": NetworkManager binds the internet
// connection's interface to the default zone); off once the default zone accepts everything
// ("trusted") and on again after the change back; off with the interface bound to "trusted" in a
// default zone that does not accept everything; off once firewalld has ended. Panic mode drops
// every packet, the loopback's too, so the command API cannot be asked then: the service's backend
// itself reads it on the same bus.
TEST_F(GuestRoads, TheFirewallFollowsFirewalldsZonesAndPanicMode) {
    ASSERT_TRUE(run->start()) << run->err();
    auto firewall = [&] {
        const json status = query("getSystemStatus");
        return status["data"].is_object() ? status["data"].value("firewall", json()) : json();
    };
    // Well inside the 30 s after which any reading is made again: the service follows firewalld's
    // own news (its signals, its name coming and going).
    constexpr auto kFollows = std::chrono::seconds(20);
    auto becomes = [&](bool on) { return eventually([&] { return firewall() == on; }, kFollows); };
    EXPECT_EQ(firewall(), false) << "no firewalld yet";

    FirewalldInGuest firewalld;
    ASSERT_TRUE(firewalld.ready()) << readFile(std::string(std::getenv("HARBO_GUEST_OUT")) + "/logs/firewalld.log");
    ASSERT_EQ(firewalld.defaultZone(), "public");
    const auto zones = [] { return FirewalldInGuest::call("zone.getActiveZones").out; };
    EXPECT_TRUE(becomes(true)) << "firewalld came, default zone public\n" << zones();

    ASSERT_EQ(FirewalldInGuest::call("setDefaultZone", "s trusted").exitCode, 0);
    EXPECT_TRUE(becomes(false)) << "the default zone accepts everything\n" << zones();

    // Panic mode, read by the service's backend on the guest's bus.
    std::string error;
    auto bus = platform::dbus::SystemBus::open("unix:path=/run/dbus/system_bus_socket", error);
    ASSERT_NE(bus, nullptr) << error;
    {
        platform::firewalld::FirewalldFirewall backend(bus.get());
        auto reads = [&](bool on) {
            return eventually([&] {
                bool enabled = !on;
                return backend.currentProfileEnabled(enabled).ok() && enabled == on;
            }, kFollows);
        };
        EXPECT_TRUE(reads(false));
        ASSERT_EQ(FirewalldInGuest::call("enablePanicMode").exitCode, 0);
        EXPECT_TRUE(reads(true)) << "panic mode drops everything";
        ASSERT_EQ(FirewalldInGuest::call("disablePanicMode").exitCode, 0);
        EXPECT_TRUE(reads(false));
    }
    bus->stopEventLoop();

    ASSERT_EQ(FirewalldInGuest::call("setDefaultZone", "s public").exitCode, 0);
    EXPECT_TRUE(becomes(true)) << "the default zone back\n" << zones();
    // The interface's own zone decides, not the default one.
    ASSERT_EQ(FirewalldInGuest::call("zone.changeZoneOfInterface", "ss trusted inet0").exitCode, 0);
    EXPECT_TRUE(becomes(false)) << "the internet connection's interface in trusted\n" << zones();

    // The guest's firewall as it was for the other roads once it ends: no table of firewalld's.
    const auto tables = [] {
        return shell("python3 -c 'import nftables; print(nftables.Nftables().cmd(\"list tables\")[1])'");
    };
    EXPECT_NE(tables().out.find("firewalld"), std::string::npos) << "firewalld's tables while it runs";
    firewalld.stop();
    EXPECT_TRUE(becomes(false)) << "firewalld has ended";
    const auto left = tables();
    EXPECT_EQ(left.exitCode, 0) << left.err;
    EXPECT_EQ(left.out.find("firewalld"), std::string::npos) << left.out;
    // Nor the polkitd its first question started.
    EXPECT_TRUE(eventually([] { return !onTheBus("org.freedesktop.PolicyKit1"); }, std::chrono::seconds(10)));
}

// ---- the laptop: its only Wi-Fi radio carries the internet connection ----
//
// The PC as most laptops are: no wired internet, wlan0 joined through NetworkManager to the home
// access point (home-ap.sh: the third radio in a namespace of its own, channel 1, with a network
// beyond it). The roads share that layout: it is set up once for them and the wired one is back
// afterwards, so the other roads never see it. The hotspot and the Wi-Fi Direct group then run on
// interfaces the service adds to wlan0's radio, on the station's channel, and the PC's own
// connection stays up throughout.
namespace {

constexpr const char* kHomeProfile = "Home Wi-Fi";
// Beyond the home access point: reachable only through it.
constexpr const char* kBeyondHome = "198.51.100.1";

struct GuestLaptopRoads : GuestRoads {
    static std::string& layoutFailure() {
        static std::string failure;
        return failure;
    }
    static void SetUpTestSuite() {
        if (!inGuest()) return;
        const auto r = shell(std::string("nmcli connection down 'Wired internet' >/dev/null && "
                                         "nmcli connection add type wifi ifname wlan0 con-name '") + kHomeProfile +
                             "' connection.autoconnect no ssid harbo-home wifi-sec.key-mgmt wpa-psk"
                             " wifi-sec.psk home-pass-5512 ipv6.method disabled >/dev/null && "
                             "nmcli --wait 120 connection up '" + kHomeProfile + "'",
                             std::chrono::seconds(150));
        if (r.exitCode != 0) {
            layoutFailure() = "wlan0 did not join the home access point: " + r.out + r.err;
        } else if (!eventually([] { return homeReachable(); }, std::chrono::seconds(60))) {
            layoutFailure() = "the network beyond the home access point is not reached: " +
                              shell("ip route; ip addr show wlan0").out;
        }
    }
    static void TearDownTestSuite() {
        if (!inGuest()) return;
        shell(std::string("nmcli connection delete '") + kHomeProfile +
                  "' >/dev/null 2>&1; nmcli --wait 60 connection up 'Wired internet'",
              std::chrono::seconds(90));
        layoutFailure().clear();
    }
    static bool homeReachable() { return shell(std::string("busybox ping -c 1 -W 5 ") + kBeyondHome).exitCode == 0; }

    void SetUp() override {
        GuestRoads::SetUp();
        if (IsSkipped()) return;
        ASSERT_EQ(layoutFailure(), "");
        ASSERT_TRUE(stationUp()) << picture("before");
        std::cout << picture("before");
    }
    // wlan0 connected to the home access point through NetworkManager, which counts it the
    // internet connection.
    static bool stationUp() {
        return shell("nmcli -t -f GENERAL.STATE,GENERAL.CONNECTION device show wlan0").out.find(
                   std::string("100 (connected)\nGENERAL.CONNECTION:") + kHomeProfile) != std::string::npos;
    }
    // What the road's closing note records: the radio's interfaces and channels, NetworkManager's
    // devices, the station's state.
    static std::string picture(const std::string& when) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return "---- " + std::string(info ? info->name() : "") + ", " + when + ":\n" +
               shell("iw dev | grep -E 'Interface|type|channel|ssid'; nmcli -t -f DEVICE,TYPE,STATE,CONNECTION device;"
                     " nmcli -t -f GENERAL.STATE,IP4.ADDRESS device show wlan0; iw dev wlan0 link | head -3")
                   .out;
    }
    // After the road: the hotspot's or group's interface is gone with the service, and the PC's
    // own connection was up throughout and still carries its traffic.
    void stationKeptItsConnection(const std::string& added) {
        std::cout << picture("during");
        EXPECT_TRUE(stationUp()) << picture("during");
        run->stop(SIGTERM, std::chrono::seconds(60));
        EXPECT_NE(shell("iw dev " + added + " info").exitCode, 0) << "the added interface is left on the radio";
        EXPECT_TRUE(stationUp()) << picture("after");
        EXPECT_TRUE(homeReachable()) << picture("after");
        std::cout << picture("after");
    }
    // An access point runs on an interface of wlan0's radio on the home access point's channel.
    static void accessPointBeside(const std::string& interface, const std::string& ssid) {
        const auto info = shell("iw dev " + interface + " info");
        EXPECT_NE(info.out.find("type AP"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("ssid " + ssid), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("channel 1 (2412 MHz)"), std::string::npos) << info.out;
        const auto radio = shell("cat /sys/class/net/wlan0/phy80211/name /sys/class/net/" + interface + "/phy80211/name");
        std::istringstream names(radio.out);
        std::string station, added;
        names >> station >> added;
        EXPECT_EQ(station, added) << "on wlan0's radio";
    }
};

}  // namespace

// The BLE phone is handed the PC's hotspot beside the Wi-Fi connection: the hotspot asked for on
// 5 GHz runs on an interface added to wlan0's radio, on the station's channel (2.4 GHz, which the
// log says), shared by NetworkManager; the phone gets its address there and reaches the PC.
TEST_F(GuestLaptopRoads, ABlePhoneIsHandedTheHotspotBesideTheWifiConnectionAndReachesThePc) {
    const std::string ssid = blePhoneReachesThePcOverTheHotspot("hs-wlan0");
    if (HasFatalFailure()) return;
    accessPointBeside("hs-wlan0", ssid);
    EXPECT_NE(run->err().find("runs one channel at a time"), std::string::npos) << run->err();
    stationKeptItsConnection("hs-wlan0");
}

TEST_F(GuestLaptopRoads, AClassicPhoneIsHandedTheHotspotBesideTheWifiConnection) {
    json network, lease;
    classicPhoneIsHandedToTheProductClient(1, "ap", network, lease);
    if (HasFatalFailure()) return;
    accessPointBeside("hs-wlan0", network.value("ssid", "?"));
    stationKeptItsConnection("hs-wlan0");
}

// Where NetworkManager is told to leave the hotspot's interface alone (an unmanaged-devices rule),
// the hotspot beside the Wi-Fi connection runs through wpa_supplicant with the service's own DHCP
// server: the classic phone gets an address of that network and is handed to the product client.
TEST_F(GuestLaptopRoads, AClassicPhoneIsHandedTheHotspotNetworkManagerLeavesAlone) {
    const std::string rule = "/etc/NetworkManager/conf.d/90-harbo-road-unmanaged.conf";
    ASSERT_EQ(shell("printf '[keyfile]\\nunmanaged-devices=interface-name:hs-*\\n' > " + rule +
                    " && nmcli general reload conf")
                  .exitCode,
              0);
    struct Restore {
        std::string rule;
        ~Restore() { shell("rm -f " + rule + " && nmcli general reload conf"); }
    } restore{rule};
    json network, lease;
    classicPhoneIsHandedToTheProductClient(1, "ap", network, lease);
    if (HasFatalFailure()) return;
    EXPECT_EQ(lease.value("ip", "").rfind("192.168.48.", 0), 0u) << lease.dump();
    accessPointBeside("hs-wlan0", network.value("ssid", "?"));
    const auto devices = shell("nmcli -t -f DEVICE,STATE device").out;
    EXPECT_NE(devices.find("hs-wlan0:unmanaged"), std::string::npos) << devices;
    stationKeptItsConnection("hs-wlan0");
}

TEST_F(GuestLaptopRoads, AClassicPhoneJoinsTheWifiDirectGroupBesideTheWifiConnection) {
    json network, lease;
    classicPhoneIsHandedToTheProductClient(2, "wifiDirect", network, lease, "wrong");
    if (HasFatalFailure()) return;
    EXPECT_EQ(lease.value("ip", "").rfind("192.168.49.", 0), 0u) << lease.dump();
    accessPointBeside("wfd-wlan0", network.value("ssid", "?"));
    stationKeptItsConnection("wfd-wlan0");
}

// The prompt on the user's X11 desktop (an X server of the test's, its cookie where GDM keeps it,
// not in ~/.Xauthority): LinkGlance, started by the service as the user with the session's
// environment, maps its window on the session's display; the user's click on its allow button
// (synthesised there) lets the phone in, and the product client is started as the user in that
// session.
TEST_F(GuestRoads, AClassicPhoneIsAllowedByTheUsersClickOnThePromptOfAnX11Desktop) {
    pairedOverBrEdr = true;
    const fs::path kapoDir = installProductClient(false);
    DesktopSession desktop("x11", 2);
    ASSERT_TRUE(desktop.ready()) << desktop.why();
    std::cout << "the X11 session, as logind reports it:\n" << desktop.facts();
    std::optional<Phone> phone;
    const Prompt prompt = promptAppearsOn(desktop, phone);
    ASSERT_GT(prompt.pid, 0);

    // Its window, mapped on the session's X server.
    std::string window;
    ASSERT_TRUE(eventually([&] {
        window = answer(desktop.runAsUser("xdotool search --onlyvisible --pid " + std::to_string(prompt.pid) +
                                              " 2>/dev/null | head -n 1"));
        return !window.empty();
    })) << "no window of the prompt on " << desktop.environment().at("DISPLAY") << "\n" << run->log();
    const std::string info = desktop.runAsUser("xwininfo -id " + window).out;
    std::cout << "the X server shows:\n" << info;
    EXPECT_NE(info.find("Map State: IsViewable"), std::string::npos) << info;

    // The user clicks the allow button (the agree button of the prompt's panel).
    const auto click = desktop.runAsUser("xdotool mousemove --window " + window + " 148 236 click 1");
    ASSERT_EQ(click.exitCode, 0) << click.err;
    ASSERT_TRUE(logShows("you have agree the allowed window!")) << phone->output() << run->log();
    const auto argv = standInStart(kapoDir, "kapo.exe");
    ASSERT_FALSE(argv.empty()) << run->log();
    EXPECT_EQ(argv.back(), std::to_string(kUserId)) << "started as the session's user";
    const std::string env = readFile(kapoDir / "kapo.exe.env");
    EXPECT_NE(env.find("XDG_SESSION_ID=" + desktop.id() + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("DISPLAY=" + desktop.environment().at("DISPLAY") + "\n"), std::string::npos) << env;
}

// The prompt on the user's Wayland desktop (weston with Xwayland): LinkGlance, as the user with the
// session's environment, is a window of the compositor (weston's record of its requests). The user
// logs off while it is open: the prompt closes with the session's display, and nothing is
// started for the session that is closing.
TEST_F(GuestRoads, ThePromptOnAWaylandDesktopIsItsWindowAndALogoffClosesIt) {
    pairedOverBrEdr = true;
    const fs::path kapoDir = installProductClient(false);
    DesktopSession desktop("wayland", 3);
    ASSERT_TRUE(desktop.ready()) << desktop.why();
    std::cout << "the Wayland session, as logind reports it:\n" << desktop.facts();
    std::optional<Phone> phone;
    const Prompt prompt = promptAppearsOn(desktop, phone);
    ASSERT_GT(prompt.pid, 0);
    EXPECT_EQ(prompt.env.count("WAYLAND_DISPLAY") ? prompt.env.at("WAYLAND_DISPLAY") : "", "wayland-0");
    std::cout << "the user's service manager holds: "
              << desktop.runAsUser("systemctl --user show-environment | grep -E '^(DISPLAY|WAYLAND_DISPLAY|XAUTHORITY)='").out;

    // The compositor's record: the prompt's top-level window with its title, drawn.
    const std::string westonLog = desktop.logs() + "/weston.log";
    std::string title;
    ASSERT_TRUE(eventually([&] {
        title = answer(shell("grep -o 'xdg_toplevel@[0-9]*.set_title(\"[^\"]*\")' " + westonLog + " | tail -n 1"));
        return !title.empty();
    })) << "weston shows no window of the prompt\n" << readFile(westonLog).substr(0, 4000);
    std::cout << "weston shows: " << title << "\n";

    desktop.logOff();
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(prompt.pid)); }, std::chrono::seconds(60)))
        << "the prompt outlived the session";
    EXPECT_TRUE(logShows("OnSessionChange WTS_SESSION_LOGOFF  ...")) << run->log();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_FALSE(fs::exists(kapoDir / "kapo.exe.args")) << "the product client was started for a closed session";
    EXPECT_EQ(run->log().find("you have agree the allowed window!"), std::string::npos) << run->log();
}

// A phone with USB debugging on plugged in (a USB gadget of the guest's kernel on its own USB bus,
// seen through udev as an interface of the debugging class): the USB launcher service, with the
// user's automatic start on, starts the product client as the user of seat0's active session with
// that session's environment.
TEST_F(GuestRoads, APhonePluggedInOverUsbStartsTheProductClientInTheUsersSession) {
    const fs::path kapoDir = installProductClient(false);
    fs::copy_file(HARBO_WIN7_PATH, kapoDir / "harboServiceWin7");
    ASSERT_EQ(run->reg({"add", std::string("HKU\\") + kUser + "\\SOFTWARE\\osko\\kapo", "/v", "isUsbAutoStart", "/t",
                        "REG_DWORD", "/d", "1", "/f"}),
              0);
    DesktopSession desktop("x11", 2);
    ASSERT_TRUE(desktop.ready()) << desktop.why();
    auto env = run->env();
    env["HARBO_USB"] = "all";
    TempDir dir;
    BackgroundProcess launcher({(kapoDir / "harboServiceWin7").string()}, env, (dir.path() / "win7").string());
    ASSERT_TRUE(eventually([&] { return launcher.out().find("RegisterForDeviceNotifications") != std::string::npos; }))
        << launcher.out() << launcher.err();

    const fs::path report = dir.path() / "usb-phone.jsonl";
    BackgroundProcess phone({"/usr/bin/python3", HARBO_GUEST_USB_PHONE, "--report", report.string()}, {},
                            (dir.path() / "usb-phone").string());
    ASSERT_TRUE(eventually([&] { return readFile(report).find("\"event\"") != std::string::npos; })) << phone.err();
    ASSERT_NE(readFile(report).find("plugged"), std::string::npos) << readFile(report) << phone.err();
    std::cout << "the guest's USB bus: "
              << shell("for d in /sys/bus/usb/devices/*; do [ -f \"$d/idVendor\" ] && echo \"${d##*/}\" "
                       "$(cat \"$d/idVendor\"):$(cat \"$d/idProduct\") $(cat \"$d/product\" 2>/dev/null); done")
                     .out;

    const auto argv = standInStart(kapoDir, "kapo.exe");
    ASSERT_FALSE(argv.empty()) << launcher.out() << launcher.err();
    EXPECT_EQ(argv, (std::vector<std::string>{"--h=127.0.0.1", "--n=USB", "--usb", std::to_string(kUserId)}));
    const std::string started = readFile(kapoDir / "kapo.exe.env");
    EXPECT_NE(started.find("XDG_SESSION_ID=" + desktop.id() + "\n"), std::string::npos) << started;
    EXPECT_NE(started.find("DISPLAY=" + desktop.environment().at("DISPLAY") + "\n"), std::string::npos) << started;
    EXPECT_NE(launcher.out().find("isAutoStartEnable true  ..."), std::string::npos) << launcher.out();

    phone.signal(SIGTERM);
    EXPECT_TRUE(phone.wait(std::chrono::seconds(30)).has_value());
    ASSERT_TRUE(launcher.signal(SIGTERM));
    EXPECT_TRUE(launcher.wait(std::chrono::seconds(30)).has_value()) << "the launcher did not stop";
}
