/*
 * Checks how lists of nearby phones reach the PC suite: a reporter takes the phones from a
 * process-wide manager, turns them into a JSON array and posts it to a local HTTP peer that plays
 * the suite. DeviceLists wires this peer, a hand-moved clock and a scripted process list into a
 * test platform, so throttle waits and phone ages pass without real time. Pushes set off by
 * update() or signOut() need not be over when the call returns, so tests wait for the peer's
 * requests or for isSending(). The managers and ReportDevicesV2 outlive a single test and are
 * cleared or released around it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "AppDataSupport.h"
#include "CountingProcesses.h"
#include "DemoPhones.h"
#include "DeviceHandler/BleDevicesManager.h"
#include "DeviceHandler/DeviceDelete.h"
#include "DeviceHandler/DeviceWaitForPreConnect.h"
#include "DeviceHandler/DeviceWaitForPreConnectManager.h"
#include "DeviceHandler/ReportDevices.h"
#include "DeviceHandler/ReportDevicesV2.h"
#include "DeviceHandler/WlanReportDevices.h"
#include "LocalHttpSupport.h"
#include "PreconnectWorld.h"
#include "TestPlatform.h"
#include "Utils/Utils.h"
#include "WlanDevicesManager.h"

using localhttp::FakeHttpPeer;
using nlohmann::json;
using platform::testing::waitUntil;
using namespace std::chrono_literals;
namespace demo = platform::testing::demo;

namespace {

// A process list the test writes; nothing is started or ended.
struct ScriptedProcesses final : platform::IProcesses {
    // Starting fails with a nonzero error and no child, so code that tried to launch a program
    // here would meet a refusal.
    std::shared_ptr<platform::IChildProcess> start(const platform::ProcessStart&, std::uint32_t& error) override {
        error = 2;
        return nullptr;
    }
    bool snapshot(std::vector<platform::ProcessEntry>& out, std::uint32_t& error) override {
        // Copied under the lock because a reporter's thread may take a snapshot while the test
        // calls set().
        std::lock_guard lock(mutex);
        out = list;
        error = 0;
        return true;
    }
    bool terminateTree(std::uint32_t, std::uint32_t& error) override {
        error = 1;
        return false;
    }
    void set(std::vector<platform::ProcessEntry> l) {
        std::lock_guard lock(mutex);
        list = std::move(l);
    }
    std::mutex mutex;
    std::vector<platform::ProcessEntry> list;
};

// The count is atomic because the expiry loop raises it while the test's thread reads it.
struct CountingObserver final : IOskoObserver {
    void update() override { ++updates; }
    std::atomic<int> updates{0};
};

// A PC suite that runs and answers every list, on a manual clock.
struct DeviceLists : ::testing::Test {
    // clock, processes and suite stand before tp because the setup function given to tp uses them.
    // Members are built in the order of declaration and destroyed in reverse, so the platform goes
    // before the things it was handed.
    platform::testing::ManualClock clock;
    ScriptedProcesses processes;
    FakeHttpPeer suite{[](const FakeHttpPeer::Seen&) { return FakeHttpPeer::Answer{200, "ok"}; }};
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) {
        h.useClock(clock);
        h.useProcesses(processes);
        // With the peer's port in the settings, a reporter's url() leads to this peer.
        h.editSettings().portTarnbox = suite.port();
    }};

    // Has to follow tp, since its initial value asks tp for the state directory.
    std::filesystem::path logs = tp.stateDir() / "logs";

    void SetUp() override {
        // The PC suite is installed and runs as the user.
        const std::filesystem::path suiteDir = tp.stateDir() / "Program Files" / "tarnbox";
        std::filesystem::create_directories(suiteDir);
        // A file is really present at the path that the process entry below names; the registry
        // value holds only its folder.
        std::filesystem::copy_file(ARGV_RECORDER_PATH, suiteDir / "tarnbox.exe");
        const platform::RegKey key{platform::RegHive::LocalMachine, "SOFTWARE\\tarnbox", platform::RegView::Wow64_32};
        ASSERT_EQ(tp.platform().registry.createKey(key), platform::RegStatus::Ok);
        ASSERT_EQ(tp.platform().registry.setValue(key, "InstPath", platform::RegType::String,
                                                  platform::regStringBytes(suiteDir.string())),
                  platform::RegStatus::Ok);
        processes.set({runningProgram(77, suiteDir / "tarnbox.exe")});
        appdata::setAppData(logs.string());
        // Both managers are singletons, so phones left by an earlier test in the same process
        // would show up in this one's lists and expiry results.
        BleDevicesManager::getInstance()->clearAllDevices();
        WlanDevicesManager::getInstance()->clearDevices();
    }
    void TearDown() override {
        BleDevicesManager::getInstance()->clearAllDevices();
        WlanDevicesManager::getInstance()->clearDevices();
    }

    // A reporter's throttle sleeps on the manual clock; the number of sleeps is counted.
    static void sleepOn(DeviceListReporter& r, platform::testing::ManualClock& c, int& sleeps) {
        // Each wait moves the clock by the very time asked for, so the throttle's next check finds
        // it passed. The clock and the counter are captured by reference and must live as long as
        // the reporter may still sleep. The counter is a plain int: read it after a direct
        // sendDevices(), not while a push started by update() may be running.
        r.setSleeper([&c, &sleeps](std::chrono::milliseconds d) {
            c.advanceMs(d.count());
            ++sleeps;
            return true;
        });
    }
    // The BLE log holds text (its lines are written asynchronously).
    bool bleLogged(const std::string& text) {
        // The file name is worked out once; the file itself is read again on each try until the
        // text turns up or the 20 s are over.
        const auto file = platform::testing::todaysServiceLog(logs, "ConnServiceBle_");
        return waitUntil([&] { return platform::testing::readFile(file).find(text) != std::string::npos; }, 20s);
    }
    // A line of the debug output (which every main-log line also reaches).
    bool mainLogged(const std::string& text) { return tp.debugOutput().contains(text); }
    // Bodies come back in the order in which the peer lists its requests. A request can be listed
    // before it is answered, so finding a body here does not mean the push is over; isSending()
    // tells that.
    std::vector<std::string> bodies(const std::string& uri) {
        std::vector<std::string> out;
        for (const auto& s : suite.seen()) {
            if (s.uri == uri) out.push_back(s.body);
        }
        return out;
    }
    // The two kinds differ in appType (1 or 2) and in bit 0x80 of the version (0x81 or 0x01). The
    // tests expect only the first kind to be reported to the suite and dropped by the BLE expiry.
    // The time is taken at the call, so a phone's age starts when it is made here.
    static osko::bledevice blePhone(const std::string& id, const std::string& name, bool suiteClient) {
        osko::bledevice d;
        d.id = id;
        d.deviceName = name;
        d.appType = suiteClient ? 1 : 2;
        d.version = suiteClient ? 0x81 : 0x01;
        d.last_update_time = osko::bledevice::nowMs();
        return d;
    }
};

}  // namespace

TEST_F(DeviceLists, TheThrottleKeepsStampedPushesApart) {
    ReportDevices reporter;
    int sleeps = 0;
    sleepOn(reporter.reporter(), clock, sleeps);
    // The throttle checks the age of the last stamp and waits 200 ms while it is too young. In the
    // second row the age is 1500 + 12 x 200 = 3900 ms at the 13th check, which is not enough, and
    // 4100 ms at the 14th.
    const struct {
        std::int64_t after;    // ms since the last stamped push
        int sleeps;            // 200 ms waits before the push
        bool stamped;          // the push became the new last push
    } steps[] = {
        {0, 0, true},      // the first push goes at once
        {1500, 13, true},  // passes at its 14th check, 4100 ms after the last push
        {500, 15, false},  // waits all 15 checks, then pushes without a stamp
        {600, 0, true},    // 4100 ms after the stamp: at once
    };
    std::uint64_t lastStamp = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.after);
        // Each row starts where the one before left the clock. After the 500 ms row and its 15
        // waits the stamp is 500 + 15 x 200 = 3500 ms old, and 600 ms more make the 4100 ms of the
        // last row; the unstamped push in between does not count.
        clock.advanceMs(s.after);
        sleeps = 0;
        EXPECT_TRUE(reporter.sendDevices(reporter.reporter().url()));
        EXPECT_EQ(sleeps, s.sleeps);
        if (s.stamped) {
            // Exact equality works because the manual clock stands still between the stamp and
            // this check.
            EXPECT_EQ(reporter.reporter().lastPushTime(), static_cast<std::uint64_t>(clock.steadyNowMs()));
            lastStamp = reporter.reporter().lastPushTime();
        } else {
            EXPECT_EQ(reporter.reporter().lastPushTime(), lastStamp);
        }
        EXPECT_FALSE(reporter.reporter().isSending());
    }
    // All four pushes arrive, also the one that ran out of checks: the throttle delays a push but
    // does not drop it. With no phone known, the body is an empty array and not an empty text.
    EXPECT_EQ(bodies("/queryAll"), std::vector<std::string>(4, "[]"));
}

TEST_F(DeviceLists, TheBleListHoldsThePhonesOfThePcSuiteThatSerialise) {
    auto* registry = BleDevicesManager::getInstance();
    registry->addDevice("0a0b0c0d", blePhone("0a0b0c0d", demo::kPhoneName, true));
    registry->addDevice("01020304", blePhone("01020304", "Kapo only", false));
    // The name ends in the first two bytes of a three-byte UTF-8 character, which nlohmann::json
    // refuses to dump. Such a phone is left out and the rest of the list still goes.
    registry->addDevice("0e0f1011", blePhone("0e0f1011", "bad \xE4\xB8", true));

    ReportDevices reporter;
    EXPECT_TRUE(reporter.sendDevices(reporter.reporter().url()));
    const auto sent = bodies("/queryAll");
    ASSERT_EQ(sent.size(), 1u);
    const json list = json::parse(sent[0]);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], blePhone("0a0b0c0d", demo::kPhoneName, true).toJson());
    EXPECT_EQ(sent[0], "[" + list[0].dump() + "]");  // compact, keys in order
    // Exactly one error line is expected: the phone with the broken name causes it, while the
    // phone of the other kind is left out without an error.
    const auto lines = tp.debugOutput().lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("[ReportDevices::checkDeviceInvalid] json throw an error:") !=
                                       std::string::npos;
                            }),
              1);
    // The log holds the same text as the body here, unlike the log of the LAN list, where two
    // members are masked.
    EXPECT_TRUE(bleLogged("]:ble sendDevices content: " + sent[0] + "\r\n"));
}

TEST_F(DeviceLists, TheLanListKeepsTheAddressesInOrderAndSendsBooleans) {
    osko::wlandevice phone;
    phone.deviceId = "1a2b3c4d";
    phone.deviceName = "Demo Phone 2";
    phone.account = "138****0000";
    phone.openId = "abc";
    phone.ips = {"192.168.3.7", "10.0.0.9"};
    phone.isOpenIdSame = true;
    phone.isAccountFull = false;
    phone.guide = "g1";
    // lastSeen is not part of the body expected below, whereas isDeviceNameFull, which is not set
    // here, goes out as true.
    phone.lastSeen = static_cast<std::uint64_t>(clock.steadyNowMs());
    ASSERT_TRUE(WlanDevicesManager::getInstance()->addDevice(phone.deviceId, phone));

    WlanReportDevices reporter;
    EXPECT_TRUE(reporter.sendDevices(reporter.reporter().url()));
    // The whole text is compared, so a flag written as 0 or 1 would fail. The keys are
    // alphabetical because nlohmann::json keeps its objects sorted.
    EXPECT_EQ(bodies("/SSDPQueryAll"),
              std::vector<std::string>{
                  R"([{"account":"138****0000","deviceId":"1a2b3c4d","deviceName":"Demo Phone 2","deviceType":"phone",)"
                  R"("guide":"g1","ip":["192.168.3.7","10.0.0.9"],"isAccountFull":false,"isDeviceNameFull":true,)"
                  R"("isOpenIdSame":true,"openId":"abc"}])"});
    // The log shows the list without the phone's open id (nor its account).
    EXPECT_TRUE(bleLogged(
        R"(]:wlan sendDevices content: [{"account":"****","deviceId":"1a2b3c4d","deviceName":"Demo Phone 2",)"
        R"("deviceType":"phone","guide":"g1","ip":["192.168.3.7","10.0.0.9"],"isAccountFull":false,)"
        R"("isDeviceNameFull":true,"isOpenIdSame":true,"openId":"****"}])"));
    // Has to come after the wait above: before the line is written, the file would lack the open
    // id in any case. The quotes in the search match the whole value only.
    EXPECT_EQ(platform::testing::readFile(platform::testing::todaysServiceLog(logs, "ConnServiceBle_")).find("\"abc\""),
              std::string::npos);
}

TEST_F(DeviceLists, NothingIsSentWhileThePcSuiteDoesNotRun) {
    // The process id is the same, but this entry gives no path into the install folder as the one
    // from SetUp() does, and a name alone does not count as the suite running.
    processes.set({{77, 1, "Tarnbox.exe"}});
    WlanReportDevices reporter;
    EXPECT_FALSE(reporter.sendDevices(reporter.reporter().url()));
    // A refused push has to leave the sending flag clear too, just like one that was sent.
    EXPECT_FALSE(reporter.reporter().isSending());
    EXPECT_TRUE(suite.seen().empty());
}

TEST_F(DeviceLists, AChangePushesOnTheReportersThread) {
    WlanReportDevices reporter;
    reporter.update();
    // The change is pushed in the background, so the request has to be waited for.
    EXPECT_TRUE(waitUntil([&] { return bodies("/SSDPQueryAll").size() == 1; }, 20s));
    EXPECT_EQ(bodies("/SSDPQueryAll")[0], "[]");
    reporter.reporter().stop();
    reporter.update();  // stopped: ignored
}

TEST_F(DeviceLists, BleExpiryDropsOnlyTheSuitesPhonesAfter31Seconds) {
    auto* registry = BleDevicesManager::getInstance();
    registry->addDevice("0a0b0c0d", blePhone("0a0b0c0d", demo::kPhoneName, true));
    registry->addDevice("01020304", blePhone("01020304", "Kapo only", false));
    DeviceDelete expiry({});

    // Both phones are stamped at the same clock reading, so age cannot explain why one of them
    // stays: at 30999 ms neither goes, at 31000 ms only the suite's phone does.
    clock.advanceMs(30999);
    EXPECT_FALSE(expiry.deleteExpiredBleDevices());
    clock.advanceMs(1);
    EXPECT_TRUE(expiry.deleteExpiredBleDevices());
    EXPECT_TRUE(bleLogged(std::string("]:erase device: ") + demo::kPhoneName + ", 0a0b0c0d\r\n"));
    osko::bledevice left;
    EXPECT_FALSE(registry->getDevice("0a0b0c0d", left));
    EXPECT_TRUE(registry->getDevice("01020304", left));  // announces only the product client
    // The result tells whether this call dropped something, not whether phones remain: one is
    // still registered, yet the answer is false.
    EXPECT_FALSE(expiry.deleteExpiredBleDevices());
}

TEST_F(DeviceLists, AnExpiryTurnTellsItsObserversOnlyWhenItDroppedAPhone) {
    // Declared before expiry, which is given its address, so it still exists when expiry is
    // destroyed.
    CountingObserver observer;
    osko::wlandevice phone;
    phone.deviceId = "1a2b3c4d";
    phone.lastSeen = static_cast<std::uint64_t>(clock.steadyNowMs());
    ASSERT_TRUE(WlanDevicesManager::getInstance()->addDevice(phone.deviceId, phone));
    DeviceDelete expiry({&observer});
    // The call returns while the loop goes on in the background; from here the loop and the test
    // run side by side.
    expiry.WlanDeviceExpiryLoop(10);
    // Turns that drop nothing tell nobody: the phone is still there after some of them.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(observer.updates.load(), 0);
    osko::wlandevice still;
    EXPECT_TRUE(WlanDevicesManager::getInstance()->getDevice(phone.deviceId, still));
    // The loop turns in real time, but a phone's age comes from the manual clock, so this single
    // step makes a coming turn drop the phone.
    clock.advanceMs(31000);
    EXPECT_TRUE(waitUntil([&] { return observer.updates.load() == 1; }, 20s));
    // Stopping before the last look makes the count final. It is still one, since turns after the
    // drop found nothing more to remove.
    expiry.stop();
    EXPECT_EQ(observer.updates.load(), 1);
}

TEST_F(DeviceLists, TheRememberedPhonesGoOutSpacedAndOnlyWhileThePcSuiteRuns) {
    // Releasing both singletons first gives this test an empty manager and a reporter without an
    // earlier stamp, so its first push does not wait.
    DeviceWaitForPreConnectManager::releaseInstance();
    ReportDevicesV2::releaseInstance();
    const auto manager = DeviceWaitForPreConnectManager::getInstance();
    // Makes a remembered phone from the shared sample entry, with its own business id and name.
    // The result of readRecord() is dereferenced directly, so the entry has to be one that it
    // accepts.
    const auto record = [](const std::string& businessId, const std::string& name) {
        json e = preconnecttest::PreconnectWorld::entry({"10.0.0.7"});
        e["bizInfo"]["conn_base"]["businessId"] = businessId;
        e["name"] = name;
        return *FarawayDeviceBase::readRecord(e);
    };
    const auto listed = std::make_shared<DeviceWaitForPreConnect>("61616161", record("aaaa", "Listed"));
    const auto disabled = std::make_shared<DeviceWaitForPreConnect>("62626262", record("bbbb", "Disabled"));
    // Inserted like the other phone, but a disabled one is left out of the pushed list, so the
    // body below has a single element.
    disabled->setEnabled(false);
    manager->insertDevice("61616161", listed);
    manager->insertDevice("62626262", disabled);

    std::mutex m;
    std::vector<std::int64_t> arrivals;
    // Arrival times come from the manual clock, so the gap measured below is the throttle's own
    // and does not depend on how fast the machine is. The lock is needed because the test reads
    // the list while the peer may be adding to it.
    suite.setScript([&](const FakeHttpPeer::Seen&) {
        std::lock_guard lock(m);
        arrivals.push_back(clock.steadyNowMs());
        return FakeHttpPeer::Answer{200, "ok"};
    });
    const auto reporter = ReportDevicesV2::getInstance();
    int sleeps = 0;
    sleepOn(reporter->reporter(), clock, sleeps);
    reporter->update();
    ASSERT_TRUE(waitUntil([&] { return bodies("/RH2RF_PUSH_GATT_CLIENT_LIST").size() == 1; }, 20s));
    EXPECT_EQ(json::parse(bodies("/RH2RF_PUSH_GATT_CLIENT_LIST")[0]), json::array({listed->toDeviceListJson()}));
    // A change a second later goes out 4000 ms after the first push.
    ASSERT_TRUE(waitUntil([&] { return !reporter->reporter().isSending(); }));
    // 1000 ms plus the 15 waits of 200 ms that the throttle allows make 4000 ms, so the second
    // push arrives right at the minimum gap.
    clock.advanceMs(1000);
    reporter->update();
    // The peer lists a request before its script answers it: wait for the script's own record.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(m);
        return arrivals.size() == 2;
    }, 20s));
    EXPECT_EQ(bodies("/RH2RF_PUSH_GATT_CLIENT_LIST").size(), 2u);
    {
        std::lock_guard lock(m);
        EXPECT_GE(arrivals[1] - arrivals[0], DeviceListReporter::kMinGapMs);
    }
    EXPECT_TRUE(waitUntil([&] { return mainLogged("[INTERACTION][CONNSERVERT_TO_TARNBOX] SendDevices content:"); }));
    ASSERT_TRUE(waitUntil([&] { return !reporter->reporter().isSending(); }));
    processes.set({{77, 1, "Tarnbox.exe"}});
    // Moving the clock by the whole gap rules the throttle out, which leaves the missing suite as
    // the reason for the refusal.
    clock.advanceMs(DeviceListReporter::kMinGapMs);
    EXPECT_FALSE(reporter->sendDevices(reporter->reporter().url()));
    EXPECT_EQ(suite.seen().size(), 2u) << "nothing is sent while the PC suite does not run";
    // Searching line by line lets a failure print the very line that holds the text.
    for (const auto& l : tp.debugOutput().lines()) EXPECT_EQ(l.find("phone-owner-7"), std::string::npos) << l;
    ReportDevicesV2::releaseInstance();
    DeviceWaitForPreConnectManager::releaseInstance();
}

TEST_F(DeviceLists, APushUnderWayWhenTheRememberedPhonesStopMakesNoManagerAgain) {
    DeviceWaitForPreConnectManager::releaseInstance();
    ReportDevicesV2::releaseInstance();
    const auto reporter = ReportDevicesV2::getInstance();
    // The first push stamps the throttle, so the next one waits in it: there it is held.
    std::mutex m;
    std::condition_variable cv;
    bool holding = false, released = false;
    // Holds the push inside the throttle until the test sets released; the 20 s limit keeps a
    // failed test from hanging. Moving the clock by the whole gap then lets the next check pass,
    // so one wait is enough.
    reporter->reporter().setSleeper([&](std::chrono::milliseconds) {
        std::unique_lock lock(m);
        holding = true;
        cv.notify_all();
        cv.wait_for(lock, 20s, [&] { return released; });
        clock.advanceMs(DeviceListReporter::kMinGapMs);
        return true;
    });
    DeviceWaitForPreConnectManager::getInstance()->insertDevice(
        "61616161", std::make_shared<DeviceWaitForPreConnect>("61616161", *FarawayDeviceBase::readRecord([] {
            json e = preconnecttest::PreconnectWorld::entry({"10.0.0.7"});
            e["bizInfo"]["conn_base"]["businessId"] = "aaaa";
            return e;
        }())));
    reporter->update();
    ASSERT_TRUE(suite.waitFor("/RH2RF_PUSH_GATT_CLIENT_LIST", 1));
    // The first push has to be finished, with its stamp set, before the second update(): that
    // stamp is what sends the next push into the sleeper.
    ASSERT_TRUE(waitUntil([&] { return !reporter->reporter().isSending(); }));
    reporter->update();
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return holding; }));
    }
    // The service stops its remembered phones while the push waits.
    DeviceWaitForPreConnectManager::getInstance()->stop();
    DeviceWaitForPreConnectManager::releaseInstance();
    {
        std::lock_guard lock(m);
        // Set only after the manager is gone. Let go any earlier, the push could still find the
        // manager and its phone.
        released = true;
    }
    cv.notify_all();
    ASSERT_TRUE(suite.waitFor("/RH2RF_PUSH_GATT_CLIENT_LIST", 2));
    ASSERT_TRUE(waitUntil([&] { return !reporter->reporter().isSending(); }));
    // A phone was inserted before the first push, yet this body is empty: the phones are read
    // after the throttle wait, and a missing manager counts as having none.
    EXPECT_EQ(bodies("/RH2RF_PUSH_GATT_CLIENT_LIST")[1], "[]");
    // peekInstance() only looks; getInstance() would create a manager and spoil the check.
    EXPECT_EQ(DeviceWaitForPreConnectManager::peekInstance(), nullptr) << "the stopped manager was made again";
    ReportDevicesV2::releaseInstance();
    DeviceWaitForPreConnectManager::releaseInstance();
}

TEST_F(DeviceLists, ASignOutPushesTheEmptiedRememberedListToThePcSuite) {
    DeviceWaitForPreConnectManager::releaseInstance();
    ReportDevicesV2::releaseInstance();
    const auto manager = DeviceWaitForPreConnectManager::getInstance();
    json e = preconnecttest::PreconnectWorld::entry({"10.0.0.7"});
    e["bizInfo"]["conn_base"]["businessId"] = "aaaa";
    manager->insertDevice("61616161", std::make_shared<DeviceWaitForPreConnect>("61616161", *FarawayDeviceBase::readRecord(e)));
    const auto reporter = ReportDevicesV2::getInstance();
    int sleeps = 0;
    sleepOn(reporter->reporter(), clock, sleeps);
    // No update() is called in this test, so signOut() itself has to set off the push. The
    // reporter is created beforehand and, being fresh, sends without a throttle wait.
    manager->signOut();
    ASSERT_TRUE(suite.waitFor("/RH2RF_PUSH_GATT_CLIENT_LIST", 1, 5s)) << "the PC suite heard nothing of the sign-out";
    // The phone inserted above is already gone when the body is built. The suite is sent an
    // explicit empty list rather than no message.
    EXPECT_EQ(bodies("/RH2RF_PUSH_GATT_CLIENT_LIST")[0], "[]");
    ASSERT_TRUE(waitUntil([&] { return !reporter->reporter().isSending(); }));
    ReportDevicesV2::releaseInstance();
    DeviceWaitForPreConnectManager::releaseInstance();
}
