// The PC's BLE advertisement over BlueZ, against the mock BlueZ's advertising manager.
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "BluezFixture.h"

namespace bluez_test {
namespace {

using Status = platform::BleAdvertisementPublisherStatus;
using Error = platform::BleAdvertisementError;
using Report = std::pair<Status, Error>;

class BluezAdvertising : public BluezFixture {
protected:
    // A publisher carrying one item of the test company, its status reports collected. The backend
    // keeps the publisher and may still report (a stop's status comes on its own thread), so the
    // handler goes with the test's last reference, before the inbox it fills.
    std::shared_ptr<platform::IBleAdvertisementPublisher> publisher(const std::vector<std::uint8_t>& payload,
                                                                     Inbox<Report>& reports) {
        platform::CallResult r;
        auto p = backend_->advertising().createPublisher(r);
        EXPECT_TRUE(r);
        EXPECT_TRUE(p->addManufacturerData({kCompany, payload}));
        struct Held {
            std::shared_ptr<platform::IBleAdvertisementPublisher> publisher;
            platform::IBleAdvertisementPublisher::HandlerToken token = 0;
            ~Held() {
                if (token != 0) publisher->removeStatusChanged(token);
            }
        };
        auto held = std::make_shared<Held>();
        held->publisher = p;
        EXPECT_TRUE(p->addStatusChanged([&reports](Status s, Error e) { reports.put({s, e}); }, held->token));
        return std::shared_ptr<platform::IBleAdvertisementPublisher>(held, p.get());
    }

    // The backend's tree holds the adapter with its advertising manager and its radio on.
    bool seesAdvertisingAdapter(const std::string& path) {
        return waitUntil([&] {
            const auto a = backend_->core().adapter();
            return a.path == path && a.powered &&
                   backend_->core().object(path).count("org.bluez.LEAdvertisingManager1") > 0;
        });
    }
};

// The PC's 27-byte payload: one full legacy packet with the item's length, type and company.
const std::vector<std::uint8_t> kPcPayload{0x20, 0x01, 0x01, 0x02, 0x48, 0x42, 0x00, 0x00, 0x01, 'h', 'a', 'r', 'b', 'o',
                                           0,    0x00, 0x00, 0x00, 0x00, 0,    0,    0,    0,    0,    0,   0,   0};

// The radio coming on for a publisher that waits exports its advertisement while another thread
// exports a profile. The handler of BlueZ's signal reaches the export on the backend's own thread,
// never on the bus's event thread (which holds the bus library's lock while it runs handlers): the
// overlap, forced here, ends with both exported.
TEST_F(BluezAdvertising, AnAdvertisementExportedForTheRadioAndAProfileExportedMeanwhileBothComplete) {
    startMock();
    const std::string adapter = addAdapter();
    mock_->setPowered(adapter, false);
    startBackend();
    ASSERT_TRUE(seesAdapter(false));
    Inbox<Report> reports;
    auto p = publisher(kPcPayload, reports);
    ASSERT_TRUE(p->start());
    ASSERT_EQ(reports.waitFor(1).at(0), Report(Status::Waiting, Error::RadioNotAvailable));

    std::promise<void> profileUnderWay, advertisementWaits;
    std::atomic<bool> saidProfile{false}, saidAdvertisement{false};
    auto advertisementBegan = advertisementWaits.get_future().share();
    bus_->setExportHook([&](const std::string& path, bool underWay) {
        if (!underWay && path.find("/advertisement") != std::string::npos && !saidAdvertisement.exchange(true)) {
            advertisementWaits.set_value();
        }
        if (underWay && path.find("/profile") != std::string::npos && !saidProfile.exchange(true)) {
            profileUnderWay.set_value();
            // Held until the radio's handler has reached its own export.
            advertisementBegan.wait_for(10s);
        }
    });
    platform::CallResult r;
    auto provider = backend_->rfcomm().createServiceProvider(*platform::Guid::parse("c3ede024-577b-4dc1-9756-e22dd359cf4c"), r);
    ASSERT_TRUE(provider) << r.message;
    ASSERT_TRUE(provider->bindListener([](int fd, platform::BluetoothAddress) { ::close(fd); }, 0));
    auto profile = std::async(std::launch::async, [&] { return provider->startAdvertising(false); });
    ASSERT_EQ(profileUnderWay.get_future().wait_for(10s), std::future_status::ready);

    mock_->setPowered(adapter, true);
    ASSERT_EQ(advertisementBegan.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(profile.wait_for(10s), std::future_status::ready) << "the profile's export did not end";
    EXPECT_TRUE(profile.get());
    const auto got = reports.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], Report(Status::Started, Error::Success));
    EXPECT_EQ(mock_->advertisements(adapter).size(), 1u);
    EXPECT_EQ(mock_->profiles().size(), 1u);
    bus_->setExportHook({});
    ASSERT_TRUE(p->stop());
}

TEST_F(BluezAdvertising, TheManufacturerDataGoesOnTheAirAndFollowsTheRadio) {
    startMock();
    const std::string adapter = addAdapter();
    startBackend();
    Inbox<Report> reports;
    auto p = publisher(kPcPayload, reports);
    ASSERT_TRUE(p->start());
    auto got = reports.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Report(Status::Started, Error::Success));
    EXPECT_EQ(p->status(), Status::Started);
    // BlueZ read the advertisement back from this process: a broadcast with the item.
    EXPECT_EQ(mock_->advertised(adapter), (std::map<std::uint16_t, std::vector<std::uint8_t>>{{kCompany, kPcPayload}}));
    EXPECT_EQ(p->addManufacturerData({kCompany, {1}}).code, 0x8000000Eu) << "no change after the start";

    // The service switches the radio off itself: its advertisement leaves BlueZ first (bluetoothd
    // 5.66 aborts when a powered-down adapter holds one), so BlueZ stays; it waits, and is on the
    // air again when the radio comes back.
    platform::RadioAccessStatus access = platform::RadioAccessStatus::Unspecified;
    ASSERT_TRUE(backend_->bluetooth().requestRadioState(platform::RadioState::Off, access));
    EXPECT_EQ(access, platform::RadioAccessStatus::Allowed);
    got = reports.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], Report(Status::Waiting, Error::RadioNotAvailable));
    EXPECT_TRUE(mock_->advertisements(adapter).empty());
    ASSERT_TRUE(settled());
    EXPECT_TRUE(testBus_->hasOwner("org.bluez")) << "BlueZ ended";
    ASSERT_TRUE(backend_->bluetooth().requestRadioState(platform::RadioState::On, access));
    got = reports.waitFor(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], Report(Status::Started, Error::Success));
    EXPECT_EQ(mock_->advertisements(adapter).size(), 1u);

    // Someone else switches it off (a desktop's switch, the kill switch) while it is registered:
    // bluetoothd 5.66 ends. It waits; BlueZ started again (powering the adapter, as its AutoEnable
    // does) has it registered again.
    mock_->setPowered(adapter, false);
    got = reports.waitFor(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3], Report(Status::Waiting, Error::RadioNotAvailable));
    ASSERT_TRUE(waitUntil([&] { return !testBus_->hasOwner("org.bluez"); }));
    testBus_->stopMock("org.bluez");
    startMock();
    const std::string again = addAdapter();
    got = reports.waitFor(5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[4], Report(Status::Started, Error::Success));
    EXPECT_EQ(mock_->advertisements(again).size(), 1u);

    ASSERT_TRUE(p->stop());
    got = reports.waitFor(7);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[5].first, Status::Stopping);
    EXPECT_EQ(got[6].first, Status::Stopped);
    ASSERT_TRUE(waitUntil([&] { return mock_->advertisements(again).empty(); }));
}

// A second adapter of a lower index comes (bluetoothd lists a PC's adapters highest first when it
// starts) and becomes the default: the advertisement moves to it, and leaves the adapter that stays
// (it would otherwise be on the air there for as long as the service runs).
TEST_F(BluezAdvertising, AnotherAdapterBecomingTheDefaultTakesTheAdvertisementFromTheOneThatStays) {
    startMock();
    const std::string first = mock_->addAdapter("hci1", "02:48:42:00:00:02");
    startBackend();
    Inbox<Report> reports;
    auto p = publisher(kPcPayload, reports);
    ASSERT_TRUE(p->start());
    ASSERT_EQ(reports.waitFor(1).size(), 1u);
    ASSERT_EQ(mock_->advertisements(first).size(), 1u);

    const std::string lower = addAdapter();
    ASSERT_TRUE(waitUntil([&] { return mock_->advertisements(lower).size() == 1u; }));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(mock_->advertisements(first).empty()) << "left on the adapter that is no longer the default";
    EXPECT_EQ(mock_->advertised(lower), (std::map<std::uint16_t, std::vector<std::uint8_t>>{{kCompany, kPcPayload}}));
    EXPECT_EQ(p->status(), Status::Started);

    ASSERT_TRUE(p->stop());
    ASSERT_TRUE(waitUntil([&] { return mock_->advertisements(lower).empty(); }));
    EXPECT_TRUE(mock_->advertisements(first).empty());
}

TEST_F(BluezAdvertising, RefusalsEndInTheErrorThePublisherReports) {
    startMock();
    const std::string adapter = addAdapter();
    startBackend();
    // BlueZ's own refusals (src/advertising.c, register_advertisement): a full controller is
    // NotPermitted "Maximum advertisements reached".
    const struct {
        const char* name;
        const char* message;
        Error expected;
    } cases[] = {
        {"org.bluez.Error.NotPermitted", "Maximum advertisements reached", Error::ResourceInUse},
        {"org.bluez.Error.NotPermitted", "not allowed", Error::DisabledByPolicy},
        {"org.bluez.Error.Failed", "Failed to register advertisement", Error::OtherError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        mock_->refuseAdvertisements(adapter, c.name, c.message);
        Inbox<Report> reports;
        auto p = publisher(kPcPayload, reports);
        ASSERT_TRUE(p->start()) << "the outcome comes as a status";
        const auto got = reports.waitFor(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], Report(Status::Aborted, c.expected));
        EXPECT_EQ(p->status(), Status::Aborted);
    }
    mock_->refuseAdvertisements(adapter, "");

    // Refused because the controller went down meanwhile: it waits for the radio, and is on the air
    // once it is back.
    {
        mock_->refuseAsPoweredDown(adapter);
        Inbox<Report> reports;
        auto p = publisher(kPcPayload, reports);
        ASSERT_TRUE(p->start());
        auto got = reports.waitFor(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], Report(Status::Waiting, Error::RadioNotAvailable));
        mock_->setPowered(adapter, true);
        got = reports.waitFor(2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1], Report(Status::Started, Error::Success));
        ASSERT_TRUE(p->stop());
    }

    // One byte more than a legacy packet holds is refused at the start.
    Inbox<Report> reports;
    auto big = publisher(std::vector<std::uint8_t>(28, 0x42), reports);
    EXPECT_EQ(big->start().code, platform::kErrorInvalidArgument);
    EXPECT_EQ(big->status(), Status::Created);
}

// A busy bluetoothd took a registration but answered after the call's bound: the caller saw a
// time-out while BlueZ holds the path. The path is let go, so the next start goes on the air
// instead of hearing "Already Exists" at every later attempt.
TEST_F(BluezAdvertising, ARegistrationAnsweredTooLateIsLetGoAndTheNextStartGoesOnTheAir) {
    startMock();
    const std::string adapter = addAdapter();
    startBackend();
    mock_->answerAdvertisementLate(adapter);
    {
        Inbox<Report> reports;
        auto p = publisher(kPcPayload, reports);
        ASSERT_TRUE(p->start());
        const auto got = reports.waitFor(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].first, Status::Aborted);
    }
    EXPECT_TRUE(waitUntil([&] { return mock_->advertisements(adapter).empty(); })) << "BlueZ still holds it";
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        Inbox<Report> reports;
        auto p = publisher(kPcPayload, reports);
        ASSERT_TRUE(p->start());
        const auto got = reports.waitFor(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], Report(Status::Started, Error::Success));
        ASSERT_TRUE(p->stop());
    }
}

TEST_F(BluezAdvertising, WithoutAnAdapterItIsAbortedAndWithTheRadioOffItWaits) {
    startMock();
    startBackend();
    Inbox<Report> none;
    auto p = publisher(kPcPayload, none);
    ASSERT_TRUE(p->start());
    auto got = none.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Report(Status::Aborted, Error::RadioNotAvailable));

    const std::string adapter = addAdapter();
    ASSERT_TRUE(seesAdapter());
    mock_->setPowered(adapter, false);
    ASSERT_TRUE(seesAdapter(false));
    Inbox<Report> reports;
    auto q = publisher(kPcPayload, reports);
    ASSERT_TRUE(q->start());
    got = reports.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Report(Status::Waiting, Error::RadioNotAvailable));
    EXPECT_TRUE(mock_->advertisements(adapter).empty());
    mock_->setPowered(adapter, true);
    got = reports.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], Report(Status::Started, Error::Success));
}

// A start that meets the radio coming on goes on the air, whichever of the two BlueZ's notice and
// the start's own reading of the adapter comes first: no later notice would come to put it there.
TEST_F(BluezAdvertising, APublisherStartedAsTheRadioComesOnGoesOnTheAir) {
    startMock();
    const std::string adapter = addAdapter();
    startBackend();
    ASSERT_TRUE(seesAdapter());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        mock_->setPowered(adapter, false);
        ASSERT_TRUE(seesAdapter(false));
        Inbox<Report> reports;
        auto p = publisher(kPcPayload, reports);
        std::thread starter([&] { EXPECT_TRUE(p->start()); });
        mock_->setPowered(adapter, true);
        starter.join();
        ASSERT_TRUE(waitUntil([&] { return p->status() == Status::Started; }, std::chrono::seconds(20)));
        ASSERT_TRUE(p->stop());
    }
}

// BlueZ gives an advertisement back (Release) only when its adapter is removed (or bluetoothd
// ends), as this one sets no Timeout (src/advertising.c: client_release from manager_destroy and
// client_timeout); the adapter may still look present then. It is registered again wherever the
// adapter is.
// BlueZ keeps a registration by its owner's unique name and path (src/advertising.c): another
// program's advertisement of the same path is its own, and goes when that program leaves the bus,
// leaving the PC's on the air.
TEST_F(BluezAdvertising, AnotherProgramsAdvertisementOfTheSamePathIsItsOwnAndGoesWithIt) {
    startMock();
    const std::string adapter = addAdapter();
    startBackend();
    Inbox<Report> reports;
    auto p = publisher(kPcPayload, reports);
    ASSERT_TRUE(p->start());
    ASSERT_TRUE(waitUntil([&] { return p->status() == Status::Started; }));
    const auto paths = mock_->advertisements(adapter);
    ASSERT_EQ(paths.size(), 1u);

    platform::testing::TempDir dir;
    const std::string script =
        "import sys, dbus, dbus.service, dbus.mainloop.glib\n"
        "from gi.repository import GLib\n"
        "dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)\n"
        "bus = dbus.bus.BusConnection(sys.argv[1])\n"
        "class Ad(dbus.service.Object):\n"
        "    @dbus.service.method('org.freedesktop.DBus.Properties', in_signature='s', out_signature='a{sv}')\n"
        "    def GetAll(self, interface):\n"
        "        return {'Type': 'broadcast', 'ManufacturerData': dbus.Dictionary({dbus.UInt16(0xFFFE): "
        "dbus.Array([dbus.Byte(7)], signature='y')}, signature='qv')}\n"
        "    @dbus.service.method('org.bluez.LEAdvertisement1')\n"
        "    def Release(self):\n"
        "        pass\n"
        "ad = Ad(bus, sys.argv[2])\n"
        "manager = dbus.Interface(bus.get_object('org.bluez', sys.argv[3]), 'org.bluez.LEAdvertisingManager1')\n"
        "manager.RegisterAdvertisement(dbus.ObjectPath(sys.argv[2]), {}, reply_handler=lambda: print('registered', "
        "flush=True), error_handler=lambda e: print('refused', e, flush=True))\n"
        "GLib.MainLoop().run()\n";
    std::ofstream(dir.path() / "other.py") << script;
    auto other = std::make_unique<platform::testing::BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/python3", (dir.path() / "other.py").string(), testBus_->address(), paths[0],
                                 adapter},
        std::map<std::string, std::string>{}, (dir.path() / "other").string());
    ASSERT_TRUE(waitUntil([&] { return other->out().find("registered") != std::string::npos; }))
        << other->out() << other->err();
    EXPECT_EQ(mock_->advertisements(adapter).size(), 2u);
    EXPECT_EQ(mock_->advertised(adapter).count(0xFFFE), 1u);

    other.reset();  // the other program ends: its registration goes, the PC's stays
    ASSERT_TRUE(waitUntil([&] { return mock_->advertisements(adapter).size() == 1u; }));
    EXPECT_EQ(mock_->advertised(adapter).count(0xFFFE), 0u);
    EXPECT_EQ(mock_->advertised(adapter).count(kCompany), 1u);
    EXPECT_EQ(p->status(), Status::Started);
    ASSERT_TRUE(p->stop());
    ASSERT_TRUE(waitUntil([&] { return mock_->advertisements(adapter).empty(); }));
}

TEST_F(BluezAdvertising, GivenBackByBlueZItIsRegisteredAgainAndDroppedPublishersFreeTheirObjects) {
    startMock();
    std::string adapter = addAdapter();
    startBackend();
    Inbox<Report> reports;
    auto p = publisher(kPcPayload, reports);
    ASSERT_TRUE(p->start());
    ASSERT_EQ(reports.waitFor(1).size(), 1u);
    ASSERT_TRUE(waitUntil([&] { return backend_->advertising().objectsInUse() == 1; }));
    auto paths = mock_->advertisements(adapter);
    ASSERT_EQ(paths.size(), 1u);
    // Released while the adapter stays: registered again at once.
    mock_->releaseAdvertisement(adapter, paths[0]);
    auto got = reports.waitFor(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], Report(Status::Waiting, Error::RadioNotAvailable));
    EXPECT_EQ(got[2], Report(Status::Started, Error::Success));
    EXPECT_EQ(mock_->advertisements(adapter), paths);
    // The adapter is removed (Release, then its objects leave) and comes back (a dongle plugged in
    // again): it waits meanwhile, is never given up, and is registered again there.
    mock_->removeAdapter();
    ASSERT_TRUE(waitUntil([&] { return p->status() == Status::Waiting; }));
    adapter = addAdapter();
    ASSERT_TRUE(waitUntil([&] { return p->status() == Status::Started; })) << "never registered again";
    ASSERT_TRUE(waitUntil([&] { return mock_->advertisements(adapter).size() == 1; }));
    for (const auto& r : reports.now()) EXPECT_NE(r.first, Status::Aborted);
    p.reset();
    ASSERT_TRUE(waitUntil([&] { return backend_->advertising().objectsInUse() == 0; }));

    // More publishers one after another than the pool has objects: each goes on the air and its
    // object is free again once it is dropped.
    for (std::size_t i = 0; i < platform::bluez::BluezAdvertising::kMaxAdvertisements + 3; ++i) {
        SCOPED_TRACE(i);
        Inbox<Report> each;
        auto q = publisher({static_cast<std::uint8_t>(i)}, each);
        ASSERT_TRUE(q->start());
        const auto r = each.waitFor(1);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].first, Status::Started);
        q.reset();
        ASSERT_TRUE(waitUntil([&] { return backend_->advertising().objectsInUse() == 0; }));
        EXPECT_TRUE(mock_->advertisements(adapter).empty());
    }
    EXPECT_EQ(backend_->advertising().objectsMade(), 1u);
}

// The adapter is removed and comes back (a controller reset on resume, a dongle plugged in again):
// bluetoothd announces its return in several orders (src/adapter.c, adapter_register: the object
// when it read the controller, the advertising manager once the controller answered its
// advertising features, the radio when AutoEnable switched it on, some of them in one
// InterfacesAdded). In each, the advertisement waits until the adapter can take it and is then on
// the air again, never given up. The backend acts on each step before the next comes: a
// registration sent too early reaches BlueZ before the step that would have let it through.
TEST_F(BluezAdvertising, AnAdapterBackInEachOrderBlueZAnnouncesItInTakesTheAdvertisementAgain) {
    startMock();
    std::string adapter = addAdapter();
    startBackend();
    const struct {
        const char* order;
        const char* first;
        std::vector<std::string> then;
    } orders[] = {
        {"object, advertising manager, radio on", "object", {"manager", "power"}},
        {"object with its advertising manager, radio on", "object+manager", {"power"}},
        {"object, radio on, advertising manager", "object", {"power", "manager"}},
        {"object with the radio on, advertising manager", "powered-object", {"manager"}},
        {"all at once", "powered-object+manager", {}},
    };
    for (const auto& o : orders) {
        SCOPED_TRACE(o.order);
        Inbox<Report> reports;
        auto p = publisher(kPcPayload, reports);
        ASSERT_TRUE(p->start());
        ASSERT_EQ(reports.waitFor(1).at(0), Report(Status::Started, Error::Success));

        mock_->removeAdapter();
        ASSERT_TRUE(waitUntil([&] { return p->status() == Status::Waiting; }));
        // The backend's tree took the step (and the ones before).
        auto took = [&](const std::string& step) {
            return waitUntil([&] {
                const auto a = backend_->core().adapter();
                const bool manager = backend_->core().object(adapter).count("org.bluez.LEAdvertisingManager1") > 0;
                if (a.path != adapter) return false;
                if (step == "power" || step.rfind("powered-", 0) == 0) return a.powered;
                return step.find("manager") == std::string::npos || manager;
            });
        };
        adapter = mock_->addAdapter("hci0", "02:48:42:00:00:01", o.first);
        ASSERT_TRUE(took(o.first));
        for (const auto& step : o.then) {
            ASSERT_TRUE(handled());
            mock_->announceAdapter(adapter, step);
            ASSERT_TRUE(took(step));
        }
        ASSERT_TRUE(seesAdvertisingAdapter(adapter));
        ASSERT_TRUE(waitUntil([&] { return p->status() == Status::Started || p->status() == Status::Aborted; }))
            << "never registered again";
        ASSERT_TRUE(waitUntil([&] { return mock_->advertisements(adapter).size() == 1; }));
        for (const auto& r : reports.now()) EXPECT_NE(r.first, Status::Aborted) << static_cast<int>(r.second);
        EXPECT_EQ(p->status(), Status::Started);
        ASSERT_TRUE(p->stop());
        ASSERT_TRUE(waitUntil([&] { return mock_->advertisements(adapter).empty(); }));
    }
}

// The adapter goes while BlueZ still holds a registration (bluetoothd waits for the controller):
// BlueZ takes the advertising manager away, sends Release and refuses the registration ("Failed
// to complete registration"), then the adapter object goes. A busy machine's backend hears of it
// only after the adapter came back under the same path: the tree holds the new adapter already, so
// only BlueZ's notices, in their order, tell that the refusal came from the one that went. It
// waits, and is on the air on the new adapter.
TEST_F(BluezAdvertising, RefusedByAnAdapterThatWentWhileTheTreeHoldsItsReturnItGoesOnTheAirThere) {
    startMock();
    std::string adapter = addAdapter();
    startBackend();
    Inbox<Report> reports;
    auto p = publisher(kPcPayload, reports);
    ASSERT_TRUE(p->start());
    ASSERT_EQ(reports.waitFor(1).at(0), Report(Status::Started, Error::Success));
    const auto paths = mock_->advertisements(adapter);
    ASSERT_EQ(paths.size(), 1u);
    // Given back while the adapter stays: registered again, and BlueZ holds that registration.
    mock_->holdRegistration(adapter);
    mock_->releaseAdvertisement(adapter, paths[0]);
    ASSERT_TRUE(waitUntil([&] { return mock_->holdsRegistration(adapter); }));
    {
        HeldBackend busy(backend_->core());
        mock_->removeAdapter();
        adapter = addAdapter();
        ASSERT_TRUE(seesAdvertisingAdapter(adapter));
    }
    ASSERT_TRUE(waitUntil([&] { return p->status() == Status::Started || p->status() == Status::Aborted; }))
        << "never registered again";
    EXPECT_EQ(p->status(), Status::Started);
    for (const auto& r : reports.now()) EXPECT_NE(r.first, Status::Aborted) << static_cast<int>(r.second);
    ASSERT_TRUE(waitUntil([&] { return mock_->advertisements(adapter).size() == 1; }));
    ASSERT_TRUE(p->stop());
    ASSERT_TRUE(waitUntil([&] { return mock_->advertisements(adapter).empty(); }));
}

// The controller goes down while BlueZ registers the advertisement, and the radio is back before
// the busy backend heard either: the refusal came after the radio went during the call, so it is a
// wait, and the advertisement is on the air once the radio is back (the tree, which says the radio
// is on already, is no judge of it).
TEST_F(BluezAdvertising, ARefusalAfterTheRadioWentOffDuringTheCallWaitsThoughTheRadioIsBackAlready) {
    startMock();
    const std::string adapter = addAdapter();
    startBackend();
    ASSERT_TRUE(seesAdvertisingAdapter(adapter));
    Inbox<Report> reports;
    auto p = publisher(kPcPayload, reports);
    {
        HeldBackend busy(backend_->core());
        mock_->refuseAsPoweredDown(adapter);
        ASSERT_TRUE(p->start());
        ASSERT_TRUE(waitUntil([&] { return !backend_->core().adapter().powered; })) << "never refused";
        mock_->setPowered(adapter, true);
        ASSERT_TRUE(seesAdapter());
    }
    const auto got = reports.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], Report(Status::Waiting, Error::RadioNotAvailable));
    EXPECT_EQ(got[1], Report(Status::Started, Error::Success));
    EXPECT_EQ(mock_->advertisements(adapter).size(), 1u);
    ASSERT_TRUE(p->stop());
}

// A publisher started while the backend's thread is still busy with older notices (the adapter
// came, its radio went off since): it goes by the radio as it is now, and the older notice of the
// adapter's coming does not register it on an adapter whose radio is off.
TEST_F(BluezAdvertising, StartedWhileOlderNoticesWaitItIsNeverRegisteredWithTheRadioOff) {
    startMock();
    startBackend();
    Inbox<Report> reports;
    auto p = publisher(kPcPayload, reports);
    std::string adapter;
    {
        HeldBackend busy(backend_->core());
        adapter = addAdapter();
        ASSERT_TRUE(seesAdapter());
        mock_->setPowered(adapter, false);
        ASSERT_TRUE(seesAdapter(false));
        ASSERT_TRUE(p->start());
    }
    ASSERT_TRUE(handled());
    EXPECT_EQ(mock_->calls(adapter, "RegisterAdvertisement"), 0);
    ASSERT_EQ(reports.waitFor(1).at(0), Report(Status::Waiting, Error::RadioNotAvailable));
    mock_->setPowered(adapter, true);
    const auto got = reports.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], Report(Status::Started, Error::Success));
    ASSERT_TRUE(p->stop());
}

}  // namespace
}  // namespace bluez_test
