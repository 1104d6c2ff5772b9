// The PC as GATT client over BlueZ, against a mock phone's GATT service.
#include <future>

#include "BluezFixture.h"
#include "RequiredSkip.h"

namespace bluez_test {
namespace {

using platform::BleConnectionStatus;
using platform::GattCacheMode;
using platform::GattCommunicationStatus;

// The phone's connection service and characteristics (test values).
constexpr const char* kService = "5a7e0001-1b2c-4d5e-8f90-a1b2c3d4e5f6";
constexpr const char* kNotify = "5a7e0002-1b2c-4d5e-8f90-a1b2c3d4e5f6";
constexpr const char* kWrite = "5a7e0003-1b2c-4d5e-8f90-a1b2c3d4e5f6";
constexpr const char* kCancel = "5a7e0004-1b2c-4d5e-8f90-a1b2c3d4e5f6";
constexpr platform::BluetoothAddress kPhone = 0x4A1122334455;

platform::Guid guid(const char* text) { return *platform::Guid::parse(text); }
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

class BluezGatt : public BluezFixture {
protected:
    void SetUp() override {
        BluezFixture::SetUp();
        if (IsSkipped()) return;
        startMock();
        adapter_ = addAdapter();
        const std::string device = mock_->advertise("hci0", "4A:11:22:33:44:55", kCompany, {0x20, 0x81});
        phone_ = mock_->addGattPhone(device, kService, kNotify, kWrite, kCancel);
        startBackend();
        ASSERT_TRUE(seesAdapter());
    }
    std::shared_ptr<platform::IBleDevice> device() {
        std::shared_ptr<platform::IBleDevice> d;
        EXPECT_TRUE(backend_->gatt().deviceFromAddress(kPhone, 5s, d));
        return d;
    }
    std::shared_ptr<platform::IGattService> service(platform::IBleDevice& d, GattCacheMode mode = GattCacheMode::Uncached) {
        platform::GattServicesResult r;
        EXPECT_TRUE(d.servicesForUuid(guid(kService), mode, 5s, r));
        EXPECT_EQ(r.status, GattCommunicationStatus::Success);
        return r.services.empty() ? nullptr : r.services.front();
    }
    std::shared_ptr<platform::IGattCharacteristic> characteristic(platform::IGattService& s, const char* uuid) {
        platform::GattCharacteristicsResult r;
        EXPECT_TRUE(s.characteristicsForUuid(guid(uuid), GattCacheMode::Cached, 5s, r));
        EXPECT_EQ(r.status, GattCommunicationStatus::Success);
        return r.characteristics.empty() ? nullptr : r.characteristics.front();
    }

    // The phone's notify characteristic (with the device and service it was reached through),
    // subscribed, its values collected.
    struct Subscribed {
        std::shared_ptr<platform::IBleDevice> device;
        std::shared_ptr<platform::IGattService> service;
        std::shared_ptr<platform::IGattCharacteristic> notify;
    };
    Subscribed subscribed(Inbox<std::string>& values) {
        Subscribed s;
        if (!(s.device = device()) || !(s.service = service(*s.device))) return s;
        s.notify = characteristic(*s.service, kNotify);
        if (!s.notify) return s;
        s.notify->addValueChanged([&values](std::vector<std::uint8_t> v) { values.put(std::string(v.begin(), v.end())); });
        GattCommunicationStatus status = GattCommunicationStatus::Unreachable;
        EXPECT_TRUE(s.notify->writeClientConfiguration(platform::GattClientConfiguration::Notify, 5s, status));
        EXPECT_EQ(status, GattCommunicationStatus::Success);
        return s;
    }

    std::string adapter_;
    BluezMock::GattPhone phone_;
};

// A value of the phone is believed only from BlueZ: another process's forged notification during a
// connect never reaches the flow that waits for the phone's answer.
TEST_F(BluezGatt, AForgedNotificationIsNotThePhones) {
    if (const std::string why = DbusTestBus::cannotForge(); !why.empty()) HARBO_SKIP_NEEDING("root", why);
    Inbox<std::string> values;
    const auto phone = subscribed(values);
    ASSERT_TRUE(phone.notify);

    forge(phone_.notify, "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
          "['org.bluez.GattCharacteristic1', dbus.Dictionary({'Value': dbus.ByteArray(b'{\"response_code\":2,"
          "\"ssid\":\"10.9.9.9\"}', variant_level=1)}, signature='sv'), dbus.Array([], signature='s')]");
    // The phone notifies after it (the bus keeps the order): the first value heard is the phone's.
    mock_->notify(phone_.notify, "the phone's own");
    const auto got = values.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "the phone's own");
    ASSERT_TRUE(settled());
    EXPECT_EQ(values.now().size(), 1u);
    EXPECT_EQ(bus_->forgedDropped(), 1u);
}

TEST_F(BluezGatt, ThePcConnectsWritesAndHearsThePhone) {
    // (Before the device: its handlers may be told until it goes.)
    Inbox<BleConnectionStatus> statuses;
    Inbox<std::string> values;
    auto d = device();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->address(), kPhone);
    EXPECT_EQ(d->connectionStatus(), BleConnectionStatus::Disconnected);
    d->addConnectionStatusChanged([&](BleConnectionStatus s) { statuses.put(s); });

    // An uncached look-up brings the link up and waits for BlueZ's discovery.
    auto s = service(*d);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->uuid(), guid(kService));
    EXPECT_EQ(mock_->calls(phone_.device, "Connect"), 1);
    auto got = statuses.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], BleConnectionStatus::Connected);
    EXPECT_EQ(d->connectionStatus(), BleConnectionStatus::Connected);

    auto notify = characteristic(*s, kNotify);
    auto write = characteristic(*s, kWrite);
    ASSERT_TRUE(notify && write);
    EXPECT_EQ(notify->properties(), platform::gattprop::kNotify);
    EXPECT_EQ(write->properties(), platform::gattprop::kWrite | platform::gattprop::kWriteWithoutResponse);
    platform::GattCharacteristicsResult none;
    ASSERT_TRUE(s->characteristicsForUuid(guid("5a7e00ff-1b2c-4d5e-8f90-a1b2c3d4e5f6"), GattCacheMode::Cached, 5s, none));
    EXPECT_EQ(none.status, GattCommunicationStatus::Success);
    EXPECT_TRUE(none.characteristics.empty());

    notify->addValueChanged([&](std::vector<std::uint8_t> v) { values.put(std::string(v.begin(), v.end())); });
    GattCommunicationStatus status = GattCommunicationStatus::Unreachable;
    ASSERT_TRUE(notify->writeClientConfiguration(platform::GattClientConfiguration::Notify, 5s, status));
    EXPECT_EQ(status, GattCommunicationStatus::Success);

    // The phone answers a write with two notified texts, in order.
    mock_->setReplies(phone_, {R"({"response_code":0,"state":0})", R"({"response_code":2,"ssid":"10.0.0.9"})"});
    ASSERT_TRUE(write->writeValue(bytes(R"({"ssid":"osko_1"})"), 5s, status));
    EXPECT_EQ(status, GattCommunicationStatus::Success);
    const auto texts = values.waitFor(2);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], R"({"response_code":0,"state":0})");
    EXPECT_EQ(texts[1], R"({"response_code":2,"ssid":"10.0.0.9"})");
    ASSERT_TRUE(write->writeValueWithoutResponse(bytes("ping"), 5s, status));
    EXPECT_EQ(status, GattCommunicationStatus::Success);
    // The phone answers this write too, after its answer: heard before the phone's next value,
    // which the read below must return (a late answer would overwrite it).
    const auto again = values.waitFor(4);
    ASSERT_EQ(again.size(), 4u);
    EXPECT_EQ(again[3], R"({"response_code":2,"ssid":"10.0.0.9"})");
    EXPECT_EQ(mock_->writes(phone_.write), (std::vector<std::string>{R"({"ssid":"osko_1"})", "ping"}));
    EXPECT_EQ(mock_->writeTypes(phone_.write), (std::vector<std::string>{"request", "command"}));

    // A read answers the characteristic's value.
    mock_->notify(phone_.notify, "last");
    std::vector<std::uint8_t> read;
    ASSERT_TRUE(notify->readValue(5s, status, read));
    EXPECT_EQ(status, GattCommunicationStatus::Success);
    EXPECT_EQ(std::string(read.begin(), read.end()), "last");

    // Closing the service silences its characteristics; closing the device ends the link.
    s->close();
    EXPECT_EQ(write->writeValue(bytes("x"), 5s, status).code, platform::kErrorObjectClosed);
    const std::size_t heard = values.waitFor(5).size();
    mock_->notify(phone_.notify, "after close");
    d->close();
    ASSERT_TRUE(waitUntil([&] { return mock_->calls(phone_.device, "Disconnect") == 1; }));
    EXPECT_EQ(values.now().size(), heard);
    platform::GattServicesResult r;
    EXPECT_EQ(d->servicesForUuid(guid(kService), GattCacheMode::Cached, 5s, r).code, platform::kErrorObjectClosed);
}

// BlueZ 5.66 never signals Connected for the LE link Device1.Connect brought up (the mock does as
// it did in the test guest): the link counts as up once the services are resolved, and its status
// is read back from BlueZ. It is gone only when Connected false comes after the call, or the device
// object goes.
TEST_F(BluezGatt, ALinkBlueZNeverSignalsConnectedForIsUpOnceItsServicesAreResolved) {
    Inbox<BleConnectionStatus> statuses;
    auto d = device();
    ASSERT_TRUE(d);
    d->addConnectionStatusChanged([&](BleConnectionStatus s) { statuses.put(s); });
    auto s = service(*d);
    ASSERT_TRUE(s) << "the look-up took the missing Connected for a link that never came";
    EXPECT_EQ(d->connectionStatus(), BleConnectionStatus::Connected);
    auto got = statuses.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], BleConnectionStatus::Connected);
    ASSERT_TRUE(settled());
    EXPECT_EQ(statuses.now().size(), 1u) << "one change, told once";

    // A link that comes up but whose services are never resolved: the wait ends when the link goes,
    // not at the caller's time-out. The device object going ends it last.
    struct Case {
        const char* what;
        std::function<void()> end;
    };
    const Case cases[] = {
        {"the phone drops the link", [&] { mock_->dropLink(phone_.device); }},
        {"the device object goes",
         [&] {
             mockObject(adapter_)->callMethod("RemoveDevice").onInterface("org.bluez.Adapter1")
                 .withArguments(sdbus::ObjectPath(phone_.device));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mock_->dropLink(phone_.device);
        // The drop heard first: a look-up before it would find the old link still resolved.
        ASSERT_TRUE(waitUntil([&] { return d->connectionStatus() == BleConnectionStatus::Disconnected; }));
        mock_->setAttribute(phone_.device, "resolve_after_ms", sdbus::Variant(std::int32_t{600000}));
        auto fresh = device();
        ASSERT_TRUE(fresh);
        platform::GattServicesResult r;
        auto lookUp = std::async(std::launch::async, [&] {
            return fresh->servicesForUuid(guid(kService), GattCacheMode::Uncached, 30s, r);
        });
        ASSERT_TRUE(waitUntil([&] { return fresh->connectionStatus() == BleConnectionStatus::Connected; }))
            << "Connected read back after the Connect";
        const auto at = std::chrono::steady_clock::now();
        c.end();
        ASSERT_EQ(lookUp.wait_for(10s), std::future_status::ready) << "the wait went on";
        EXPECT_TRUE(lookUp.get());
        EXPECT_EQ(r.status, GattCommunicationStatus::Unreachable);
        EXPECT_LT(std::chrono::steady_clock::now() - at, 10s);
    }
}

// BlueZ signals the value a ReadValue read as PropertiesChanged(Value) just before it answers
// (src/gatt-client.c, chrc_read_cb): the value handlers hear notifications only.
// BlueZ may signal a phone's ServicesResolved before the GATT objects it resolved, which it then
// sends only before its next answer: the look-up still finds the service and its characteristics.
TEST_F(BluezGatt, ServicesBlueZAnnouncesAfterSayingTheyAreResolvedAreFound) {
    mock_->announceServicesLate(phone_.device);
    const auto d = device();
    ASSERT_NE(d, nullptr);
    const auto s = service(*d);
    ASSERT_NE(s, nullptr) << "the service BlueZ resolved";
    EXPECT_NE(characteristic(*s, kNotify), nullptr);
    EXPECT_NE(characteristic(*s, kWrite), nullptr);
}

TEST_F(BluezGatt, AReadIsNotANotification) {
    Inbox<std::string> values;
    const auto phone = subscribed(values);
    ASSERT_TRUE(phone.notify);
    auto& notify = phone.notify;
    GattCommunicationStatus status = GattCommunicationStatus::Unreachable;
    mock_->notify(phone_.notify, "notified");
    ASSERT_EQ(values.waitFor(1).size(), 1u);
    for (int i = 0; i < 3; ++i) {
        std::vector<std::uint8_t> read;
        ASSERT_TRUE(notify->readValue(5s, status, read));
        EXPECT_EQ(status, GattCommunicationStatus::Success);
        EXPECT_EQ(std::string(read.begin(), read.end()), "notified");
    }
    mock_->notify(phone_.notify, "after the reads");
    const auto got = values.waitFor(2);
    ASSERT_TRUE(settled());
    EXPECT_EQ(values.now(), (std::vector<std::string>{"notified", "after the reads"}));
}

// BlueZ makes a phone's characteristics as it discovers its services (again after the phone said
// its services changed), each with the value it holds from an earlier read: a characteristic that
// appears is no notification of the phone.
TEST_F(BluezGatt, ACharacteristicAppearingWithAValueIsNoNotification) {
    Inbox<std::string> values;
    const auto phone = subscribed(values);
    ASSERT_TRUE(phone.notify);
    using Interfaces = std::map<std::string, std::map<std::string, sdbus::Variant>>;
    const Interfaces again{{"org.bluez.GattCharacteristic1",
                            {{"UUID", sdbus::Variant(std::string(kNotify))},
                             {"Service", sdbus::Variant(sdbus::ObjectPath(phone_.service))},
                             {"Value", sdbus::Variant(bytes("cached"))},
                             {"Flags", sdbus::Variant(std::vector<std::string>{"notify"})}}}};
    mockObject("/")->callMethod("EmitSignal").onInterface("org.freedesktop.DBus.Mock").withArguments(
        std::string("org.freedesktop.DBus.ObjectManager"), std::string("InterfacesAdded"), std::string("oa{sa{sv}}"),
        std::vector<sdbus::Variant>{sdbus::Variant(sdbus::ObjectPath(phone_.notify)), sdbus::Variant(again)});
    mock_->notify(phone_.notify, "notified");
    ASSERT_EQ(values.waitFor(1).size(), 1u);
    ASSERT_TRUE(settled());
    EXPECT_EQ(values.now(), std::vector<std::string>{"notified"});
}

TEST_F(BluezGatt, CachedLookUpsAnswerFromBlueZsObjectsAndTheLinkIsFollowed) {
    // A bonded phone: BlueZ has its GATT objects from its cache.
    const std::string bonded = mock_->advertise("hci0", "4A:11:22:33:44:56", kCompany, {0x20, 0x81});
    phone_ = mock_->addGattPhone(bonded, kService, kNotify, kWrite, kCancel, true);
    Inbox<BleConnectionStatus> statuses;
    std::shared_ptr<platform::IBleDevice> d;
    ASSERT_TRUE(waitUntil([&] { return !backend_->core().object(phone_.write).empty(); }));
    EXPECT_TRUE(backend_->gatt().deviceFromAddress(0x4A1122334456, 5s, d));
    ASSERT_TRUE(d);
    // BlueZ holds the service's objects (a bonded phone): no link is made for a cached look-up.
    auto s = service(*d, GattCacheMode::Cached);
    ASSERT_TRUE(s);
    EXPECT_EQ(mock_->calls(phone_.device, "Connect"), 0);
    auto write = characteristic(*s, kWrite);
    ASSERT_TRUE(write);
    EXPECT_EQ(mock_->calls(phone_.device, "Connect"), 0);
    // A write must reach the phone: the link comes up for it.
    GattCommunicationStatus status = GattCommunicationStatus::Unreachable;
    ASSERT_TRUE(write->writeValue(bytes("hello"), 5s, status));
    EXPECT_EQ(status, GattCommunicationStatus::Success);
    EXPECT_EQ(mock_->calls(phone_.device, "Connect"), 1);
    // The link's coming up is heard from BlueZ's signals, on the backend's own thread.
    ASSERT_TRUE(waitUntil([&] { return d->connectionStatus() == BleConnectionStatus::Connected; }));

    // The phone drops the link: status handlers hear it.
    d->addConnectionStatusChanged([&](BleConnectionStatus st) { statuses.put(st); });
    mock_->dropLink(phone_.device);
    const auto got = statuses.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], BleConnectionStatus::Disconnected);
    EXPECT_EQ(d->connectionStatus(), BleConnectionStatus::Disconnected);
}

TEST_F(BluezGatt, FailuresAreTheErrorsAndStatusesCallersExpect) {
    // A phone BlueZ has never seen: no device, and no error.
    std::shared_ptr<platform::IBleDevice> unknown;
    ASSERT_TRUE(backend_->gatt().deviceFromAddress(0x4A0000000001, 5s, unknown));
    EXPECT_FALSE(unknown);

    auto d = device();
    ASSERT_TRUE(d);
    // The phone refuses the connection: the look-up is answered Unreachable.
    mock_->setAttribute(phone_.device, "refuse_connect", sdbus::Variant(true));
    platform::GattServicesResult r;
    ASSERT_TRUE(d->servicesForUuid(guid(kService), GattCacheMode::Uncached, 5s, r));
    EXPECT_EQ(r.status, GattCommunicationStatus::Unreachable);
    EXPECT_TRUE(r.services.empty());

    // A phone that does not answer in time costs the caller's time-out, no more.
    mockObject(phone_.device)->callMethod("AddMethod").onInterface("org.freedesktop.DBus.Mock").withArguments(
        std::string("org.bluez.Device1"), std::string("Connect"), std::string(""), std::string(""),
        std::string("import time\ntime.sleep(1.5)\n"));
    EXPECT_EQ(d->servicesForUuid(guid(kService), GattCacheMode::Uncached, 300ms, r).code, platform::kErrorGattTimeout);

    // With the radio off nothing reaches a phone.
    mock_->setPowered(adapter_, false);
    ASSERT_TRUE(seesAdapter(false));
    EXPECT_EQ(d->servicesForUuid(guid(kService), GattCacheMode::Uncached, 5s, r).code, platform::kErrorDeviceNotConnected);
    std::shared_ptr<platform::IBleDevice> none;
    EXPECT_EQ(backend_->gatt().deviceFromAddress(kPhone, 5s, none).code, platform::kErrorDeviceNotConnected);
}

}  // namespace
}  // namespace bluez_test
