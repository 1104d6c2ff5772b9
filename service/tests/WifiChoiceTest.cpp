/*
 * Checks how the service chooses between a Wi-Fi Direct group and a hotspot, on a simulated PC.
 * The first test covers the basic Wi-Fi probes, the next two the checks that say whether each
 * network can open and the names they log, and the last runs NetworkShareOpener through check,
 * repair, start and close. In the two larger tables each row gets a fresh WifiPc, is brought into
 * its state, and is then compared on result, code and the networks left running. ApShare and
 * WfdShare are shared instances that outlive a WifiPc unless released, so the fixture releases
 * them at both ends.
 */
#include <gtest/gtest.h>

#include "BluetoothConnect/NetworkShare/ApShare.h"
#include "BluetoothConnect/NetworkShare/NetworkShareOpener.h"
#include "BluetoothConnect/NetworkShare/TarnboxApWFDStrategy.h"
#include "BluetoothConnect/NetworkShare/WfdShare.h"
#include "BluetoothConnect/NetworkShare/WifiUtils.h"
#include "TestPlatform.h"

using namespace platform;

namespace {

// Type and MAC are the same for each adapter made here, so adapters in these tests differ by name
// and description alone.
AdapterInfo adapter(const std::string& name, const std::string& description) {
    AdapterInfo a;
    a.name = name;
    a.description = description;
    a.type = AdapterType::Wifi;
    a.mac = {0x72, 0x1A, 0xB8, 0x0A, 0x0B, 0x0C};
    a.simulated = true;
    return a;
}

// A PC on a hand-moved clock whose Wi-Fi hardware and networks the test sets up.
struct WifiPc {
    // Declared before tp because tp's initialiser hands this clock to the host, and world is a
    // reference into tp. Members are built in this order and destroyed in reverse, so the clock
    // outlives the platform that uses it.
    platform::testing::ManualClock clock;
    platform::testing::TestPlatform tp{[this](PlatformHost& h) { h.useClock(clock); },
                                       [](Settings& s) { s.portTarnbox = 1; }};
    sim::SimWorld& world = tp.host().simWorld();

    // Drops share instances left by an earlier test or table row, so that the next getInstance()
    // works against this PC.
    WifiPc() {
        ApShare::releaseInstance();
        WfdShare::releaseInstance();
    }
    ~WifiPc() {
        // Pending simulated work runs first, while the shares it may report to still exist. The
        // shares then go in the destructor body, before tp and the clock are destroyed as members.
        world.drain();
        ApShare::releaseInstance();
        WfdShare::releaseInstance();
    }
    // Brings up the group through the real WfdShare, with one phone joined if asked. A failed
    // ASSERT leaves just this helper and not the calling test, which goes on with the failure
    // recorded.
    void startGroup(bool withPhone) {
        ASSERT_TRUE(WfdShare::getInstance()->start());
        if (!withPhone) return;
        sim::SimWfdPhone phone;
        phone.id = "wfd#1";
        WfdShare::getInstance()->setDeviceKey("PHONE-1");
        ASSERT_TRUE(world.wifiDirect().requestConnection(phone));
        // The connection is delivered by the drain, so the device count is read after it and not
        // straight after the request.
        ASSERT_TRUE(world.drain());
        ASSERT_EQ(WfdShare::getInstance()->getWfdDeviceCount(), 1);
    }
    // Switches the simulated hotspot on directly, not through ApShare, so to the code under test
    // it is a hotspot that was already running.
    void hotspotOn(bool withClient) {
        world.tethering().setOn(true);
        if (withClient) {
            ASSERT_TRUE(world.tethering().addClient());
        }
    }
};

}  // namespace

TEST(WifiProbes, ReadTheFirstInterfaceAndTheAdapterNames) {
    WifiPc pc;
    EXPECT_FALSE(WifiUtils::hasWlanInterface());
    EXPECT_FALSE(WifiUtils::isWlanRadioOn());

    pc.world.wlan().addInterface({"{a}", "Wi-Fi"});
    pc.world.wlan().addInterface({"{b}", "Wi-Fi 2"});
    EXPECT_TRUE(WifiUtils::hasWlanInterface());
    EXPECT_TRUE(WifiUtils::isWlanRadioOn());
    // Only the first interface decides: its hardware switch off is radio off.
    ASSERT_TRUE(pc.world.wlan().setHardwareRadioOn("{a}", false));
    EXPECT_FALSE(WifiUtils::isWlanRadioOn());
    // Hardware switch back on, so that the next "radio off" can come from setRadioOn alone. That
    // one leaves the interface present: no radio and no interface are separate answers.
    ASSERT_TRUE(pc.world.wlan().setHardwareRadioOn("{a}", true));
    pc.world.wlan().setRadioOn(false);
    EXPECT_TRUE(WifiUtils::hasWlanInterface());
    EXPECT_FALSE(WifiUtils::isWlanRadioOn());
    // Both interfaces are still registered here, but without the WLAN service the probe reports
    // none.
    pc.world.wlan().setServiceAvailable(false);
    EXPECT_FALSE(WifiUtils::hasWlanInterface());

    struct Case {
        const char* description;
        bool wifiDirect;
    };
    const Case cases[] = {
        {"Microsoft Wi-Fi Direct Virtual Adapter #2", true},
        {"Qualcomm FastConnect 7800 Wi-Fi 7 High Band Simultaneous (HBS) Network Adapter", true},
        {"Demo Microsoft Wi-Fi Direct Virtual Adapter", false},  // only a prefix counts
        {"Demo Wi-Fi 6E Adapter 160MHz", false},
    };
    for (const Case& c : cases) {
        // Each description must be judged alone; the matching adapter of an earlier row would
        // otherwise make the later rows true.
        pc.world.adapters().clear();
        pc.world.adapters().addAdapter(adapter("wl0", c.description));
        EXPECT_EQ(WifiUtils::hasWifiDirectAdapter(), c.wifiDirect) << c.description;
    }
    pc.world.adapters().setFailure(0x6F);
    EXPECT_FALSE(WifiUtils::hasWifiDirectAdapter());

    // Still true although the WLAN service is down and the adapter list fails at this point: what
    // turns the answer is the internet connection, taken away on the next line.
    EXPECT_TRUE(WifiUtils::isWifiAdapterSupportAP());
    pc.world.tethering().setInternetConnection(false);
    EXPECT_FALSE(WifiUtils::isWifiAdapterSupportAP());
}

TEST(HotspotOrWifiDirect, EachCheckSaysWhyItsNetworkCannotOpen) {
    // One row is one PC state with the answers of both checks. Code 1 goes with success in both,
    // while 2 means no internet connection for the hotspot check and no Wi-Fi Direct adapter for
    // the group check. The first two rows fix the precedence: a missing interface (255) or a radio
    // that is off (0) is reported even though a group with a phone exists.
    struct Case {
        const char* name;
        bool wlan = true;
        bool radio = true;
        bool internet = true;
        bool wfdAdapter = true;
        int group = 0;    // 0 none, 1 started without phone, 2 with a phone
        int hotspot = 0;  // 0 off, 1 on without client, 2 with a client
        bool apOk;
        int apCode;
        bool wfdOk;
        int wfdCode;
    };
    const Case cases[] = {
        {"no interface", false, true, true, true, 2, 2, false, 255, false, 255},
        {"radio off", true, false, true, true, 2, 2, false, 0, false, 0},
        {"no internet connection", true, true, false, true, 0, 0, false, 2, true, 1},
        {"no Wi-Fi Direct adapter", true, true, true, false, 0, 0, true, 1, false, 2},
        {"group without phone", true, true, true, true, 1, 0, false, 4, true, 1},
        {"group with a phone", true, true, true, true, 2, 0, false, 3, true, 1},
        {"hotspot without client", true, true, true, true, 0, 1, true, 1, false, 6},
        {"hotspot with a client", true, true, true, true, 0, 2, true, 1, false, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WifiPc pc;
        // The PC starts with an interface and the faults are applied after the networks are up.
        // That is how the "no interface" row can have both a group and a hotspot in use when its
        // interface disappears.
        pc.world.wlan().addInterface({"{a}", "Wi-Fi"});
        if (c.group) pc.startGroup(c.group == 2);
        if (c.hotspot) pc.hotspotOn(c.hotspot == 2);
        if (!c.wlan) {
            ASSERT_TRUE(pc.world.wlan().removeInterface("{a}"));
        }
        pc.world.wlan().setRadioOn(c.radio);
        pc.world.tethering().setInternetConnection(c.internet);
        if (c.wfdAdapter) pc.world.adapters().addAdapter(adapter("wfd0", "Microsoft Wi-Fi Direct Virtual Adapter"));
        // A radio switched off takes the hotspot with it, as on the real PC.
        const bool hotspotBefore = pc.world.tethering().state() == TetheringState::On;
        const bool groupBefore = WfdShare::getInstance()->isStarted();
        // Confirms the simulated state before the checks are judged. In "radio off" hotspot is 2
        // but the expected state is off; in "no interface" the radio flag is true, so the hotspot
        // stays on.
        EXPECT_EQ(hotspotBefore, c.hotspot != 0 && c.radio);

        // No row expects -1, so a check that returns without setting the code is caught. It is set
        // again before the second check, which would otherwise inherit the first one's code.
        int code = -1;
        EXPECT_EQ(TarnboxApWFDStrategy::canCreateApNow(nullptr, code), c.apOk);
        EXPECT_EQ(code, c.apCode);
        code = -1;
        EXPECT_EQ(TarnboxApWFDStrategy::canCreateWFDNow(nullptr, code), c.wfdOk);
        EXPECT_EQ(code, c.wfdCode);
        // The checks change nothing.
        EXPECT_EQ(WfdShare::getInstance()->isStarted(), groupBefore);
        EXPECT_EQ(pc.world.tethering().state() == TetheringState::On, hotspotBefore);
    }
}

TEST(HotspotOrWifiDirect, EveryOutcomeIsLoggedByName) {
    WifiPc pc;
    pc.world.wlan().addInterface({"{a}", "Wi-Fi"});
    pc.world.adapters().addAdapter(adapter("wfd0", "Microsoft Wi-Fi Direct Virtual Adapter"));
    int code = -1;
    EXPECT_TRUE(TarnboxApWFDStrategy::canCreateApNow(nullptr, code));
    EXPECT_TRUE(TarnboxApWFDStrategy::canCreateWFDNow(nullptr, code));
    // A group with no phone turns the hotspot check to false; this is the state that gives code 4
    // in the table above, and here its logged name and the device count of 0 are looked for.
    pc.startGroup(false);
    EXPECT_FALSE(TarnboxApWFDStrategy::canCreateApNow(nullptr, code));
    for (const char* line : {"canCreateApNow return true, error code is WIFI_SUPPORTAP ",
                             "canCreateWFDNow return true, error code is WIFI_SUPPORTWFD ",
                             "get Wfd Connected Device Count is: 0 ",
                             "canCreateApNow return false, error code is WIFI_DIRECT_CONN_NODEVICE "}) {
        EXPECT_TRUE(pc.tp.debugOutput().contains(line)) << line;
    }
}

TEST(NetworkRepair, TheOpenerMakesRoomForItsNetworkAndClosesOnlyWhatItOpened) {
    // What both Bluetooth flows do before they tell the phone its network: the check, the repair it
    // calls for, the start.
    enum Want { Group, Hotspot };
    // A row holds the wanted network, the state of the PC, and the result: whether it opens, what
    // the opener counts as its own, how many pauses it took and what runs afterwards. A network
    // that was already up gives opens = true with opened = None. In the cancelled row the hotspot
    // has been stopped before the single pause, so both networks end up off.
    struct Case {
        const char* name;
        Want want;
        bool radio = true;
        bool radioSwitchFails = false;
        int group = 0;    // 0 none, 1 started without phone, 2 with a phone
        int hotspot = 0;  // 0 off, 1 on without client, 2 with a client
        bool cancelInPause = false;
        bool opens;
        NetworkShareOpener::Network opened;
        int pauses;
        bool groupAfter;
        bool hotspotAfter;
    };
    using N = NetworkShareOpener::Network;
    const Case cases[] = {
        {"group, the radio off: switched on", Group, false, false, 0, 0, false, true, N::WifiDirect, 1, true, false},
        {"group, the radio stays off", Group, false, true, 0, 0, false, false, N::None, 0, false, false},
        {"group, a hotspot nobody uses: stopped", Group, true, false, 0, 1, false, true, N::WifiDirect, 1, true, false},
        {"group, a hotspot with a client: kept", Group, true, false, 0, 2, false, false, N::None, 0, false, true},
        {"group, cancelled during the repair", Group, true, false, 0, 1, true, false, N::None, 1, false, false},
        {"group, already started", Group, true, false, 1, 0, false, true, N::None, 0, true, false},
        {"hotspot, a group nobody uses: stopped", Hotspot, true, false, 1, 0, false, true, N::Hotspot, 1, false, true},
        {"hotspot, a group with a phone: kept", Hotspot, true, false, 2, 0, false, false, N::None, 0, true, false},
        {"hotspot, the radio off: not repaired", Hotspot, false, false, 0, 0, false, false, N::None, 0, false, false},
        {"hotspot, already on", Hotspot, true, false, 0, 1, false, true, N::None, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WifiPc pc;
        pc.world.wlan().addInterface({"{a}", "Wi-Fi"});
        pc.world.adapters().addAdapter(adapter("wfd0", "Microsoft Wi-Fi Direct Virtual Adapter"));
        pc.world.tethering().setInternetConnection(true);
        if (c.group) pc.startGroup(c.group == 2);
        if (c.hotspot) pc.hotspotOn(c.hotspot == 2);
        pc.world.wlan().setRadioOn(c.radio);
        // Set after the radio has been put into its starting state, so that it is the opener's
        // attempt to switch the radio on that fails.
        if (c.radioSwitchFails) pc.world.wlan().setFailure(WlanOperation::SetRadioState, 5);
        int pauses = 0;
        // Stands in for the wait after a repair: it returns at once, counts the calls and checks
        // the length asked for. Returning false tells the opener that the attempt was cancelled.
        NetworkShareOpener opener([&](std::chrono::milliseconds d) {
            EXPECT_EQ(d, NetworkShareOpener::kRepairPause);
            ++pauses;
            return !c.cancelInPause;
        });
        // The text passed in is what the opener logs when the radio cannot be switched on; it is
        // looked for below.
        const bool opened = c.want == Group ? opener.openWifiDirect("radio stays off") : opener.openHotspot();
        EXPECT_EQ(opened, c.opens);
        EXPECT_EQ(opener.opened(), c.opened);
        EXPECT_EQ(pauses, c.pauses);
        EXPECT_EQ(WfdShare::getInstance()->isStarted(), c.groupAfter);
        EXPECT_EQ(pc.world.tethering().state() == TetheringState::On, c.hotspotAfter);
        if (c.radioSwitchFails) {
            EXPECT_TRUE(pc.tp.debugOutput().contains("radio stays off"));
        }
        if (!c.radio && c.opens) {
            EXPECT_TRUE(pc.world.wlan().interfaceRadioOn("{a}"));
        }
        // Only what this attempt started goes again.
        opener.closeOpened();
        const bool ownGroup = c.opened == N::WifiDirect, ownHotspot = c.opened == N::Hotspot;
        // A group that was already started has opened = None and so survives the close, while one
        // the opener started is gone. A hotspot or group stopped as a repair is not brought back.
        EXPECT_EQ(WfdShare::getInstance()->isStarted(), c.groupAfter && !ownGroup);
        EXPECT_EQ(pc.world.tethering().state() == TetheringState::On, c.hotspotAfter && !ownHotspot);
    }
}
