/*
 * Runs the PC's own advertisement against a simulated Bluetooth stack, from the payload bytes up
 * to the upkeep that keeps it on the air. DataBuilderV1 collects address, computer name, account
 * and installed clients into a writer, BlePublisher sends that writer's bytes through a platform
 * publisher and follows its status, and osko::Worker decides at each check whether to start again.
 * Account, registry, adapters and radio are shared through the fixture, so tests set them before
 * building or checking. Tests call world.drain() between an action and the checks on what the
 * stack made of it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "BluetoothAdvertisement/BlePublisher.h"
#include "BluetoothAdvertisement/DataBuilderV1.h"
#include "ConnectStateFlags.h"
#include "Constants.h"
#include "Sqlite3/DatabaseContent.h"
#include "TestPlatform.h"
#include "Worker.h"
#include "platform/sim_world.h"

using namespace std::chrono_literals;
using platform::BleAdvertisementError;
using platform::BleAdvertisementPublisherStatus;
using platform::RegHive;
using platform::RegKey;
using platform::RegStatus;
using platform::RegType;
using platform::RegView;
using platform::sim::BleAdvertisingOperation;
using platform::testing::waitUntil;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Appears twice in the expectations: as six raw bytes in the payload and as the text
// "024842000001" for the device id.
const Bytes kBtMac{0x02, 0x48, 0x42, 0x00, 0x00, 0x01};
const char* const kWlan = "{5a0e3f4c-0000-4000-8000-000000000001}";
// Both keys are in the 32-bit registry view. An install path counts only if test and builder use
// the same view, so the two have to change together.
const RegKey kKapo{RegHive::LocalMachine, "SOFTWARE\\kapo", RegView::Wow64_32};
const RegKey kTarnbox{RegHive::LocalMachine, "SOFTWARE\\tarnbox", RegView::Wow64_32};

// A machine whose host name the test chooses (nullopt: the name cannot be read).
class NamedHost final : public platform::ISystemInfo {
public:
    // Open to the tests, which change it between builds without making a new platform.
    std::optional<std::string> name = "PC";
    platform::CallResult osVersion(platform::OsVersionInfo& out) override {
        out = {10, 0, 19045, 0};
        return {};
    }
    platform::CallResult hostName(std::string& out) override {
        if (!name) return platform::CallResult::failure(1, "no name");
        out = *name;
        return {};
    }
};

// A PC with Wi-Fi, a Bluetooth radio that is on and the Bluetooth network adapter that gives its address.
struct Advertisement : ::testing::Test {
    // Declared before tp, whose set-up callback registers it with the platform host; it must also
    // outlive that host.
    NamedHost host;
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) { h.useSystemInfo(host); }};
    platform::sim::SimWorld& world = tp.host().simWorld();
    platform::sim::SimBleAdvertising& air = world.bleAdvertising();

    void SetUp() override {
        world.wlan().addInterface({kWlan, "Simulated Wi-Fi Adapter"});
        // This adapter is where the address comes from, separate from the radio added below. A
        // test can therefore take the address away while the radio stays on, or switch the radio
        // off and keep the address.
        world.adapters().addAdapter(platform::sim::bluetoothPanAdapter(kBtMac));
        platform::BluetoothAdapterInfo bt;
        bt.lowEnergySupported = bt.peripheralRoleSupported = bt.centralRoleSupported = bt.classicSupported = true;
        world.bluetooth().addAdapter(bt, platform::RadioState::On);
        world.drain();
    }
    void TearDown() override { world.drain(); }

    void setInstPath(const RegKey& key, const std::string& path) {
        auto& reg = tp.platform().registry;
        ASSERT_EQ(reg.createKey(key), RegStatus::Ok);
        // A failed ASSERT here leaves only this helper and not the test that called it; the
        // failure is still recorded.
        ASSERT_EQ(reg.setValue(key, "InstPath", RegType::String, platform::regStringBytes(path)), RegStatus::Ok);
    }
    void setAccount(const std::string& account, const std::string& openId) {
        DatabaseContent::getInstance()->modify([&](DatabaseContent::Record& r) {
            r.account = account;
            r.openId = openId;
        });
    }
    // The maker's items on the air, as a phone would receive them.
    std::vector<Bytes> advertised() {
        std::vector<Bytes> out;
        for (const auto& item : air.onAir()) {
            // Has to be an EXPECT, because the fatal ASSERT form does not compile in a function
            // that returns a value.
            EXPECT_EQ(item.companyId, BleCompany::MAKER_ID);
            out.push_back(item.data);
        }
        return out;
    }
    bool logged(const char* text) { return tp.debugOutput().contains(text); }
};

// Builds the expected 27 bytes: format, version and mask at 0 to 2, the address at 3 to 8, the
// name at 9 to 14, the hash at 15 to 18 and the account at 19 to 24. Bytes without a value stay
// zero, including the last two, so an empty argument means a field of zeros.
Bytes payload(std::uint8_t version, const Bytes& name, const Bytes& hash, const Bytes& account) {
    Bytes p(27, 0);
    p[0] = 0x20;
    p[1] = version;
    p[2] = 0x01;
    // Copies at most width bytes and leaves the rest of a shorter field at zero, so "PC" fills two
    // of the six name bytes.
    const auto put = [&p](std::size_t at, const Bytes& field, std::size_t width) {
        for (std::size_t i = 0; i < field.size() && i < width; ++i) p[at + i] = field[i];
    };
    put(3, kBtMac, 6);
    put(9, name, 6);
    put(15, hash, 4);
    put(19, account, 6);
    return p;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST_F(Advertisement, ThePcsPayloadByteForByte) {
    const Bytes kAbcHash{0xBA, 0x78, 0x16, 0xBF};  // SHA-256("abc") begins so
    const Bytes kFerrin = text("Ferrin");
    // The version starts at 0x01 and gains 0x10 for a cut account, 0x20 for a marked name, 0x40
    // for kapo and 0x80 for tarnbox; 0x31 is a marked name with a cut account. Names are marked
    // from six bytes on, accounts only from seven. "ABCDEFGH" becomes "ABCFGH". The fallback name
    // has six bytes too, yet is not marked.
    struct Case {
        const char* what;
        std::optional<std::string> hostName;
        std::string account;
        std::string openId;
        std::optional<std::string> kapoPath;
        // The two readers have different limits: a kapo path fits with up to 126 characters, a
        // tarnbox path with up to 127. One more counts as not installed.
        std::optional<std::string> tarnboxPath;
        std::uint8_t version;
        Bytes name;
        Bytes hash;
        // Names are cut by bytes, accounts by whole characters. For 61 62 E5 BC A0 E4 B8 89 the
        // first three bytes end inside a character, so E5 is dropped and 61 62 E4 B8 89 remains,
        // five bytes and a zero.
        Bytes accountField;
    } cases[] = {
        {"short name and account, no client, no open id", "PC", "bob", "", {}, {}, 0x01, text("PC"), {}, text("bob")},
        {"a 6-byte name is whole but marked; a 6-byte account is whole and not", "ABCDEF", "abcdef", "abc",
         {}, {}, 0x21, text("ABCDEF"), kAbcHash, text("abcdef")},
        {"longer name and account: first three and last three bytes", "ABCDEFGH", "abcdefg", "abc", {}, {}, 0x31,
         text("ABCFGH"), kAbcHash, text("abcefg")},
        {"the product client installed", "ABCDE", "", "", "/opt/kapo", {}, 0x41, text("ABCDE"), {}, {}},
        {"the PC suite installed", "ABCDE", "", "", {}, "/opt/tarnbox", 0x81, text("ABCDE"), {}, {}},
        {"both installed", "ABCDE", "", "", "/opt/kapo", "/opt/tarnbox", 0xC1, text("ABCDE"), {}, {}},
        {"install paths that overflow the readers' buffers count as not installed", "PC", "", "",
         std::string(127, 'k'), std::string(128, 't'), 0x01, text("PC"), {}, {}},
        {"install paths that just fit", "PC", "", "", std::string(126, 'k'), std::string(127, 't'), 0xC1, text("PC"),
         {}, {}},
        {"the name is cut by bytes, even inside a character", "\xE4\xB8\xAD\xE6\x96\x87PC", "", "", {}, {}, 0x21,
         {0xE4, 0xB8, 0xAD, 0x87, 0x50, 0x43}, {}, {}},
        {"a five-byte name with a wide character stays whole", "PC\xE4\xB8\xAD", "", "", {}, {}, 0x01,
         {0x50, 0x43, 0xE4, 0xB8, 0xAD}, {}, {}},
        {"an account cut never splits a character: the split one is dropped", "PC", "ab\xE5\xBC\xA0\xE4\xB8\x89", "",
         {}, {}, 0x11, text("PC"), {}, {0x61, 0x62, 0xE4, 0xB8, 0x89}},
        {"an account head that is one whole character is kept", "PC", "\xE5\xBC\xA0\xE4\xB8\x89" "abc", "", {}, {},
         0x11, text("PC"), {}, {0xE5, 0xBC, 0xA0, 0x61, 0x62, 0x63}},
        {"no computer name: the product's name, not marked", std::nullopt, "", "", {}, {}, 0x01, kFerrin, {}, {}},
        {"a name longer than the system's 15 characters is no name", "WORKSTATION-0042", "", "", {}, {}, 0x01,
         kFerrin, {}, {}},
        {"15 characters are a name", "WORKSTATION-042", "", "", {}, {}, 0x21, text("WOR042"), {}, {}},
        {"a name that does not convert leaves the field empty", "P\xFF" "C", "", "", {}, {}, 0x01, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.name = c.hostName;
        setAccount(c.account, c.openId);
        auto& reg = tp.platform().registry;
        // Both keys are removed first, since a path written for an earlier row would otherwise
        // still set its version bit in this one.
        reg.deleteKey(kKapo);
        reg.deleteKey(kTarnbox);
        if (c.kapoPath) setInstPath(kKapo, *c.kapoPath);
        if (c.tarnboxPath) setInstPath(kTarnbox, *c.tarnboxPath);

        // A new builder for each row, so that no value gathered for the previous row can be
        // carried over.
        DataBuilderV1 builder;
        const auto writer = builder.buildData();
        ASSERT_TRUE(writer);
        EXPECT_EQ(writer->bytes(), payload(c.version, c.name, c.hash, c.accountField));
        EXPECT_EQ(builder.getData("deviceId"), "024842000001");
    }
}

TEST_F(Advertisement, NoBluetoothAddressGivesNoPayload) {
    // The address is the one thing a payload cannot do without: a missing name or account only
    // leaves a default or an empty field, while a missing address makes buildData return null.
    world.adapters().removeAdapter(platform::sim::bluetoothPanAdapter(kBtMac).name);
    DataBuilderV1 builder;
    EXPECT_EQ(builder.buildData(), nullptr);
    // With no build behind it, getData answers with empty text for known keys too, and the request
    // for the account leaves a line in the log.
    EXPECT_EQ(builder.getData("deviceId"), "");
    EXPECT_EQ(builder.getData("account"), "");
    EXPECT_TRUE(logged("request account, return NULL!"));
    EXPECT_TRUE(builder.createWriter()->bytes().empty());
}

TEST_F(Advertisement, StartsStopsAndFollowsThePlatformsStatus) {
    setAccount("bob", "");
    BlePublisher publisher;
    DataBuilderV1 builder;
    // The payload must be set before start(), which returns false without one.
    publisher.setDataWriter(builder.buildData());
    ASSERT_TRUE(publisher.start());
    world.drain();
    ASSERT_EQ(advertised(), std::vector<Bytes>{payload(0x01, text("PC"), {}, text("bob"))});
    EXPECT_TRUE(publisher.isStarted());
    EXPECT_TRUE(logged("BluetoothLEAdvertisementPublisher Started ======================= "));

    // What the stack reports later moves the started flag.
    const struct {
        BleAdvertisementPublisherStatus status;
        BleAdvertisementError error;
        bool started;
        const char* logLine;
    } changes[] = {
        {BleAdvertisementPublisherStatus::Aborted, BleAdvertisementError::RadioNotAvailable, false,
         "BluetoothLEAdvertisementPublisher Aborted ======================= "},
        {BleAdvertisementPublisherStatus::Started, BleAdvertisementError::Success, true, nullptr},
        {BleAdvertisementPublisherStatus::Waiting, BleAdvertisementError::RadioNotAvailable, true,
         "BluetoothLEAdvertisementPublisher Waiting ======================= "},
        {BleAdvertisementPublisherStatus::Stopping, BleAdvertisementError::OtherError, true,
         "BluetoothLEAdvertisementPublisher StatusChanged 3 error 4 "},
    };
    for (const auto& c : changes) {
        // The simulated stack moves only a running publisher; bring it back first.
        if (air.onAir().empty()) air.reportStatus(BleAdvertisementPublisherStatus::Started);
        air.reportStatus(c.status, c.error);
        world.drain();
        EXPECT_EQ(publisher.isStarted(), c.started) << platform::toString(c.status);
        if (c.logLine) {
            EXPECT_TRUE(logged(c.logLine)) << c.logLine;
        }
    }

    // Set to true beforehand, so that the check after stop() shows the flag being cleared and not
    // merely a false it had from the start.
    ConnectStateFlags::getInstance().setBluetoothAvailable(true);
    // The last row left the stack at Stopping; this brings the publisher back, so stop() has a
    // running one to end.
    air.reportStatus(BleAdvertisementPublisherStatus::Started);
    world.drain();
    ASSERT_TRUE(publisher.isStarted());
    publisher.stop();
    world.drain();
    EXPECT_TRUE(logged("stopBlePublisher ..............."));
    EXPECT_FALSE(publisher.isStarted());
    EXPECT_FALSE(ConnectStateFlags::getInstance().isBluetoothAvailable());
    EXPECT_TRUE(advertised().empty());
    // stop() must release the platform publisher and also take its status handler off; a handler
    // left behind could still be called for a publisher that is gone.
    EXPECT_EQ(air.publishersAlive(), 0);
    EXPECT_EQ(air.statusHandlers(), 0);

    // Each start is a new platform publisher; the writer still holds the payload.
    ASSERT_TRUE(publisher.start());
    world.drain();
    EXPECT_EQ(air.publishersCreated(), 2);
    EXPECT_EQ(advertised().size(), 1u);
}

TEST_F(Advertisement, StopWithoutAPublisherStillClearsTheFlags) {
    BlePublisher publisher;
    // Set first so that the clearing is visible. stop() resets both flags even when there is
    // nothing to stop, but then prints no stop line.
    ConnectStateFlags::getInstance().setBluetoothAvailable(true);
    publisher.stop();
    EXPECT_FALSE(publisher.isStarted());
    EXPECT_FALSE(ConnectStateFlags::getInstance().isBluetoothAvailable());
    EXPECT_FALSE(logged("stopBlePublisher ..............."));
    EXPECT_EQ(air.publishersCreated(), 0);
}

TEST_F(Advertisement, StartRefusalsAndPlatformErrors) {
    // The rows follow start() from its preconditions to the last platform call. With the radio off
    // it returns true and yet advertises nothing, so a true result alone does not mean that the PC
    // is on the air; isStarted() tells that. Platform errors come back as false and are logged
    // with the code in lower-case hex, 0x8000FFFF as 0x8000ffff.
    struct Case {
        const char* what;
        // Runs inside the loop, after the fixture's state has been restored and the publisher has
        // its payload.
        std::function<void()> arrange;
        bool withWriter;
        bool result;
        const char* logLine;
    } cases[] = {
        {"no WLAN interface", [&] { world.wlan().removeInterface(kWlan); }, true, false, nullptr},
        {"no Bluetooth address", [&] { world.adapters().removeAdapter(platform::sim::bluetoothPanAdapter(kBtMac).name); },
         true, false, "getRfcommAddress error while startBlePublisher!!! "},
        {"the radio is off: success without advertising",
         [&] { world.bluetooth().setRadioState(platform::RadioState::Off); }, true, true, nullptr},
        {"no payload", [] {}, false, false, nullptr},
        {"no publisher", [&] { air.setFailure(BleAdvertisingOperation::CreatePublisher, 0x80070005, "denied"); }, true,
         false, "startBlePublisher::hresult_error 0x80070005 message denied"},
        {"data refused", [&] { air.setFailure(BleAdvertisingOperation::AddManufacturerData, 0x80070057, "too long"); },
         true, false, "startBlePublisher::hresult_error 0x80070057 message too long"},
        {"no handler", [&] { air.setFailure(BleAdvertisingOperation::AddStatusChanged, 0x8000FFFF, "unexpected"); },
         true, false, "startBlePublisher::hresult_error 0x8000ffff message unexpected"},
        {"start refused", [&] { air.setFailure(BleAdvertisingOperation::Start, 0x8007048F, "gone"); }, true, false,
         "startBlePublisher::hresult_error 0x8007048f message gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the fixture's PC.
        world.wlan().removeInterface(kWlan);
        // Removed and added again whatever the previous row did, so there is one interface and not
        // two. The adapter below is handled the same way.
        world.wlan().addInterface({kWlan, "Simulated Wi-Fi Adapter"});
        world.adapters().removeAdapter(platform::sim::bluetoothPanAdapter(kBtMac).name);
        world.adapters().addAdapter(platform::sim::bluetoothPanAdapter(kBtMac));
        world.bluetooth().setRadioState(platform::RadioState::On);
        for (auto op : {BleAdvertisingOperation::CreatePublisher, BleAdvertisingOperation::AddManufacturerData,
                        BleAdvertisingOperation::AddStatusChanged, BleAdvertisingOperation::Start}) {
            // Code 0 removes a failure set by an earlier row; otherwise the first refusal would
            // hide the later ones.
            air.setFailure(op, 0);
        }
        BlePublisher publisher;
        // Built before arrange() runs. Without the address buildData returns null, and the row
        // that removes the address would then test the missing payload instead.
        if (c.withWriter) publisher.setDataWriter(DataBuilderV1().buildData());
        c.arrange();
        EXPECT_EQ(publisher.start(), c.result);
        world.drain();
        // Also holds for the rows that fail late, when a platform publisher had already been
        // created.
        EXPECT_TRUE(advertised().empty());
        EXPECT_FALSE(publisher.isStarted());
        if (c.logLine) {
            EXPECT_TRUE(logged(c.logLine)) << c.logLine;
        }
    }
}

TEST_F(Advertisement, AStopThePlatformRefusesKeepsThePublisher) {
    BlePublisher publisher;
    publisher.setDataWriter(DataBuilderV1().buildData());
    ASSERT_TRUE(publisher.start());
    world.drain();
    // Set only after a good start, so the refusal meets a publisher that is really running.
    air.setFailure(BleAdvertisingOperation::Stop, 0x80070005, "denied");
    publisher.stop();
    EXPECT_TRUE(logged("stopBlePublisher::hresult_error 0x80070005 message denied"));
    // The flag says stopped although the platform still holds the publisher. The two can differ,
    // which is why the number of live publishers is checked separately.
    EXPECT_FALSE(publisher.isStarted());
    EXPECT_EQ(air.publishersAlive(), 1);
    // The next start replaces it.
    air.setFailure(BleAdvertisingOperation::Stop, 0);
    ASSERT_TRUE(publisher.start());
    world.drain();
    // Still one: the publisher that refused to stop was released when the new one took its place,
    // so two never advertise side by side here.
    EXPECT_EQ(air.publishersAlive(), 1);
    EXPECT_EQ(advertised().size(), 1u);
    EXPECT_TRUE(publisher.isStarted());
}

// The Worker's upkeep restarts the advertisement with a fresh payload while the RFCOMM service is
// missing, and leaves both alone once it exists.
struct Upkeep : Advertisement {
    std::unique_ptr<osko::Worker> worker;
    // The base set-up comes first, so the worker is created on a PC that already has its adapters
    // and radio. The zero pause keeps a retry of the RFCOMM service from slowing the test.
    void SetUp() override {
        Advertisement::SetUp();
        worker = std::make_unique<osko::Worker>();
        worker->setRfcommRetryPause(0ms);
    }
    // Replaces the base version and so drains by itself. The worker goes last, while the simulated
    // world it uses still exists.
    void TearDown() override {
        world.drain();
        worker.reset();
    }
};

TEST_F(Upkeep, AdvertisesAndCreatesTheServiceThenLeavesThemAlone) {
    setAccount("alice", "");
    // A value that differs from the address, to show that the check replaces it with the one just
    // read.
    worker->setDeviceId("from-start-up");
    worker->checkAndStartBlePublisher();
    world.drain();
    EXPECT_EQ(advertised(), std::vector<Bytes>{payload(0x01, text("PC"), {}, text("alice"))});
    EXPECT_TRUE(worker->m_blePublisher->isStarted());
    EXPECT_TRUE(logged("start advertisement V1 now"));
    EXPECT_EQ(worker->deviceId(), "024842000001");
    EXPECT_TRUE(worker->m_isRfcommCreated.load());
    EXPECT_TRUE(ConnectStateFlags::getInstance().isBluetoothAvailable());

    // With the service created and the advertisement running, a further check does nothing, so the
    // count of created publishers stays at 1.
    worker->checkAndStartBlePublisher();
    EXPECT_EQ(air.publishersCreated(), 1);

    // The service was dropped (the suite's database changed, the radio went away): the next
    // check advertises the account as it is now.
    setAccount("carol", "abc");
    // Resetting this flag is what makes the next check start over. The payload is built again
    // then, so the account changed a line earlier is the one advertised.
    worker->m_isRfcommCreated = false;
    worker->checkAndStartBlePublisher();
    world.drain();
    EXPECT_EQ(air.publishersCreated(), 2);
    // Two were created but one is alive: the old publisher is released in the restart and its
    // payload for "alice" leaves the air.
    EXPECT_EQ(air.publishersAlive(), 1);
    EXPECT_EQ(advertised(), std::vector<Bytes>{payload(0x01, text("PC"), {0xBA, 0x78, 0x16, 0xBF}, text("carol"))});

    // The service's stop ends the advertisement.
    worker->stop();
    world.drain();
    EXPECT_TRUE(advertised().empty());
    EXPECT_FALSE(worker->m_blePublisher->isStarted());
    EXPECT_EQ(air.publishersAlive(), 0);
}

// The platform aborts the advertisement (BlueZ refused it, or gave it up) while the RFCOMM service
// stays: the next check starts it again, with the account as it is now, and leaves the service and
// Bluetooth available to connects.
TEST_F(Upkeep, AnAdvertisementThePlatformAbortedStartsAgainAtTheNextCheck) {
    setAccount("alice", "");
    worker->checkAndStartBlePublisher();
    world.drain();
    ASSERT_TRUE(worker->m_blePublisher->isStarted());
    ASSERT_TRUE(worker->m_isRfcommCreated.load());
    EXPECT_FALSE(worker->m_blePublisher->isAborted());

    // Reported by the stack and not asked for by the worker. isAborted() keeps this apart from an
    // advertisement that was merely never started.
    air.reportStatus(BleAdvertisementPublisherStatus::Aborted, BleAdvertisementError::OtherError);
    world.drain();
    EXPECT_TRUE(advertised().empty());
    EXPECT_TRUE(worker->m_blePublisher->isAborted());
    setAccount("carol", "abc");
    worker->checkAndStartBlePublisher();
    world.drain();
    EXPECT_TRUE(logged("BlePublisher was aborted by the platform, start it again"));
    // BlePublisher::stop() clears this flag, so a restart has to leave it set in the end. The
    // RFCOMM service never went away here and connects remain possible.
    EXPECT_TRUE(ConnectStateFlags::getInstance().isBluetoothAvailable()) << "a connect is not answered \"cut off\"";
    EXPECT_EQ(air.publishersCreated(), 2);
    EXPECT_EQ(air.publishersAlive(), 1);
    EXPECT_EQ(advertised(), std::vector<Bytes>{payload(0x01, text("PC"), {0xBA, 0x78, 0x16, 0xBF}, text("carol"))});
    EXPECT_TRUE(worker->m_blePublisher->isStarted());
    EXPECT_TRUE(worker->m_isRfcommCreated.load());

    // Running: left alone.
    worker->checkAndStartBlePublisher();
    EXPECT_EQ(air.publishersCreated(), 2);
}

// The advertisement aborted while the RFCOMM service stays, and its restart fails: the Bluetooth
// stack is away for a moment (no address to advertise) or the platform refuses the start. No status
// will ever report that failed start, so later checks try again until one holds.
TEST_F(Upkeep, ARestartThatFailedIsTriedAgainUntilItHolds) {
    // Each row pairs a fault with its repair. The first fails before a platform publisher is made,
    // the second only at the platform's Start call, and both must lead to another try.
    struct Case {
        const char* what;
        std::function<void()> fail, mend;
        const char* logLine;
    } cases[] = {
        {"no Bluetooth address", [&] { world.adapters().removeAdapter(platform::sim::bluetoothPanAdapter(kBtMac).name); },
         [&] { world.adapters().addAdapter(platform::sim::bluetoothPanAdapter(kBtMac)); },
         "getRfcommAddress error while startBlePublisher!!! "},
        {"start refused", [&] { air.setFailure(BleAdvertisingOperation::Start, 0x8007048F, "gone"); },
         [&] { air.setFailure(BleAdvertisingOperation::Start, 0); },
         "startBlePublisher::hresult_error 0x8007048f message gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new worker for each row, because the waiting between tries is kept in the worker and
        // would otherwise carry over. Its retry pause has to be set again as well.
        worker = std::make_unique<osko::Worker>();
        worker->setRfcommRetryPause(0ms);
        setAccount("alice", "");
        worker->checkAndStartBlePublisher();
        world.drain();
        ASSERT_TRUE(worker->m_blePublisher->isStarted());
        ASSERT_TRUE(worker->m_isRfcommCreated.load());
        // The simulated stack counts publishers over the whole test and all workers, so only the
        // difference from here on says something about this row.
        const int created = air.publishersCreated();

        air.reportStatus(BleAdvertisementPublisherStatus::Aborted, BleAdvertisementError::OtherError);
        world.drain();
        // The fault is switched on after the abort; the advertisement had been running normally,
        // so it is the restart that fails.
        c.fail();
        worker->checkAndStartBlePublisher();
        world.drain();
        EXPECT_TRUE(logged(c.logLine));
        EXPECT_TRUE(advertised().empty());
        EXPECT_FALSE(worker->m_blePublisher->isStarted());

        // Still failing: tried again, still nothing on the air.
        worker->checkAndStartBlePublisher();
        world.drain();
        EXPECT_TRUE(logged("BlePublisher could not be started, start it again"));
        EXPECT_TRUE(advertised().empty());

        c.mend();
        setAccount("carol", "abc");
        // Tried again within the longest gap between two tries.
        for (int check = 0; check <= osko::Worker::kBleRetryLongestGap && advertised().empty(); ++check) {
            worker->checkAndStartBlePublisher();
            world.drain();
        }
        EXPECT_EQ(advertised(), std::vector<Bytes>{payload(0x01, text("PC"), {0xBA, 0x78, 0x16, 0xBF}, text("carol"))});
        EXPECT_TRUE(worker->m_blePublisher->isStarted());
        EXPECT_TRUE(worker->m_isRfcommCreated.load());

        // Holding: left alone.
        const int afterMend = air.publishersCreated();
        // Only "more than before" is checked, because the number of failed tries that got as far
        // as creating a publisher differs between the rows.
        EXPECT_GT(afterMend, created);
        worker->checkAndStartBlePublisher();
        EXPECT_EQ(air.publishersCreated(), afterMend);
        // Takes this row's advertisement off the air, so the next row's first check on
        // advertised() is not met by an old item.
        worker->stop();
        world.drain();
    }
}

// While its restart keeps failing nothing is on the air, and the RFCOMM service is still offered:
// each try leaves Bluetooth as available as it was (a connect meanwhile is not answered "cut off"),
// and the tries come at checks further and further apart, never more than the longest gap apart.
// Once one holds, a later abort is tried again at the next check.
TEST_F(Upkeep, ARestartThatKeepsFailingBacksOffAndLeavesBluetoothAsItWas) {
    setAccount("alice", "");
    worker->checkAndStartBlePublisher();
    world.drain();
    ASSERT_TRUE(worker->m_blePublisher->isStarted());
    ASSERT_TRUE(worker->m_isRfcommCreated.load());
    air.reportStatus(BleAdvertisementPublisherStatus::Aborted, BleAdvertisementError::OtherError);
    world.drain();
    // Start fails only after the platform publisher has been created. Each try therefore raises
    // publishersCreated(), and the loop below can see at which checks one was made.
    air.setFailure(BleAdvertisingOperation::Start, 0x8007048F, "gone");

    auto& flags = ConnectStateFlags::getInstance();
    std::vector<int> triedAt;
    // Sixty checks have to be enough for the gaps to grow to their longest; with a larger limit
    // this number must grow too.
    for (int check = 0; check < 60; ++check) {
        // Whatever the radio's availability is, the tries leave it so.
        const bool available = check % 2 == 0;
        flags.setBluetoothAvailable(available);
        const int created = air.publishersCreated();
        worker->checkAndStartBlePublisher();
        world.drain();
        EXPECT_EQ(flags.isBluetoothAvailable(), available) << "check " << check;
        if (air.publishersCreated() > created) triedAt.push_back(check);
    }
    EXPECT_TRUE(advertised().empty());
    // Three tries give two gaps, the least that can show any growth. Fatal, since front() and
    // back() below need entries.
    ASSERT_GE(triedAt.size(), 3u) << ::testing::PrintToString(triedAt);
    EXPECT_EQ(triedAt.front(), 0) << "the first try at the first check";
    std::vector<int> gaps;
    for (std::size_t i = 1; i < triedAt.size(); ++i) gaps.push_back(triedAt[i] - triedAt[i - 1]);
    // A gap is the distance between the numbers of two checks with a try, so 1 means that no check
    // was skipped.
    EXPECT_EQ(gaps.front(), 1) << ::testing::PrintToString(triedAt);
    EXPECT_TRUE(std::is_sorted(gaps.begin(), gaps.end())) << ::testing::PrintToString(triedAt);
    // The constant counts the checks skipped between two tries, so the distance is one larger. If
    // the constant were 4, a try at check 20 would be followed by one at check 25.
    EXPECT_EQ(gaps.back(), osko::Worker::kBleRetryLongestGap + 1) << ::testing::PrintToString(triedAt);

    air.setFailure(BleAdvertisingOperation::Start, 0);
    flags.setBluetoothAvailable(true);
    for (int check = 0; check <= osko::Worker::kBleRetryLongestGap && advertised().empty(); ++check) {
        worker->checkAndStartBlePublisher();
        world.drain();
    }
    ASSERT_EQ(advertised().size(), 1u);
    ASSERT_TRUE(worker->m_blePublisher->isStarted());
    worker->checkAndStartBlePublisher();  // holding: the waits are over
    air.reportStatus(BleAdvertisementPublisherStatus::Aborted, BleAdvertisementError::OtherError);
    world.drain();
    const int created = air.publishersCreated();
    worker->checkAndStartBlePublisher();
    world.drain();
    // One try at the very next check shows that the long wait was dropped once the advertisement
    // held; a wait left over would have skipped this check.
    EXPECT_EQ(air.publishersCreated(), created + 1);
    EXPECT_EQ(advertised().size(), 1u);
    EXPECT_TRUE(flags.isBluetoothAvailable());
}

TEST_F(Upkeep, RadioOffOrNoBleSupport) {
    // Radio off: nothing on the air, the device id and the RFCOMM service still come.
    world.bluetooth().setRadioState(platform::RadioState::Off);
    worker->checkAndStartBlePublisher();
    world.drain();
    // With the radio off, start() succeeds without making a publisher, so the check goes on to the
    // device id and the service as usual.
    EXPECT_EQ(air.publishersCreated(), 0);
    EXPECT_EQ(worker->deviceId(), "024842000001");
    EXPECT_TRUE(worker->m_isRfcommCreated.load());

    // Without BLE support nothing is tried at all.
    auto other = std::make_unique<osko::Worker>();
    // Turned off on a second worker, with the radio on again, so only this setting can keep the
    // check from doing anything. The service is not created either.
    other->m_isSupportBle = false;
    world.bluetooth().setRadioState(platform::RadioState::On);
    other->checkAndStartBlePublisher();
    EXPECT_EQ(air.publishersCreated(), 0);
    EXPECT_FALSE(other->m_isRfcommCreated.load());
    EXPECT_TRUE(logged("[startBlePublisher] PC OS inner version is not support BLE!"));
}

TEST_F(Upkeep, NoBluetoothAddressRetriesAtTheNextCheck) {
    world.adapters().removeAdapter(platform::sim::bluetoothPanAdapter(kBtMac).name);
    worker->setDeviceId("kept");
    worker->checkAndStartBlePublisher();
    EXPECT_EQ(air.publishersCreated(), 0);
    // Without an address the check gives up early: the old device id is kept and not replaced by
    // empty text, and the service is not created. Because that flag stays false, the next check
    // goes through everything again.
    EXPECT_EQ(worker->deviceId(), "kept");
    EXPECT_FALSE(worker->m_isRfcommCreated.load());

    world.adapters().addAdapter(platform::sim::bluetoothPanAdapter(kBtMac));
    // One check after the adapter's return is enough; no waiting has built up here.
    worker->checkAndStartBlePublisher();
    world.drain();
    EXPECT_EQ(advertised().size(), 1u);
    EXPECT_TRUE(worker->m_isRfcommCreated.load());
}

TEST_F(Advertisement, StatusChangesRacingStopAndTheEndOfThePublisher) {
    // Built once and shared by all the publishers in the loop, so the race is about the status
    // handlers and not about building payloads.
    const auto writer = DataBuilderV1().buildData();
    std::atomic<bool> done{false};
    // The stack keeps reporting while publishers come and go.
    std::thread stack([&] {
        while (!done.load()) {
            air.reportStatus(BleAdvertisementPublisherStatus::Aborted, BleAdvertisementError::OtherError);
            air.reportStatus(BleAdvertisementPublisherStatus::Started);
        }
    });
    for (int i = 0; i < 50; ++i) {
        auto publisher = std::make_unique<BlePublisher>();
        publisher->setDataWriter(writer);
        ASSERT_TRUE(publisher->start());
        if (i % 2 == 0) {
            publisher->stop();
            // Must hold although the other thread keeps reporting Started: once stop() has
            // returned, a late report may not set the flag again.
            EXPECT_FALSE(publisher->isStarted());
        }
        // For odd i no stop() came before, so the destructor itself has to take the handler off
        // and end the advertisement while reports are still arriving.
        publisher.reset();  // the other half end without a stop of their own
    }
    // Has to come before join(), because the thread's loop ends only when it sees this flag.
    done = true;
    stack.join();
    world.drain();
    EXPECT_TRUE(advertised().empty());
    EXPECT_EQ(air.publishersAlive(), 0);
    // Neither way of ending may leave anything behind: after 50 rounds no publisher is alive and
    // no handler is registered.
    EXPECT_EQ(air.statusHandlers(), 0);
}
