#include <gtest/gtest.h>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AnotherAccount.h"
#include "ChildProcess.h"
#include "LocalHttpSupport.h"
#include "MsgServer/RequestDeadline.h"
#include "MsgServer/RequestGate.h"
#include "RequiredSkip.h"

using localhttp::httpRequest;
using platform::testing::waitUntil;

namespace {

// Answers "ok" to every request and ends the connection (or keeps it, as the client asks, when
// told to).
class OkHandler final : public Poco::Net::HTTPRequestHandler {
public:
    explicit OkHandler(bool keepAlive = false) : keepAlive_(keepAlive) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        std::string body;
        Poco::StreamCopier::copyToString(request.stream(), body);
        RequestDeadline::requestRead();
        if (!keepAlive_) response.setKeepAlive(false);
        response.setContentLength(2);
        response.send() << "ok";
    }

private:
    const bool keepAlive_;
};

class OkFactory final : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit OkFactory(bool keepAlive = false) : keepAlive_(keepAlive) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new OkHandler(keepAlive_);
    }

private:
    const bool keepAlive_;
};

// Holds every request's answer until the test opens it (handlers that take their time).
struct AnswerGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    int held = 0;  // requests a request thread holds here now
    int heldNow() {
        std::lock_guard lock(mutex);
        return held;
    }
    void openNow() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

class HeldOkFactory final : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit HeldOkFactory(AnswerGate& gate) : gate_(gate) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        {
            std::unique_lock lock(gate_.mutex);
            ++gate_.held;
            gate_.opened.wait_for(lock, std::chrono::seconds(60), [this] { return gate_.open; });
            --gate_.held;
        }
        return new OkHandler;
    }

private:
    AnswerGate& gate_;
};

// Holds each request on its request thread until the test lets that many through, and records
// the requests' targets in the order their threads took them up.
struct Turns {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> started;
    std::size_t released = 0;
    bool open = false;
    std::size_t startedCount() {
        std::lock_guard lock(mutex);
        return started.size();
    }
    void let(std::size_t count) {
        {
            std::lock_guard lock(mutex);
            released = count;
        }
        changed.notify_all();
    }
    void openAll() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
};

class TurnsFactory final : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit TurnsFactory(Turns& turns) : turns_(turns) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override {
        std::unique_lock lock(turns_.mutex);
        const std::size_t index = turns_.started.size();
        turns_.started.push_back(request.getURI());
        turns_.changed.notify_all();
        turns_.changed.wait_for(lock, std::chrono::seconds(60), [&] { return turns_.open || turns_.released > index; });
        return new OkHandler;
    }

private:
    Turns& turns_;
};

// A request gate on 127.0.0.1 with limits the test sets, in front of request threads that answer
// "ok" (through the factory given, if one is).
struct GateServer {
    explicit GateServer(RequestGate::Limits limits, Poco::Net::HTTPRequestHandlerFactory::Ptr factory = nullptr,
                        int maxThreads = 10, int maxQueued = 1024)
        : listener(Poco::Net::SocketAddress("127.0.0.1", 0), 4096), pool(2, 16) {
        params->setMaxThreads(maxThreads);
        params->setMaxQueued(maxQueued);
        if (!factory) factory = new OkFactory;
        gate = std::make_unique<RequestGate>(listener, deadlines->connectionFactory(params, factory), pool, params,
                                             std::move(limits));
        gate->start();
    }
    ~GateServer() {
        gate.reset();
        pool.joinAll();
    }
    std::uint16_t port() const { return listener.address().port(); }

    platform::testing::TestPlatform platform;
    std::shared_ptr<RequestDeadline> deadlines = RequestDeadline::create(std::chrono::seconds(60));
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    Poco::Net::ServerSocket listener;
    Poco::ThreadPool pool;
    std::unique_ptr<RequestGate> gate;
};

// The rest of a request on a connection, and whatever the server answers before it closes.
std::string finish(Poco::Net::StreamSocket& s, const std::string& rest) {
    std::string got;
    try {
        if (!rest.empty()) s.sendBytes(rest.data(), static_cast<int>(rest.size()));
        s.setReceiveTimeout(Poco::Timespan(30, 0));
        char buf[512];
        for (int n; (n = s.receiveBytes(buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    } catch (const Poco::Exception&) {
        // reset: dropped
    }
    return got;
}

bool answeredOk(const std::string& reply) { return reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "ok") == 0; }

// What the server answers first on a connection: up to the end of its first head, or what came
// before the server closed it.
std::string firstAnswer(Poco::Net::StreamSocket& s) {
    std::string got;
    try {
        s.setReceiveTimeout(Poco::Timespan(30, 0));
        char c;
        while (got.find("\r\n\r\n") == std::string::npos && s.receiveBytes(&c, 1) == 1) got += c;
    } catch (const Poco::Exception&) {
        // reset, or nothing within the wait
    }
    return got;
}

// The listener hands a connection to the gate only once its first bytes have come: its request
// is there when the gate accepts it, as most clients' is.
void requestsComeWithTheirConnect(Poco::Net::ServerSocket& listener) {
    const int seconds = 30;
    ASSERT_EQ(::setsockopt(listener.impl()->sockfd(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds), 0);
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The interim answers "100 Continue" among the bytes a client received (or in its trace of
// them), of any version.
std::size_t interimAnswers(std::string_view received) {
    std::size_t n = 0;
    for (std::size_t at = received.find(" 100 Continue"); at != std::string_view::npos;
         at = received.find(" 100 Continue", at + 1)) {
        ++n;
    }
    return n;
}

// Raises this process's soft descriptor limit to at least `wanted` for the test's span.
class DescriptorsForTest {
public:
    explicit DescriptorsForTest(rlim_t wanted) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit raised = saved_;
        if (raised.rlim_cur < wanted) raised.rlim_cur = std::min(wanted, raised.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    ~DescriptorsForTest() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    static rlim_t soft() {
        rlimit l{};
        ::getrlimit(RLIMIT_NOFILE, &l);
        return l.rlim_cur;
    }

private:
    rlimit saved_{};
};

}  // namespace

TEST(RequestGateBudget, EveryQueueAndWaitStaysBelowTheDescriptorLimit) {
    constexpr std::size_t kRequestThreads = 10;
    for (const std::uint64_t limit : {64ull, 256ull, 1024ull, 4096ull, 20000ull, 1048576ull, ~0ull}) {
        const RequestGate::Budget b = RequestGate::budgetFor(limit);
        EXPECT_LT(b.maxWaiting + b.maxQueued + kRequestThreads, limit) << limit;
        EXPECT_LE(b.maxWaitingPerAccount, b.maxWaiting) << limit;
        EXPECT_GE(b.maxWaitingPerAccount, 2u) << limit;
    }
    // Where the descriptors allow it, a burst of 2000 connections of one account waits whole.
    EXPECT_GE(RequestGate::budgetFor(20000).maxWaitingPerAccount, 2000u);
    // And once they have all sent them, queues whole for the request threads.
    EXPECT_GE(RequestGate::budgetFor(20000).maxQueued, 2000u);
}

TEST(RequestGate, ABurstOfConnectionsWhoseRequestsComeLaterIsServedWhole) {
    // Two descriptors a connection here (the client's and the server's).
    constexpr int kBurst = 600;
    DescriptorsForTest room(4096);
    if (DescriptorsForTest::soft() < 2 * kBurst + 512) HARBO_SKIP_NEEDING("descriptors", "too few descriptors for the burst");
    const RequestGate::Budget budget = RequestGate::currentBudget();
    RequestGate::Limits limits;
    limits.maxWaiting = budget.maxWaiting;
    limits.maxWaitingPerAccount = budget.maxWaitingPerAccount;
    GateServer server(limits);
    // All connected first, their requests sent only once every one has been accepted.
    std::vector<std::unique_ptr<Poco::Net::StreamSocket>> clients;
    for (int i = 0; i < kBurst; ++i) {
        clients.push_back(std::make_unique<Poco::Net::StreamSocket>(Poco::Net::SocketAddress("127.0.0.1", server.port())));
    }
    ASSERT_TRUE(waitUntil([&] { return server.gate->accepted() == kBurst; }));
    const std::string request = httpRequest("POST", "x");
    for (auto& c : clients) c->sendBytes(request.data(), static_cast<int>(request.size()));
    int answered = 0;
    for (auto& c : clients) answered += answeredOk(finish(*c, ""));
    EXPECT_EQ(answered, kBurst);
}

TEST(RequestGate, AnotherAccountsFloodEvictsOnlyItsOwnConnections) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "another account's program needs root");
    RequestGate::Limits limits;
    limits.maxWaiting = 6;
    limits.maxWaitingPerAccount = 4;
    GateServer server(limits);
    // This account's client is the oldest waiting one.
    const std::string request = httpRequest("POST", "x");
    Poco::Net::StreamSocket mine(Poco::Net::SocketAddress("127.0.0.1", server.port()));
    mine.sendBytes(request.data(), 10);
    ASSERT_TRUE(waitUntil([&] { return server.gate->waiting() == 1; }));

    constexpr int kFlood = 7;
    anotheraccount::AccountChild flood =
        anotheraccount::holdConnections(anotheraccount::kNobody, anotheraccount::kNobody, server.port(), kFlood, request.substr(0, 10));
    ASSERT_EQ(flood.readReport(std::chrono::seconds(10)), 'R');
    ASSERT_TRUE(waitUntil([&] { return server.gate->accepted() == 1 + kFlood; }));
    // The other account has its share and no more; this account's connection is still there.
    EXPECT_TRUE(waitUntil([&] { return server.gate->waiting() == 1u + limits.maxWaitingPerAccount; }))
        << server.gate->waiting();
    EXPECT_TRUE(answeredOk(finish(mine, request.substr(10))));
    EXPECT_EQ(flood.finish(), kFlood - static_cast<int>(limits.maxWaitingPerAccount));
    EXPECT_TRUE(server.platform.debugOutput().contains("too many unfinished requests"));
}

TEST(RequestGate, OutOfDescriptorsTheListenerRestsInsteadOfSpinning) {
    std::atomic<bool> exhausted{true};
    std::atomic<int> tries{0};
    RequestGate::Limits limits;
    limits.acceptPause = std::chrono::milliseconds(100);
    limits.accept = [&](int fd) {
        ++tries;
        if (exhausted) {
            errno = EMFILE;
            return -1;
        }
        return ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    };
    GateServer server(limits);
    Poco::Net::StreamSocket client(Poco::Net::SocketAddress("127.0.0.1", server.port()));
    const std::string request = httpRequest("POST", "x");
    client.sendBytes(request.data(), static_cast<int>(request.size()));
    ASSERT_TRUE(waitUntil([&] { return tries.load() > 0; }));
    // A listener still watched would be reported ready at once, again and again, for as long as
    // this lasts: thousands of tries. Resting, it is tried a few times (every 100 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(tries.load(), 30);
    exhausted = false;
    // Watched again: the waiting connection is taken and served.
    EXPECT_TRUE(answeredOk(finish(client, "")));
    EXPECT_TRUE(server.platform.debugOutput().contains("out of descriptors"));
}

TEST(RequestGate, AHeadThatNeverEndsIsClosedAndALargeOneTakesFewThreads) {
    RequestGate::Limits limits;
    GateServer server(limits);
    // No client of the server sends such a head: closed unanswered, no request thread reads it.
    Poco::Net::StreamSocket huge(Poco::Net::SocketAddress("127.0.0.1", server.port()));
    std::string head = "POST / HTTP/1.1\r\n";
    while (head.size() <= RequestGate::kPeekLimit) head += "X-A: 1\r\n";
    EXPECT_EQ(finish(huge, head), "");
    // Large requests trickling: at most a few hold request threads; a whole request is served.
    std::vector<std::unique_ptr<Poco::Net::StreamSocket>> large;
    for (int i = 0; i < 10; ++i) {
        large.push_back(std::make_unique<Poco::Net::StreamSocket>(Poco::Net::SocketAddress("127.0.0.1", server.port())));
        const std::string start = "POST / HTTP/1.1\r\nContent-Length: 70000\r\n\r\n{";
        large.back()->sendBytes(start.data(), static_cast<int>(start.size()));
    }
    ASSERT_TRUE(waitUntil([&] { return server.gate->accepted() == 11; }));
    Poco::Net::StreamSocket whole(Poco::Net::SocketAddress("127.0.0.1", server.port()));
    EXPECT_TRUE(answeredOk(finish(whole, httpRequest("POST", "x"))));
}

TEST(RequestGate, AConnectionWaitingForTheRestOfItsRequestCostsNothingUntilItComes) {
    RequestGate::Limits limits;
    limits.requestRead = std::chrono::seconds(60);  // it waits as long as the others take, however busy the machine
    GateServer server(limits);
    const std::string request = httpRequest("POST", "x");
    // One byte, then nothing for now: the connection waits at the gate.
    Poco::Net::StreamSocket held(Poco::Net::SocketAddress("127.0.0.1", server.port()));
    held.sendBytes(request.data(), 1);
    ASSERT_TRUE(waitUntil([&] { return server.gate->waiting() == 1; }));
    // Meanwhile other clients' requests come and are answered one after another. Each wakes the
    // gate a few times at most (its connect, its bytes); the waiting connection wakes it not at
    // all. Were the waiting one reported again and again, the gate would be woken without end
    // all that time, however short or long it took.
    const std::uint64_t before = server.gate->wakeUps();
    constexpr std::uint64_t kOthers = 20;
    for (std::uint64_t i = 0; i < kOthers; ++i) {
        Poco::Net::StreamSocket other(Poco::Net::SocketAddress("127.0.0.1", server.port()));
        ASSERT_TRUE(answeredOk(finish(other, request))) << i;
    }
    EXPECT_LE(server.gate->wakeUps() - before, 3 * kOthers + 2);
    EXPECT_EQ(server.gate->waiting(), 1u);
    // The rest in a second segment: the request is whole and answered.
    EXPECT_TRUE(answeredOk(finish(held, request.substr(1))));
}

TEST(RequestGate, ABurstBeyondTheRequestQueueWaitsInTheKernelsQueueAndIsAnswered) {
    AnswerGate answers;
    constexpr int kThreads = 2;
    constexpr int kQueued = 4;
    constexpr int kBurst = 20;
    constexpr auto kRoom = static_cast<std::uint64_t>(kThreads + kQueued);
    GateServer server(RequestGate::Limits{}, new HeldOkFactory(answers), kThreads, kQueued);
    const std::string request = httpRequest("POST", "x");
    std::vector<std::unique_ptr<Poco::Net::StreamSocket>> clients;
    auto connectAndSend = [&](int count) {
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<Poco::Net::StreamSocket>(Poco::Net::SocketAddress("127.0.0.1", server.port())));
            clients.back()->sendBytes(request.data(), static_cast<int>(request.size()));
        }
    };
    auto closedOnes = [&] {
        int closed = 0;
        for (auto& c : clients) {
            pollfd p{c->impl()->sockfd(), POLLIN, 0};
            closed += ::poll(&p, 1, 0) > 0;
        }
        return closed;
    };
    // As many as the request threads and their queue have room for, and all of them taken: both
    // threads hold one and the queue is full. (A connection taken before its bytes came waits at
    // the gate without filling the queue, so from a burst sent all at once more may be taken than
    // that, each waiting at the gate until it is whole; sent in two steps the count is exact.)
    connectAndSend(static_cast<int>(kRoom));
    ASSERT_TRUE(waitUntil([&] {
        return (answers.heldNow() == kThreads && server.gate->accepted() == kRoom && server.gate->waiting() == 0) ||
               closedOnes() > 0;
    }));
    // The rest of the burst: the gate finds no room, stops taking connections, and they wait in
    // the kernel's queue, none of them closed.
    connectAndSend(kBurst - static_cast<int>(kRoom));
    ASSERT_TRUE(waitUntil([&] { return server.gate->acceptingPaused() || closedOnes() > 0; }));
    EXPECT_EQ(closedOnes(), 0);
    EXPECT_EQ(server.gate->accepted(), kRoom);
    answers.openNow();
    int answered = 0;
    for (auto& c : clients) answered += answeredOk(finish(*c, ""));
    EXPECT_EQ(answered, kBurst);
    // The last answers may leave before the gate has heard of the room they made; it goes on.
    EXPECT_TRUE(waitUntil([&] { return !server.gate->acceptingPaused(); }));
}

TEST(RequestGate, LargeRequestsOfOtherAccountsLeaveThisAccountItsShare) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "other accounts' programs take their ids");
    constexpr std::uint32_t kStranger = 65533;
    RequestGate::Limits limits;
    GateServer server(limits);
    // Two other accounts start five large requests each and send no more of them.
    const std::string start = "POST / HTTP/1.1\r\nContent-Length: 70000\r\n\r\n{";
    auto startLarge = [&](std::uint32_t uid, std::uint64_t acceptedBefore) {
        anotheraccount::AccountChild child = anotheraccount::holdConnections(uid, uid, server.port(), 5, start);
        EXPECT_EQ(child.readReport(std::chrono::seconds(10)), 'R');
        EXPECT_TRUE(waitUntil([&] { return server.gate->accepted() == acceptedBefore + 5 && server.gate->waiting() == 0; }));
        return child;
    };
    anotheraccount::AccountChild nobody = startLarge(anotheraccount::kNobody, 0);
    anotheraccount::AccountChild stranger = startLarge(kStranger, 5);
    // This account's large requests are answered, one after another.
    const std::string large = httpRequest("POST", "{" + std::string(70000 - 2, ' ') + "}");
    for (int i = 0; i < 3; ++i) {
        Poco::Net::StreamSocket mine(Poco::Net::SocketAddress("127.0.0.1", server.port()));
        EXPECT_TRUE(answeredOk(finish(mine, large))) << i;
    }
    // Each account held two of the three at most, and the one with more gave one up to the
    // newcomer with fewer: nobody's third and stranger's, then one of stranger's for this account.
    EXPECT_EQ(nobody.finish(), 4);
    EXPECT_EQ(stranger.finish(), 4);
    EXPECT_TRUE(server.platform.debugOutput().contains("too many large requests at once"));
}

TEST(RequestGate, AReportReadAfterItsConnectionClosedNeverReachesTheOneOnItsDescriptorNow) {
    // The gate reads the watch's reports in batches. Here one batch holds the listener's report
    // (two connections pending) and then that of a waiting connection, A, whose client is done
    // sending. Taking the first pending connection evicts A (the waiting room is full); the
    // second pending connection, C, gets A's descriptor number. A's report, read after that in
    // the same batch, is A's: it must not end C.
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool go = false;
    int aFd = -1;
    RequestGate::Limits limits;
    limits.maxWaiting = 2;
    limits.maxWaitingPerAccount = 2;
    limits.accept = [&](int listenFd) {
        std::unique_lock lock(mutex);
        const int call = ++calls;
        changed.notify_all();
        // The second: the gate is held while the test lines up the next batch.
        if (call == 2) changed.wait_for(lock, std::chrono::seconds(60), [&] { return go; });
        // The third: none pending as far as this batch knows; the listener is reported again in
        // the next one.
        if (call == 3) {
            errno = EAGAIN;
            return -1;
        }
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (call == 1) aFd = fd;
        // The fifth (C): A's number, free since A's eviction, as the kernel gives the lowest free one.
        if (call == 5 && fd >= 0 && fd != aFd && ::fcntl(aFd, F_GETFD) < 0 && ::dup3(fd, aFd, O_CLOEXEC) == aFd) {
            ::close(fd);
            fd = aFd;
        }
        return fd;
    };
    auto callsMade = [&] {
        std::lock_guard lock(mutex);
        return calls;
    };
    GateServer server(limits);
    // Whatever happens, the gate is let go before the server's end waits for it.
    struct Release {
        std::mutex& mutex;
        std::condition_variable& changed;
        bool& go;
        ~Release() {
            {
                std::lock_guard lock(mutex);
                go = true;
            }
            changed.notify_all();
        }
    } release{mutex, changed, go};
    const std::uint16_t port = server.port();
    const std::string request = httpRequest("POST", "x");
    Poco::Net::StreamSocket a(Poco::Net::SocketAddress("127.0.0.1", port));
    a.sendBytes(request.data(), 4);
    ASSERT_TRUE(waitUntil([&] { return server.gate->waiting() == 1; }));
    // X: its accept holds the gate.
    Poco::Net::StreamSocket x(Poco::Net::SocketAddress("127.0.0.1", port));
    ASSERT_TRUE(waitUntil([&] { return callsMade() == 2; }));
    // Meanwhile B and C wait in the kernel's queue, and A's client is done sending: the next
    // batch holds the listener's report, then A's.
    Poco::Net::StreamSocket b(Poco::Net::SocketAddress("127.0.0.1", port));
    Poco::Net::StreamSocket c(Poco::Net::SocketAddress("127.0.0.1", port));
    a.shutdownSend();
    {
        std::lock_guard lock(mutex);
        go = true;
    }
    changed.notify_all();
    // The sixth accept finds none pending: the batch goes on to A's report. Then one more batch,
    // for a byte of B's: the one before is done.
    ASSERT_TRUE(waitUntil([&] { return callsMade() >= 6; }));
    const std::uint64_t wakeUps = server.gate->wakeUps();
    b.sendBytes(request.data(), 1);
    ASSERT_TRUE(waitUntil([&] { return server.gate->wakeUps() > wakeUps; }));
    // C is still waiting, open, and served once its request is whole.
    pollfd p{c.impl()->sockfd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "C was closed";
    EXPECT_EQ(server.gate->waiting(), 2u);
    EXPECT_TRUE(answeredOk(finish(c, request)));
}

TEST(RequestGate, ARequestThatWaitsForAThreadWaitsItsAccountsTurn) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "another account's program needs root");
    // The other account's first requests start the threads, or are taken at once by threads that
    // have served before and wait for work: either way they count for that account.
    for (const bool threadsIdle : {false, true}) {
        SCOPED_TRACE(threadsIdle ? "idle threads take them at once" : "threads start for them");
        Turns turns;
        struct OpenAtEnd {
            Turns& turns;
            ~OpenAtEnd() { turns.openAll(); }
        };
        GateServer server(RequestGate::Limits{}, new TurnsFactory(turns), 2, 16);
        const OpenAtEnd openAtEnd{turns};
        requestsComeWithTheirConnect(server.listener);
        std::size_t before = 0;  // requests served before
        if (threadsIdle) {
            const std::string warm = httpRequest("POST", "x", {}, "/warm");
            std::vector<std::unique_ptr<Poco::Net::StreamSocket>> warming;
            for (int i = 0; i < 2; ++i) {
                warming.push_back(std::make_unique<Poco::Net::StreamSocket>(Poco::Net::SocketAddress("127.0.0.1", server.port())));
                warming.back()->sendBytes(warm.data(), static_cast<int>(warm.size()));
            }
            ASSERT_TRUE(waitUntil([&] { return turns.startedCount() == 2; }));
            turns.let(2);
            for (auto& w : warming) ASSERT_TRUE(answeredOk(finish(*w, "")));
            ASSERT_TRUE(waitUntil([&] { return server.gate->idleThreads() == 2; }));
            before = 2;
        }
        // Another account's requests take both request threads, and three more of them wait.
        const std::string others = httpRequest("POST", "x", {}, "/other");
        anotheraccount::AccountChild flood =
            anotheraccount::holdConnections(anotheraccount::kNobody, anotheraccount::kNobody, server.port(), 5, others);
        ASSERT_EQ(flood.readReport(std::chrono::seconds(10)), 'R');
        ASSERT_TRUE(waitUntil([&] { return turns.startedCount() == before + 2 && server.gate->accepted() == before + 5; }));
        // This account's request comes last.
        Poco::Net::StreamSocket mine(Poco::Net::SocketAddress("127.0.0.1", server.port()));
        const std::string request = httpRequest("POST", "x", {}, "/mine");
        mine.sendBytes(request.data(), static_cast<int>(request.size()));
        ASSERT_TRUE(waitUntil([&] { return server.gate->accepted() == before + 6; }));
        // One of the other account's ends: its thread takes this account's request, which has
        // none being served, before the other account's third.
        turns.let(before + 1);
        ASSERT_TRUE(waitUntil([&] { return turns.startedCount() == before + 3; }));
        turns.openAll();
        EXPECT_TRUE(answeredOk(finish(mine, "")));
        std::lock_guard lock(turns.mutex);
        EXPECT_EQ(turns.started[before + 2], "/mine");
    }
}

// A client that asks to be told to go on before it sends its body ("Expect: 100-continue") is
// told so at once, whether its head came with its connect or later, and its request is served
// once its body has come.
TEST(RequestGate, AClientThatWaitsToBeToldToGoOnIsToldBeforeItSendsItsBody) {
    const std::string body(3000, 'a');
    const struct {
        const char* what;
        std::string head;
        std::string body;
    } cases[] = {
        {"a length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\nExpect: 100-continue\r\n\r\n", body},
        {"chunks", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n",
         "bb8\r\n" + body + "\r\n0\r\n\r\n"},
        {"the expectation in capitals", "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 3000\r\n\r\n",
         body},
    };
    for (const bool withConnect : {true, false}) {
        GateServer server(RequestGate::Limits{});
        if (withConnect) requestsComeWithTheirConnect(server.listener);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (withConnect ? ", the head with the connect" : ", the head later"));
            Poco::Net::StreamSocket client(Poco::Net::SocketAddress("127.0.0.1", server.port()));
            if (!withConnect) {
                ASSERT_TRUE(waitUntil([&] { return server.gate->waiting() == 1; }));
            }
            client.sendBytes(c.head.data(), static_cast<int>(c.head.size()));
            // Told before any of the body is sent, and only then.
            EXPECT_EQ(firstAnswer(client), kContinue);
            const std::string rest = finish(client, c.body);
            EXPECT_TRUE(answeredOk(rest)) << rest;
            EXPECT_EQ(interimAnswers(rest), 0u) << rest;
        }
    }
}

// The same with a real client: curl, told to wait 30 s for the word, sends its body when told
// and has its answer, told once: by the gate for a body it waits for, by the server for one too
// large to wait for.
TEST(RequestGate, CurlWaitingToBeToldToGoOnIsToldAtOnce) {
    constexpr const char* kCurl = "/usr/bin/curl";
    if (::access(kCurl, X_OK) != 0) HARBO_SKIP_NEEDING("curl", "no /usr/bin/curl");
    GateServer server(RequestGate::Limits{});
    for (const std::size_t size : {std::size_t{3000}, RequestGate::kPeekLimit + 1000}) {
        SCOPED_TRACE(size);
        const platform::testing::RunResult run = platform::testing::runProgram(
            {kCurl, "-sS", "--trace-ascii", "-", "-H", "Expect: 100-continue", "--expect100-timeout", "30", "--max-time",
             "50", "--data-binary", "@-", "-o", "/dev/null", "-w", "status %{http_code}",
             "http://127.0.0.1:" + std::to_string(server.port()) + "/"},
            {}, std::string(size, 'a'), std::chrono::seconds(60));
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const std::size_t told = run.out.find("0000: HTTP/1.1 100 Continue");
        const std::size_t sent = run.out.find("=> Send data");
        EXPECT_NE(told, std::string::npos) << run.out;
        EXPECT_LT(told, sent) << run.out;
        EXPECT_EQ(interimAnswers(run.out), 1u) << run.out;
        EXPECT_TRUE(run.out.ends_with("status 200")) << run.out;
    }
}

// Only an HTTP/1.1 head that asks for it, and none of whose body has come, is told to go on: an
// HTTP/1.0 client is never sent the interim answer, a client that sent its body already needs
// none; a head the gate answers at once gets that answer alone.
TEST(RequestGate, OnlyAClientWaitingForTheWordIsToldToGoOn) {
    RequestGate::Limits limits;
    limits.requestRead = std::chrono::milliseconds(500);  // the unfinished ones are closed then
    GateServer server(limits);
    const struct {
        const char* what;
        std::string bytes;
        std::string answer;
    } cases[] = {
        {"HTTP/1.0", "POST / HTTP/1.0\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n", ""},
        {"some of the body sent with the head", "POST / HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nx", ""},
        {"another expectation", "POST / HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-later\r\n\r\n", ""},
        {"no length", "POST / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n",
         "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"a length the server reads otherwise", "POST / HTTP/1.1\r\nContent-Length: +3\r\nExpect: 100-continue\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    };
    std::vector<std::unique_ptr<Poco::Net::StreamSocket>> clients;
    for (const auto& c : cases) {
        clients.push_back(std::make_unique<Poco::Net::StreamSocket>(Poco::Net::SocketAddress("127.0.0.1", server.port())));
        clients.back()->sendBytes(c.bytes.data(), static_cast<int>(c.bytes.size()));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(finish(*clients[i], ""), cases[i].answer);
    }
}

namespace {

// A step of a client's exchange: bytes it sends, and what the bytes it has received end with
// before it goes on (nothing: it reads to the connection's end).
struct ClientStep {
    std::string send;
    std::string_view until;
};

// The bytes received on a connection until they end with suffix (or it ends, or 30 s pass).
void receiveUntil(Poco::Net::StreamSocket& s, std::string& received, std::string_view suffix) {
    try {
        s.setReceiveTimeout(Poco::Timespan(30, 0));
        char c;
        while (!received.ends_with(suffix) && s.receiveBytes(&c, 1) == 1) received += c;
    } catch (const Poco::Exception&) {
        // reset, or nothing within the wait
    }
}

}  // namespace

// Each request that asks to be told to go on is told once, by whichever part tells it first: the
// gate while the head alone has come, the server for a request the gate handed on as it came (its
// body with it, or too large to wait for) and for a kept-alive connection's next request. An
// HTTP/1.0 request is told by neither: that version has no interim answer, and its expectation is
// ignored.
TEST(RequestGate, EachRequestIsToldToGoOnOnceByWhicheverPartTellsItFirst) {
    GateServer server(RequestGate::Limits{}, new OkFactory(/*keepAlive=*/true));
    const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3000\r\n";
    const std::string last = head + "Connection: close\r\n\r\n";
    const std::string body(3000, 'a');
    const std::size_t large = RequestGate::kPeekLimit + 1000;
    const std::string ok = "\r\n\r\nok";
    const struct {
        const char* what;
        std::vector<ClientStep> steps;
        std::size_t told;  // interim answers the client receives
        std::size_t answers = 1;
    } cases[] = {
        {"the head alone first: told by the gate", {{last, kContinue}, {body, ""}}, 1},
        {"the body with its head: told by the server", {{last + body, ""}}, 1},
        {"a body too large to wait for: told by the server",
         {{"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nConnection: close\r\nContent-Length: " +
               std::to_string(large) + "\r\n\r\n",
           kContinue},
          {std::string(large, 'a'), ""}},
         1},
        {"a kept-alive connection's next request: told by the gate, then by the server",
         {{head + "\r\n", kContinue}, {body, ok}, {last, kContinue}, {body, ""}},
         2,
         2},
        {"HTTP/1.0, its body with its head: told by neither",
         {{"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3000\r\n\r\n" + body, ""}},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Poco::Net::StreamSocket client(Poco::Net::SocketAddress("127.0.0.1", server.port()));
        std::string received;
        for (const ClientStep& step : c.steps) {
            if (step.until.empty()) {
                received += finish(client, step.send);
            } else {
                client.sendBytes(step.send.data(), static_cast<int>(step.send.size()));
                receiveUntil(client, received, step.until);
            }
        }
        EXPECT_EQ(interimAnswers(received), c.told) << received;
        // Each request answered, the last one last.
        std::size_t answers = 0;
        for (std::size_t at = received.find(ok); at != std::string::npos; at = received.find(ok, at + 1)) ++answers;
        EXPECT_EQ(answers, c.answers) << received;
        EXPECT_TRUE(answeredOk(received)) << received;
    }
}

namespace {

// Answers "ok" and keeps the connection; tells its server's connections of a stop as the command
// server tells them, through the request handlers' factory.
class StoppableOkFactory final : public Poco::Net::HTTPRequestHandlerFactory {
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new OkHandler(/*keepAlive=*/true);
    }
    void notifyServerStopped(const void* server) { serverStopped(server, false); }
};

}  // namespace

// The server's stop, told to the handlers' factory, ends a kept-alive connection waiting for its
// next request: the server's connections hear of it through the factory that keeps their
// requests to one interim answer.
TEST(RequestGate, TheServersStopEndsAKeptAliveConnection) {
    auto* handlers = new StoppableOkFactory;
    GateServer server(RequestGate::Limits{}, handlers);
    server.params->setKeepAliveTimeout(Poco::Timespan(120, 0));  // far beyond the client's wait
    Poco::Net::StreamSocket client(Poco::Net::SocketAddress("127.0.0.1", server.port()));
    const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi";
    client.sendBytes(request.data(), static_cast<int>(request.size()));
    std::string received;
    receiveUntil(client, received, "\r\n\r\nok");
    ASSERT_TRUE(answeredOk(received)) << received;
    handlers->notifyServerStopped(server.gate.get());
    bool ended = false;
    try {
        client.setReceiveTimeout(Poco::Timespan(30, 0));
        char c;
        ended = client.receiveBytes(&c, 1) == 0;
    } catch (const Poco::TimeoutException&) {
        // still open
    } catch (const Poco::Exception&) {
        ended = true;  // reset
    }
    EXPECT_TRUE(ended);
}
