// The remembered phone's road on the real daemons, run inside the test guest (GuestSuite boots it).
// The phone (phone.py on hci1) offers its RFCOMM service through BlueZ: a server profile of its
// service class in the same bluetoothd in which the PC's client profile of that class lives (the
// two are different registrations to BlueZ, which compares the class's text exactly). The service
// learns of the phone from the connection center's list (a stand-in on the guest's loopback),
// pre-connects it over RFCOMM and then asks it to connect over that channel.
#include <gtest/gtest.h>

#include "GuestRoadSupport.h"

using namespace guestroads;

namespace {

// The phone's LAN address in the center's list: the guest's loopback, where nothing listens on the
// PC's LAN port, so only the Bluetooth channel opens.
constexpr const char* kPhoneLanAddress = "127.0.24.10";

std::string preconnectNode(int node) {
    return "$$[Statistical][preconnectionspeed][bt][node" + std::to_string(node) + "][" + kRememberedId + "]$$";
}

// A classic discovery on hci0 that goes on until it is ended (or the test is): BlueZ restarts a
// temporary record's 30 s each time it hears the phone again.
class Hearing {
public:
    explicit Hearing(const std::string& address)
        : process_({"/usr/bin/python3", "-c", kScript, address}, {}, (dir_.path() / "hearing").string()) {}
    ~Hearing() { end(); }
    bool heard() const { return process_.out().find("heard") != std::string::npos; }
    bool ended() { return process_.wait(std::chrono::milliseconds(0)).has_value(); }
    std::string output() const { return process_.out() + process_.err(); }
    // SIGTERM: the discovery is stopped; a discovery whose client left the bus BlueZ ends itself.
    void end() {
        if (process_.signal(SIGTERM) && !process_.wait(std::chrono::seconds(10))) process_.signal(SIGKILL);
        process_.wait(std::chrono::seconds(10));
    }

private:
    static constexpr const char* kScript = R"(
import signal, sys, time, dbus
bus = dbus.SystemBus()
adapter = dbus.Interface(bus.get_object("org.bluez", "/org/bluez/hci0"), "org.bluez.Adapter1")
manager = dbus.Interface(bus.get_object("org.bluez", "/"), "org.freedesktop.DBus.ObjectManager")
path = "/org/bluez/hci0/dev_" + sys.argv[1].replace(":", "_")
ended = []
signal.signal(signal.SIGTERM, lambda *_: ended.append(True))
adapter.SetDiscoveryFilter({"Transport": "bredr"})
adapter.StartDiscovery()
said = False
while not ended:
    if not said and path in manager.GetManagedObjects():
        print("heard", flush=True)
        said = True
    time.sleep(0.5)
adapter.StopDiscovery()
)";
    TempDir dir_;
    BackgroundProcess process_;
};

struct GuestRememberedRoad : ::testing::Test {
    std::optional<ServiceRun> run;
    std::string phoneAddress;

    void SetUp() override {
        if (!inGuest()) HARBO_SKIP_NOT_HERE("runs inside the test guest (GuestSuite boots it)");
        phoneAddress = controllerAddress("hci1");
        ASSERT_FALSE(phoneAddress.empty()) << "BlueZ does not show the phone's controller";
        prepareRun(run);
    }
    void TearDown() override {
        if (!inGuest() || !run) return;
        if (HasFailure()) keepServiceLog(*run);
        run->stop(SIGTERM, std::chrono::seconds(60));
        // The PC paged the phone and paired with it.
        forgetThePhones(true);
    }
};

}  // namespace

TEST_F(GuestRememberedRoad, ARememberedPhoneIsPreConnectedOverRfcommAndAskedToConnectOverIt) {
    // The phone has the PC's wait for its answer (26 s) to find the group and get its address: the
    // road begins once NetworkManager's scans of wlan0 are far apart.
    ASSERT_TRUE(stationScansCalm()) << "NetworkManager kept scanning wlan0";
    // Its channel is another than the PC's own service's: both listen on both controllers.
    // Its user accepts the PC's request: it joins the group within the PC's wait for its answer.
    Phone phone("remembered",
                {"--open-id", kOpenId, "--answer", "accept", "--join", "--join-seconds", "20", "--channel", "5"});
    ASSERT_FALSE(phone.await("registered").is_null()) << phone.output();
    const RememberedRoad road(*run, kPhoneLanAddress, phoneAddress);
    ASSERT_TRUE(road.registered);
    ASSERT_TRUE(run->start()) << run->err();
    // The PC has heard the phone before (Debian's bluetoothd offers no Adapter1.ConnectDevice to
    // page a phone it has no record of): a classic discovery on hci0 until BlueZ lists it. Its
    // record is BlueZ's temporary one, which BlueZ drops 30 s after it last heard the phone unless a
    // link comes: so hci0 goes on hearing the phone until the PC's channel to it is open, however
    // long the sign-in and the list take on a busy machine.
    ASSERT_TRUE(eventually([&] {
        return run->log().find("notifySubscribers event is: DeviceListUpdate") != std::string::npos;
    })) << run->log();
    Hearing hearing(phoneAddress);
    ASSERT_TRUE(eventually([&] { return hearing.heard() || hearing.ended(); }, std::chrono::seconds(90)))
        << "hci0 did not hear the phone: " << hearing.output();
    ASSERT_TRUE(hearing.heard()) << "hci0 did not hear the phone: " << hearing.output();
    ASSERT_EQ(road.signIn(*run), "") << run->log();
    ASSERT_TRUE(road.center.waitFor("/device/list", 1, kLong)) << run->log();

    // Pre-connected: the PC dialled the phone's service and the phone answered its "device_info".
    const json info = phone.await("device-info");
    ASSERT_FALSE(info.is_null()) << phone.output() << run->log();
    EXPECT_EQ(info.value("deviceType", ""), "pc");
    EXPECT_TRUE(info.value("sameAccount", false)) << "the PC names the account's open id";
    // Linked: BlueZ keeps a connected phone's record without a clock.
    hearing.end();
    ASSERT_TRUE(eventually([&] { return countOf(run->log(), preconnectNode(4)) >= 1; })) << run->log();

    // "preconnect_connect" goes over the open channel: the PC makes its Wi-Fi Direct group (on an
    // interface of its own on wlan0's radio, which NetworkManager manages) and asks the phone with
    // the group's name and passphrase; the phone joins it, gets its address from the group's DHCP
    // server and accepts, and the PC client gets the address the PC found for it among the group's
    // stations.
    const json reply = longCall(run->port(), {{"cmd", "preconnect_connect"}, {"args", {kRememberedId}}}, kLong);
    ASSERT_TRUE(reply.is_object()) << "no answer to preconnect_connect\n" << phone.output() << run->log();
    const json asked = phone.await("connect-primary", std::chrono::seconds(5));
    ASSERT_FALSE(asked.is_null()) << reply.dump() << "\n" << phone.output() << run->log();
    EXPECT_EQ(asked.value("ssid", "").rfind("DIRECT-", 0), 0u) << asked.dump();
    EXPECT_TRUE(asked.value("password_given", false)) << asked.dump();
    const json answered = phone.await("answered", std::chrono::seconds(5));
    ASSERT_FALSE(answered.is_null()) << phone.output();
    const std::string ip = answered.value("ip", "");
    EXPECT_EQ(ip.rfind("192.168.49.", 0), 0u) << phone.output();
    EXPECT_EQ(reply["error"], 0) << reply.dump() << "\n" << phone.output() << run->log();
    EXPECT_EQ(reply["data"], ip) << reply.dump();
    EXPECT_EQ(run->log().find(kToken), std::string::npos) << "no token in the log";
}
