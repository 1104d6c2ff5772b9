/*
 * Exercises EventRegister against a simulated WLAN service and checks what reaches a subscriber of
 * the process-wide EventPublisher. A test changes the radio or injects a raw notification, drains
 * the simulated world through settle(), and then reads the recorder. Without that drain an
 * expectation could run before the notification has been handled. Log lines are checked through
 * the platform's captured debug output, since failures to register are visible there and in the
 * result of addWlanEvent().
 */
#include <gtest/gtest.h>

#include "EventNotify/EventRegister.h"
#include "EventTestSupport.h"
#include "TestPlatform.h"
#include "platform/sim_world.h"

using platform::WlanNotification;

namespace {

struct EventRegisterTest : ::testing::Test {
    platform::testing::TestPlatform tp;
    platform::sim::SimWlan& wlan = tp.host().simWorld().wlan();
    // Declared before sub, so it is destroyed after it: the publisher has dropped its pointer by
    // the time the recorder goes away.
    RecordingSubscriber rec;
    ScopedSubscription sub{rec};

    // Everything the simulated WLAN service has sent so far has been handled.
    void settle() { ASSERT_TRUE(tp.host().simWorld().drain()); }
};

}  // namespace

TEST_F(EventRegisterTest, SwitchingTheRadioPublishesTheWifiEvents) {
    wlan.addInterface({"{6f1c0b7e-0000-4000-8000-000000000001}", "Wi-Fi"});
    // Built after the interface is added, because registration looks for an interface at
    // construction.
    EventRegister reg;
    wlan.setRadioOn(false);
    settle();
    EXPECT_EQ(rec.events(), std::vector<std::string>{"WifiCloseEvent"});
    EXPECT_TRUE(tp.debugOutput().contains(" WiFi is turned off."));
    wlan.setRadioOn(true);
    settle();
    EXPECT_EQ(rec.events(), (std::vector<std::string>{"WifiCloseEvent", "WifiOpenEvent"}));
    EXPECT_TRUE(tp.debugOutput().contains(" WiFi is turned on."));
}

TEST_F(EventRegisterTest, OnlyTheRadioStatesOfTheOperationalStateChangeCount) {
    wlan.addInterface({"{1}", "Wi-Fi"});
    EventRegister reg;
    // Each row that expects nullptr differs from the two publishing rows in one respect: the data
    // value, a missing value, the code or the source.
    const struct {
        WlanNotification n;
        const char* published;
    } cases[] = {
        {{platform::kWlanSourceAcm, 27, "{1}", 2u}, nullptr},
        {{platform::kWlanSourceAcm, 27, "{1}", 0u}, nullptr},
        {{platform::kWlanSourceAcm, 27, "{1}", std::nullopt}, nullptr},
        {{platform::kWlanSourceAcm, 26, "{1}", 4u}, nullptr},
        {{0x10, 27, "{1}", 4u}, nullptr},
        {{platform::kWlanSourceAcm, 27, "{1}", 4u}, "WifiOpenEvent"},
        {{platform::kWlanSourceAcm, 27, "{1}", 1u}, "WifiCloseEvent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "source " << c.n.source << " code " << c.n.code << " data "
                                        << (c.n.firstData ? std::to_string(*c.n.firstData) : "none"));
        // The recorder keeps events across rows, so each row is judged by growth: exactly one more
        // event, or none.
        const std::size_t before = rec.events().size();
        wlan.injectNotification(c.n);
        settle();
        const auto after = rec.events();
        if (c.published) {
            ASSERT_EQ(after.size(), before + 1);
            EXPECT_EQ(after.back(), c.published);
        } else {
            EXPECT_EQ(after.size(), before);
        }
    }
}

TEST_F(EventRegisterTest, WithoutAnInterfaceNothingIsPublishedUntilItRegistersAgain) {
    EventRegister reg;
    EXPECT_TRUE(tp.debugOutput().contains(" No WLAN interface found."));
    wlan.addInterface({"{late}", "Wi-Fi"});  // an adapter that comes later is not watched by itself
    wlan.setRadioOn(false);
    settle();
    EXPECT_TRUE(rec.events().empty());
    // Registering again by hand picks up the interface added above; the radio switched off before
    // this call stays unreported, so only the open event is recorded.
    ASSERT_TRUE(reg.addWlanEvent());
    wlan.setRadioOn(true);
    settle();
    EXPECT_EQ(rec.events(), std::vector<std::string>{"WifiOpenEvent"});
}

// Each failure is logged, a reason repeated by the next tries only once; a later try may succeed.
TEST_F(EventRegisterTest, FailuresOfTheWlanServiceAreLoggedOnceEach) {
    // Counts the log lines containing the text, so a repeated message can be told from one logged
    // once.
    const auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (const auto& l : tp.debugOutput().lines()) n += l.find(needle) != std::string::npos;
        return n;
    };
    wlan.setServiceAvailable(false);
    EventRegister reg;
    EXPECT_FALSE(reg.addWlanEvent());
    EXPECT_FALSE(reg.addWlanEvent());
    EXPECT_EQ(count(" Failed to enumerate WLAN interfaces."), 1u);
    wlan.setServiceAvailable(true);
    // The service answers now but has no interface, which is a different reason. That change is
    // what lets the enumeration failure below be logged a second time.
    EXPECT_FALSE(reg.addWlanEvent());
    EXPECT_EQ(count(" No WLAN interface found."), 1u);
    wlan.setServiceAvailable(false);
    EXPECT_FALSE(reg.addWlanEvent());
    EXPECT_EQ(count(" Failed to enumerate WLAN interfaces."), 2u) << "a reason that comes back is logged again";
    wlan.addInterface({"{1}", "Wi-Fi"});
    wlan.setServiceAvailable(true);
    EXPECT_TRUE(reg.addWlanEvent());
    // A repeated call on a live registration reports success without adding another one, as the
    // count of 1 below confirms.
    EXPECT_TRUE(reg.addWlanEvent());
    EXPECT_EQ(wlan.notificationRegistrations(), 1u) << "registered once";
    wlan.setRadioOn(false);
    settle();
    EXPECT_EQ(rec.events(), std::vector<std::string>{"WifiCloseEvent"});
}

TEST_F(EventRegisterTest, NothingIsPublishedOnceTheRegistrationHasEnded) {
    wlan.addInterface({"{1}", "Wi-Fi"});
    { EventRegister reg; }
    wlan.setRadioOn(false);
    settle();
    EXPECT_TRUE(rec.events().empty());
}
