#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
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

// The thread messages of a machine too busy to run a new thread for a while: a thread's queue is
// made only once the test lets it be (createQueue waits), and until then a post to that thread
// fails, as it does to any thread without a queue. No timers.
class LateQueues final : public platform::IThreadMessages {
public:
    void createQueue() override {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
        queues_[platform::currentThreadId()];
    }
    void destroyQueue() override {
        std::lock_guard lock(mutex_);
        queues_.erase(platform::currentThreadId());
    }
    bool post(std::uint32_t threadId, const platform::ThreadMessage& m) override {
        std::lock_guard lock(mutex_);
        const auto q = queues_.find(threadId);
        if (q == queues_.end()) return false;
        q->second.push_back(m);
        changed_.notify_all();
        return true;
    }
    bool get(platform::ThreadMessage& out, std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        const auto tid = platform::currentThreadId();
        if (!queues_.count(tid)) return false;
        changed_.wait_for(lock, timeout, [&] { return !queues_[tid].empty(); });
        return takeLocked(tid, out);
    }
    bool peek(platform::ThreadMessage& out) override {
        std::lock_guard lock(mutex_);
        return queues_.count(platform::currentThreadId()) && takeLocked(platform::currentThreadId(), out);
    }
    bool setTimer(std::uint32_t, std::int64_t) override { return false; }
    bool killTimer(std::uint32_t) override { return false; }

    void letQueuesBeMade() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    bool takeLocked(std::uint32_t tid, platform::ThreadMessage& out) {
        auto& q = queues_[tid];
        if (q.empty()) return false;
        out = q.front();
        q.pop_front();
        return true;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::map<std::uint32_t, std::deque<platform::ThreadMessage>> queues_;
};

}  // namespace

// A stop that comes before the worker thread has run far enough to make its queue (a machine too
// busy to run it within the start's wait) finds no queue to post its quit to: the thread ends all
// the same once it runs, and the stop returns.
TEST(WorkerStop, AStopBeforeTheMessageThreadHasItsQueueEndsItOnceItRuns) {
    LateQueues late;
    platform::testing::TestPlatform tp{[&](platform::PlatformHost& h) { h.useThreadMessages(late); }};
    osko::Worker w;
    osko::Worker::ApiTimings timings;
    timings.messageThreadStart = std::chrono::milliseconds(10);
    w.setApiTimings(timings);
    w.startMessageThread();
    auto stopped = std::async(std::launch::async, [&] { w.stop(); });
    ASSERT_TRUE(waitUntil([&] { return tp.debugOutput().contains("the worker thread has no message queue yet"); }));
    late.letQueuesBeMade();
    const bool returned = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the stop still waits for the worker thread";
    // A stop that does not return is ended here, so that the test ends either way.
    if (!returned) {
        ASSERT_TRUE(waitUntil([&] { return w.m_messageThreadId.load() != 0; }));
        late.post(w.m_messageThreadId.load(), {platform::kQuitMessage, 0, 0});
    }
    stopped.get();
    EXPECT_TRUE(tp.debugOutput().contains("handlerMessage end..."));
}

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
