/*
 * Runs the Utils helpers that ask about or switch Bluetooth, Wi-Fi and the firewall against a
 * simulated PC, and checks their answers along with the text they log or print. The helpers take
 * no platform argument and work on the live TestPlatform, so a test first shapes the simulated
 * world and then calls them. Answers of false or an empty string cover both missing hardware and
 * platform errors, and the log is what tells the two apart. Notifications are read after the world
 * has been drained. The console test stands outside the fixture because it hands its platform a
 * manual clock at construction.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "TestPlatform.h"
#include "BluetoothConnect/NetworkShare/WifiUtils.h"
#include "Utils/Utils.h"
#include "platform/sim_world.h"

using osko::Utils;
using platform::RadioState;
using platform::WlanInterfaceState;
using platform::sim::SimBluetooth;

namespace {

// Member order matters: world is taken from tp, and bt and wlan from world, so tp has to stay
// first. gtest builds a new Radios for each test, so each starts with a platform of its own.
struct Radios : ::testing::Test {
    platform::testing::TestPlatform tp;
    platform::sim::SimWorld& world = tp.host().simWorld();
    SimBluetooth& bt = world.bluetooth();
    platform::sim::SimWlan& wlan = world.wlan();

    // The const_cast lets a const helper reach debugOutput() on the member. A match says that the
    // text was written, not when: it may stem from an earlier step of the same test.
    bool logged(std::string_view text) const { return const_cast<Radios*>(this)->tp.debugOutput().contains(text); }
};

}  // namespace

// No adapter is added here. The two negative log checks keep this ordinary case apart from a
// platform error, which must leave an hresult_error line, and show that supportBLE stops before it
// reports the two capabilities.
TEST_F(Radios, APcWithoutBluetoothAnswersFalseQuietly) {
    EXPECT_FALSE(Utils::supportBLE());
    EXPECT_FALSE(Utils::enableBLE());
    EXPECT_FALSE(Utils::openBLE());
    EXPECT_EQ(Utils::getBluetoothVersion(), "");
    EXPECT_EQ(Utils::getBluetoothRadioName(), "");
    EXPECT_FALSE(logged("hresult_error"));
    EXPECT_FALSE(logged("IsLowEnergySupported"));
}

// Both capabilities must be true for a true answer. Low energy without the central role, or the
// central role alone, gives false, and the logged line shows which half was lacking.
TEST_F(Radios, LowEnergySupportNeedsTheCentralRole) {
    const struct {
        bool le, central;
        bool expected;
        const char* line;
    } cases[] = {
        {true, true, true, "IsLowEnergySupported true IsCentralRoleSupported true\n"},
        {true, false, false, "IsLowEnergySupported true IsCentralRoleSupported false\n"},
        {false, true, false, "IsLowEnergySupported false IsCentralRoleSupported true\n"},
    };
    for (const auto& c : cases) {
        // The address is the same in each pass, so the expectations hold only if the adapter added
        // last is the one that supportBLE asks.
        bt.addAdapter({0x112233445566, c.le, c.central, true, true});
        EXPECT_EQ(Utils::supportBLE(), c.expected);
        EXPECT_TRUE(logged(c.line)) << c.line;
    }
}

TEST_F(Radios, SwitchingTheBluetoothRadioOn) {
    // The radio starts off so that openBLE has a real change to make, and so a notification to
    // cause.
    bt.addAdapter({0x112233445566, true, true, true, true}, RadioState::Off);
    std::mutex mutex;
    std::vector<RadioState> heard;
    // The callback may run on another thread, hence the mutex around heard. It captures both by
    // reference, so it is unregistered at the end of the test, before they go out of scope.
    const auto id = tp.platform().bluetooth.registerRadioStateChanged([&](RadioState s) {
        std::lock_guard lock(mutex);
        heard.push_back(s);
    });

    // enableBLE is a query in spite of its name: it answers false while the radio is off and
    // leaves it off. openBLE does the switching, after which the same query answers true.
    EXPECT_FALSE(Utils::enableBLE());
    EXPECT_TRUE(Utils::openBLE());
    EXPECT_TRUE(Utils::enableBLE());
    // Pending notifications must be delivered before heard is compared; without the drain the
    // vector could still be empty.
    ASSERT_TRUE(world.drain());
    {
        std::lock_guard lock(mutex);
        // Exactly one entry: the two enableBLE calls around the switch cause no notification.
        EXPECT_EQ(heard, std::vector<RadioState>{RadioState::On});
    }

    // Refused requests: by the user, and by a disabled radio.
    bt.setRadioState(RadioState::Off);
    bt.setRequestAnswer(platform::RadioAccessStatus::DeniedByUser);
    EXPECT_FALSE(Utils::openBLE());
    EXPECT_FALSE(Utils::enableBLE());
    // Takes the forced denial away, so that the next refusal comes from the disabled radio and not
    // from the answer left over.
    bt.setRequestAnswer(std::nullopt);
    bt.setRadioState(RadioState::Disabled);
    EXPECT_FALSE(Utils::openBLE());
    // An adapter without a radio object.
    bt.setRadioPresent(false);
    EXPECT_FALSE(Utils::enableBLE());
    EXPECT_FALSE(Utils::openBLE());
    // A refusal, a disabled radio and a missing radio object are ordinary answers. None of them
    // may take the error path that logs hresult_error.
    EXPECT_FALSE(logged("hresult_error"));
    tp.platform().bluetooth.unregisterRadioStateChanged(id);
}

TEST_F(Radios, BluetoothPlatformErrorsBecomeFalse) {
    bt.addAdapter({0x112233445566, true, true, true, true}, RadioState::Off);
    // Pairs the platform operation that fails with the helper that runs into it. enableBLE and
    // openBLE appear twice, since each passes through two operations that can fail.
    const struct {
        SimBluetooth::Operation op;
        bool (*call)();
        const char* line;
    } cases[] = {
        {SimBluetooth::Operation::GetDefaultAdapter, &Utils::supportBLE, "]:supportBLE::hresult_error\n"},
        {SimBluetooth::Operation::GetDefaultAdapter, &Utils::enableBLE, "]:enableBLE::hresult_error\n"},
        {SimBluetooth::Operation::GetRadio, &Utils::enableBLE, "]:enableBLE::hresult_error\n"},
        {SimBluetooth::Operation::GetRadio, &Utils::openBLE, "]:openBLE::hresult_error\n"},
        {SimBluetooth::Operation::SetRadioState, &Utils::openBLE, "]:openBLE::hresult_error\n"},
    };
    for (const auto& c : cases) {
        // A platform of its own for each case, so that neither the failure nor the log carries
        // over. The second and third cases expect the same line; with a shared log the third would
        // pass on the text of the second.
        platform::testing::TestPlatform fresh;
        auto& sim = fresh.host().simWorld().bluetooth();
        // The radio is on, so enableBLE would answer true here if nothing failed. It also means
        // that openBLE has to request the switch even when the radio is on already, or the
        // SetRadioState failure would not be met.
        sim.addAdapter({0x112233445566, true, true, true, true}, RadioState::On);
        sim.setFailure(c.op, platform::kErrorDeviceNotConnected);
        EXPECT_FALSE(c.call()) << c.line;
        // The expected text starts at the end of the log tag, so the check does not depend on what
        // the tag holds.
        EXPECT_TRUE(fresh.debugOutput().contains(c.line)) << c.line;
    }
}

TEST_F(Radios, BluetoothVersionAndHardwareId) {
    const struct {
        std::optional<std::vector<std::optional<std::uint8_t>>> lmp;  // nullopt: radios cannot be listed
        const char* text;
    } versions[] = {
        {std::vector<std::optional<std::uint8_t>>{9}, "5.0"},
        {std::vector<std::optional<std::uint8_t>>{1}, "1.1"},
        {std::vector<std::optional<std::uint8_t>>{6}, "4.0"},
        {std::vector<std::optional<std::uint8_t>>{14}, "5.5"},
        {std::vector<std::optional<std::uint8_t>>{15}, "above 5.5"},
        {std::vector<std::optional<std::uint8_t>>{255}, "above 5.5"},
        {std::vector<std::optional<std::uint8_t>>{0}, ""},
        {std::vector<std::optional<std::uint8_t>>{std::nullopt}, ""},    // the radio does not answer
        {std::vector<std::optional<std::uint8_t>>{}, ""},                // no radio
        {std::vector<std::optional<std::uint8_t>>{6, 11}, "5.2"},        // the last that answers wins
        {std::vector<std::optional<std::uint8_t>>{11, std::nullopt}, "5.2"},
        {std::nullopt, ""},
    };
    // Each pass replaces the list of radios. For {6, 11} the first radio gives 4.0 and the second
    // 5.2, and 5.2 stays. For {11, nullopt} the silent second radio does not wipe out the 5.2
    // already found.
    for (const auto& v : versions) {
        std::optional<std::vector<platform::BluetoothLocalRadio>> radios;
        // An empty lmp list still creates an empty radio list. That keeps a PC with no radio apart
        // from one whose radios cannot be listed, although both give an empty version.
        if (v.lmp) {
            radios.emplace();
            for (auto l : *v.lmp) radios->push_back({l});
        }
        bt.setLocalRadios(radios);
        EXPECT_EQ(Utils::getBluetoothVersion(), v.text);
    }

    // The versions above needed no adapter. The id expected next comes with the adapter itself,
    // before setSetupDevices puts a list in its place.
    bt.addAdapter({1, true, true, true, true});
    EXPECT_EQ(Utils::getBluetoothRadioName(), "USB\\VID_8087&PID_0026&REV_0002");
    using Ids = std::vector<std::string>;
    // The first device has no readable ids and is passed over. The second has two, of which the
    // first is taken, and the third is not used.
    bt.setSetupDevices(std::vector<platform::BluetoothSetupDevice>{{std::nullopt}, {Ids{"BTH\\MS_BTHPAN", "x"}}, {Ids{"y"}}});
    EXPECT_EQ(Utils::getBluetoothRadioName(), "BTH\\MS_BTHPAN");  // the first readable one
    bt.setSetupDevices(std::vector<platform::BluetoothSetupDevice>{{std::nullopt}});
    EXPECT_EQ(Utils::getBluetoothRadioName(), "");
    // nullopt stands for a device list that cannot be had at all, unlike the list above, whose one
    // device is unreadable. Both give an empty name.
    bt.setSetupDevices(std::nullopt);
    EXPECT_EQ(Utils::getBluetoothRadioName(), "");
}

TEST_F(Radios, WlanPresenceRadioAndChannel) {
    // A value no channel has, so that a write to the out parameter would show.
    int channel = -5;
    EXPECT_FALSE(Utils::hasWlanInterface());
    EXPECT_FALSE(Utils::enableWifi(channel));
    EXPECT_EQ(Utils::getWlanModel(), "");

    // Only the first interface counts: the second one's radio does not help.
    wlan.addInterface({"{1}", "Demo Wi-Fi 6 Adapter 160MHz"});
    wlan.addInterface({"{2}", "Demo Wi-Fi 5 Adapter"});
    ASSERT_TRUE(wlan.setHardwareRadioOn("{1}", false));
    EXPECT_TRUE(Utils::hasWlanInterface());
    EXPECT_FALSE(Utils::enableWifi(channel));
    EXPECT_EQ(channel, -5);  // not connected: no channel to read
    EXPECT_EQ(Utils::getWlanModel(), "Demo Wi-Fi 6 Adapter 160MHz");

    // Some PHY with both switches on is enough.
    ASSERT_TRUE(wlan.setPhys("{1}", {{0, true, false}, {0, true, true}}));
    // In the first PHY one of the two switches is off, in the second both are on, and that one PHY
    // decides the answer.
    EXPECT_TRUE(Utils::enableWifi(channel));
    ASSERT_TRUE(wlan.connect("{1}", {"Home", "Home"}, 149));
    EXPECT_TRUE(Utils::enableWifi(channel));
    EXPECT_EQ(channel, 149);
    EXPECT_TRUE(logged("]:WlanQueryInterface channel 149"));

    // A failed channel query leaves the channel and the answer alone; a failed radio query says off.
    wlan.setFailure(platform::WlanOperation::QueryChannel, platform::kWlanErrorAccessDenied);
    // Set to something other than 149, so that the check can tell an untouched channel from one
    // read again.
    channel = 3;
    EXPECT_TRUE(Utils::enableWifi(channel));
    EXPECT_EQ(channel, 3);
    wlan.setFailure(platform::WlanOperation::QueryRadioState, platform::kWlanErrorAccessDenied);
    EXPECT_FALSE(Utils::enableWifi(channel));
    EXPECT_EQ(Utils::getWlanModel(), "");  // the model needs the radio query
    // Zero clears the failure of this operation.
    wlan.setFailure(platform::WlanOperation::QueryRadioState, 0);

    // Without the WLAN service: the failure goes to standard output.
    wlan.setServiceAvailable(false);
    ::testing::internal::CaptureStdout();
    // All three helpers run within one capture, so the check below proves that the message was
    // printed, not how often.
    EXPECT_FALSE(Utils::hasWlanInterface());
    EXPECT_FALSE(Utils::enableWifi(channel));
    EXPECT_EQ(Utils::getWlanModel(), "");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("WlanOpenHandle failed with error: 1062\n"), std::string::npos) << out;
    wlan.setServiceAvailable(true);
    // With the service back, the next step fails instead: the handle opens, and listing the
    // interfaces gives error 8.
    wlan.setFailure(platform::WlanOperation::Enumerate, 8);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(Utils::hasWlanInterface());
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("WlanEnumInterfaces failed with error: 8\n"),
              std::string::npos);
    // These queries print the service failure to standard output and keep it out of the debug log,
    // whereas openWifiRadio logs it.
    EXPECT_FALSE(logged("WlanOpenHandle"));
}

// The probes ask every few seconds: on a PC without the WLAN service the failure is said once while
// it lasts, again when it changes or comes back after the service answered, and a failure that
// keeps coming and going is held and counted.
TEST(WlanConsole, AFailureIsSaidOnceWhileItLasts) {
    // Declared before tp so that it outlives the platform that holds on to it.
    platform::testing::ManualClock clock;
    platform::testing::TestPlatform tp{[&](platform::PlatformHost& h) { h.useClock(clock); }};
    auto& wlan = tp.host().simWorld().wlan();
    wlan.addInterface({"{1}", "Demo Wi-Fi 6 Adapter 160MHz"});
    // One round makes five queries, through both Utils and WifiUtils, and then moves the clock by
    // 5 s. Each call of poll captures afresh, so its result is just what those rounds printed.
    const auto poll = [&](int times) {
        ::testing::internal::CaptureStdout();
        int channel = 0;
        for (int i = 0; i < times; ++i) {
            Utils::hasWlanInterface();
            Utils::enableWifi(channel);
            Utils::getWlanModel();
            WifiUtils::hasWlanInterface();
            WifiUtils::isWlanRadioOn();
            clock.advanceMs(5000);
        }
        return ::testing::internal::GetCapturedStdout();
    };
    const std::string unavailable = "WlanOpenHandle failed with error: 1062\n";
    wlan.setServiceAvailable(false);
    // 720 rounds of 5 s are 3600 s and 3600 queries, yet a single line is expected: the two
    // classes must share the memory of what was already said.
    EXPECT_EQ(poll(720), unavailable);  // an hour of polls
    EXPECT_EQ(poll(10), "");
    // Another failure is news; the service answering ends the failure.
    wlan.setServiceAvailable(true);
    wlan.setFailure(platform::WlanOperation::Enumerate, 8);
    EXPECT_EQ(poll(10), "WlanEnumInterfaces failed with error: 8\n");
    wlan.setFailure(platform::WlanOperation::Enumerate, 0);
    EXPECT_EQ(poll(10), "");
    wlan.setServiceAvailable(false);
    // The same text as at the start is printed again, because the rounds that succeeded in between
    // ended the earlier failure.
    EXPECT_EQ(poll(10), unavailable);
    // Coming and going at each poll: held by the repeat limiter, which counts what it held once the
    // failure comes back after a quiet while.
    wlan.setServiceAvailable(true);
    EXPECT_EQ(poll(1), "");
    // Ten quiet minutes let the repeat limiter forget the lines printed above, so the loop starts
    // with a clean count.
    clock.advanceMs(600'000);
    std::string flapping;
    for (int i = 0; i < 24; ++i) {
        // The service is away at even i, which makes 12 failures in 24 rounds: the first is
        // printed and the other 11 are held. The last round, i = 23, leaves the service answering,
        // so the failure after the loop is a new one.
        wlan.setServiceAvailable(i % 2 == 1);
        flapping += poll(1);
    }
    EXPECT_EQ(flapping, unavailable);
    clock.advanceMs(600'000);
    wlan.setServiceAvailable(false);
    // The count of the 11 held lines is printed first, then the new failure itself.
    EXPECT_EQ(poll(1), "WlanOpenHandle failed with error: 1062 (repeated 11 times)\n" + unavailable);
}

TEST_F(Radios, OpeningTheWifiRadioSwitchesDisconnectedInterfacesOnly) {
    wlan.addInterface({"{off}", "Wi-Fi"});
    wlan.addInterface({"{connected}", "Wi-Fi 2"});
    wlan.addInterface({"{notready}", "Wi-Fi 3", WlanInterfaceState::NotReady});
    ASSERT_TRUE(wlan.connect("{connected}", {"Office", "Office"}, 36));
    ASSERT_EQ(tp.platform().wlan.setSoftwareRadioState("{off}", 0, false), 0u);
    // Delivers the notifications caused by the setup above before the callback is registered, so
    // that heard holds just what openWifiRadio causes.
    ASSERT_TRUE(world.drain());

    std::mutex mutex;
    std::vector<platform::WlanNotification> heard;
    const auto id = tp.platform().wlan.registerNotification(platform::kWlanSourceAll, [&](const auto& n) {
        std::lock_guard lock(mutex);
        heard.push_back(n);
    });
    EXPECT_TRUE(Utils::openWifiRadio());
    EXPECT_TRUE(wlan.interfaceRadioOn("{off}"));
    ASSERT_TRUE(world.drain());
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(heard.size(), 1u);  // the connected one was left alone
        EXPECT_EQ(heard[0].interfaceGuid, "{off}");
        EXPECT_EQ(heard[0].firstData, platform::kWlanRadioStateOn);
    }
    // Reading the connection back proves that the connected interface kept its link.
    platform::WlanConnectionInfo conn;
    EXPECT_EQ(tp.platform().wlan.queryCurrentConnection("{connected}", conn), 0u);
    // These two lines carry the tag without the colon after it.
    EXPECT_TRUE(logged("[osko::Utils::openWifiRadio] Wifi was Closed, open wifi Success!\n"));
    EXPECT_TRUE(logged("]:Wlan interface state not ready!\n"));
    tp.platform().wlan.unregisterNotification(id);
}

TEST_F(Radios, OpeningTheWifiRadioFails) {
    // Nothing disconnected: nothing to switch.
    wlan.addInterface({"{c}", "Wi-Fi", WlanInterfaceState::Connected});
    wlan.addInterface({"{n}", "Wi-Fi", WlanInterfaceState::NotReady});
    EXPECT_FALSE(Utils::openWifiRadio());

    // The switch refused by the platform.
    wlan.addInterface({"{d}", "Wi-Fi"});
    // Turned off before the failure is set, since this setup call has to succeed for {d} to have a
    // radio to open.
    ASSERT_EQ(tp.platform().wlan.setSoftwareRadioState("{d}", 0, false), 0u);
    wlan.setFailure(platform::WlanOperation::SetRadioState, platform::kWlanErrorAccessDenied);
    EXPECT_FALSE(Utils::openWifiRadio());
    EXPECT_FALSE(wlan.interfaceRadioOn("{d}"));
    EXPECT_TRUE(logged("[osko::Utils::openWifiRadio] WlanSetInterface failed with error: 5!\n"));

    // No WLAN service: logged here, unlike the queries.
    wlan.setServiceAvailable(false);
    EXPECT_FALSE(Utils::openWifiRadio());
    EXPECT_TRUE(logged("]:WlanOpenHandle failed with error: 1062\n"));
    wlan.setServiceAvailable(true);
    wlan.setFailure(platform::WlanOperation::Enumerate, 8);
    // The failure of SetRadioState is still set, but listing the interfaces comes first and so
    // names the error.
    EXPECT_FALSE(Utils::openWifiRadio());
    EXPECT_TRUE(logged("]:WlanEnumInterfaces failed with error: 8\n"));
}

TEST_F(Radios, FirewallOfTheCurrentProfile) {
    auto& fw = world.firewall();
    EXPECT_TRUE(Utils::isFirewallEnabled());
    fw.setEnabled(platform::FirewallProfile::Public, false);
    EXPECT_TRUE(Utils::isFirewallEnabled());  // the private profile is in force
    fw.setCurrentProfile(platform::FirewallProfile::Public);
    EXPECT_FALSE(Utils::isFirewallEnabled());
    // Enabled again before the failure is set, so that the false below can come only from the
    // failed query.
    fw.setEnabled(platform::FirewallProfile::Public, true);
    fw.setFailure(platform::kErrorUnexpected);
    EXPECT_FALSE(Utils::isFirewallEnabled());
}
