/*
 * Drives a simulated Bluetooth adapter from two sides: sim plays the hardware and the user, bt is
 * the interface a program would call, and what one side changes is read back through the other.
 * Radio changes reach a registered listener on the simulated world's thread, not on the test's. A
 * test therefore calls listen() before the changes it wants recorded, and heard() drains the world
 * before it copies what the listener stored under the mutex.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "TestPlatform.h"
#include "platform/sim_world.h"

using platform::BluetoothAdapterInfo;
using platform::RadioAccessStatus;
using platform::RadioState;
using platform::sim::SimBluetooth;

namespace {

// sim and bt are references into tp, so tp has to be declared before them: members are initialised
// in the order they are declared.
struct SimBluetoothTest : ::testing::Test {
    platform::testing::TestPlatform tp;
    SimBluetooth& sim = tp.host().simWorld().bluetooth();
    platform::IBluetooth& bt = tp.platform().bluetooth;

    std::mutex mutex;
    std::vector<RadioState> seen;
    std::vector<std::thread::id> threads;

    // The callback runs on another thread than the test, hence the lock. Both pushes happen under
    // it, so threads[i] is the thread that reported seen[i].
    platform::IBluetooth::RegistrationId listen() {
        return bt.registerRadioStateChanged([this](RadioState s) {
            std::lock_guard lock(mutex);
            seen.push_back(s);
            threads.push_back(std::this_thread::get_id());
        });
    }
    // Drains before taking the lock, because the callback needs the same mutex and could not
    // finish while it is held here. The list is not cleared, so the result covers the whole test
    // so far.
    std::vector<RadioState> heard() {
        EXPECT_TRUE(tp.host().simWorld().drain());
        std::lock_guard lock(mutex);
        return seen;
    }
};

}  // namespace

TEST_F(SimBluetoothTest, APcWithoutAdapterHasNoRadio) {
    std::optional<BluetoothAdapterInfo> adapter;
    std::optional<RadioState> radio;
    ASSERT_TRUE(bt.getDefaultAdapter(adapter));
    EXPECT_FALSE(adapter);
    // Having no radio is an answer and not an error: the call succeeds and leaves the optional
    // empty. Asking to switch the missing radio does fail.
    ASSERT_TRUE(bt.getRadioState(radio));
    EXPECT_FALSE(radio);
    RadioAccessStatus access;
    EXPECT_EQ(bt.requestRadioState(RadioState::On, access).code, platform::kErrorDeviceNotConnected);
    std::vector<platform::BluetoothLocalRadio> radios;
    ASSERT_TRUE(bt.listLocalRadios(radios));
    EXPECT_TRUE(radios.empty());
}

TEST_F(SimBluetoothTest, SwitchingTheRadioIsHeardOnTheWorldThread) {
    sim.addAdapter({0xA4C3F0112233, true, true, true, true}, RadioState::Off, 10);
    const auto id = listen();
    ASSERT_NE(id, 0u);

    std::optional<BluetoothAdapterInfo> adapter;
    ASSERT_TRUE(bt.getDefaultAdapter(adapter));
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->address, 0xA4C3F0112233u);
    std::vector<platform::BluetoothLocalRadio> radios;
    ASSERT_TRUE(bt.listLocalRadios(radios));
    ASSERT_EQ(radios.size(), 1u);
    EXPECT_EQ(radios[0].lmpVersion, 10);

    RadioAccessStatus access = RadioAccessStatus::Unspecified;
    ASSERT_TRUE(bt.requestRadioState(RadioState::On, access));
    EXPECT_EQ(access, RadioAccessStatus::Allowed);
    EXPECT_EQ(sim.radioState(), RadioState::On);
    ASSERT_TRUE(bt.requestRadioState(RadioState::On, access));  // no change, nothing heard
    sim.setRadioState(RadioState::Off);                          // the user switches it off
    EXPECT_EQ(heard(), (std::vector<RadioState>{RadioState::On, RadioState::Off}));
    // heard() has just drained the world, so the callback has filled threads by now.
    EXPECT_NE(threads[0], std::this_thread::get_id());

    // A denied request changes nothing; a disabled radio is denied by the system.
    sim.setRequestAnswer(RadioAccessStatus::DeniedByUser);
    ASSERT_TRUE(bt.requestRadioState(RadioState::On, access));
    EXPECT_EQ(access, RadioAccessStatus::DeniedByUser);
    EXPECT_EQ(sim.radioState(), RadioState::Off);
    // Takes the scripted answer back, so that the next refusal comes from the disabled radio
    // itself.
    sim.setRequestAnswer(std::nullopt);
    sim.setRadioState(RadioState::Disabled);
    ASSERT_TRUE(bt.requestRadioState(RadioState::On, access));
    EXPECT_EQ(access, RadioAccessStatus::DeniedBySystem);
    EXPECT_EQ(sim.radioState(), RadioState::Disabled);

    EXPECT_EQ(heard(), (std::vector<RadioState>{RadioState::On, RadioState::Off, RadioState::Disabled}));

    EXPECT_TRUE(bt.unregisterRadioStateChanged(id));
    EXPECT_FALSE(bt.unregisterRadioStateChanged(id));
    sim.setRadioState(RadioState::On);
    EXPECT_EQ(heard().size(), 3u);  // nothing after unregistering
}

TEST_F(SimBluetoothTest, InjectedFailuresAnswerWithThePlatformError) {
    sim.addAdapter({1, true, true, true, true}, RadioState::Off);
    sim.setFailure(SimBluetooth::Operation::SetRadioState, platform::kErrorAccessDenied, "denied");
    RadioAccessStatus access = RadioAccessStatus::Unspecified;
    const auto r = bt.requestRadioState(RadioState::On, access);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.code, platform::kErrorAccessDenied);
    EXPECT_EQ(r.message, "denied");
    EXPECT_EQ(sim.radioState(), RadioState::Off);
    // Code 0 takes the injected failure back, and the same request now goes through.
    sim.setFailure(SimBluetooth::Operation::SetRadioState, 0);
    EXPECT_TRUE(bt.requestRadioState(RadioState::On, access));

    sim.setFailure(SimBluetooth::Operation::GetRadio, platform::kErrorDeviceNotConnected);
    std::optional<RadioState> radio;
    EXPECT_FALSE(bt.getRadioState(radio));
    sim.setFailure(SimBluetooth::Operation::GetDefaultAdapter, platform::kErrorUnexpected);
    std::optional<BluetoothAdapterInfo> adapter;
    EXPECT_FALSE(bt.getDefaultAdapter(adapter));

    // An adapter without a radio object, and one taken away.
    sim.setFailure(SimBluetooth::Operation::GetRadio, 0);
    sim.setRadioPresent(false);
    ASSERT_TRUE(bt.getRadioState(radio));
    EXPECT_FALSE(radio);
    sim.removeAdapter();
    std::vector<platform::BluetoothSetupDevice> devices;
    ASSERT_TRUE(bt.listSetupDevices(devices));
    EXPECT_TRUE(devices.empty());
    // No list is something else than an empty list: the look-up above succeeded with no devices,
    // while this one makes the call itself fail.
    sim.setSetupDevices(std::nullopt);
    EXPECT_FALSE(bt.listSetupDevices(devices));
}
