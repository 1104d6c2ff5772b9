#include <gtest/gtest.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/ThreadPool.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MsgServer/RequestThreads.h"
#include "TestPlatform.h"

using platform::testing::waitUntil;

namespace {

// What the connections of a test did, and the gate that holds them until the test opens it.
struct Served {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> started;  // the first byte each connection's client sent, in the order served
    int running = 0;
    int mostAtOnce = 0;
    bool open = false;
    std::vector<int> released;  // connections let through one by one, by their byte

    void release(int id) {
        {
            std::lock_guard lock(mutex);
            released.push_back(id);
        }
        changed.notify_all();
    }
    void openGate() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
    std::size_t startedCount() {
        std::lock_guard lock(mutex);
        return started.size();
    }
};

// Reads its client's one byte, waits at the gate, answers "done".
class HeldConnection final : public Poco::Net::TCPServerConnection {
public:
    HeldConnection(const Poco::Net::StreamSocket& socket, Served& served) : TCPServerConnection(socket), served_(served) {}
    void run() override {
        char id = 0;
        socket().receiveBytes(&id, 1);
        {
            std::unique_lock lock(served_.mutex);
            served_.started.push_back(id);
            served_.mostAtOnce = std::max(served_.mostAtOnce, ++served_.running);
            served_.changed.notify_all();
            served_.changed.wait_for(lock, std::chrono::seconds(60), [&] {
                return served_.open || std::find(served_.released.begin(), served_.released.end(), id) != served_.released.end();
            });
            --served_.running;
        }
        socket().sendBytes("done", 4);
    }

private:
    Served& served_;
};

class HeldFactory final : public Poco::Net::TCPServerConnectionFactory {
public:
    explicit HeldFactory(Served& served) : served_(served) {}
    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
        return new HeldConnection(socket, served_);
    }

private:
    Served& served_;
};

struct RequestThreadsTest : ::testing::Test {
    platform::testing::TestPlatform tp;
    Served served;
    Poco::ThreadPool pool{1, 16, 60};
    Poco::Net::ServerSocket listener{Poco::Net::SocketAddress("127.0.0.1", 0)};
    std::vector<Poco::Net::StreamSocket> clients;

    // A client connects and sends its id; the accepted connection is handed to the threads, as
    // one of the peer account given (none: the threads learn it, see accountOf).
    void connect(RequestThreads& threads, char id, std::optional<std::uint32_t> account = 0) {
        clients.emplace_back(listener.address());
        clients.back().sendBytes(&id, 1);
        clients.back().setReceiveTimeout(Poco::Timespan(30, 0));
        threads.enqueue(listener.acceptConnection(), false, account);
    }
    // The accounts of the clients' connections, as the kernel's lookup would tell them (by the
    // client's port), and the lookups asked for.
    std::mutex accountsMutex;
    std::map<std::uint16_t, std::uint32_t> accountByPort;
    std::vector<char> looked;  // the ids of the clients looked up, in order
    std::map<std::uint16_t, char> idByPort;
    void connectAs(RequestThreads& threads, char id, std::uint32_t account) {
        clients.emplace_back(listener.address());
        {
            std::lock_guard lock(accountsMutex);
            accountByPort[clients.back().address().port()] = account;
            idByPort[clients.back().address().port()] = id;
        }
        clients.back().sendBytes(&id, 1);
        clients.back().setReceiveTimeout(Poco::Timespan(30, 0));
        threads.enqueue(listener.acceptConnection(), false, std::nullopt);
    }
    RequestThreads::AccountOf accountOf() {
        return [this](const Poco::Net::StreamSocket& socket) {
            const std::uint16_t port = socket.peerAddress().port();
            std::lock_guard lock(accountsMutex);
            looked.push_back(idByPort.at(port));
            return accountByPort.at(port);
        };
    }
    std::string lookedUp() {
        std::lock_guard lock(accountsMutex);
        return std::string(looked.begin(), looked.end());
    }
    // What client i got before its connection ended (closed, or reset with its byte unread).
    std::string reply(std::size_t i) {
        std::string got;
        try {
            char buf[16];
            for (int n; (n = clients.at(i).receiveBytes(buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        } catch (const Poco::TimeoutException&) {
            got += "<still open>";
        } catch (const Poco::Exception&) {
        }
        return got;
    }
    void TearDown() override {
        served.openGate();
        pool.joinAll();
    }
};

RequestThreads::Limits limits(int threads, std::size_t queued, std::chrono::milliseconds idle = std::chrono::seconds(60)) {
    return RequestThreads::Limits{threads, queued, idle};
}

}  // namespace

TEST_F(RequestThreadsTest, AtMostMaxThreadsServeTheRestWaitInOrderAndBeyondTheQueueAreRefused) {
    RequestThreads threads(new HeldFactory(served), pool, limits(2, 2));
    for (const char id : {'1', '2'}) connect(threads, id);
    ASSERT_TRUE(waitUntil([&] { return served.startedCount() == 2; }));
    for (const char id : {'3', '4', '5'}) connect(threads, id);
    // The fifth found the two threads busy and the queue full.
    EXPECT_EQ(reply(4), "");
    EXPECT_EQ(served.startedCount(), 2u);
    // One thread is freed at a time, so that the order seen is the queue's, not the order in
    // which two freed threads happen to run.
    served.release('1');
    ASSERT_TRUE(waitUntil([&] { return served.startedCount() == 3; }));
    served.release('2');
    ASSERT_TRUE(waitUntil([&] { return served.startedCount() == 4; }));
    served.openGate();
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(reply(i), "done") << i;
    std::lock_guard lock(served.mutex);
    EXPECT_EQ(served.mostAtOnce, 2);
    ASSERT_EQ(served.started.size(), 4u);
    EXPECT_EQ(served.started[2], '3');
    EXPECT_EQ(served.started[3], '4');
}

TEST_F(RequestThreadsTest, StopClosesTheQueuedAndLetsTheRunningFinish) {
    RequestThreads threads(new HeldFactory(served), pool, limits(1, 4));
    for (const char id : {'1', '2', '3'}) connect(threads, id);
    ASSERT_TRUE(waitUntil([&] { return served.startedCount() == 1; }));
    threads.stop();
    EXPECT_EQ(reply(1), "");
    EXPECT_EQ(reply(2), "");
    connect(threads, '4');  // after the stop: refused
    EXPECT_EQ(reply(3), "");
    served.openGate();
    EXPECT_EQ(reply(0), "done");
    EXPECT_TRUE(waitUntil([&] { return threads.threads() == 0; }));
    EXPECT_EQ(served.startedCount(), 1u);
}

TEST_F(RequestThreadsTest, AnIdleThreadTakesTheNextConnectionAndGoesBackToThePoolAfterItsIdleTime) {
    served.openGate();
    {
        RequestThreads threads(new HeldFactory(served), pool, limits(4, 4));
        for (const char id : {'1', '2', '3'}) {
            connect(threads, id);
            EXPECT_EQ(reply(clients.size() - 1), "done");
            ASSERT_TRUE(waitUntil([&] { return threads.idleThreads() == 1; }));
            // One after the other: the thread that served the last one serves the next.
            EXPECT_EQ(threads.threads(), 1);
        }
    }
    RequestThreads threads(new HeldFactory(served), pool, limits(4, 4, std::chrono::milliseconds(50)));
    connect(threads, '4');
    EXPECT_EQ(reply(clients.size() - 1), "done");
    EXPECT_TRUE(waitUntil([&] { return threads.threads() == 0; }));
    // A connection after that starts a thread again.
    connect(threads, '5');
    EXPECT_EQ(reply(clients.size() - 1), "done");
}

TEST_F(RequestThreadsTest, AThreadThatFinishesGoesToTheAccountWithFewerBeingServed) {
    constexpr std::uint32_t kFlooding = 7;
    constexpr std::uint32_t kOther = 8;
    RequestThreads threads(new HeldFactory(served), pool, limits(2, 8));
    // Both threads serve one account, three more of its connections wait; then another account's.
    // 'a' is taken before 'b' comes: two threads starting at once may reach their connections in
    // either order, and the order checked below is the one the threads took them in.
    connect(threads, 'a', kFlooding);
    ASSERT_TRUE(waitUntil([&] { return served.startedCount() == 1; }));
    connect(threads, 'b', kFlooding);
    ASSERT_TRUE(waitUntil([&] { return served.startedCount() == 2; }));
    for (const char id : {'c', 'd', 'e'}) connect(threads, id, kFlooding);
    connect(threads, 'x', kOther);
    // One of the first account's ends: the other account, with none being served, comes first.
    served.release('a');
    ASSERT_TRUE(waitUntil([&] { return served.startedCount() == 3; }));
    // Then one at a time, so that the order seen is the one the threads took them in.
    served.release('b');
    ASSERT_TRUE(waitUntil([&] { return served.startedCount() == 4; }));
    served.release('x');
    ASSERT_TRUE(waitUntil([&] { return served.startedCount() == 5; }));
    served.openGate();
    for (std::size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(reply(i), "done") << i;
    std::lock_guard lock(served.mutex);
    // Each account's own in the order they came.
    std::string order;
    for (const int id : served.started) order += static_cast<char>(id);
    EXPECT_EQ(order, "abxcde");
}

// A connection handed on without its account: one that waits has it learned at once, for its
// turn; one that an idle thread takes at once only when a free thread is to choose between
// accounts, and then it counts for its account like any other being served.
TEST_F(RequestThreadsTest, AnAccountNotGivenIsLearnedWhenItsTurnDependsOnIt) {
    constexpr std::uint32_t kFlooding = 7;
    constexpr std::uint32_t kOther = 8;
    RequestThreads threads(new HeldFactory(served), pool, limits(2, 8), accountOf());
    // Both threads have served and wait for work.
    connect(threads, 'w', kOther);
    connect(threads, 'v', kOther);
    ASSERT_TRUE(waitUntil([&] { return served.startedCount() == 2; }));
    served.release('w');
    served.release('v');
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(reply(i), "done");
    ASSERT_TRUE(waitUntil([&] { return threads.idleThreads() == 2; }));
    // One account's two are taken at once: nothing is looked up for them.
    connectAs(threads, 'a', kFlooding);
    connectAs(threads, 'b', kFlooding);
    ASSERT_TRUE(waitUntil([&] { return served.startedCount() == 4; }));
    EXPECT_EQ(lookedUp(), "");
    // Its third waits, then another account's: each is looked up as it comes.
    connectAs(threads, 'c', kFlooding);
    connectAs(threads, 'x', kOther);
    EXPECT_EQ(lookedUp(), "cx");
    // One of the first two ends: the free thread has two accounts to choose between, learns the
    // account of the one still served and takes the other account's, which has none being served.
    served.release('a');
    ASSERT_TRUE(waitUntil([&] { return served.startedCount() == 5; }));
    served.openGate();
    for (std::size_t i = 2; i < clients.size(); ++i) EXPECT_EQ(reply(i), "done") << i;
    EXPECT_EQ(lookedUp(), "cxb");
    std::lock_guard lock(served.mutex);
    ASSERT_EQ(served.started.size(), 6u);
    EXPECT_EQ(served.started[4], 'x');
}
