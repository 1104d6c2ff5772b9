/*
 * Checks how Worker publishes its classic Bluetooth (RFCOMM) service and keeps it alive, with
 * simulated radios and phones. checkAndStartBlePublisher is the go-check: it creates the service
 * if the preconditions hold, and m_isRfcommCreated records whether it stands. Later go-checks skip
 * creation while that flag is set, so whatever invalidates the service, such as a lost radio or a
 * change of the suite's database, clears the flag and leaves the rebuilding to the next go-check.
 * The tests break one condition at a time and look at the flag, the log and the number of
 * providers created.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "ConnectStateFlags.h"
#include "TestPlatform.h"
#include "Utils/Utils.h"
#include "Worker.h"
#include "platform/sim_adapters.h"
#include "platform/sim_rfcomm.h"
#include "platform/sim_wlan.h"

using platform::testing::waitUntil;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::vector<std::uint8_t> kBtMac{0x02, 0x48, 0x42, 0x00, 0x00, 0x01};

struct RfcommService : ::testing::Test {
    platform::testing::TestPlatform tp;
    platform::sim::SimWorld& world = tp.host().simWorld();
    std::unique_ptr<osko::Worker> worker = std::make_unique<osko::Worker>();

    void SetUp() override {
        // No pause between retries, so the failing cases don't have to sit through real waits.
        worker->setRfcommRetryPause(0ms);
        world.wlan().addInterface({"{5a0e3f4c-0000-4000-8000-000000000001}", "Simulated Wi-Fi Adapter"});
        world.adapters().addAdapter(platform::sim::bluetoothPanAdapter(kBtMac));
    }
    void TearDown() override {
        // Pending simulated events run while the worker still exists, and the worker goes before
        // the platform it uses.
        world.drain();
        worker.reset();
    }
};

}  // namespace

TEST_F(RfcommService, CreatedWithItsNameAndServesEachConnection) {
    // The flag lives in a shared instance and may be true from earlier; set to false, it can
    // become true here only through the go-check.
    ConnectStateFlags::getInstance().setBluetoothAvailable(false);
    worker->checkAndStartBlePublisher();
    ASSERT_TRUE(worker->m_isRfcommCreated.load());
    EXPECT_TRUE(ConnectStateFlags::getInstance().isBluetoothAvailable());
    EXPECT_TRUE(tp.debugOutput().contains("is_rfcomm_Created 33"));
    const auto sdp = world.rfcomm().pcServiceAttribute(osko::Worker::kRfcommServiceId, 0x0100);
    ASSERT_TRUE(sdp);
    // The published name is preceded by 0x25 and its length; "osko Wendle Service" has 19
    // characters.
    std::vector<std::uint8_t> expected{0x25, 19};
    for (char c : std::string("osko Wendle Service")) expected.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(*sdp, expected);

    // Two phones at once: each link gets its own flow, which answers its own phone (here: a
    // version the PC does not speak, then the disconnect notice) and closes it.
    auto a = world.rfcomm().openPcService(osko::Worker::kRfcommServiceId, 0xA1);
    auto b = world.rfcomm().openPcService(osko::Worker::kRfcommServiceId, 0xB2);
    ASSERT_TRUE(a && b);
    const std::string version = "{\"appsource\":2,\"max\":15,\"min\":1,\"version\":16}";
    // A frame is the byte 1, a four-byte length with the high byte first, then the JSON. The text
    // is 45 bytes long, so the length fits in the last byte.
    const std::string versionFrame = std::string{1, 0, 0, 0, static_cast<char>(version.size())} + version;
    // Written as a character list because a string literal would end at the first zero byte. The
    // reads below ask for up to 64 bytes, so anything sent beyond these ten would also fail the
    // comparison.
    const std::string refused{'\xFF', 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(a->write(versionFrame));
    ASSERT_TRUE(b->write(versionFrame));
    EXPECT_EQ(a->readUpTo(64, 5s), refused);
    EXPECT_EQ(b->readUpTo(64, 5s), refused);
    EXPECT_TRUE(tp.debugOutput().contains("   PC receive classic bluetooth connection "));

    // Created: later go-checks leave it alone.
    worker->checkAndStartBlePublisher();
    EXPECT_EQ(world.rfcomm().pcProvidersCreated(), 1);
}

TEST_F(RfcommService, MissingPreconditionsAreRetriedAtEveryGoCheck) {
    // The arrange functions reach worker through the fixture when they are called, so they act on
    // the new worker made in the loop and not on the one that existed when the table was built.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* logged;
    } cases[] = {
        {"no BLE", [&] { worker->m_isSupportBle = false; }, "[startBlePublisher] PC OS inner version is not support BLE!"},
        {"no wifi", [&] { world.wlan().removeInterface("{5a0e3f4c-0000-4000-8000-000000000001}"); }, "Computer is not support wifi !"},
        {"no address", [&] { world.adapters().removeAdapter(platform::sim::bluetoothPanAdapter(kBtMac).name); },
         "getRfcommAddress error while startBlePublisher!!! "},
    };
    // Removal repeats until it reports nothing left, because the fixture has already added an
    // interface and an adapter once. The SetUp call then adds exactly one of each.
    for (const auto& c : cases) {
        // Each case starts from a PC with both radios.
        while (world.wlan().removeInterface("{5a0e3f4c-0000-4000-8000-000000000001}")) {
        }
        while (world.adapters().removeAdapter(platform::sim::bluetoothPanAdapter(kBtMac).name)) {
        }
        SetUp();
        // A fresh worker drops the m_isSupportBle = false set by the first case. SetUp put the
        // retry pause on the old worker, so it is set again.
        worker = std::make_unique<osko::Worker>();
        worker->setRfcommRetryPause(0ms);
        c.arrange();
        worker->checkAndStartBlePublisher();
        EXPECT_FALSE(worker->m_isRfcommCreated.load()) << c.what;
        EXPECT_TRUE(tp.debugOutput().contains(c.logged)) << c.what;
        // The preconditions are tested before a provider is made, so a failed one leaves the count
        // at 0.
        EXPECT_EQ(world.rfcomm().pcProvidersCreated(), 0) << c.what;
    }
}

TEST_F(RfcommService, APlatformErrorIsLoggedAndTheNextGoCheckTriesAgain) {
    // The failure applies to one attempt: the second go-check succeeds without anything being
    // reset. The failed attempt had already created its provider, hence the count of 2 at the end.
    world.rfcomm().failProviderStep(platform::sim::SimRfcomm::ProviderStep::Bind, 0x80070005, "access denied");
    worker->checkAndStartBlePublisher();
    EXPECT_FALSE(worker->m_isRfcommCreated.load());
    EXPECT_TRUE(tp.debugOutput().contains("openClassicalBluetooth::hresult_error 0x80070005 message access denied"));
    worker->checkAndStartBlePublisher();
    EXPECT_TRUE(worker->m_isRfcommCreated.load());
    EXPECT_EQ(world.rfcomm().pcProvidersCreated(), 2);
}

TEST_F(RfcommService, ALostRadioDropsTheServiceUntilTheNextGoCheck) {
    worker->checkAndStartBlePublisher();
    ASSERT_TRUE(worker->m_isRfcommCreated.load());
    world.adapters().removeAdapter(platform::sim::bluetoothPanAdapter(kBtMac).name);
    // The loss is noticed when a phone connects and the handler asks for the radio's address, so
    // the test opens a link to set that off. The handler may run on another thread, which is why
    // the flag is waited for.
    auto link = world.rfcomm().openPcService(osko::Worker::kRfcommServiceId, 0xA1);
    ASSERT_TRUE(link);
    EXPECT_TRUE(waitUntil([&] { return !worker->m_isRfcommCreated.load(); }));
    EXPECT_TRUE(tp.debugOutput().contains("[OnRfcommConnectionReceived]:get rfcomm address error while"));
    world.adapters().addAdapter(platform::sim::bluetoothPanAdapter(kBtMac));
    worker->checkAndStartBlePublisher();
    EXPECT_TRUE(worker->m_isRfcommCreated.load());
}

TEST_F(RfcommService, TheSuitesDatabaseChangeReloadsAndRecreates) {
    // Where the account reload reads it: under the PC suite's data folder (here, without one, the
    // emulated drive's root), not under the user's roaming folder.
    const fs::path db = tp.platform().settings.driveRoot() / "tarnbox" / "database" / "Config.db";
    std::string roaming;
    ASSERT_TRUE(osko::Utils::SHGetSpecialFolderPathWrapper(roaming, platform::folderid::kAppData, true));
    fs::create_directories(fs::path(roaming) / "tarnbox" / "database");
    { std::ofstream(fs::path(roaming) / "tarnbox" / "database" / "Config.db") << "elsewhere"; }
    // The copy in the roaming folder exists already, so false here shows that it is not the file
    // being watched.
    EXPECT_FALSE(worker->getFileIsChange());
    EXPECT_TRUE(tp.debugOutput().contains("Config.db open fail"));
    fs::create_directories(db.parent_path());
    { std::ofstream(db) << "x"; }
    // Sets access and modification time to whole seconds, so the test decides exactly what the
    // next check sees.
    const auto setMtime = [&](std::time_t t) {
        timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), times, 0), 0);
    };
    const std::time_t base = std::time(nullptr) - 3600;
    setMtime(base);
    // Set by hand, with no service behind it, to show that a detected change clears it. The first
    // sight of the file counts as a change; a second look at the same time stamp does not.
    worker->m_isRfcommCreated = true;
    EXPECT_TRUE(worker->getFileIsChange());
    EXPECT_FALSE(worker->m_isRfcommCreated.load());
    EXPECT_FALSE(worker->getFileIsChange());
    // 86400 seconds is one whole day, so the time of day equals that of base and no change is
    // reported. One second more than base is enough for the last check.
    setMtime(base - 86400);  // only the date differs
    EXPECT_FALSE(worker->getFileIsChange());
    setMtime(base + 1);
    EXPECT_TRUE(worker->getFileIsChange());
}
