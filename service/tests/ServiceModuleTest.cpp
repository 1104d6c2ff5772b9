#include <gtest/gtest.h>
#include <signal.h>

#include <Poco/Net/ServerSocket.h>

#include <algorithm>
#include <thread>

#include "BlePhonePayloads.h"
#include "DeviceHandler/DeviceWaitForPreConnect.h"
#include "DeviceHandler/DeviceWaitForPreConnectManager.h"
#include "EventTestSupport.h"
#include "Sqlite3/DatabaseContent.h"
#include "TestChild.h"
#include "TestPlatform.h"
#include "platform/debug_output.h"
#include "platform/sim_adapters.h"
#include "UsbFastConnection.h"
#include "Utils/TestHooks.h"
#include "Utils/Utils.h"
#include "platform/registry.h"
#include "platform/sim_world.h"
#include "Worker.h"
#include "harboService.h"
#include "MsgServer/MsgServer.h"
#include "WlanDevicesManager.h"
#include "DeviceHandler/WlanDeviceObservers.h"
#include "DeviceHandler/BleDevicesManager.h"
#include "DeviceHandler/BleDeviceObservers.h"

using platform::testing::waitUntil;

namespace {
struct ServiceModule : ::testing::Test {
    platform::testing::TestPlatform tp;
    RecordingSubscriber events;
    ScopedSubscription subscription{events};
};
}  // namespace

TEST_F(ServiceModule, ControlCodes) {
    CharboServiceModule m;
    struct Case {
        std::uint32_t control;
        std::uint32_t answer;
        const char* logged;
    } cases[] = {
        {2, 0, "OnPause  ..."}, {3, 0, "OnContinue  ..."}, {5, 0, "OnShutdown  ..."}, {4, 0, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m.HandlerEx(c.control, 0), c.answer);
        if (c.logged) {
            EXPECT_TRUE(tp.debugOutput().contains(c.logged));
        }
    }
    for (std::uint32_t control = 6; control <= 13; ++control) EXPECT_EQ(m.HandlerEx(control, 0), 120u);
    EXPECT_TRUE(tp.debugOutput().contains("Bad service request"));
}

TEST_F(ServiceModule, LogonAndUnlockPublishLogOnEvent) {
    CharboServiceModule m;
    struct Case {
        std::uint32_t type;
        const char* logged;
        bool publishes;
    } cases[] = {
        {CharboServiceModule::kLogon, "OnSessionChange WTS_SESSION_LOGON  ...", true},
        {CharboServiceModule::kUnlock, "OnSessionChange WTS_SESSION_UNLOCK  ...", true},
        {CharboServiceModule::kLogoff, "OnSessionChange WTS_SESSION_LOGOFF  ...", false},
        {CharboServiceModule::kLock, "OnSessionChange WTS_SESSION_LOCK  ...", false},
        {3, nullptr, false},
    };
    std::size_t expected = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(m.HandlerEx(CharboServiceModule::kSessionChange, c.type), 0u);
        if (c.logged) {
            EXPECT_TRUE(tp.debugOutput().contains(c.logged));
        }
        expected += c.publishes;
        EXPECT_EQ(events.events().size(), expected);
    }
    for (const auto& e : events.events()) EXPECT_EQ(e, "LogOnEvent");
}

TEST_F(ServiceModule, RunsUntilStoppedAndFollowsTheSessions) {
    CharboServiceModule m;
    m.setLoopWaitMs(20);
    std::thread service([&] { m.Run(); });
    ASSERT_TRUE(waitUntil([&] { return tp.debugOutput().contains("[RunMessageLoop] Start harboService"); }));
    ASSERT_TRUE(waitUntil([&] { return m.worker()->m_messageThreadId.load() != 0; }));
    // The start-up publishes "DeviceListUpdate" once it is through.
    ASSERT_TRUE(waitUntil([&] { return !events.events().empty(); }));

    // The simulated machine's user locks and unlocks the session.
    auto& sessions = tp.host().simWorld().sessions();
    const auto console = tp.platform().sessions.activeConsoleSessionId();
    sessions.lock(console);
    sessions.unlock(console);
    const auto logOns = [&] {
        const auto e = events.events();
        return std::count(e.begin(), e.end(), std::string("LogOnEvent"));
    };
    ASSERT_TRUE(waitUntil([&] { return logOns() == 1; }));
    EXPECT_TRUE(tp.debugOutput().contains("OnSessionChange WTS_SESSION_LOCK  ..."));
    const auto e = events.events();
    EXPECT_EQ(e.front(), "DeviceListUpdate");  // published by the start-up

    EXPECT_EQ(m.HandlerEx(CharboServiceModule::kStop, 0), 0u);
    service.join();
    EXPECT_TRUE(tp.debugOutput().contains("OnStop end ..."));
    EXPECT_TRUE(tp.debugOutput().contains("handlerMessage end..."));
    const auto texts = tp.eventLog().texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "harboService: start Run  ...");
}

// A line the run held back as a repeat has its count written before the stop's last line, as the
// service runs (repeats held): a reader of the log's end finds nothing of the run after it.
TEST_F(ServiceModule, TheCountsOfHeldRepeatsComeBeforeTheStopsLastLine) {
    osko::testhooks::holdLogRepeats(true);
    CharboServiceModule m;
    m.setLoopWaitMs(20);
    std::thread service([&] { m.Run(); });
    ASSERT_TRUE(waitUntil([&] { return tp.debugOutput().contains("[RunMessageLoop] Start harboService"); }));
    const std::string repeated = "the prompt still waits for the user";
    for (int i = 0; i < 3; ++i) osko::Utils::writeLog(2, "%s", repeated.c_str());
    EXPECT_EQ(m.HandlerEx(CharboServiceModule::kStop, 0), 0u);
    service.join();
    osko::testhooks::holdLogRepeats(false);

    const auto lines = tp.debugOutput().lines();
    const auto at = [&](const std::string& end) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(end); });
    };
    const auto count = at(repeated + " (repeated 2 times)");
    const auto last = at("OnStop end ...");
    ASSERT_TRUE(count != lines.end()) << "the count was not written by the stop";
    ASSERT_TRUE(last != lines.end());
    EXPECT_TRUE(count < last) << "the count came after the stop's last line";
}

TEST(ServiceStart, AnAddressThatCannotBeHadEndsTheRunWithTheReasonInsteadOfRunningWithoutAnApi) {
    // An address of no interface of this machine: no wait makes it bindable.
    platform::testing::TestPlatform tp([](platform::PlatformHost&) {}, [](platform::Settings& s) {
        s.bindAddress = "192.0.2.1";
        s.portCommand = 0;
    });
    CharboServiceModule m;
    EXPECT_EQ(m.Run(), CharboServiceModule::kNoCommandApiExitCode);
    EXPECT_TRUE(tp.debugOutput().contains("the command API cannot listen on 192.0.2.1:0: "));
    EXPECT_FALSE(tp.debugOutput().contains("[RunMessageLoop] Start harboService"));
    // What started is stopped again.
    EXPECT_TRUE(tp.debugOutput().contains("OnStop end ..."));
    EXPECT_TRUE(tp.debugOutput().contains("handlerMessage end..."));
}

TEST(ServiceStart, ACommandPortAnotherProgramHoldsIsTakenOnceFreeWithoutEndingTheRun) {
    auto taken = std::make_unique<Poco::Net::ServerSocket>(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::uint16_t port = taken->address().port();
    platform::testing::TestPlatform tp([](platform::PlatformHost&) {}, [port](platform::Settings& s) { s.portCommand = port; });
    CharboServiceModule m;
    m.setLoopWaitMs(20);
    std::thread service([&] { m.Run(); });
    // The service runs, and says why nobody can reach it yet. The run goes on as soon as the port
    // is refused; who holds it is asked after that, which on a busy machine takes a while.
    ASSERT_TRUE(waitUntil([&] { return tp.debugOutput().contains("[RunMessageLoop] Start harboService"); }, std::chrono::seconds(60)));
    EXPECT_TRUE(waitUntil(
        [&] {
            return tp.debugOutput().contains("the command port 127.0.0.1:" + std::to_string(port) +
                                             " is held by a program of account");
        },
        std::chrono::seconds(30)));
    taken.reset();
    EXPECT_TRUE(waitUntil([&] { return tp.debugOutput().contains("http server listening on 127.0.0.1:" + std::to_string(port)); },
                          std::chrono::seconds(30)));
    EXPECT_EQ(m.HandlerEx(CharboServiceModule::kStop, 0), 0u);
    service.join();
    EXPECT_TRUE(tp.debugOutput().contains("OnStop end ..."));
}

TEST_F(ServiceModule, TheUsbWatchersRunWithTheServiceAndEndWithIt) {
    // The PC suite is installed; a phone that offers the fast connection is plugged in before the
    // service starts: the started watcher counts it as arrived and probes it.
    const platform::RegKey suite{platform::RegHive::LocalMachine, "SOFTWARE\\tarnbox", platform::RegView::Wow64_32};
    ASSERT_EQ(tp.platform().registry.createKey(suite), platform::RegStatus::Ok);
    ASSERT_EQ(tp.platform().registry.setValue(suite, "InstPath", platform::RegType::String,
                                              platform::regStringBytes((tp.stateDir() / "tarnbox").string())),
              platform::RegStatus::Ok);
    const platform::sim::SimUsbDevice device{.deviceName = "1-5", .name = "Phone"};
    auto phone = tp.host().simWorld().usbBus().mtpPhone(device);
    phone->offerFastConnection();
    tp.host().simWorld().usbBus().plug(device);

    CharboServiceModule m;
    m.setLoopWaitMs(20);
    std::thread service([&] { m.Run(); });
    ASSERT_TRUE(phone->waitForRequest(0x1001, std::chrono::seconds(30)));
    EXPECT_EQ(tp.host().simWorld().deviceNotifications().registrations(), 2u);
    EXPECT_EQ(m.HandlerEx(CharboServiceModule::kStop, 0), 0u);
    service.join();
    // Stopped: no registration is left and no attempt runs.
    EXPECT_EQ(tp.host().simWorld().deviceNotifications().registrations(), 0u);
    EXPECT_TRUE(UsbFastConnection::attemptsIdle());
}

namespace {

struct MainLoop : ::testing::Test {
    platform::testing::ManualClock clock;
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) { h.useClock(clock); }};
    CharboServiceModule module;
    std::atomic<int> exitCode{-1};
    std::thread service;

    // rfcommRetryPause: how long a go-check's turn sleeps after it restarted the advertisement.
    void start(std::chrono::milliseconds rfcommRetryPause = std::chrono::milliseconds(0)) {
        module.setLoopWaitMs(5);
        module.setExitHandler([this](int code) { exitCode = code; });
        module.worker()->setRfcommRetryPause(rfcommRetryPause);
        service = std::thread([this] { module.Run(); });
        // The start-up's end, however long a busy machine makes it.
        ASSERT_TRUE(waitUntil([&] { return tp.debugOutput().contains("notifySubscribers event is: DeviceListUpdate"); },
                              std::chrono::seconds(60)));
    }
    void TearDown() override {
        if (service.joinable()) {
            module.HandlerEx(CharboServiceModule::kStop, 0);
            service.join();
        }
    }
    // Lets the loop run a few whole turns after now: what it would do on the clock's time, it did.
    void letTurnsRun() {
        const auto from = module.turns();
        ASSERT_TRUE(waitUntil([&] { return module.turns() >= from + 3; }));
    }
    std::size_t count(const std::string& needle) {
        std::size_t n = 0;
        for (const auto& l : tp.debugOutput().lines()) n += l.find(needle) != std::string::npos;
        return n;
    }
};

}  // namespace

TEST_F(MainLoop, StartsUpInTheSystemsOrder) {
    start();
    const std::vector<std::string> order = {
        "[RunMessageLoop] Start harboService, current version is: 3.5.0.0",
        "WTSGetActiveConsoleSessionId",
        "Open reg SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters",
        "databaseOpenId: ",
        "[getBleApSsid] get osko AP ssid: osko_",
        "tarnbox install state: 0 ",
        "notifySubscribers event is: DeviceListUpdate",
    };
    const auto lines = tp.debugOutput().lines();
    std::size_t at = 0;
    for (const auto& step : order) {
        while (at < lines.size() && lines[at].find(step) == std::string::npos) ++at;
        EXPECT_LT(at, lines.size()) << "missing or out of order: " << step;
    }
}

TEST_F(MainLoop, TheStartUpStartsTheReportersTheExpiryLoopsTheWatchdogAndTheWlanRegistration) {
    // A Wi-Fi interface to register for, and a PC suite phone and a LAN phone long unheard.
    tp.host().simWorld().wlan().addInterface({"{5a0e3f4c-0000-4000-8000-000000000001}", "Simulated Wi-Fi Adapter"});
    osko::bledevice ble;
    ble.id = "0a0b0c0d";
    ble.deviceName = "Phone";
    ble.appType = 1;
    ble.version = 0x81;
    ble.last_update_time = osko::bledevice::nowMs();
    BleDevicesManager::getInstance()->clearAllDevices();
    BleDevicesManager::getInstance()->addDevice(ble.id, ble);
    osko::wlandevice lan;
    lan.deviceId = "1a2b3c4d";
    lan.lastSeen = static_cast<std::uint64_t>(clock.steadyNowMs());
    WlanDevicesManager::getInstance()->clearDevices();
    ASSERT_TRUE(WlanDevicesManager::getInstance()->addDevice(lan.deviceId, lan));
    clock.advanceMs(60000);
    RecordingSubscriber events;
    ScopedSubscription subscription{events};
    start();

    // The device-list reporters listen to their registries.
    EXPECT_EQ(BleDeviceObservers().size(), 1u);
    EXPECT_EQ(WlanDeviceObservers().size(), 1u);
    // The expiry loops of both lists run: the phones unheard for a minute go.
    osko::bledevice gone;
    EXPECT_TRUE(waitUntil([&] { return !BleDevicesManager::getInstance()->getDevice(ble.id, gone); }, std::chrono::seconds(20)));
    osko::wlandevice lanGone;
    EXPECT_TRUE(waitUntil([&] { return !WlanDevicesManager::getInstance()->getDevice(lan.deviceId, lanGone); }, std::chrono::seconds(20)));
    // The remembered phones' expiry loop and the command server's watchdog run.
    EXPECT_TRUE(waitUntil([&] { return tp.debugOutput().contains("start RemoveStrategyThread!"); }));
    EXPECT_TRUE(module.msgServer()->supervising());
    // Registered for the WLAN radio's notifications (the last step of the start-up): the radio
    // going off is published.
    ASSERT_TRUE(waitUntil([&] { return tp.host().simWorld().wlan().notificationRegistrations() > 0; }));
    platform::WlanNotification off;
    off.source = platform::kWlanSourceAcm;
    off.code = platform::kWlanAcmOperationalStateChange;
    off.interfaceGuid = "{5a0e3f4c-0000-4000-8000-000000000001}";
    off.firstData = platform::kWlanRadioStateOff;
    tp.host().simWorld().wlan().injectNotification(off);
    EXPECT_TRUE(waitUntil([&] {
        const auto e = events.events();
        return std::find(e.begin(), e.end(), std::string("WifiCloseEvent")) != e.end();
    }));

    // The stop undoes each: nothing of the service stays registered in the process.
    module.HandlerEx(CharboServiceModule::kStop, 0);
    service.join();
    EXPECT_EQ(BleDeviceObservers().size(), 0u);
    EXPECT_EQ(WlanDeviceObservers().size(), 0u);
}

// A WLAN service that does not answer at the start (a network service slow at boot) costs the run
// nothing: the upkeep registers for the radio's notices once it answers with an interface.
TEST_F(MainLoop, TheWlanRegistrationIsMadeByTheUpkeepOnceTheWlanServiceAnswers) {
    auto& wlan = tp.host().simWorld().wlan();
    wlan.setServiceAvailable(false);
    RecordingSubscriber events;
    ScopedSubscription subscription{events};
    start();
    ASSERT_TRUE(waitUntil([&] { return count(" Failed to enumerate WLAN interfaces.") == 1; }));
    clock.advanceMs(5001);
    letTurnsRun();
    EXPECT_EQ(wlan.notificationRegistrations(), 0u);
    EXPECT_EQ(count(" Failed to enumerate WLAN interfaces."), 1u) << "the same reason is logged once";

    wlan.addInterface({"{5a0e3f4c-0000-4000-8000-000000000002}", "Simulated Wi-Fi Adapter"});
    wlan.setServiceAvailable(true);
    clock.advanceMs(5001);
    ASSERT_TRUE(waitUntil([&] { return wlan.notificationRegistrations() == 1; }));
    wlan.setRadioOn(false);
    EXPECT_TRUE(waitUntil([&] {
        const auto e = events.events();
        return std::find(e.begin(), e.end(), std::string("WifiCloseEvent")) != e.end();
    }));
    clock.advanceMs(5001);
    letTurnsRun();
    EXPECT_EQ(wlan.notificationRegistrations(), 1u) << "registered once";
}

TEST_F(MainLoop, GoCheckRunsEveryFiveSeconds) {
    start();
    const auto checks = [&] { return count("Config.db open fail"); };
    letTurnsRun();
    EXPECT_EQ(checks(), 0u);
    clock.advanceMs(5001);
    ASSERT_TRUE(waitUntil([&] { return checks() == 1; }));
    letTurnsRun();
    EXPECT_EQ(checks(), 1u);
    clock.advanceMs(5001);
    ASSERT_TRUE(waitUntil([&] { return checks() == 2; }));
}

TEST_F(MainLoop, AConnectionAttemptThatNeverEndsRestartsTheService) {
    start();
    module.worker()->SetIsCanConnectDeivce(false);
    clock.advanceMs(119999);
    letTurnsRun();
    EXPECT_EQ(exitCode.load(), -1);
    clock.advanceMs(2);
    ASSERT_TRUE(waitUntil([&] { return exitCode.load() != -1; }));
    EXPECT_NE(exitCode.load(), 0);
    EXPECT_TRUE(tp.debugOutput().contains("Ble connect abnormal and timeout, restart service..."));
}

TEST_F(MainLoop, AnAttemptThatEndsInTimeDoesNot) {
    start();
    module.worker()->SetIsCanConnectDeivce(false);
    clock.advanceMs(119000);
    module.worker()->SetIsCanConnectDeivce(true);
    clock.advanceMs(5000);
    letTurnsRun();
    EXPECT_EQ(exitCode.load(), -1);
}

TEST_F(MainLoop, ASecondStopSignalWhileTheStopWaitsEndsTheProcessAtOnce) {
    // A go-check's turn that takes its time (the PC has no Bluetooth: the turn restarts the
    // advertisement and pauses): the stop waits for that turn to end.
    start(std::chrono::seconds(3));
    const auto tries = [&] { return count("BlePublisher is not ready and try BlePublisher"); };
    const auto before = tries();
    clock.advanceMs(5001);
    ASSERT_TRUE(waitUntil([&] { return tries() > before; }));
    module.onStopSignal(SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return tp.debugOutput().contains("OnStop  ..."); }));
    EXPECT_EQ(exitCode.load(), -1);
    // The same signal again at once is the same request (as `timeout` delivers it twice).
    module.onStopSignal(SIGTERM);
    EXPECT_EQ(exitCode.load(), -1);
    EXPECT_TRUE(tp.debugOutput().contains("stop signal 15 again at once: the same stop, which goes on"));
    clock.advanceMs(CharboServiceModule::kSameStopSignalMs);
    module.onStopSignal(SIGINT);
    EXPECT_EQ(exitCode.load(), 128 + SIGINT) << "the second signal ends the process on its own thread, at once";
    EXPECT_FALSE(tp.debugOutput().contains("OnStop end ..."));
    // (Here the process has ended; in the test the stop goes on to its end.)
    service.join();
    EXPECT_TRUE(tp.debugOutput().contains("OnStop end ..."));
}

TEST_F(MainLoop, TimerMessagesAreTakenByTheLoop) {
    start();
    module.worker()->m_ssdpTick = false;
    clock.advanceMs(5000);
    ASSERT_TRUE(waitUntil([&] { return module.worker()->m_ssdpTick.load(); }));
}

TEST_F(MainLoop, ScanningStartsOnceThePcHasABluetoothAddress) {
    auto& world = tp.host().simWorld();
    world.bluetooth().addAdapter({}, platform::RadioState::On);
    start();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // No Bluetooth address yet: the one-time start waits for it, turn after turn.
    EXPECT_EQ(count("Auto to start scanning phones..."), 0u);
    EXPECT_EQ(world.bleScanning().watchersCreated(), 0);
    world.adapters().addAdapter(platform::sim::bluetoothPanAdapter({0x02, 0x48, 0x42, 0x00, 0x00, 0x01}));
    ASSERT_TRUE(waitUntil([&] { return world.bleScanning().watchersRunning() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(count("Auto to start scanning phones..."), 1u);
    EXPECT_EQ(count("notifySubscribers event is: BluetoothOpenEvent"), 1u);
    EXPECT_EQ(world.bleScanning().watchersCreated(), 1);
}

TEST_F(MainLoop, TheUpkeepRestartsAWatcherThePlatformAborted) {
    auto& world = tp.host().simWorld();
    world.bluetooth().addAdapter({}, platform::RadioState::On);
    world.adapters().addAdapter(platform::sim::bluetoothPanAdapter({0x02, 0x48, 0x42, 0x00, 0x00, 0x01}));
    start();
    ASSERT_TRUE(waitUntil([&] { return world.bleScanning().watchersRunning() == 1; }));
    world.bleScanning().abortWatchers();
    EXPECT_EQ(world.bleScanning().watchersRunning(), 0);
    clock.advanceMs(5001);
    ASSERT_TRUE(waitUntil([&] { return world.bleScanning().watchersRunning() == 1; }));
    EXPECT_EQ(world.bleScanning().watchersCreated(), 2);
    EXPECT_EQ(world.bleScanning().receivedHandlers(), 1);
    EXPECT_TRUE(tp.debugOutput().contains("ble scanner was aborted by the platform, start it again"));
}

TEST_F(MainLoop, TheServiceStopEndsTheScanner) {
    auto& world = tp.host().simWorld();
    world.bluetooth().addAdapter({}, platform::RadioState::On);
    world.adapters().addAdapter(platform::sim::bluetoothPanAdapter({0x02, 0x48, 0x42, 0x00, 0x00, 0x01}));
    start();
    ASSERT_TRUE(waitUntil([&] { return world.bleScanning().watchersRunning() == 1; }));
    module.HandlerEx(CharboServiceModule::kStop, 0);
    service.join();
    EXPECT_EQ(world.bleScanning().watchersRunning(), 0);
    EXPECT_EQ(world.bleScanning().receivedHandlers(), 0);
}

TEST_F(MainLoop, ASameAccountPhoneHeardNearbyBecomesARememberedPhone) {
    auto& world = tp.host().simWorld();
    world.bluetooth().addAdapter({}, platform::RadioState::On);
    world.adapters().addAdapter(platform::sim::bluetoothPanAdapter({0x02, 0x48, 0x42, 0x00, 0x00, 0x01}));
    start();
    ASSERT_TRUE(waitUntil([&] { return world.bleScanning().watchersRunning() == 1; }));
    DatabaseContent::getInstance()->modify([](DatabaseContent::Record& r) {
        r.openId = "pc-open-id";
        r.accountHash = {0x12, 0x34, 0x56, 0x78};
    });
    blepayloads::LongForm phone;
    phone.id = {0x6A, 0x6B, 0x6C, 0x6D};
    phone.hash = {0x12, 0x34, 0x56, 0x78};
    const auto section = phone.bytes();
    auto air = world.bleScanning().addPhone(0x0000A1B2C3D4E5F7);
    ASSERT_TRUE(air->advertiseManufacturer(BleCompany::MAKER_ID, blepayloads::Bytes(section.begin() + 2, section.end())));
    ASSERT_TRUE(world.drain());
    ASSERT_TRUE(waitUntil([] { return DeviceWaitForPreConnectManager::getInstance()->getDevice("6a6b6c6d") != nullptr; }));
    const auto remembered = DeviceWaitForPreConnectManager::getInstance()->getDevice("6a6b6c6d");
    EXPECT_TRUE(remembered->isNearbyValid());
}

// The watchdog ends the process without its destructors (as a second stop signal does): the
// lines that say why still reach standard error, here read as a journal that falls behind
// reads it, so that the debug output's writer has lines on their way at the end.
TEST(ServiceEnd, TheWatchdogsExitWritesTheLinesQueuedForStandardError) {
    if (platform::testing::testChildPart() == "watchdog") {
        platform::StderrDebugOutput out;
        platform::testing::ManualClock clock;
        platform::testing::TestPlatform tp{[&](platform::PlatformHost& h) {
            h.useClock(clock);
            h.useDebugOutput(out);
        }};
        CharboServiceModule module;  // its own way out: the process ends
        module.setLoopWaitMs(5);
        module.worker()->setRfcommRetryPause(std::chrono::milliseconds(0));
        std::thread service([&] { module.Run(); });
        if (!waitUntil([&] { return module.turns() > 2; }, std::chrono::seconds(60))) std::_Exit(2);
        module.worker()->SetIsCanConnectDeivce(false);
        for (int i = 0; i < 1000; ++i) platform::current().debugOutput.write("filler " + std::to_string(i) + std::string(90, '.'));
        clock.advanceMs(CharboServiceModule::kBleConnectWatchdogMs + 1);
        std::this_thread::sleep_for(std::chrono::seconds(60));  // the watchdog ends the process long before
        std::_Exit(4);
    }
    platform::testing::TempDir temp;
    const auto r = platform::testing::runTestChild("watchdog", temp.path(), std::chrono::milliseconds(5),
                                                   std::chrono::seconds(120));
    EXPECT_TRUE(r.exited && r.exitCode == CharboServiceModule::kWatchdogExitCode)
        << "exited " << r.exited << ", code " << r.exitCode << ", signal " << r.signal << "\n" << r.out;
    EXPECT_NE(r.err.find("filler 999"), std::string::npos);
    EXPECT_NE(r.err.find("Ble connect abnormal and timeout, restart service..."), std::string::npos)
        << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
}
