// BLE advertisement watchers over BlueZ's discovery, against the mock BlueZ's phones.
#include "BluezFixture.h"

namespace bluez_test {
namespace {

using platform::BleAdvertisementReceived;
using platform::BleWatcherStatus;

class BluezScanning : public BluezFixture {
protected:
    // The backend keeps the watcher and may still deliver after the test let it go (a phone heard
    // as the test ends), so the handler goes with the test's last reference, before the inbox it
    // fills.
    std::shared_ptr<platform::IBleAdvertisementWatcher> watcher(Inbox<BleAdvertisementReceived>& heard) {
        platform::CallResult r;
        auto w = backend_->scanning().createWatcher(r);
        EXPECT_TRUE(r);
        EXPECT_TRUE(w->setScanningMode(platform::BleScanningMode::Active));
        struct Held {
            std::shared_ptr<platform::IBleAdvertisementWatcher> watcher;
            platform::IBleAdvertisementWatcher::HandlerToken token = 0;
            ~Held() {
                if (token != 0) watcher->removeReceived(token);
            }
        };
        auto held = std::make_shared<Held>();
        held->watcher = w;
        EXPECT_TRUE(w->addReceived([&heard](const BleAdvertisementReceived& e) { heard.put(e); }, held->token));
        return std::shared_ptr<platform::IBleAdvertisementWatcher>(held, w.get());
    }
    // A watcher started, once BlueZ reports the default adapter discovering; null when it did not.
    std::shared_ptr<platform::IBleAdvertisementWatcher> discoveringWatcher(Inbox<BleAdvertisementReceived>& heard) {
        auto w = watcher(heard);
        if (!w->start() || !waitUntil([&] { return backend_->core().adapter().discovering; })) return nullptr;
        return w;
    }
    // Waits until the backend handled BlueZ's answers to the calls it made so far. BlueZ may signal
    // what a call did before it answers it (StopDiscovery's Discovering false), so a change the test
    // saw is no sign of the answer; the stand-in answers in order, so once it answered a call of the
    // test's, its earlier answers are on the bus ahead of anything the backend asks after.
    bool answered() {
        mockObject("/")->callMethod("GetCalls").onInterface(DbusTestBus::kMockInterface);
        return settled() && handled();
    }
    // The discovery filters BlueZ was given, oldest first.
    std::vector<std::map<std::string, sdbus::Variant>> filters(const std::string& adapter) {
        std::vector<sdbus::Struct<std::uint64_t, std::vector<sdbus::Variant>>> calls;
        mockObject(adapter)->callMethod("GetMethodCalls").onInterface("org.freedesktop.DBus.Mock")
            .withArguments(std::string("SetDiscoveryFilter")).storeResultsTo(calls);
        std::vector<std::map<std::string, sdbus::Variant>> out;
        for (auto& c : calls) out.push_back(std::get<1>(c).at(0).get<std::map<std::string, sdbus::Variant>>());
        return out;
    }
};

const std::vector<std::uint8_t> kPhonePayload{0x20, 0x81, 0x02, 0x0A, 0x0B, 0x0C, 0x0D, 'l', 'a', 'r', 'k', 0, 0};

TEST_F(BluezScanning, EveryAdvertisementOfAPhoneIsAReceivedEvent) {
    startMock();
    const std::string adapter = addAdapter();
    startBackend();
    Inbox<BleAdvertisementReceived> heard;
    auto w = watcher(heard);
    ASSERT_TRUE(w->start());
    EXPECT_EQ(w->status(), BleWatcherStatus::Started);
    ASSERT_TRUE(waitUntil([&] { return mock_->calls(adapter, "StartDiscovery") == 1; }));
    // LE only, and every advertisement each time it is heard.
    const auto f = filters(adapter);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].at("Transport").get<std::string>(), "le");
    EXPECT_TRUE(f[0].at("DuplicateData").get<bool>());

    mock_->advertise("hci0", "4A:11:22:33:44:55", kCompany, kPhonePayload, -52);
    // (A phone BlueZ hears for the first time is announced with what it heard: its new object.)
    std::vector<BleAdvertisementReceived> got;
    ASSERT_TRUE(waitUntil([&] {
        got = heard.now();
        return !got.empty() && !got.back().manufacturerData.empty();
    }));
    const auto& e = got.back();
    EXPECT_EQ(e.address, 0x4A1122334455u);
    EXPECT_EQ(e.rssi, -52);
    ASSERT_EQ(e.manufacturerData.size(), 1u);
    EXPECT_EQ(e.manufacturerData[0].companyId, kCompany);
    EXPECT_EQ(e.manufacturerData[0].data, kPhonePayload);
    // The maker's form: the manufacturer data item is the last section, company id low byte first.
    ASSERT_FALSE(e.sections.empty());
    EXPECT_EQ(e.sections.back().dataType, 0xFF);
    std::vector<std::uint8_t> section{0xFF, 0xFF};
    section.insert(section.end(), kPhonePayload.begin(), kPhonePayload.end());
    EXPECT_EQ(e.sections.back().data, section);

    // The same phone heard again with another payload: another event. (BlueZ reports a phone each
    // time it hears it: the first payload may come again before it, as when discovery starts.)
    const std::size_t before = heard.now().size();
    auto next = kPhonePayload;
    next.back() = 7;
    mock_->advertise("hci0", "4A:11:22:33:44:55", kCompany, next, -50);
    std::optional<BleAdvertisementReceived> again;
    ASSERT_TRUE(waitUntil([&] {
        const auto now = heard.now();
        const auto it = std::find_if(now.begin() + static_cast<std::ptrdiff_t>(before), now.end(), [&](const auto& x) {
            return !x.manufacturerData.empty() && x.manufacturerData[0].data == next;
        });
        if (it != now.end()) again = *it;
        return again.has_value();
    })) << "no event of the new payload";
    EXPECT_EQ(again->address, 0x4A1122334455u);
    EXPECT_EQ(again->rssi, -50);
    ASSERT_EQ(again->manufacturerData.size(), 1u);
    EXPECT_EQ(again->manufacturerData[0].companyId, kCompany);

    // A second watcher shares the session: one discovery for both, stopped when both stopped.
    Inbox<BleAdvertisementReceived> other;
    auto w2 = watcher(other);
    ASSERT_TRUE(w2->start());
    mock_->advertise("hci0", "4A:11:22:33:44:66", kCompany, kPhonePayload);
    ASSERT_TRUE(waitUntil([&] {
        const auto heardByOther = other.now();
        return !heardByOther.empty() && !heardByOther.back().manufacturerData.empty();
    }));
    ASSERT_TRUE(settled());
    EXPECT_EQ(mock_->calls(adapter, "StartDiscovery"), 1);
    ASSERT_TRUE(w->stop());
    EXPECT_EQ(w->status(), BleWatcherStatus::Stopped);
    ASSERT_TRUE(w2->stop());
    ASSERT_TRUE(waitUntil([&] { return mock_->calls(adapter, "StopDiscovery") == 1; }));
    ASSERT_TRUE(waitUntil([&] { return !backend_->core().adapter().discovering; }));
    const std::size_t stopped = heard.now().size();
    // While nothing scans, BlueZ hears no advertisement: the phone's new one is heard once the
    // watcher starts again, as the phone goes on advertising.
    auto later = kPhonePayload;
    later.back() = 9;
    mock_->advertise("hci0", "4A:11:22:33:44:55", kCompany, later);
    ASSERT_TRUE(settled());
    EXPECT_EQ(heard.now().size(), stopped) << "nothing is heard while stopped";
    EXPECT_TRUE(w->start());
    ASSERT_TRUE(waitUntil([&] { return mock_->calls(adapter, "StartDiscovery") == 2; }));
    ASSERT_TRUE(waitUntil([&] {
        const auto got = heard.now();
        return std::any_of(got.begin() + static_cast<std::ptrdiff_t>(stopped), got.end(), [&](const auto& e) {
            return e.address == 0x4A1122334455u && !e.manufacturerData.empty() && e.manufacturerData[0].data == later;
        });
    }));
    ASSERT_TRUE(w->stop());
}

// Each advertisement BlueZ signals (the device's InterfacesAdded when it is new, PropertiesChanged
// of its record after) is an event carrying that advertisement, in BlueZ's order. A busy backend
// hears of the signals only after the tree took later ones: an event made from the tree as it is
// then would carry a later advertisement in place of each earlier one, losing those.
TEST_F(BluezScanning, EachEventCarriesTheAdvertisementBlueZSignalledThoughTheBackendHearsOfItLate) {
    startMock();
    addAdapter();
    startBackend();
    ASSERT_TRUE(seesAdapter());
    Inbox<BleAdvertisementReceived> heard;
    auto w = discoveringWatcher(heard);
    ASSERT_TRUE(w);
    using Heard = std::pair<std::vector<std::uint8_t>, std::int16_t>;  // the payload and its RSSI
    std::vector<Heard> sent;
    for (std::uint8_t i = 1; i <= 3; ++i) {
        auto payload = kPhonePayload;
        payload.back() = i;
        sent.emplace_back(payload, static_cast<std::int16_t>(-60 + i));
    }
    {
        HeldBackend busy(backend_->core());
        std::string path;
        for (const auto& [payload, rssi] : sent) {
            path = mock_->advertise("hci0", "4A:11:22:33:44:5A", kCompany, payload, rssi);
        }
        // The tree holds the last advertisement before the backend hears of the first.
        ASSERT_TRUE(waitUntil([&] {
            const auto device = backend_->core().object(path);
            const auto it = device.find("org.bluez.Device1");
            if (it == device.end()) return false;
            using Items = std::map<std::uint16_t, platform::bluez::Bytes>;
            const auto* items = platform::bluez::valueAs<Items>(it->second, "ManufacturerData");
            return items && items->count(kCompany) && items->at(kCompany) == sent.back().first;
        }));
    }
    // What the events carried, in their order (a phone BlueZ heard again with the same payload, as
    // when discovery starts, is one more event of it).
    auto carried = [&] {
        std::vector<Heard> out;
        for (const auto& e : heard.now()) {
            EXPECT_EQ(e.address, 0x4A112233445Au);
            if (e.manufacturerData.empty()) continue;
            const Heard h{e.manufacturerData[0].data, e.rssi};
            if (out.empty() || out.back() != h) out.push_back(h);
        }
        return out;
    };
    EXPECT_TRUE(waitUntil([&] { return carried() == sent; }));
    ASSERT_TRUE(handled());
    EXPECT_EQ(carried(), sent);
    ASSERT_TRUE(w->stop());
}

// BlueZ drops every discovery session of an adapter whose radio goes off, signalling Discovering
// false with Powered false (src/adapter.c, adapter_stop), and refuses StartDiscovery while it is
// off (NotReady). The watchers are aborted without a StopDiscovery BlueZ would refuse; a watcher
// started once the radio is back scans again and hears a phone that advertises afterwards.
TEST_F(BluezScanning, TheRadioGoingOffEndsTheSessionAndAWatcherStartedOnceItIsBackHearsAPhone) {
    startMock();
    const std::string adapter = addAdapter();
    startBackend();
    ASSERT_TRUE(seesAdapter());
    Inbox<BleAdvertisementReceived> heard;
    auto w = discoveringWatcher(heard);
    ASSERT_TRUE(w);
    mock_->setPowered(adapter, false);
    ASSERT_TRUE(waitUntil([&] { return w->status() == BleWatcherStatus::Aborted; }));
    EXPECT_FALSE(backend_->core().adapter().discovering);
    // (BlueZ itself refuses a discovery while the radio is off.)
    try {
        mockObject(adapter)->callMethod("StartDiscovery").onInterface("org.bluez.Adapter1");
        ADD_FAILURE() << "StartDiscovery on a powered-off adapter";
    } catch (const sdbus::Error& e) {
        EXPECT_EQ(e.getName(), "org.bluez.Error.NotReady");
    }
    ASSERT_TRUE(w->stop());
    mock_->setPowered(adapter, true);
    ASSERT_TRUE(seesAdapter());
    ASSERT_TRUE(settled());
    EXPECT_EQ(mock_->calls(adapter, "StopDiscovery"), 0) << "BlueZ dropped the session itself";

    auto again = discoveringWatcher(heard);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status(), BleWatcherStatus::Started);
    mock_->advertise("hci0", "4A:11:22:33:44:57", kCompany, kPhonePayload);
    ASSERT_TRUE(waitUntil([&] {
        const auto got = heard.now();
        return !got.empty() && got.back().address == 0x4A1122334457u && !got.back().manufacturerData.empty();
    }));
    ASSERT_TRUE(again->stop());
    ASSERT_TRUE(waitUntil([&] { return !backend_->core().adapter().discovering; }));
}

// A busy bluetoothd makes the discovery session after the caller stopped waiting for the answer:
// the session is given back (StopDiscovery), or BlueZ would answer every later StartDiscovery of
// this process InProgress and no watcher would scan again.
TEST_F(BluezScanning, AStartDiscoveryAnsweredLateIsGivenBackAndTheNextWatcherScans) {
    startMock();
    const std::string adapter = addAdapter();
    startBackend();
    ASSERT_TRUE(seesAdapter());
    mock_->answerDiscoveryLate(adapter);
    Inbox<BleAdvertisementReceived> heard;
    auto w = watcher(heard);
    ASSERT_TRUE(w->start());
    ASSERT_TRUE(waitUntil([&] { return w->status() == BleWatcherStatus::Aborted; }));
    ASSERT_TRUE(waitUntil([&] { return mock_->calls(adapter, "StopDiscovery") == 1; }));
    ASSERT_TRUE(waitUntil([&] { return !backend_->core().adapter().discovering; }));
    ASSERT_TRUE(w->stop());

    auto again = discoveringWatcher(heard);
    ASSERT_TRUE(again);
    ASSERT_TRUE(settled());
    EXPECT_EQ(again->status(), BleWatcherStatus::Started);
    mock_->advertise("hci0", "4A:11:22:33:44:58", kCompany, kPhonePayload);
    EXPECT_FALSE(heard.waitFor(1).empty());
    ASSERT_TRUE(again->stop());
}

TEST_F(BluezScanning, TheStackAbortsRunningWatchers) {
    startMock();
    std::string adapter = addAdapter();
    startBackend();
    const struct {
        const char* what;
        std::function<void()> cause;
        std::function<void()> undo;
    } cases[] = {
        {"the radio goes off", [&] { mock_->setPowered(adapter, false); }, [&] { mock_->setPowered(adapter, true); }},
        {"BlueZ ends discovery by itself",
         [&] { mock_->update(adapter, "org.bluez.Adapter1", {{"Discovering", sdbus::Variant(false)}}); }, [] {}},
        {"the adapter goes away", [&] { mock_->removeAdapter(); }, [&] { adapter = addAdapter(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(seesAdapter());
        Inbox<BleAdvertisementReceived> heard;
        auto w = discoveringWatcher(heard);
        ASSERT_TRUE(w);
        c.cause();
        ASSERT_TRUE(waitUntil([&] { return w->status() == BleWatcherStatus::Aborted; }));
        // Stopping an aborted watcher is allowed and it stays silent.
        ASSERT_TRUE(w->stop());
        EXPECT_EQ(w->status(), BleWatcherStatus::Stopped);
        c.undo();
        ASSERT_TRUE(waitUntil([&] { return !backend_->core().adapter().discovering; }));
    }

    // Started with the radio off: aborted at once.
    mock_->setPowered(adapter, false);
    ASSERT_TRUE(seesAdapter(false));
    Inbox<BleAdvertisementReceived> heard;
    auto w = watcher(heard);
    ASSERT_TRUE(w->start());
    EXPECT_EQ(w->status(), BleWatcherStatus::Aborted);
    EXPECT_EQ(w->setScanningMode(platform::BleScanningMode::Passive).code, 0x8000000Eu);
}

// A second adapter of a lower index comes (bluetoothd lists a PC's adapters highest first when it
// starts) and becomes the default: the watchers are aborted, as for an adapter that went, and the
// discovery session on the adapter that stays is ended at BlueZ, not left scanning for good.
TEST_F(BluezScanning, AnotherAdapterBecomingTheDefaultEndsTheSessionOnTheOneThatStays) {
    startMock();
    const std::string first = mock_->addAdapter("hci1", "02:48:42:00:00:02");
    startBackend();
    ASSERT_TRUE(seesAdapter());
    Inbox<BleAdvertisementReceived> heard;
    auto w = discoveringWatcher(heard);
    ASSERT_TRUE(w);

    const std::string lower = addAdapter();
    ASSERT_TRUE(waitUntil([&] { return w->status() == BleWatcherStatus::Aborted; }));
    EXPECT_EQ(backend_->core().adapter().path, lower);
    ASSERT_TRUE(waitUntil([&] { return mock_->calls(first, "StopDiscovery") == 1; }));
    ASSERT_TRUE(settled());
    EXPECT_EQ(mock_->calls(first, "StopDiscovery"), 1) << "ended once";
    EXPECT_EQ(mock_->calls(lower, "StartDiscovery"), 0);

    // Started again, it scans on the new default.
    ASSERT_TRUE(w->stop());
    auto again = watcher(heard);
    ASSERT_TRUE(again->start());
    ASSERT_TRUE(waitUntil([&] { return mock_->calls(lower, "StartDiscovery") == 1; }));
    EXPECT_EQ(mock_->calls(first, "StartDiscovery"), 1);
}

// BlueZ drops a discovery session with its adapter and with its radio (src/adapter.c). A busy
// machine's backend hears that the adapter went, or its radio, only after BlueZ announced it back:
// the tree holds it already, so only BlueZ's notices, in their order, tell what went and what an
// answer still to come speaks of. The watchers are aborted as for any adapter or radio that goes;
// nothing is given back to the adapter that came back that this process did not take there, no
// session of this process is left behind there (BlueZ would answer every later StartDiscovery
// InProgress), a refusal because the radio went during the call is no failure of its own, and a
// watcher started again scans.
TEST_F(BluezScanning, WhatWentWhileTheBackendWasBusyIsJudgedByBlueZsNoticesAndAWatcherStartedAgainScans) {
    startMock();
    std::string adapter = addAdapter();
    startBackend();
    ASSERT_TRUE(seesAdapter());
    auto goesAndComesBack = [&] {
        mock_->removeAdapter();
        adapter = addAdapter();
        EXPECT_TRUE(seesAdapter());
    };
    using Watcher = platform::IBleAdvertisementWatcher;
    const struct {
        const char* what;
        bool discoveringBefore;  // else it starts while the backend is busy
        std::function<void(Watcher&)> whileBusy;
        const char* why;
    } cases[] = {
        {"the adapter goes and comes back while the watcher discovers", true,
         [&](Watcher&) { goesAndComesBack(); }, "the Bluetooth adapter went away"},
        {"started once the adapter came back, before the backend heard that it went", false,
         [&](Watcher& w) {
             goesAndComesBack();
             EXPECT_TRUE(w.start());
         },
         "the Bluetooth adapter went away"},
        {"the adapter goes and comes back while SetDiscoveryFilter is answered", false,
         [&](Watcher& w) {
             const int before = mock_->calls(adapter, "SetDiscoveryFilter");
             EXPECT_TRUE(w.start());
             EXPECT_TRUE(waitUntil([&] { return mock_->calls(adapter, "SetDiscoveryFilter") > before; }));
             goesAndComesBack();
         },
         "the Bluetooth adapter went away"},
        {"the radio goes off during SetDiscoveryFilter and comes back", false,
         [&](Watcher& w) {
             mock_->refuseDiscoveryAsPoweredDown(adapter);
             EXPECT_TRUE(w.start());
             EXPECT_TRUE(seesAdapter(false)) << "never refused";
             mock_->setPowered(adapter, true);
             EXPECT_TRUE(seesAdapter());
         },
         "the Bluetooth radio went off"},
    };
    int phone = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Inbox<BleAdvertisementReceived> heard;
        auto w = c.discoveringBefore ? discoveringWatcher(heard) : watcher(heard);
        ASSERT_TRUE(w);
        const std::size_t logged = log_.now().size();
        // The backend is done with what came before (the last case's StopDiscovery answered): a
        // watcher started while that answer is still to come starts the session once it is handled,
        // on the thread the case holds.
        ASSERT_TRUE(answered());
        {
            HeldBackend busy(backend_->core());
            c.whileBusy(*w);
        }
        ASSERT_TRUE(waitUntil([&] { return w->status() == BleWatcherStatus::Aborted; }));
        ASSERT_TRUE(handled());
        const auto lines = log_.now();
        EXPECT_TRUE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(logged), lines.end(), [&](const auto& l) {
            return l.find(std::string("aborted: ") + c.why) != std::string::npos;
        })) << "not aborted as: " << c.why;
        ASSERT_TRUE(w->stop());
        EXPECT_TRUE(waitUntil([&] { return !backend_->core().adapter().discovering; }))
            << "a session of this process left behind";
        EXPECT_LE(mock_->calls(adapter, "StopDiscovery"), mock_->calls(adapter, "StartDiscovery"))
            << "given back where it was never taken";

        auto again = discoveringWatcher(heard);
        ASSERT_TRUE(again) << "no scanning again";
        EXPECT_EQ(again->status(), BleWatcherStatus::Started);
        const std::string address = "4A:11:22:33:55:0" + std::to_string(++phone);
        mock_->advertise("hci0", address, kCompany, kPhonePayload);
        EXPECT_TRUE(waitUntil([&] {
            const auto got = heard.now();
            return std::any_of(got.begin(), got.end(), [&](const auto& e) {
                return e.address == 0x4A1122335500u + static_cast<std::uint64_t>(phone) && !e.manufacturerData.empty();
            });
        }));
        ASSERT_TRUE(again->stop());
        ASSERT_TRUE(waitUntil([&] { return !backend_->core().adapter().discovering; }));
    }
}

// Discovery is a session of each client of BlueZ (src/adapter.c, stop_discovery): another
// program's StopDiscovery is refused when it started none and never ends this process's session.
TEST_F(BluezScanning, AnotherProgramsStopDiscoveryDoesNotEndTheWatchers) {
    startMock();
    const std::string adapter = addAdapter();
    startBackend();
    ASSERT_TRUE(seesAdapter());
    Inbox<BleAdvertisementReceived> heard;
    auto w = discoveringWatcher(heard);
    ASSERT_TRUE(w);
    auto other = mockObject(adapter);
    try {
        other->callMethod("StopDiscovery").onInterface("org.bluez.Adapter1");
        ADD_FAILURE() << "BlueZ stops no discovery another program did not start";
    } catch (const sdbus::Error& e) {
        EXPECT_EQ(e.getName(), "org.bluez.Error.Failed");
        EXPECT_EQ(e.getMessage(), "No discovery started");
    }
    // Another program's own session ends, and this one's goes on.
    other->callMethod("StartDiscovery").onInterface("org.bluez.Adapter1");
    other->callMethod("StopDiscovery").onInterface("org.bluez.Adapter1");
    ASSERT_TRUE(settled());
    EXPECT_EQ(w->status(), BleWatcherStatus::Started);
    EXPECT_TRUE(backend_->core().adapter().discovering);
    mock_->advertise("hci0", "4A:11:22:33:44:56", kCompany, {0x20, 0x81});
    EXPECT_FALSE(heard.waitFor(1).empty()) << "the watcher hears on";
    ASSERT_TRUE(w->stop());
    ASSERT_TRUE(waitUntil([&] { return !backend_->core().adapter().discovering; }));
}

TEST(BluezScanningPacket, BlueZsRecordOfADeviceIsRebuiltAsAPacket) {
    using platform::bluez::Bytes;
    platform::bluez::Properties device{
        {"Address", std::string("A1:B2:C3:D4:E5:F6")},
        {"RSSI", std::int64_t{-70}},
        {"AdvertisingFlags", Bytes{0x06}},
        {"AdvertisingData", std::map<std::uint8_t, Bytes>{{0x0A, {0x04}}}},
        {"ServiceData", std::map<std::string, Bytes>{{"0000fe2c-0000-1000-8000-00805f9b34fb", {1, 2}},
                                                     {"12345678-9abc-def0-1122-334455667788", {3}}}},
        {"ManufacturerData", std::map<std::uint16_t, Bytes>{{0x1234, {9, 8}}}},
    };
    platform::BleAdvertisementReceived e;
    ASSERT_TRUE(platform::bluez::BluezScanning::packetOf(device, e));
    EXPECT_EQ(e.address, 0xA1B2C3D4E5F6u);
    EXPECT_EQ(e.rssi, -70);
    ASSERT_EQ(e.sections.size(), 5u);
    EXPECT_EQ(e.sections[0].dataType, 0x01);
    EXPECT_EQ(e.sections[0].data, Bytes{0x06});
    EXPECT_EQ(e.sections[1].dataType, 0x0A);
    EXPECT_EQ(e.sections[2].dataType, 0x16);
    EXPECT_EQ(e.sections[2].data, (Bytes{0x2C, 0xFE, 1, 2}));
    EXPECT_EQ(e.sections[3].dataType, 0x21);
    EXPECT_EQ(e.sections[3].data.size(), 17u);
    EXPECT_EQ(e.sections[3].data.front(), 0x88) << "128-bit UUIDs go low byte first";
    EXPECT_EQ(e.sections[4].dataType, 0xFF);
    EXPECT_EQ(e.sections[4].data, (Bytes{0x34, 0x12, 9, 8}));
    ASSERT_EQ(e.manufacturerData.size(), 1u);
    EXPECT_EQ(e.manufacturerData[0].companyId, 0x1234);

    // No address, no packet; a device without advertisement data is one with no sections.
    EXPECT_FALSE(platform::bluez::BluezScanning::packetOf({{"RSSI", std::int64_t{-1}}}, e));
    ASSERT_TRUE(platform::bluez::BluezScanning::packetOf({{"Address", std::string("00:00:00:00:00:01")}}, e));
    EXPECT_TRUE(e.sections.empty());
}

}  // namespace
// BlueZ announces every device it hears; the tree keeps kMaxDevices of them, the one heard of
// longest ago going first (a linked phone stays), so a flood of announced devices costs a bounded
// amount. A device let go that is heard again is read anew.
TEST_F(BluezScanning, TheTreeKeepsABoundedNumberOfDevicesTheLongestUnheardGoingFirst) {
    using platform::bluez::BluezCore;
    startMock();
    const std::string adapter = addAdapter();
    // A phone the PC is linked to, announced first, and a phone heard later again (real objects of
    // the mock, so that they can be read).
    const std::string linked = mock_->advertise("hci0", "4A:00:00:00:00:01", kCompany, kPhonePayload);
    mock_->update(linked, "org.bluez.Device1", {{"Connected", sdbus::Variant(true)}});
    const std::string again = mock_->advertise("hci0", "4A:00:00:00:00:02", kCompany, kPhonePayload);
    startBackend();
    ASSERT_TRUE(seesAdapter());
    // BlueZ announces many more devices, each once.
    const std::size_t flood = BluezCore::kMaxDevices + 200;
    mockObject("/")->callMethod("AddMethod").onInterface(DbusTestBus::kMockInterface).withArguments(
        std::string("org.bluez.Mock"), std::string("Announce"), std::string("u"), std::string(""),
        std::string("for i in range(args[0]):\n"
                    "    path = '/org/bluez/hci0/dev_4C_00_00_%02X_%02X_%02X' % ((i >> 16) & 255, (i >> 8) & 255, i & 255)\n"
                    "    props = {'org.bluez.Device1': {'Address': dbus.String('4C:00:00:%02X:%02X:%02X' % ((i >> 16) & 255, (i >> 8) & 255, i & 255), variant_level=1),\n"
                    "             'Adapter': dbus.ObjectPath('/org/bluez/hci0', variant_level=1), 'RSSI': dbus.Int16(-70, variant_level=1)}}\n"
                    "    self.EmitSignal('org.freedesktop.DBus.ObjectManager', 'InterfacesAdded', 'oa{sa{sv}}', [dbus.ObjectPath(path), props])\n"));
    mockObject("/")->callMethod("Announce").onInterface("org.bluez.Mock").withTimeout(60s).withArguments(
        static_cast<std::uint32_t>(flood));
    auto present = [&](const std::string& path) { return !backend_->core().object(path).empty(); };
    ASSERT_TRUE(waitUntil([&] { return present("/org/bluez/hci0/dev_4C_00_00_00_04_C7"); }, 30s));  // the last
    ASSERT_TRUE(settled());
    EXPECT_EQ(backend_->core().deviceCount(), BluezCore::kMaxDevices);
    EXPECT_TRUE(present(linked)) << "the linked phone stays";
    EXPECT_FALSE(present(again)) << "heard of longest ago";
    EXPECT_FALSE(present("/org/bluez/hci0/dev_4C_00_00_00_00_00"));
    EXPECT_TRUE(present(adapter));

    // The phone let go is heard again (while another program discovers): read anew, it is back.
    mockObject(adapter)->callMethod("StartDiscovery").onInterface("org.bluez.Adapter1");
    mock_->advertise("hci0", "4A:00:00:00:00:02", kCompany, kPhonePayload, -40);
    ASSERT_TRUE(waitUntil([&] { return present(again); }, 20s));
    EXPECT_EQ(backend_->core().deviceCount(), BluezCore::kMaxDevices);
}

}  // namespace bluez_test
