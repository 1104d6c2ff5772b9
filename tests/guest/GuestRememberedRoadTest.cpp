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
    // record is BlueZ's temporary one, which lasts 30 s unless a link comes: the sign-in follows.
    ASSERT_TRUE(eventually([&] {
        return run->log().find("notifySubscribers event is: DeviceListUpdate") != std::string::npos;
    })) << run->log();
    const auto heard = shell(std::string(R"(python3 -c '
import sys, time, dbus
bus = dbus.SystemBus()
adapter = dbus.Interface(bus.get_object("org.bluez", "/org/bluez/hci0"), "org.bluez.Adapter1")
manager = dbus.Interface(bus.get_object("org.bluez", "/"), "org.freedesktop.DBus.ObjectManager")
path = "/org/bluez/hci0/dev_" + sys.argv[1].replace(":", "_")
adapter.SetDiscoveryFilter({"Transport": "bredr"})
adapter.StartDiscovery()
for _ in range(120):
    if path in manager.GetManagedObjects():
        break
    time.sleep(0.5)
adapter.StopDiscovery()
sys.exit(0 if path in manager.GetManagedObjects() else 1)' )") + phoneAddress, std::chrono::seconds(90));
    ASSERT_EQ(heard.exitCode, 0) << "hci0 did not hear the phone: " << heard.err;
    ASSERT_EQ(road.signIn(*run), "") << run->log();
    ASSERT_TRUE(road.center.waitFor("/device/list", 1, kLong)) << run->log();

    // Pre-connected: the PC dialled the phone's service and the phone answered its "device_info".
    const json info = phone.await("device-info");
    ASSERT_FALSE(info.is_null()) << phone.output() << run->log();
    EXPECT_EQ(info.value("deviceType", ""), "pc");
    EXPECT_TRUE(info.value("sameAccount", false)) << "the PC names the account's open id";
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
