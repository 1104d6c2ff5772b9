#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "EventManager.h"
#include "GeneralEvent.h"
#include "TestPlatform.h"

using platform::testing::waitUntil;

namespace {

struct GeneralEventTest : ::testing::Test {
    platform::testing::TestPlatform tp;

    // The answerer's side: find the event by name, leave the text, signal.
    static bool answer(const std::string& name, const std::string& text) {
        auto ev = EventManager::getInstance().getEvent(name);
        if (!ev) return false;
        ev->setStrData(text);
        ev->setEnable();
        return true;
    }
};

}  // namespace

TEST_F(GeneralEventTest, WaiterReceivesTheAnswerOfAnotherThread) {
    std::atomic<bool> ready{false};
    int result = -1;
    std::string data;
    std::thread waiter([&] {
        GeneralEvent ev("ALLOWWINDOWEVENT");
        ready = true;
        result = ev.wait(10000);
        data = ev.getStrData();
    });
    ASSERT_TRUE(waitUntil([&] { return ready.load(); }));
    ASSERT_TRUE(answer("ALLOWWINDOWEVENT", R"({"Qt_Agree":true,"autoConnect":false})"));
    waiter.join();
    EXPECT_EQ(result, EVENT_WAIT_SIGNALED);
    EXPECT_EQ(data, R"({"Qt_Agree":true,"autoConnect":false})");
    EXPECT_TRUE(tp.debugOutput().contains(" event waited\n"));
    EXPECT_TRUE(tp.debugOutput().contains(R"(get Data string: {"Qt_Agree":true)"));
    // The waiter's event has gone and with it the registration.
    EXPECT_EQ(EventManager::getInstance().getEvent("ALLOWWINDOWEVENT"), nullptr);
    EXPECT_TRUE(tp.debugOutput().contains(" delete Event: ALLOWWINDOWEVENT \n"));
}

TEST_F(GeneralEventTest, TimeOutThenALateAnswerReachesNobody) {
    std::shared_ptr<GeneralEvent> heldByAnswerer;
    {
        GeneralEvent ev("FrontendConnectDevice");
        heldByAnswerer = EventManager::getInstance().getEvent("FrontendConnectDevice");
        ASSERT_NE(heldByAnswerer, nullptr);
        EXPECT_EQ(ev.wait(30), EVENT_WAIT_TIMEOUT);
        EXPECT_TRUE(tp.debugOutput().contains(" wait timeout\n"));
    }
    // An answerer that found the event before the waiter left still holds a live handle on it.
    heldByAnswerer->setStrData(R"({"connectResult":0,"seqNo":1})");
    heldByAnswerer->setEnable();
    EXPECT_EQ(heldByAnswerer->wait(0), EVENT_WAIT_FAILED);  // its handle was closed with the waiter
    // One that looks later finds nothing.
    EXPECT_FALSE(answer("FrontendConnectDevice", "late"));
    EXPECT_TRUE(tp.debugOutput().contains(" no event name as FrontendConnectDevice in event map!\n"));
    // Neither answer leaks into the next waiter of the name.
    GeneralEvent next("FrontendConnectDevice");
    EXPECT_EQ(next.wait(0), EVENT_WAIT_TIMEOUT);
    EXPECT_EQ(next.getStrData(), "");
    EXPECT_TRUE(tp.debugOutput().contains("get Data string empty"));
}

TEST_F(GeneralEventTest, SignalBeforeTheWaitCountsButOneBeforeConstructionIsCleared) {
    GeneralEvent first("E1");
    first.setEnable();
    EXPECT_EQ(first.wait(0), EVENT_WAIT_SIGNALED);
    EXPECT_EQ(first.wait(0), EVENT_WAIT_TIMEOUT);  // auto-reset

    first.setEnable();
    GeneralEvent second("E1");  // shares the handle and resets it
    EXPECT_EQ(first.wait(0), EVENT_WAIT_TIMEOUT);
    EXPECT_TRUE(tp.debugOutput().contains(" find the event in map,init the event handler!\n"));
}

TEST_F(GeneralEventTest, ASecondEventOfANameSharesTheHandleAndItsDestructionEndsTheRegistration) {
    GeneralEvent first("USBALLOWWINDOWEVENT");
    {
        GeneralEvent second("USBALLOWWINDOWEVENT");
        // The registration still points at the first: the answer's text lands there ...
        ASSERT_TRUE(answer("USBALLOWWINDOWEVENT", "UsbAgree"));
        EXPECT_EQ(first.getStrData(), "UsbAgree");
        EXPECT_EQ(second.getStrData(), "");
        // ... while the signal, on the shared handle, reaches a wait on either.
        EXPECT_EQ(second.wait(0), EVENT_WAIT_SIGNALED);
    }
    EXPECT_EQ(EventManager::getInstance().getEvent("USBALLOWWINDOWEVENT"), nullptr);
    EXPECT_EQ(first.wait(0), EVENT_WAIT_FAILED);  // the shared handle was closed
    EXPECT_TRUE(tp.debugOutput().contains(" wait invoke error\n"));
    EXPECT_TRUE(tp.debugOutput().contains(" close Event: USBALLOWWINDOWEVENT's Handle!\n"));
}

TEST_F(GeneralEventTest, SpecialEventsKeepTheirRegistration) {
    for (const char* name : {"connectPairEvent", "WifiDirectLocalEvent", "wifiDirectCreateEvent"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(GeneralEvent::isSpecialEvent(name));
        { GeneralEvent ev(name); }
        // The registration outlives the object, and using it is safe.
        EXPECT_TRUE(answer(name, "kept"));
        EXPECT_EQ(EventManager::getInstance().getEvent(name)->getStrData(), "kept");
        EXPECT_EQ(EventManager::getInstance().getEvent(name)->wait(0), EVENT_WAIT_SIGNALED);
    }
    EXPECT_FALSE(GeneralEvent::isSpecialEvent("wifidirectlocalevent"));
}

TEST_F(GeneralEventTest, ManyWaitersEachGetTheirOwnAnswer) {
    constexpr int kWaiters = 16;
    std::atomic<int> ready{0};
    std::vector<int> results(kWaiters, -1);
    std::vector<std::string> data(kWaiters);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
            GeneralEvent ev("waiter-" + std::to_string(i));
            ++ready;
            results[i] = ev.wait(10000);
            data[i] = ev.getStrData();
        });
    }
    ASSERT_TRUE(waitUntil([&] { return ready.load() == kWaiters; }));
    std::vector<std::thread> answerers;
    for (int i = kWaiters - 1; i >= 0; --i) {
        answerers.emplace_back(
            [i] { EXPECT_TRUE(answer("waiter-" + std::to_string(i), "answer-" + std::to_string(i))); });
    }
    for (auto& t : answerers) t.join();
    for (auto& t : waiters) t.join();
    for (int i = 0; i < kWaiters; ++i) {
        EXPECT_EQ(results[i], EVENT_WAIT_SIGNALED);
        EXPECT_EQ(data[i], "answer-" + std::to_string(i));
    }
}

// Waiters that give up while the answer is being delivered: nothing may touch a gone event, and
// no answer may reach the next waiter of the name.
TEST_F(GeneralEventTest, AnswersRacingTimeOutsAreSafe) {
    constexpr int kRounds = 200;
    std::atomic<int> readyRound{-1}, doneRound{-1};
    std::thread answerer([&] {
        for (int round = 0; round < kRounds; ++round) {
            if (!waitUntil([&] { return readyRound.load() >= round; })) break;
            answer("RACE", "round-" + std::to_string(round));
            doneRound = round;
        }
    });
    std::mt19937 rng(std::random_device{}());
    int signalled = 0;
    for (int round = 0; round < kRounds; ++round) {
        {
            GeneralEvent ev("RACE");
            ASSERT_EQ(ev.wait(0), EVENT_WAIT_TIMEOUT) << "an earlier answer leaked into round " << round;
            readyRound = round;
            const int r = ev.wait(rng() % 3);
            if (r == EVENT_WAIT_SIGNALED) {
                ++signalled;
                EXPECT_EQ(ev.getStrData(), "round-" + std::to_string(round));
            } else {
                EXPECT_EQ(r, EVENT_WAIT_TIMEOUT);
            }
        }
        ASSERT_TRUE(waitUntil([&] { return doneRound.load() >= round; }));
    }
    answerer.join();
    RecordProperty("signalled", signalled);
}
