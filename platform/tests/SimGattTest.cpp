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
constexpr Guid kService = *Guid::parse("{9FED64FD-E91A-499E-88DD-73DFE023FEEF}");
constexpr Guid kValue = *Guid::parse("{0CB26B4E-864F-42A7-B400-7037B87205DD}");

std::shared_ptr<IGattCharacteristic> characteristic(IBleDevice& device) {
    GattServicesResult services;
    EXPECT_TRUE(device.servicesForUuid(kService, GattCacheMode::Uncached, 5s, services).ok());
    if (services.services.empty()) return nullptr;
    GattCharacteristicsResult chars;
    EXPECT_TRUE(services.services.front()->characteristicsForUuid(kValue, GattCacheMode::Cached, 5s, chars).ok());
    return chars.characteristics.empty() ? nullptr : chars.characteristics.front();
}

}  // namespace

TEST(SimGatt, PhoneNotifiesOnlyWhatThePcSwitchedOnAndWhileTheLinkLasts) {
    platform::testing::TestPlatform tp;
    auto phone = tp.host().simWorld().gatt().addPhone(kPhone);
    phone->addCharacteristic(kService, kValue, gattprop::kNotify);

    std::shared_ptr<IBleDevice> device;
    ASSERT_TRUE(tp.platform().gatt.deviceFromAddress(kPhone, 5s, device).ok());
    ASSERT_TRUE(device);
    std::atomic<int> statusChanges{0};
    std::atomic<int> lastStatus{-1};
    device->addConnectionStatusChanged([&](BleConnectionStatus s) {
        lastStatus = static_cast<int>(s);
        ++statusChanges;
    });
    auto value = characteristic(*device);
    ASSERT_TRUE(value);
    EXPECT_TRUE(waitUntil([&] { return lastStatus == 1; })) << "the first answered look-up brings the link up";

    std::vector<std::string> heard;
    std::mutex m;
    const GattSubscription sub = value->addValueChanged([&](std::vector<std::uint8_t> v) {
        std::lock_guard lock(m);
        heard.emplace_back(v.begin(), v.end());
    });
    EXPECT_FALSE(phone->notify(kValue, "before")) << "notifications are off until the PC writes the descriptor";
    GattCommunicationStatus status{};
    ASSERT_TRUE(value->writeClientConfiguration(GattClientConfiguration::Notify, 5s, status).ok());
    EXPECT_EQ(status, GattCommunicationStatus::Success);
    EXPECT_TRUE(phone->notify(kValue, "one"));
    ASSERT_TRUE(tp.host().simWorld().drain());
    value->removeValueChanged(sub);
    EXPECT_FALSE(phone->notify(kValue, "unheard"));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(heard, std::vector<std::string>{"one"});
    }

    phone->dropLink();
    EXPECT_TRUE(waitUntil([&] { return lastStatus == 0; }));
    EXPECT_EQ(value->writeValue({1}, 5s, status).ok(), true);
    EXPECT_EQ(status, GattCommunicationStatus::Unreachable);
    GattServicesResult again;
    ASSERT_TRUE(device->servicesForUuid(kService, GattCacheMode::Uncached, 5s, again).ok());
    EXPECT_EQ(again.status, GattCommunicationStatus::Unreachable);

    // A closed device refuses further requests with the platform's error.
    device->close();
    EXPECT_EQ(device->servicesForUuid(kService, GattCacheMode::Uncached, 5s, again).code, kErrorObjectClosed);
    EXPECT_EQ(value->writeValue({1}, 5s, status).code, kErrorObjectClosed);
}

TEST(SimGatt, UnknownAddressAndScriptedFailures) {
    platform::testing::TestPlatform tp;
    auto& gatt = tp.host().simWorld().gatt();
    std::shared_ptr<IBleDevice> device;
    ASSERT_TRUE(tp.platform().gatt.deviceFromAddress(kPhone, 5s, device).ok());
    EXPECT_FALSE(device) << "no phone at the address";

    gatt.failDeviceLookups(CallResult::failure(kErrorAccessDenied, "Access is denied."));
    EXPECT_EQ(tp.platform().gatt.deviceFromAddress(kPhone, 5s, device).code, kErrorAccessDenied);
    gatt.failDeviceLookups({});

    auto phone = gatt.addPhone(kPhone);
    phone->addService(kService);
    phone->setResponseDelay(2s);
    ASSERT_TRUE(tp.platform().gatt.deviceFromAddress(kPhone, 5s, device).ok());
    GattServicesResult services;
    EXPECT_EQ(device->servicesForUuid(kService, GattCacheMode::Uncached, 100ms, services).code, kErrorGattTimeout);
    phone->setResponseDelay(0ms);
    phone->queueServiceLookupStatuses({GattCommunicationStatus::ProtocolError});
    ASSERT_TRUE(device->servicesForUuid(kService, GattCacheMode::Uncached, 5s, services).ok());
    EXPECT_EQ(services.status, GattCommunicationStatus::ProtocolError);
    EXPECT_TRUE(services.services.empty());
    ASSERT_TRUE(device->servicesForUuid(kService, GattCacheMode::Uncached, 5s, services).ok());
    EXPECT_EQ(services.status, GattCommunicationStatus::Success);
    EXPECT_EQ(services.services.size(), 1u);
    EXPECT_EQ(phone->serviceLookups(), 3);
}
