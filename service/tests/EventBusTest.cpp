/*
 * Exercises the event bus: EventPublisher calls notify() on the registered subscribers, and a
 * subscriber may hand the event to a SubscriberThread, which runs the handler on a worker. The
 * tests cover who is told, in which order and while the list changes, and what the worker does
 * with a full queue, with repeats and on stop. Some handlers are held at a gate that the test
 * opens; there the test first waits for a flag showing that the handler has begun, and only then
 * sends the events that should be dropped, queued or merged.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventNotify/EventPublisher.h"
#include "EventNotify/SubscriberThread.h"
#include "EventTestSupport.h"
#include "TestPlatform.h"

using namespace std::chrono_literals;
using platform::testing::waitUntil;

namespace {

// A subscriber of the service's common shape whose handler can be held up by the test.
class GatedSubscriber : public IEventSubscriber {
public:
    void notify(const std::string& event) override {
        // busy_ is set by the handler and not here, so an event arriving after a post but before
        // the handler begins is still queued. A test that wants a drop has to see busy() first.
        if (busy_.load()) return;
        thread_.post(event);
    }
    void eventNotify(const std::string& event) {
        // mutex_ is held for the whole run of the handler. The list has a lock of its own so that
        // handled() can be called while the handler waits at the gate.
        std::lock_guard lock(mutex_);
        busy_ = true;
        waitUntil([this] { return open_.load(); }, 20s);
        {
            std::lock_guard l(handledMutex_);
            handled_.push_back(event);
        }
        // Cleared last, so once a run is seen to have ended, its event is already in the list.
        busy_ = false;
    }
    // The gate is not closed again: later events pass straight through.
    void open() { open_ = true; }
    bool busy() const { return busy_.load(); }
    bool waitIdle() { return thread_.waitIdle(20s); }
    std::vector<std::string> handled() {
        std::lock_guard l(handledMutex_);
        return handled_;
    }

private:
    std::atomic<bool> open_{false};
    std::atomic<bool> busy_{false};
    std::mutex mutex_;
    std::mutex handledMutex_;
    std::vector<std::string> handled_;
    // Declared last, so the fields its handler uses exist before the worker does and are destroyed
    // after it.
    SubscriberThread thread_{[this](const std::string& e) { eventNotify(e); }};
};

}  // namespace

TEST(EventBus, ABusySubscriberDropsWhatArrivesWhileOthersHandleIt) {
    platform::testing::TestPlatform tp;
    GatedSubscriber slow, fast;
    fast.open();
    ScopedSubscription s1(slow), s2(fast);

    EventPublisher::getInstance().notifySubscribers("LogOnEvent");
    // The fast one is done with the first event (so it takes the next), the slow one still holds it.
    ASSERT_TRUE(waitUntil([&] { return slow.busy() && fast.handled().size() == 1 && !fast.busy(); }));
    // The slow subscriber drops this one in notify(). It is not kept for later, so opening the
    // gate yields the first event alone.
    EventPublisher::getInstance().notifySubscribers("WifiOpenEvent");
    ASSERT_TRUE(waitUntil([&] { return fast.handled().size() == 2; }));
    slow.open();
    ASSERT_TRUE(slow.waitIdle());
    EXPECT_EQ(slow.handled(), std::vector<std::string>{"LogOnEvent"});
    EXPECT_EQ(fast.handled(), (std::vector<std::string>{"LogOnEvent", "WifiOpenEvent"}));
    EXPECT_TRUE(tp.debugOutput().contains(" notifySubscribers event is: WifiOpenEvent"));
}

TEST(EventBus, SubscribersAreToldInRegistrationOrderUntilRemoved) {
    platform::testing::TestPlatform tp;
    std::vector<int> order;
    std::mutex m;
    struct Ordered : IEventSubscriber {
        int id;
        std::vector<int>* order;
        std::mutex* m;
        void notify(const std::string&) override {
            std::lock_guard lock(*m);
            order->push_back(id);
        }
    } a, b, c;
    a.id = 1, b.id = 2, c.id = 3;
    for (auto* s : {&a, &b, &c}) s->order = &order, s->m = &m;
    {
        ScopedSubscription sa(a), sb(b), sc(c);
        EventPublisher::getInstance().notifySubscribers("DeviceListUpdate");
    }
    EventPublisher::getInstance().notifySubscribers("DeviceListUpdate");
    // Read without a wait, because notify() here records directly on the publishing thread. The
    // second publication comes after the subscriptions ended and adds nothing.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Publications from several threads while subscribers come and go.
TEST(EventBus, TheListMayChangeWhileEventsArePublished) {
    platform::testing::TestPlatform tp;
    RecordingSubscriber steady;
    ScopedSubscription keep(steady);
    std::atomic<bool> stop{false};
    std::vector<std::thread> publishers;
    for (int i = 0; i < 3; ++i) {
        publishers.emplace_back([&] {
            for (int n = 0; n < 200; ++n) EventPublisher::getInstance().notifySubscribers("NetworkChangeEvent");
        });
    }
    std::thread churn([&] {
        while (!stop.load()) {
            // The subscriber is declared before its subscription, so the subscription ends first
            // and the publisher's list does not keep a destroyed object.
            RecordingSubscriber passing;
            ScopedSubscription s(passing);
        }
    });
    // The publishers are joined before stop is set, so the list keeps changing for as long as
    // events are published.
    for (auto& t : publishers) t.join();
    stop = true;
    churn.join();
    // 3 threads x 200 events = 600: a subscriber that stays registered misses none and gets none
    // twice.
    EXPECT_EQ(steady.events().size(), 600u);
}

TEST(SubscriberThread, BoundsTheQueueAndStopDropsWhatWaits) {
    platform::testing::TestPlatform tp;
    std::atomic<bool> running{false}, release{false};
    std::atomic<int> handled{0};
    SubscriberThread worker(
        [&](const std::string&) {
            running = true;
            waitUntil([&] { return release.load(); }, 20s);
            ++handled;
        },
        4);
    ASSERT_TRUE(worker.post("first"));
    ASSERT_TRUE(waitUntil([&] { return running.load(); }));
    // The first runs; four wait in the queue; the rest of the burst is dropped.
    int accepted = 0;
    // post() does not wait for room; beyond the limit of 4 it returns false. The event already
    // running does not count towards the limit, so 1 + 4 = 5 are handled.
    for (int i = 0; i < 10; ++i) accepted += worker.post("burst") ? 1 : 0;
    EXPECT_EQ(accepted, 4);
    release = true;
    ASSERT_TRUE(worker.waitIdle(20s));
    EXPECT_EQ(handled.load(), 5);

    // Both flags are reset while the worker is idle. If running stayed true, the next wait would
    // pass before the new handler had begun.
    release = false;
    running = false;
    ASSERT_TRUE(worker.post("blocked"));
    ASSERT_TRUE(waitUntil([&] { return running.load(); }));
    ASSERT_TRUE(worker.post("queued"));
    // stop() waits for the running handler, so it needs its own thread here, or the test could not
    // open the gate. release is set only after stopped() turns true; sooner, the worker might
    // still take "queued".
    std::thread stopper([&] { worker.stop(); });
    EXPECT_TRUE(waitUntil([&] { return worker.stopped(); }));
    release = true;
    stopper.join();
    EXPECT_EQ(handled.load(), 6);  // the queued one never ran
    EXPECT_FALSE(worker.post("after stop"));
}

TEST(SubscriberThread, MergingRunsAnEventArrivingDuringItsRunOnceMore) {
    platform::testing::TestPlatform tp;
    std::atomic<bool> running{false}, release{false};
    std::mutex mutex;
    std::vector<std::string> handled;
    SubscriberThread worker(
        [&](const std::string& e) {
            running = true;
            waitUntil([&] { return release.load(); }, 20s);
            std::lock_guard lock(mutex);
            handled.push_back(e);
        },
        SubscriberThread::kDefaultMaxQueued, SubscriberThread::Repeats::Merge);
    ASSERT_TRUE(worker.post("A"));
    ASSERT_TRUE(waitUntil([&] { return running.load(); }));
    // "A" runs: a new "A" waits for one more run, its repeats and a second "B" merge into those.
    for (const char* e : {"A", "B", "A", "B", "A"}) EXPECT_TRUE(worker.post(e));
    release = true;
    ASSERT_TRUE(worker.waitIdle(20s));
    std::lock_guard lock(mutex);
    // Five posts give two more runs: the first "A" and "B" are queued, the other three find an
    // equal event waiting. A merged post still returns true.
    EXPECT_EQ(handled, (std::vector<std::string>{"A", "A", "B"}));
}
