#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "BluetoothConnect/NetworkShare/ApShare.h"
#include "TestPlatform.h"
#include "Worker.h"
#include "platform/PlatformHost.h"
#include "platform/process_info.h"

using platform::testing::waitUntil;

namespace {

std::size_t countLines(const platform::testing::CapturingDebugOutput& out, const std::string& needle) {
    std::size_t n = 0;
    for (const auto& l : out.lines()) n += l.find(needle) != std::string::npos;
    return n;
}

struct WorkerFixture : ::testing::Test {
    platform::testing::ManualClock clock;
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) { h.useClock(clock); }};
};

}  // namespace

TEST_F(WorkerFixture, MessageThreadHandlesStopGoAndDropsTheRest) {
    osko::Worker w;
    w.startMessageThread();
    ASSERT_NE(w.m_messageThreadId.load(), 0u);
    EXPECT_TRUE(w.postWorkerMessage(osko::Worker::kMsgConnectDone, 0, 0));
    EXPECT_TRUE(w.postWorkerMessage(osko::Worker::kMsgConnectDone, 0, 0));
    EXPECT_TRUE(w.postWorkerMessage(osko::Worker::kMsgStopGo, 0, 0));
    ASSERT_TRUE(waitUntil([&] { return countLines(tp.debugOutput(), "handlerMessage stopGO ok ") == 1; }));

    // A stop-go message carrying a signal wakes whoever waits on it.
    auto event = tp.platform().namedEvents.createEvent("", false, false);
    ASSERT_TRUE(event);
    EXPECT_TRUE(w.postWorkerMessage(osko::Worker::kMsgStopGo, w.registerSignal(event), 0));
    EXPECT_EQ(event->wait(std::chrono::seconds(10)), platform::EventWait::Signalled);

    // A waiter that gave up and dropped its event is no problem for the worker thread.
    {
        auto gone = tp.platform().namedEvents.createEvent("", false, false);
        EXPECT_TRUE(w.postWorkerMessage(osko::Worker::kMsgStopGo, w.registerSignal(gone), 0));
    }
    w.stop();
    EXPECT_TRUE(tp.debugOutput().contains("handlerMessage end..."));
    EXPECT_FALSE(w.postWorkerMessage(osko::Worker::kMsgConnectDone, 0, 0));
}

TEST_F(WorkerFixture, StopWhileTheThreadIsBusy) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        osko::Worker w;
        w.startMessageThread();
        const std::uint32_t tid = w.m_messageThreadId.load();
        ASSERT_NE(tid, 0u);
        // The thread runs and takes messages.
        auto taken = tp.platform().namedEvents.createEvent("", true, false);
        const auto id = w.registerSignal(taken);
        ASSERT_TRUE(w.postWorkerMessage(osko::Worker::kMsgStopGo, id, 0));
        ASSERT_EQ(taken->wait(std::chrono::seconds(10)), platform::EventWait::Signalled);
        std::thread poster([&] {
            for (int i = 0; i < 500; ++i) w.postWorkerMessage(osko::Worker::kMsgStopGo, id, 0);
        });
        w.stop();
        poster.join();
        // Stopped amid the flood: the thread has left, its queue is gone, nothing more is taken.
        EXPECT_EQ(w.m_messageThreadId.load(), 0u);
        EXPECT_FALSE(w.postWorkerMessage(osko::Worker::kMsgStopGo, id, 0));
        EXPECT_FALSE(tp.platform().threadMessages.post(tid, {osko::Worker::kMsgStopGo, id, 0}));
    }
}

TEST_F(WorkerFixture, TimerMessagesSetTheDiscoveryTick) {
    osko::Worker w;
    tp.platform().threadMessages.createQueue();
    w.startSsdpTimer();
    w.m_ssdpTick = false;
    // Another message taken from the queue does not set the tick.
    tp.platform().threadMessages.post(platform::currentThreadId(), {1234, 0, 0});
    w.peekTimerMessage();
    EXPECT_FALSE(w.m_ssdpTick.load());
    clock.advanceMs(4999);
    w.peekTimerMessage();
    EXPECT_FALSE(w.m_ssdpTick.load());
    clock.advanceMs(1);
    w.peekTimerMessage();
    EXPECT_TRUE(w.m_ssdpTick.load());
    tp.platform().threadMessages.destroyQueue();
}

TEST_F(WorkerFixture, ConnectFlagDrivesTheWatchdogCounter) {
    osko::Worker w;
    EXPECT_FALSE(w.isBleCounterRunning());
    w.SetIsCanConnectDeivce(false);
    EXPECT_FALSE(w.m_isCanConnectDevice.load());
    clock.advanceMs(90000);
    EXPECT_EQ(w.bleConnectElapsedMs(), 90000);
    w.SetIsCanConnectDeivce(false);  // restarts the count
    clock.advanceMs(1000);
    EXPECT_EQ(w.bleConnectElapsedMs(), 1000);
    w.SetIsCanConnectDeivce(true);
    EXPECT_TRUE(w.m_isCanConnectDevice.load());
    EXPECT_FALSE(w.isBleCounterRunning());
    EXPECT_EQ(w.bleConnectElapsedMs(), 0);
    EXPECT_TRUE(tp.debugOutput().contains("SetIsCanConnectDeivce 0 ..."));
}

TEST_F(WorkerFixture, HandOffResultsReachOnlyTheirOwnSlot) {
    osko::Worker w;
    osko::Worker::LanTimings t;
    t.clientResult = std::chrono::milliseconds(50);
    w.setLanTimings(t);
    const auto first = w.createNfcConnectionEvent();
    const auto second = w.createNfcConnectionEvent();
    ASSERT_EQ(second->seqNo, first->seqNo + 1);
    w.setNfcConnectionEvent(1, second->seqNo + 5);  // nobody waits for that number
    EXPECT_TRUE(tp.debugOutput().contains("error seqNo"));
    w.setNfcConnectionEvent(0, first->seqNo);
    w.setNfcConnectionEvent(-3, second->seqNo);
    EXPECT_EQ(w.waitNfcConnectionEvent(first), 0);
    EXPECT_EQ(w.waitNfcConnectionEvent(second), -3);
    // A retired slot takes no more results.
    w.setNfcConnectionEvent(0, first->seqNo);
    EXPECT_EQ(first->state.load(), 0);
    const auto silent = w.createNfcConnectionEvent();
    EXPECT_EQ(w.waitNfcConnectionEvent(silent), -1);
}

TEST_F(WorkerFixture, StopReleasesTheSharedObjectsButNotUnderTheirUsers) {
    osko::Worker w;
    w.startMessageThread();
    auto held = ApShare::getInstance();
    held->setRequested("in use", "");
    w.stop();
    EXPECT_FALSE(ApShare::hasInstance());
    EXPECT_EQ(held->requestSsid(), "in use");  // still alive for its holder
    EXPECT_NE(ApShare::getInstance(), held);
    EXPECT_EQ(ApShare::getInstance()->requestSsid(), "");
}

TEST_F(WorkerFixture, HotspotNameRules) {
    const std::regex pattern("osko_[0-9a-f]{6}_[A-Z]{2}");
    struct Case {
        std::string name, middle;
    } cases[] = {
        {"PC", "123456"},
        {"", "123456"},
        {"WORKSTATION-XYZ", "58595a"},
        {"abc", "616263"},
        {"\xE5\xB7\xA5\xE4\xBD\x9C\xE7\xAB\x99", "e7ab99"},  // the last character's three bytes
        {"pc-\xC3\xA9", "2dc3a9"},                           // a cut through nothing but bytes
    };
    for (const auto& c : cases) {
        osko::Worker w;
        w.setDeviceName(c.name);
        w.getBleOskoApSsid();
        const std::string ssid = w.apSsid();
        EXPECT_EQ(ssid.size(), 14u);
        EXPECT_TRUE(std::regex_match(ssid, pattern)) << ssid;
        EXPECT_EQ(ssid.substr(5, 6), c.middle) << c.name;
        EXPECT_EQ(ApShare::getInstance()->requestSsid(), ssid);
        EXPECT_EQ(ApShare::getInstance()->requestPassword(), "90817263");
        EXPECT_TRUE(tp.debugOutput().contains("[getBleApSsid] get osko AP ssid: " + ssid));
    }
    for (const auto& l : tp.debugOutput().lines()) EXPECT_EQ(l.find("90817263"), std::string::npos) << l;
}
