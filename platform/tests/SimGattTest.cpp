/*
 * Tests a simulated phone's GATT service as a PC meets it: a look-up leads from the device to a
 * service and on to a characteristic, which then carries reads, writes and notifications. An
 * answer has two layers: the call result tells whether the platform could carry the request out,
 * the status tells how the exchange with the phone ended. PcAndPhone holds both sides, so a test
 * changes the phone or the radio and watches the PC's objects. Link changes arrive through a
 * callback, so the tests wait for them instead of checking at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "TestPlatform.h"
#include "platform/sim_world.h"

using namespace std::chrono_literals;
using namespace platform;
using platform::testing::waitUntil;

namespace {

constexpr BluetoothAddress kPhone = 0x112233445566;
// Parsed at compile time: dereferencing an empty result is not a constant expression, so a
// malformed GUID stops the build instead of failing a test.
constexpr Guid kService = *Guid::parse("{9FED64FD-E91A-499E-88DD-73DFE023FEEF}");
constexpr Guid kValue = *Guid::parse("{0CB26B4E-864F-42A7-B400-7037B87205DD}");

// The service look-up is uncached, so it reaches the phone and brings the link up as a side
// effect, and it counts in serviceLookups(). A missing service or characteristic gives null, which
// the callers assert on before they use the result; the checks in here record a failure but do not
// end the test.
std::shared_ptr<IGattCharacteristic> characteristic(IBleDevice& device) {
    GattServicesResult services;
    EXPECT_TRUE(device.servicesForUuid(kService, GattCacheMode::Uncached, 5s, services).ok());
    if (services.services.empty()) return nullptr;
    GattCharacteristicsResult chars;
    EXPECT_TRUE(services.services.front()->characteristicsForUuid(kValue, GattCacheMode::Cached, 5s, chars).ok());
    return chars.characteristics.empty() ? nullptr : chars.characteristics.front();
}

// A PC (with a Bluetooth adapter when asked) and a phone that offers the value characteristic;
// the PC's device object for the phone and the link status its handler heard last.
struct PcAndPhone {
    platform::testing::TestPlatform tp;
    std::shared_ptr<sim::SimGattPhone> phone;
    std::shared_ptr<IBleDevice> device;
    // The tests compare with 1 for a link that is up and 0 for one that is down. Starting at -1
    // keeps a wait for either from succeeding before the handler has run. It is atomic because the
    // test polls it while the handler may be storing.
    std::atomic<int> lastStatus{-1};

    // The phone is added before the look-up, since an address without a phone yields no device. An
    // adapter matters just to tests that switch the radio; without one the look-ups still work.
    // Fatal assertions cannot be used in a constructor, so each test asserts pc.device itself.
    PcAndPhone(std::uint32_t properties, bool adapter) {
        if (adapter) tp.host().simWorld().bluetooth().addAdapter({}, RadioState::On);
        phone = tp.host().simWorld().gatt().addPhone(kPhone);
        phone->addCharacteristic(kService, kValue, properties);
        EXPECT_TRUE(tp.platform().gatt.deviceFromAddress(kPhone, 5s, device).ok());
        if (device) device->addConnectionStatusChanged([this](BleConnectionStatus s) { lastStatus = static_cast<int>(s); });
    }
};

}  // namespace

TEST(SimGatt, PhoneNotifiesOnlyWhatThePcSwitchedOnAndWhileTheLinkLasts) {
    PcAndPhone pc(gattprop::kNotify, false);
    ASSERT_TRUE(pc.device);
    auto value = characteristic(*pc.device);
    ASSERT_TRUE(value);
    EXPECT_TRUE(waitUntil([&] { return pc.lastStatus == 1; })) << "the first answered look-up brings the link up";

    std::vector<std::string> heard;
    std::mutex m;
    const GattSubscription sub = value->addValueChanged([&](std::vector<std::uint8_t> v) {
        std::lock_guard lock(m);
        heard.emplace_back(v.begin(), v.end());
    });
    // notify answers whether the value went out to the PC. A handler alone is not enough for that;
    // the descriptor has to be written as well.
    EXPECT_FALSE(pc.phone->notify(kValue, "before")) << "notifications are off until the PC writes the descriptor";
    GattCommunicationStatus status{};
    ASSERT_TRUE(value->writeClientConfiguration(GattClientConfiguration::Notify, 5s, status).ok());
    EXPECT_EQ(status, GattCommunicationStatus::Success);
    EXPECT_TRUE(pc.phone->notify(kValue, "one"));
    // Lets a value that is still under way reach the handler before the handler is removed.
    ASSERT_TRUE(pc.tp.host().simWorld().drain());
    // No descriptor write follows: taking the handler away is enough for notify to answer false.
    value->removeValueChanged(sub);
    EXPECT_FALSE(pc.phone->notify(kValue, "unheard"));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(heard, std::vector<std::string>{"one"});
    }

    pc.phone->dropLink();
    EXPECT_TRUE(waitUntil([&] { return pc.lastStatus == 0; }));
    // The call succeeds although nothing was written; the lost link shows in the status alone.
    EXPECT_EQ(value->writeValue({1}, 5s, status).ok(), true);
    EXPECT_EQ(status, GattCommunicationStatus::Unreachable);
    GattServicesResult again;
    // After dropLink a look-up does not bring the link back, unlike the look-up made once the
    // radio has been off and on again.
    ASSERT_TRUE(pc.device->servicesForUuid(kService, GattCacheMode::Uncached, 5s, again).ok());
    EXPECT_EQ(again.status, GattCommunicationStatus::Unreachable);

    // A closed device refuses further requests with the platform's error.
    pc.device->close();
    EXPECT_EQ(pc.device->servicesForUuid(kService, GattCacheMode::Uncached, 5s, again).code, kErrorObjectClosed);
    // Closing the device also ends the characteristic that was obtained from it earlier.
    EXPECT_EQ(value->writeValue({1}, 5s, status).code, kErrorObjectClosed);
}

TEST(SimGatt, UnknownAddressAndScriptedFailures) {
    platform::testing::TestPlatform tp;
    auto& gatt = tp.host().simWorld().gatt();
    std::shared_ptr<IBleDevice> device;
    // An address nobody answers at is a successful look-up with a null device, so callers have to
    // check both the result and the pointer.
    ASSERT_TRUE(tp.platform().gatt.deviceFromAddress(kPhone, 5s, device).ok());
    EXPECT_FALSE(device) << "no phone at the address";

    gatt.failDeviceLookups(CallResult::failure(kErrorAccessDenied, "Access is denied."));
    EXPECT_EQ(tp.platform().gatt.deviceFromAddress(kPhone, 5s, device).code, kErrorAccessDenied);
    // A default result takes the scripted failure back; from here look-ups work again.
    gatt.failDeviceLookups({});

    auto phone = gatt.addPhone(kPhone);
    phone->addService(kService);
    phone->setResponseDelay(2s);
    ASSERT_TRUE(tp.platform().gatt.deviceFromAddress(kPhone, 5s, device).ok());
    GattServicesResult services;
    // The phone would need 2 s and the caller waits 100 ms, so the call itself fails and there is
    // no status to look at. The phone still counts this look-up.
    EXPECT_EQ(device->servicesForUuid(kService, GattCacheMode::Uncached, 100ms, services).code, kErrorGattTimeout);
    phone->setResponseDelay(0ms);
    // One status is queued, so it answers one look-up: the next call gets ProtocolError and the
    // call after it the real service list.
    phone->queueServiceLookupStatuses({GattCommunicationStatus::ProtocolError});
    ASSERT_TRUE(device->servicesForUuid(kService, GattCacheMode::Uncached, 5s, services).ok());
    EXPECT_EQ(services.status, GattCommunicationStatus::ProtocolError);
    EXPECT_TRUE(services.services.empty());
    ASSERT_TRUE(device->servicesForUuid(kService, GattCacheMode::Uncached, 5s, services).ok());
    EXPECT_EQ(services.status, GattCommunicationStatus::Success);
    EXPECT_EQ(services.services.size(), 1u);
    // The look-up that timed out, the one with the scripted status and the successful one.
    EXPECT_EQ(phone->serviceLookups(), 3);
}

TEST(SimGatt, CachedLookupsAnswerFromWhatThePhoneSaidBefore) {
    PcAndPhone pc(gattprop::kWrite, false);
    ASSERT_TRUE(pc.device);

    // Nothing cached yet: a cached look-up goes to the phone, which answers what it is told to.
    pc.phone->queueServiceLookupStatuses({GattCommunicationStatus::AccessDenied});
    GattServicesResult services;
    ASSERT_TRUE(pc.device->servicesForUuid(kService, GattCacheMode::Cached, 5s, services).ok());
    EXPECT_EQ(services.status, GattCommunicationStatus::AccessDenied);
    // The cached mode was asked for, yet the phone was reached, because there was nothing to
    // answer from.
    EXPECT_EQ(pc.phone->serviceLookups(), 1);

    ASSERT_TRUE(pc.device->servicesForUuid(kService, GattCacheMode::Uncached, 5s, services).ok());
    ASSERT_EQ(services.services.size(), 1u);
    // Kept for the rest of the test: this object goes on answering look-ups after the phone has
    // removed the service.
    auto service = services.services.front();
    GattCharacteristicsResult chars;
    // The PC learns the characteristic while the phone still answers normally. The cached look-up
    // further down relies on that.
    ASSERT_TRUE(service->characteristicsForUuid(kValue, GattCacheMode::Cached, 5s, chars).ok());
    ASSERT_EQ(chars.characteristics.size(), 1u);

    // The phone changes; the cache still holds what it said, the phone itself answers the new truth.
    pc.phone->removeService(kService);
    pc.phone->setCharacteristicLookupStatus(kValue, GattCommunicationStatus::ProtocolError);
    pc.phone->setResponseDelay(2s);
    ASSERT_TRUE(pc.device->servicesForUuid(kService, GattCacheMode::Cached, 100ms, services).ok()) << "no wait for the phone";
    EXPECT_EQ(services.status, GattCommunicationStatus::Success);
    EXPECT_EQ(services.services.size(), 1u);
    ASSERT_TRUE(service->characteristicsForUuid(kValue, GattCacheMode::Cached, 100ms, chars).ok());
    EXPECT_EQ(chars.status, GattCommunicationStatus::Success);
    ASSERT_EQ(chars.characteristics.size(), 1u);
    EXPECT_EQ(chars.characteristics.front()->properties(), gattprop::kWrite);
    // One cached look-up that found the cache empty and one uncached look-up; the cached one just
    // made adds nothing.
    EXPECT_EQ(pc.phone->serviceLookups(), 2) << "cached answers do not reach the phone";

    // Spares the uncached look-ups below the 2 s wait for the phone.
    pc.phone->setResponseDelay(0ms);
    ASSERT_TRUE(service->characteristicsForUuid(kValue, GattCacheMode::Uncached, 5s, chars).ok());
    EXPECT_EQ(chars.status, GattCommunicationStatus::ProtocolError);
    ASSERT_TRUE(pc.device->servicesForUuid(kService, GattCacheMode::Uncached, 5s, services).ok());
    EXPECT_TRUE(services.services.empty());
    // An uncached look-up that no longer finds the service takes it out of the cache.
    ASSERT_TRUE(pc.device->servicesForUuid(kService, GattCacheMode::Cached, 5s, services).ok());
    EXPECT_TRUE(services.services.empty());
    // Two more than before: the uncached look-up that found the service gone, and the cached one
    // after it, which had to ask the phone because its entry had been removed.
    EXPECT_EQ(pc.phone->serviceLookups(), 4);
}

TEST(SimGatt, TheRadioGoingOffDropsTheLinkAndRequestsFailUntilItIsBack) {
    // The adapter is needed here because the test switches its radio.
    PcAndPhone pc(gattprop::kNotify | gattprop::kWrite, true);
    auto& world = pc.tp.host().simWorld();
    ASSERT_TRUE(pc.device);
    auto value = characteristic(*pc.device);
    ASSERT_TRUE(value);
    GattCommunicationStatus status{};
    ASSERT_TRUE(value->writeClientConfiguration(GattClientConfiguration::Notify, 5s, status).ok());
    // The link has to be seen up first, so that the wait for 0 below shows a real drop.
    ASSERT_TRUE(waitUntil([&] { return pc.lastStatus == 1; }));

    world.bluetooth().setRadioState(RadioState::Off);
    EXPECT_TRUE(waitUntil([&] { return pc.lastStatus == 0; })) << "the link dropped";
    EXPECT_EQ(pc.device->connectionStatus(), BleConnectionStatus::Disconnected);
    EXPECT_FALSE(pc.phone->notify(kValue, "unheard"));
    // With the radio off the call itself fails with an error code. A link dropped by the phone is
    // reported differently, as a successful call with status Unreachable.
    EXPECT_EQ(value->writeValue({1}, 5s, status).code, kErrorDeviceNotConnected);
    EXPECT_EQ(value->writeClientConfiguration(GattClientConfiguration::Notify, 5s, status).code, kErrorDeviceNotConnected);
    GattServicesResult services;
    EXPECT_EQ(pc.device->servicesForUuid(kService, GattCacheMode::Uncached, 5s, services).code, kErrorDeviceNotConnected);
    EXPECT_TRUE(services.services.empty());
    std::shared_ptr<IBleDevice> other;
    // A failed look-up, not the successful one with a null device that an unknown address gives,
    // although the device is null here too.
    EXPECT_EQ(pc.tp.platform().gatt.deviceFromAddress(kPhone, 5s, other).code, kErrorDeviceNotConnected);
    EXPECT_FALSE(other);

    // Back on: a look-up brings the link up again; notifications must be switched on anew.
    world.bluetooth().setRadioState(RadioState::On);
    ASSERT_TRUE(pc.device->servicesForUuid(kService, GattCacheMode::Uncached, 5s, services).ok());
    EXPECT_EQ(services.status, GattCommunicationStatus::Success);
    EXPECT_TRUE(waitUntil([&] { return pc.lastStatus == 1; }));
    // The descriptor was set to Notify before the radio went off. Losing the link reset it, so a
    // program has to write it again after reconnecting.
    EXPECT_EQ(pc.phone->configuration(kValue), GattClientConfiguration::None);
    // The characteristic object from before the radio went off works again without a new look-up.
    ASSERT_TRUE(value->writeValue({7}, 5s, status).ok());
    EXPECT_EQ(status, GattCommunicationStatus::Success);
    // One entry, the byte 7. The write of 1 made while the radio was off left no trace.
    EXPECT_EQ(pc.phone->writes(kValue), std::vector<std::string>{"\x07"});
}

TEST(SimGatt, APhoneThatLeftCostsTheCallersTimeOut) {
    PcAndPhone pc(gattprop::kWrite, false);
    auto& gatt = pc.tp.host().simWorld().gatt();
    ASSERT_TRUE(pc.device);
    auto value = characteristic(*pc.device);
    ASSERT_TRUE(value);
    ASSERT_TRUE(waitUntil([&] { return pc.lastStatus == 1; }));

    gatt.removePhone(kPhone);
    EXPECT_TRUE(waitUntil([&] { return pc.lastStatus == 0; }));
    std::shared_ptr<IBleDevice> none;
    ASSERT_TRUE(pc.tp.platform().gatt.deviceFromAddress(kPhone, 5s, none).ok());
    EXPECT_FALSE(none) << "the system no longer finds it";

    // The object the PC still holds gets no answer: each request costs its whole time-out.
    const auto start = std::chrono::steady_clock::now();
    GattServicesResult services;
    EXPECT_EQ(pc.device->servicesForUuid(kService, GattCacheMode::Uncached, 300ms, services).code, kErrorGattTimeout);
    GattCommunicationStatus status{};
    EXPECT_EQ(value->writeValue({1}, 300ms, status).code, kErrorGattTimeout);
    // Two requests of 300 ms each come to 600 ms; asking for 500 ms leaves room for timer rounding
    // and still shows that both waited.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms) << "not answered at once";
    // The test's own pointer keeps the removed phone object alive, so what it received can still
    // be asked.
    EXPECT_TRUE(pc.phone->writes(kValue).empty());
    // What the PC learnt before is still in its cache.
    ASSERT_TRUE(pc.device->servicesForUuid(kService, GattCacheMode::Cached, 300ms, services).ok());
    EXPECT_EQ(services.services.size(), 1u);
}

TEST(SimGatt, ReadsAnswerThePhonesValueAndWriteCommandsNeedNoAnswer) {
    PcAndPhone pc(gattprop::kRead | gattprop::kWriteWithoutResponse, false);
    ASSERT_TRUE(pc.device);
    auto value = characteristic(*pc.device);
    ASSERT_TRUE(value);
    GattCommunicationStatus status{};
    // Starts with a byte in it, so that an empty result proves the read replaced the old content.
    std::vector<std::uint8_t> read{9};
    ASSERT_TRUE(value->readValue(5s, status, read).ok());
    EXPECT_EQ(status, GattCommunicationStatus::Success);
    EXPECT_TRUE(read.empty());
    pc.phone->setValue(kValue, "v1");
    ASSERT_TRUE(value->readValue(5s, status, read).ok());
    EXPECT_EQ(std::string(read.begin(), read.end()), "v1");

    // A phone that refuses written values still takes a command: it gets no answer to refuse.
    pc.phone->setWriteStatus(kValue, GattCommunicationStatus::AccessDenied);
    ASSERT_TRUE(value->writeValueWithoutResponse({'c'}, 5s, status).ok());
    EXPECT_EQ(status, GattCommunicationStatus::Success);
    ASSERT_TRUE(value->writeValue({'r'}, 5s, status).ok());
    EXPECT_EQ(status, GattCommunicationStatus::AccessDenied);
    // The command 'c' was stored although written values are refused, while the refused write 'r'
    // was not.
    EXPECT_EQ(pc.phone->writes(kValue), std::vector<std::string>{"c"});

    pc.phone->dropLink();
    ASSERT_TRUE(value->readValue(5s, status, read).ok());
    EXPECT_EQ(status, GattCommunicationStatus::Unreachable);
    // A command goes without an answer but not without a link, so it reports Unreachable just as
    // the read does.
    ASSERT_TRUE(value->writeValueWithoutResponse({'x'}, 5s, status).ok());
    EXPECT_EQ(status, GattCommunicationStatus::Unreachable);
}
