#include <gtest/gtest.h>

#include <thread>

#include "EventTestSupport.h"
#include "TestPlatform.h"
#include "Worker.h"
#include "harboService.h"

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

    // The simulated machine's user locks and unlocks the session.
    auto& sessions = tp.host().simWorld().sessions();
    const auto console = tp.platform().sessions.activeConsoleSessionId();
    sessions.lock(console);
    sessions.unlock(console);
    ASSERT_TRUE(waitUntil([&] { return events.events().size() == 1; }));
    EXPECT_TRUE(tp.debugOutput().contains("OnSessionChange WTS_SESSION_LOCK  ..."));

    EXPECT_EQ(m.HandlerEx(CharboServiceModule::kStop, 0), 0u);
    service.join();
    EXPECT_TRUE(tp.debugOutput().contains("OnStop end ..."));
    EXPECT_TRUE(tp.debugOutput().contains("handlerMessage end..."));
    const auto texts = tp.eventLog().texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "harboService: start Run  ...");
}
