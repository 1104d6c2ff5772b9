/*
 * Checks when the service's main loop closes an idle Wi-Fi Direct group. The loop runs on its own
 * thread and reads a clock that moves only when the test advances it, so a whole idle period
 * passes in an instant. Each case sets up a phone or a connection state, lets one period pass and
 * looks at whether the group is still open.
 */
#include <gtest/gtest.h>

#include <thread>

#include "BluetoothConnect/NetworkShare/WfdShare.h"
#include "TestPlatform.h"
#include "Worker.h"
#include "harboService.h"

using platform::testing::waitUntil;

namespace {

// The service's main loop on a hand-moved clock, with the PC's simulated Wi-Fi Direct.
struct WfdIdleRule : ::testing::Test {
    // Declared before the platform that uses it, so that it outlives it.
    platform::testing::ManualClock clock;
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) { h.useClock(clock); },
                                       [](platform::Settings& s) { s.portTarnbox = 1; }};
    platform::sim::SimWifiDirect& wifiDirect = tp.host().simWorld().wifiDirect();
    CharboServiceModule module;
    std::thread service;

    // The share object is one for the whole process, so one left by an earlier test is dropped
    // first.
    WfdIdleRule() { WfdShare::releaseInstance(); }
    void start() {
        module.setLoopWaitMs(5);
        module.setExitHandler([](int) {});
        module.worker()->setRfcommRetryPause(std::chrono::milliseconds(0));
        service = std::thread([this] { module.Run(); });
        ASSERT_TRUE(waitUntil([&] { return tp.debugOutput().contains("notifySubscribers event is: DeviceListUpdate"); }));
    }
    // The loop thread is stopped and joined before the share object is released, so it cannot use
    // the object meanwhile.
    void TearDown() override {
        if (service.joinable()) {
            module.HandlerEx(CharboServiceModule::kStop, 0);
            service.join();
        }
        tp.host().simWorld().drain();
        WfdShare::releaseInstance();
    }
    // Lets one checking period pass and waits until the loop has made its check.
    void passOnePeriod() {
        // One millisecond past the limit, so the period has surely run out.
        clock.advanceMs(CharboServiceModule::kWfdIdleMs + 1);
        // The clock now stands still, so the elapsed time can fall below the limit only when the
        // loop makes its check and starts a new period.
        ASSERT_TRUE(waitUntil([&] { return module.worker()->wfdElapsedMs() < CharboServiceModule::kWfdIdleMs; }));
    }
};

}  // namespace

TEST_F(WfdIdleRule, AGroupWithoutPhoneIsStoppedUnlessAConnectionIsUnderWay) {
    start();
    struct Case {
        const char* name;
        bool phoneInGroup;
        bool connecting;     // a connection is being made
        bool preconnecting;  // a remembered phone's primary connection runs
        bool stopped;
    };
    const Case cases[] = {
        {"idle", false, false, false, true},
        {"phone in the group", true, false, false, false},
        {"connection under way", false, true, false, false},
        {"primary connection under way", false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto wfd = WfdShare::getInstance();
        // The idle case closes the group, while the others leave it open for the next case.
        if (!wfd->isStarted()) {
            ASSERT_TRUE(wfd->start());
        }
        platform::sim::SimWfdPhone phone;
        phone.id = "wfd#1";
        if (c.phoneInGroup) {
            wfd->setDeviceKey("PHONE-1");
            ASSERT_TRUE(wifiDirect.requestConnection(phone));
            ASSERT_TRUE(tp.host().simWorld().drain());
            ASSERT_EQ(wfd->getWfdDeviceCount(), 1);
        }
        // The worker's flags say that a connection may be made, the opposite of the case's fields,
        // hence the negation.
        module.worker()->SetIsCanConnectDeivce(!c.connecting);
        module.worker()->setIsCanPrimaryConnect(!c.preconnecting);

        passOnePeriod();
        EXPECT_EQ(wfd->isStarted(), !c.stopped);
        EXPECT_EQ(wifiDirect.advertising(), !c.stopped);

        module.worker()->SetIsCanConnectDeivce(true);
        module.worker()->setIsCanPrimaryConnect(true);
        if (c.phoneInGroup) {
            ASSERT_TRUE(wifiDirect.disconnect(phone.id));
            ASSERT_TRUE(tp.host().simWorld().drain());
        }
    }
    EXPECT_TRUE(tp.debugOutput().contains("wifi direct open more than 3 min and no  connect device"));

    // Once idle again, the group left open above goes at the next check.
    passOnePeriod();
    EXPECT_FALSE(WfdShare::getInstance()->isStarted());
}
