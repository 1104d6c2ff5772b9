#include <gtest/gtest.h>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/StreamCopier.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <future>
#include <thread>

#include "AnotherAccount.h"
#include "ChildProcess.h"
#include "LocalHttpSupport.h"
#include "MsgHandler/CommandArgs.h"
#include "MsgHandler/CommandReply.h"
#include "MsgHandler/MsgHandler.h"
#include "MsgServer/AppRequest.h"
#include "MsgServer/MsgServer.h"
#include "MsgServer/ProbeWitness.h"
#include "MsgServer/RequestDeadline.h"
#include "MsgServer/RequestGate.h"
#include "RequiredSkip.h"

using localhttp::httpRequest;
using localhttp::LocalPlatform;
using localhttp::rawExchange;
using localhttp::RawReply;
using platform::testing::waitUntil;

namespace {

constexpr auto kListenWait = std::chrono::seconds(10);
const std::string kUnknownReply = R"(42#{"error":-10000,"error_message":"UNKNOWN"})";

// A handler that holds its request thread until the test opens the gate.
class Gate {
public:
    std::string pass() {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
        return CommandReply(0, "slow").toJson();
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    int entered() const {
        std::lock_guard lock(mutex_);
        return entered_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

// The command server on an ephemeral port of 127.0.0.1, with two test commands: "echoArg"
// answers its argument and its client kind, "slowCmd" waits at the gate.
struct CommandServer : ::testing::Test {
    LocalPlatform platform{[](platform::Settings& s) {
        s.portCommand = 0;
        s.allowedOrigins = {"http://localhost:5173"};
    }};
    Gate gate;
    std::atomic<int> echoed{0};
    std::unique_ptr<MsgServer> server;
    std::uint16_t port = 0;

    void startServer(MsgServerTimings timings = {}) {
        server = std::make_unique<MsgServer>(nullptr, timings);
        server->setDispatcherSetup([this](MsgHandler& h) {
            h.registerFunction("echoArg", [this](nlohmann::json& arg, const CommandContext& ctx) {
                ++echoed;
                CommandReply r(0, "");
                r.data = nlohmann::json{{"arg", arg}, {"app", ctx.clientKind}};
                return r.toJson();
            });
            h.registerFunction("slowCmd", [this](nlohmann::json&, const CommandContext&) { return gate.pass(); });
            // Reads its first argument as a text, as the commands that take one do.
            h.registerFunction("firstText", [](nlohmann::json& arg, const CommandContext&) {
                return CommandReply(0, commandargs::at(arg, 0).get<std::string>()).toJson();
            });
        });
        ASSERT_TRUE(server->Start());
        const auto p = server->waitUntilListening(kListenWait);
        ASSERT_TRUE(p);
        port = *p;
    }
    void SetUp() override { startServer(); }
    void TearDown() override {
        gate.open();
        server.reset();
    }

    RawReply post(const std::string& body, const std::vector<std::string>& headers = {}) {
        return rawExchange(port, httpRequest("POST", body, headers));
    }
};

}  // namespace

TEST_F(CommandServer, RepliesByteForByte) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> reply;  // nullopt: the connection closes without a reply
    };
    const std::string heartBeat = R"({"event":"heartBeat","args":[]})";
    const Case cases[] = {
        {"empty body", "", AppRequest::kEmptyBodyReply},
        {"bare heartBeat", heartBeat, kUnknownReply},
        {"framed heartBeat", "31#" + heartBeat, kUnknownReply},
        {"cmd over event", R"({"cmd":"heartBeat","event":"noSuchCommand"})", kUnknownReply},
        {"cmd names an unknown command", R"({"cmd":"noSuchCommand","event":"heartBeat"})", AppRequest::kFailureReply},
        {"param over args", R"({"event":"echoArg","param":["wifi"],"args":["ble"],"app":"kapo"})",
         R"(67#{"data":{"app":"kapo","arg":["wifi"]},"error":0,"error_message":""})"},
        {"args alone", R"({"event":"echoArg","args":["ble"]})",
         R"(62#{"data":{"app":"","arg":["ble"]},"error":0,"error_message":""})"},
        {"length counts bytes", "{\"event\":\"echoArg\",\"args\":\"\xC3\xA9\"}",
         "59#{\"data\":{\"app\":\"\",\"arg\":\"\xC3\xA9\"},\"error\":0,\"error_message\":\"\"}"},
        {"unknown command", R"({"event":"noSuchCommand"})", AppRequest::kFailureReply},
        {"no #", "heartBeat", AppRequest::kFailureReply},
        {"trailing newline after bare JSON", heartBeat + "\n", AppRequest::kFailureReply},
        {"prefix longer than the payload", "99#" + heartBeat, kUnknownReply},
        {"empty prefix", "#" + heartBeat, kUnknownReply},
        {"negative prefix", "-1#" + heartBeat, kUnknownReply},
        {"absurd prefix", "99999999999999999999999999999#" + heartBeat, kUnknownReply},
        {"prefix shorter than the payload", "3#" + heartBeat, std::nullopt},
        {"zero prefix", "0#" + heartBeat, std::nullopt},
        {"invalid JSON", R"({"event":heartBeat})", std::nullopt},
        {"not an object", "7#[1,2,3]", std::nullopt},
        {"name not a text", R"({"event":27})", std::nullopt},
        {"no command name", R"({"args":[]})", std::nullopt},
    };
    for (const Case& c : cases) {
        const RawReply r = post(c.body);
        if (!c.reply) {
            EXPECT_FALSE(r.answered) << c.name << ": " << r.raw;
            continue;
        }
        EXPECT_EQ(r.status, 200) << c.name;
        EXPECT_EQ(r.body, *c.reply) << c.name;
    }
    // The server still serves after the unanswered ones.
    EXPECT_EQ(post(heartBeat).body, kUnknownReply);
}

// What a request that is not a well-formed command gets, form by form, as docs/ARCHITECTURE.md
// lists it ("What a request that is no command gets"): a body that is no command text (neither bare
// JSON nor framed) or is too long, and a command the server does not have, get the fixed failure
// reply that the PC clients take as the server's refusal; a text read as a command whose JSON is no
// command (cut short by its stated length, not an object, no name, an argument of the wrong type)
// is the one exception, closed without any HTTP response. A stated length longer than the payload
// takes the payload whole. (A body over the limit: OversizedBodyIsRefusedUnread.)
TEST_F(CommandServer, ARequestThatIsNoCommandGetsTheFailureReplyOrNoResponseAsTheDocsSay) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> reply;  // nullopt: no HTTP response, the connection closes
    };
    const std::string heartBeat = R"({"cmd":"heartBeat"})";
    const std::size_t threeMegabytes = 3 * 1024 * 1024;
    const std::string padded = R"({"cmd":"heartBeat","pad":")" + std::string(threeMegabytes, 'a') + R"("})";
    const Case cases[] = {
        {"empty", "", AppRequest::kEmptyBodyReply},
        // No command text.
        {"not json", "not json", AppRequest::kFailureReply},
        {"JSON cut short, bare", R"({"cmd":)", AppRequest::kFailureReply},
        {"bare array", "[1,2,3]", AppRequest::kFailureReply},
        {"3 MB that is no JSON", std::string(threeMegabytes, 'a'), AppRequest::kFailureReply},
        {"unknown command", R"({"cmd":"noSuchCommand"})", AppRequest::kFailureReply},
        // A command text, answered as its command.
        {"3 MB of JSON", padded, kUnknownReply},
        {"stated length too long", "99#" + heartBeat, kUnknownReply},
        {"stated length exact", std::to_string(heartBeat.size()) + "#" + heartBeat, kUnknownReply},
        // A command text whose JSON is no command: no response at all.
        {"empty object", "{}", std::nullopt},
        {"args without a name", R"({"args":[]})", std::nullopt},
        {"name not a text", R"({"cmd":5})", std::nullopt},
        {"stated length too short", "5#" + heartBeat, std::nullopt},
        {"framed JSON cut short", R"(7#{"cmd":)", std::nullopt},
        {"framed array", "7#[1,2,3]", std::nullopt},
        {"framed, nothing after #", "#", std::nullopt},
        {"bare braces, not JSON", "{not json}", std::nullopt},
        {"argument of the wrong type", R"({"cmd":"firstText","args":[5]})", std::nullopt},
    };
    for (const Case& c : cases) {
        const RawReply r = post(c.body);
        if (!c.reply) {
            EXPECT_FALSE(r.answered) << c.name << ": " << r.raw.substr(0, 200);
            continue;
        }
        EXPECT_EQ(r.status, 200) << c.name << ": " << r.raw.substr(0, 200);
        EXPECT_EQ(r.body, *c.reply) << c.name;
    }
    // The argument of the right type is served, and so is everything after the unanswered ones.
    EXPECT_EQ(post(R"({"cmd":"firstText","args":["wifi"]})").body, R"(34#{"error":0,"error_message":"wifi"})");
    EXPECT_EQ(post(heartBeat).body, kUnknownReply);
}

TEST_F(CommandServer, ReplyHeadersAndAnyMethodOrPath) {
    const std::string body = R"({"event":"heartBeat","args":[]})";
    for (const std::string& method : {std::string("POST"), std::string("GET"), std::string("PUT")}) {
        const RawReply r = rawExchange(port, httpRequest(method, body, {}, "/any/path?x=1"));
        EXPECT_EQ(r.status, 200) << method;
        EXPECT_EQ(r.body, kUnknownReply) << method;
        EXPECT_EQ(r.header("Content-Type"), "text/plain") << method;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << method;
        EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "POST,GET") << method;
        EXPECT_FALSE(r.header("Content-Length")) << method;
        EXPECT_FALSE(r.header("Transfer-Encoding")) << method;
    }
    // A GET without a body is an empty request.
    const RawReply get = rawExchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(get.body, AppRequest::kEmptyBodyReply);
    EXPECT_EQ(get.header("Access-Control-Allow-Origin"), "*");
}

TEST_F(CommandServer, WebPageOriginsAreRefusedBeforeAnythingRuns) {
    const std::string body = R"({"event":"echoArg","args":[]})";
    for (const char* origin : {"http://evil.example", "https://evil.example", "HTTPS://Evil.Example:8443",
                               "http://localhost:5174", "http://127.0.0.1", "null", "NULL", " null "}) {
        const RawReply r = post(body, {std::string("Origin: ") + origin});
        EXPECT_EQ(r.status, 403) << origin;
        EXPECT_EQ(r.body, "") << origin;
    }
    // A refused origin among several Origin headers is enough.
    EXPECT_EQ(post(body, {"Origin: app://kapo", "Origin: https://evil.example"}).status, 403);
    EXPECT_EQ(echoed.load(), 0);

    for (const char* origin : {"file://", "app://kapo", "http://localhost:5173", "http://LOCALHOST:5173/"}) {
        const RawReply r = post(body, {std::string("Origin: ") + origin});
        EXPECT_EQ(r.status, 200) << origin;
        EXPECT_EQ(r.body, R"(57#{"data":{"app":"","arg":[]},"error":0,"error_message":""})") << origin;
    }
    // No Origin at all: the packaged clients.
    EXPECT_EQ(post(body).status, 200);
    EXPECT_EQ(echoed.load(), 5);

    // "null" is served only where the settings list it.
    EXPECT_TRUE(AppRequest::isOriginServed("null", {"http://localhost:5173", "null"}));
    EXPECT_FALSE(AppRequest::isOriginServed("null", {"http://localhost:5173"}));
}

TEST_F(CommandServer, OversizedBodyIsRefusedUnread) {
    // Only the head is sent: the server answers from the announced length alone.
    const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(RequestPolicy{}.maxBodyBytes + 1) + "\r\n\r\n";
    const RawReply r = rawExchange(port, head);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, AppRequest::kFailureReply);
    EXPECT_EQ(echoed.load(), 0);
}

TEST_F(CommandServer, EleventhConcurrentRequestWaitsAndNoneIsLost) {
    constexpr int kRequests = 11;
    std::vector<std::future<RawReply>> replies;
    for (int i = 0; i < kRequests; ++i) {
        replies.push_back(std::async(std::launch::async, [this] { return post(R"({"event":"slowCmd"})"); }));
    }
    ASSERT_TRUE(waitUntil([&] { return gate.entered() == 10; }));
    // Ten request threads are held; the eleventh request stays queued, unanswered.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(gate.entered(), 10);
    for (auto& f : replies) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    gate.open();
    for (auto& f : replies) {
        const RawReply r = f.get();
        EXPECT_EQ(r.body, R"(34#{"error":0,"error_message":"slow"})");
    }
    EXPECT_EQ(gate.entered(), kRequests);
}

namespace {

MsgServerTimings fastTimings() {
    MsgServerTimings t;
    t.aliveInterval = std::chrono::milliseconds(50);
    t.retryInterval = std::chrono::milliseconds(50);
    t.bindRetryFirst = std::chrono::milliseconds(20);
    t.bindRetryLongest = std::chrono::milliseconds(100);
    // A probe that the held server leaves unanswered ends here; one that a live server answers on
    // a busy machine must not (a missed answer would restart a server that runs).
    t.probeTimeout = std::chrono::seconds(2);
    t.previousRunTimeout = std::chrono::seconds(10);
    return t;
}

}  // namespace

TEST_F(CommandServer, SupervisorRestartsAServerThatStoppedAnswering) {
    server.reset();
    startServer(fastTimings());
    // Every request thread held: probes wait in the queue and time out.
    std::vector<std::future<RawReply>> held;
    for (int i = 0; i < 10; ++i) {
        held.push_back(std::async(std::launch::async, [this] { return post(R"({"event":"slowCmd"})"); }));
    }
    ASSERT_TRUE(waitUntil([&] { return gate.entered() == 10; }));
    server->startSupervisor();

    // Three probes go unanswered first, each after its 2 s bound: the restart is waited for well
    // beyond that sum, which a busy machine stretches.
    ASSERT_TRUE(waitUntil([&] { return platform.countLines("Http is stop! Restart http service!") > 0; }, std::chrono::seconds(60)));
    EXPECT_GE(platform.countLines("check http server failed"), 3u);
    EXPECT_EQ(platform.countLines("check http server is alive"), 0u);
    // The stopping run first finishes the requests it holds: each is still answered.
    gate.open();
    for (auto& f : held) EXPECT_EQ(f.get().body, R"(34#{"error":0,"error_message":"slow"})");

    ASSERT_TRUE(waitUntil([&] { return server->listeningRuns() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return platform.countLines("check http server is alive") > 0; }));
    // The restarted server keeps its port.
    EXPECT_EQ(post(R"({"event":"heartBeat"})").body, kUnknownReply);
}

TEST(CommandServerStart, APortAnotherAccountHoldsIsReportedAndTakenOnceFree) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "another account's program needs root");
    const std::uint16_t port = localhttp::unusedPort();
    auto squatter = std::make_unique<anotheraccount::AccountChild>(
        anotheraccount::takePort(anotheraccount::kNobody, anotheraccount::kNobody, port));
    ASSERT_EQ(squatter->readReport(std::chrono::seconds(10)), 'R');
    ASSERT_EQ(squatter->readReport(std::chrono::seconds(10)), 'T');

    LocalPlatform platform([port](platform::Settings& s) { s.portCommand = port; });
    MsgServer server(nullptr, fastTimings());
    ASSERT_TRUE(server.Start());
    // The start goes on (the service runs and serves once the port is free) and says why it waits.
    std::string why;
    EXPECT_TRUE(server.waitForFirstRun(std::chrono::seconds(10), why));
    EXPECT_NE(why.find("held by another program"), std::string::npos) << why;
    // Tried again and again, each time reported with the account that holds the port; the run
    // never ends over it (which would make a supervisor restart it in a loop).
    ASSERT_TRUE(waitUntil([&] { return platform.countLines("is held by a program of account 65534") >= 3; }));
    EXPECT_FALSE(server.waitForServerThread(std::chrono::milliseconds(0)));
    EXPECT_EQ(platform.countLines("HttpServer exception:"), 0u);
    // Its supervisor does not restart a run that waits for its port.
    server.startSupervisor();
    ASSERT_TRUE(waitUntil([&] { return platform.countLines("waits for its port, held by another program") > 0; }));
    EXPECT_EQ(platform.countLines("Http is stop! Restart http service!"), 0u);

    squatter.reset();
    ASSERT_EQ(server.waitUntilListening(kListenWait), port);
    EXPECT_EQ(server.listeningRuns(), 1);
    EXPECT_EQ(rawExchange(port, httpRequest("POST", R"({"event":"heartBeat"})")).body, kUnknownReply);
    ASSERT_TRUE(waitUntil([&] { return platform.countLines("check http server is alive") > 0; }));
}

// The run waits for its port from the port's first refusal, also while it asks who holds the
// port (which on a busy machine takes a while): its supervisor never takes it for a run that stopped.
TEST(CommandServerStart, ARunWaitsForItsPortWhileItAsksWhoHoldsIt) {
    Poco::Net::ServerSocket taken(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::uint16_t port = taken.address().port();
    LocalPlatform platform([port](platform::Settings& s) { s.portCommand = port; });
    std::mutex mutex;
    std::condition_variable changed;
    bool asking = false;
    bool answer = false;
    MsgServer server(nullptr, fastTimings());
    server.setPortHolderLookup([&](const std::string&, std::uint16_t) -> std::optional<std::uint32_t> {
        std::unique_lock lock(mutex);
        asking = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return answer; });
        return std::nullopt;
    });
    ASSERT_TRUE(server.Start());
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return asking; }));
    }
    std::string why;
    EXPECT_TRUE(server.waitForFirstRun(std::chrono::seconds(10), why));
    EXPECT_NE(why.find("held by another program"), std::string::npos) << "still asking: '" << why << "'";
    {
        std::lock_guard lock(mutex);
        answer = true;
    }
    changed.notify_all();
    taken.close();
    ASSERT_EQ(server.waitUntilListening(kListenWait), port);
}

// Run in the console there is no service manager to hold the port between runs: while another
// program holds it, the server tries again at growing intervals, but never waits more than a few
// seconds between two tries, so it listens soon after the port is free.
TEST(CommandServerStart, APortHeldLongIsTriedAgainEveryFewSeconds) {
    Poco::Net::ServerSocket taken(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::uint16_t port = taken.address().port();
    LocalPlatform platform([port](platform::Settings& s) { s.portCommand = port; });
    MsgServer server(nullptr);  // the service's own timings
    ASSERT_TRUE(server.Start());
    // The waits the server announces, until they stop doubling (or grow past the bound).
    constexpr long long kBoundMs = 5000;
    std::vector<long long> waits;
    const std::regex announced("trying again in ([0-9]+) ms");
    ASSERT_TRUE(waitUntil(
        [&] {
            waits.clear();
            for (const auto& line : platform.debugOutput().lines()) {
                std::smatch m;
                if (std::regex_search(line, m, announced)) waits.push_back(std::stoll(m[1].str()));
            }
            const std::size_t n = waits.size();
            return n >= 2 && (waits[n - 1] < 2 * waits[n - 2] || waits[n - 1] > kBoundMs);
        },
        std::chrono::seconds(60)))
        << ::testing::PrintToString(waits);
    EXPECT_EQ(waits.front(), 1000) << "the first try again comes after a second";
    EXPECT_TRUE(std::is_sorted(waits.begin(), waits.end())) << ::testing::PrintToString(waits);
    EXPECT_LE(waits.back(), kBoundMs) << ::testing::PrintToString(waits);
    EXPECT_GT(waits.back(), waits.front()) << "no back-off: " << ::testing::PrintToString(waits);
    // Once free, the port is the server's at its next try.
    taken.close();
    ASSERT_EQ(server.waitUntilListening(kListenWait), port);
}

TEST_F(CommandServer, ARestartNeverLetsAnotherAccountTakeThePort) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "another account's program needs root");
    server.reset();
    startServer(fastTimings());
    // Another account's program tries for the port without a pause from before the restart until
    // well after it.
    anotheraccount::AccountChild taker = anotheraccount::takePort(anotheraccount::kNobody, anotheraccount::kNobody, port);
    ASSERT_EQ(taker.readReport(std::chrono::seconds(10)), 'R');
    // Every request thread held: the probes go unanswered and the supervisor restarts the server.
    std::vector<std::future<RawReply>> held;
    for (int i = 0; i < 10; ++i) {
        held.push_back(std::async(std::launch::async, [this] { return post(R"({"event":"slowCmd"})"); }));
    }
    ASSERT_TRUE(waitUntil([&] { return gate.entered() == 10; }));
    server->startSupervisor();
    ASSERT_TRUE(waitUntil([&] { return platform.countLines("Http is stop! Restart http service!") > 0; }));
    // The ending run first answers the requests it holds; the next run starts after.
    gate.open();
    for (auto& f : held) EXPECT_EQ(f.get().body, R"(34#{"error":0,"error_message":"slow"})");
    ASSERT_TRUE(waitUntil([&] { return server->listeningRuns() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return platform.countLines("check http server is alive") > 0; }));
    EXPECT_EQ(taker.readReport(std::chrono::milliseconds(0)), -1) << "another account took the command port";
    // The clients reach the server itself.
    EXPECT_EQ(post(R"({"event":"heartBeat"})").body, kUnknownReply);
    EXPECT_EQ(platform.countLines("HttpServer exception:"), 0u);
}

TEST(CommandServerProbe, AnAnswerFromAnotherProgramOnThePortIsNotTheServers) {
    LocalPlatform platform([](platform::Settings& s) { s.portCommand = 0; });
    MsgServer server(nullptr);  // the service's own probe bound: the live server's answer counts
    ASSERT_TRUE(server.Start());
    const auto port = server.waitUntilListening(kListenWait);
    ASSERT_TRUE(port);
    // A program that answers the probe as the service would, echoing the probe's token back
    // in its answer and its headers' values in the body.
    localhttp::FakeHttpPeer impostor([](const localhttp::FakeHttpPeer::Seen& seen) {
        localhttp::FakeHttpPeer::Answer a;
        a.body = R"(41#{"error":0,"error_message":"http Alive"})" + seen.header("x-harbo-probe");
        return a;
    });
    EXPECT_FALSE(server.heartBeatProbe("http://127.0.0.1:" + std::to_string(impostor.port()) + "/"));
    ASSERT_EQ(impostor.seen().size(), 1u);
    // The probe is the PC clients' own heartBeat, plus its token.
    EXPECT_EQ(impostor.seen()[0].body, R"(32#{"args":[0],"event":"heartBeat"})");
    EXPECT_EQ(impostor.seen()[0].header("x-harbo-probe").size(), 32u);
    EXPECT_EQ(platform.countLines("did not come from this service"), 1u);
    // The server itself is alive, and a token of an earlier probe counts for nothing.
    EXPECT_TRUE(server.heartBeatProbe("http://127.0.0.1:" + std::to_string(*port) + "/"));
    const std::string earlier = impostor.seen()[0].header("x-harbo-probe");
    EXPECT_EQ(rawExchange(*port, httpRequest("POST", R"({"event":"heartBeat"})", {"X-Harbo-Probe: " + earlier})).body,
              kUnknownReply);
    EXPECT_FALSE(server.heartBeatProbe("http://127.0.0.1:" + std::to_string(impostor.port()) + "/"));
}

TEST(CommandServerStart, StopEndsTheRunAndStartServesAgain) {
    LocalPlatform platform([](platform::Settings& s) { s.portCommand = 0; });
    MsgServer server(nullptr);
    ASSERT_TRUE(server.Start());
    const auto port = server.waitUntilListening(kListenWait);
    ASSERT_TRUE(port);
    EXPECT_TRUE(server.Stop());
    ASSERT_TRUE(server.waitForServerThread(std::chrono::seconds(10)));
    EXPECT_TRUE(platform.debugOutput().contains(" http server thread exit ..."));
    EXPECT_FALSE(rawExchange(*port, httpRequest("POST", R"({"event":"heartBeat"})")).answered);

    ASSERT_TRUE(server.Start());
    ASSERT_EQ(server.waitUntilListening(kListenWait), port);
    EXPECT_EQ(rawExchange(*port, httpRequest("POST", R"({"event":"heartBeat"})")).body, kUnknownReply);
    EXPECT_TRUE(server.heartBeatProbe("http://127.0.0.1:" + std::to_string(*port) + "/"));
}

namespace {

// A client that opened a connection and sent only the first bytes of its request.
std::unique_ptr<Poco::Net::StreamSocket> stalledClient(std::uint16_t port, const std::string& firstBytes) {
    auto s = std::make_unique<Poco::Net::StreamSocket>(Poco::Net::SocketAddress("127.0.0.1", port));
    s->sendBytes(firstBytes.data(), static_cast<int>(firstBytes.size()));
    return s;
}

}  // namespace

TEST_F(CommandServer, StalledClientsLeaveTheApiAnswering) {
    // Twice as many stalled clients as request threads, each of two kinds: a whole header and a
    // body that never comes, and half a header.
    std::vector<std::unique_ptr<Poco::Net::StreamSocket>> stalled;
    for (int i = 0; i < 10; ++i) {
        stalled.push_back(stalledClient(port, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"cm"));
        stalled.push_back(stalledClient(port, "POST / HTTP/1.1\r\nHost: 12"));
    }
    // The API still answers while every stalled connection is held open by its client (the
    // exchange gives up after 30 s; the stalled clients would hold it far longer).
    const RawReply r = post(R"({"event":"heartBeat"})");
    EXPECT_EQ(r.body, kUnknownReply);
    // The stalled clients are dropped without an answer.
    for (auto& s : stalled) {
        s->setReceiveTimeout(Poco::Timespan(30, 0));
        char c;
        int n = -1;
        try {
            n = s->receiveBytes(&c, 1);
        } catch (const Poco::Exception&) {
            n = 0;
        }
        EXPECT_EQ(n, 0);
    }
    EXPECT_TRUE(waitUntil([&] { return platform.countLines("request not received whole in time") == stalled.size(); }));
}

TEST_F(CommandServer, ChunkedAndLargeRequestsNotWholeLeaveTheApiAnswering) {
    // Their deadline is far beyond the clients' receive time-out (30 s): only their waiting in
    // the gate, not on the request threads, lets the heartBeat through.
    MsgServerTimings t;
    t.requestRead = std::chrono::seconds(120);
    server.reset();
    startServer(t);
    const std::string chunked = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::vector<std::unique_ptr<Poco::Net::StreamSocket>> held;
    for (int i = 0; i < 20; ++i) held.push_back(stalledClient(port, chunked + "13\r\n{\"event\":\"ech"));
    for (int i = 0; i < 10; ++i) {
        held.push_back(stalledClient(port, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 70000\r\n\r\n{"));
    }
    EXPECT_EQ(post(R"({"event":"heartBeat"})").body, kUnknownReply);
    // A chunked request that arrives whole later is served as it is.
    const std::string rest = "oArg\"}\r\n0\r\n\r\n";
    held[0]->sendBytes(rest.data(), static_cast<int>(rest.size()));
    held[0]->setReceiveTimeout(Poco::Timespan(30, 0));
    std::string reply;
    char buf[1024];
    try {
        for (int n; (n = held[0]->receiveBytes(buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    } catch (const Poco::Exception&) {
    }
    EXPECT_NE(reply.find(R"({"data":{"app":"","arg":null},"error":0,"error_message":""})"), std::string::npos) << reply;
    // And one sent whole at once.
    EXPECT_EQ(rawExchange(port, chunked + "1e\r\n{\"event\":\"echoArg\",\"args\":[7]}\r\n0\r\n\r\n").body,
              R"(58#{"data":{"app":"","arg":[7]},"error":0,"error_message":""})");
}

TEST_F(CommandServer, ATricklingClientIsDroppedAtItsDeadline) {
    MsgServerTimings t;
    t.requestRead = std::chrono::milliseconds(500);
    server.reset();
    startServer(t);
    // Each byte arrives well within any single read's time-out, the whole request never would.
    const std::string request = httpRequest("POST", std::string(400, ' ') + R"({"event":"echoArg"})");
    Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", port));
    std::size_t sent = 0;
    bool dropped = false;
    for (; sent < request.size() && !dropped; ++sent) {
        try {
            s.sendBytes(request.data() + sent, 1);
            // The server only ever closes such a connection: readable means dropped.
            if (s.poll(Poco::Timespan(0, 100 * 1000), Poco::Net::Socket::SELECT_READ)) {
                char c;
                dropped = s.receiveBytes(&c, 1) <= 0;
            }
        } catch (const Poco::Exception&) {
            dropped = true;
        }
    }
    EXPECT_TRUE(dropped);
    EXPECT_LT(sent, request.size());
    EXPECT_EQ(echoed.load(), 0);
    EXPECT_EQ(post(R"({"event":"heartBeat"})").body, kUnknownReply);
}

TEST_F(CommandServer, AHandlerMayTakeLongerThanTheClientsReadTime) {
    MsgServerTimings t;
    t.requestRead = std::chrono::milliseconds(200);
    server.reset();
    startServer(t);
    auto reply = std::async(std::launch::async, [this] { return post(R"({"event":"slowCmd"})"); });
    ASSERT_TRUE(waitUntil([&] { return gate.entered() == 1; }));
    // Well past the read deadline, the request is still being handled.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    gate.open();
    EXPECT_EQ(reply.get().body, R"(34#{"error":0,"error_message":"slow"})");
    EXPECT_EQ(platform.countLines("request not received whole in time"), 0u);
}

TEST_F(CommandServer, ALargeBodyTrickledIsDroppedOnItsRequestThread) {
    MsgServerTimings t;
    t.requestRead = std::chrono::milliseconds(500);
    server.reset();
    startServer(t);
    // Too large to be waited for before a request thread takes it; each byte comes well within
    // one read's time-out, so only the request's deadline ends that thread's read.
    auto s = stalledClient(port, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 70000\r\n\r\n");
    bool dropped = false;
    for (int i = 0; i < 600 && !dropped; ++i) {
        try {
            s->sendBytes(" ", 1);
            if (s->poll(Poco::Timespan(0, 100 * 1000), Poco::Net::Socket::SELECT_READ)) {
                char c;
                dropped = s->receiveBytes(&c, 1) <= 0;
            }
        } catch (const Poco::Exception&) {
            dropped = true;
        }
    }
    EXPECT_TRUE(dropped);
    // The line follows the drop.
    EXPECT_TRUE(waitUntil([&] { return platform.countLines("request not received whole in time") == 1; }));
    EXPECT_EQ(post(R"({"event":"heartBeat"})").body, kUnknownReply);
}

TEST(RequestGateReadiness, AWholeRequestOrAsMuchAsIsWaitedFor) {
    using Arrival = RequestGate::Arrival;
    const std::string body = R"({"event":"heartBeat"})";
    const std::string head = "POST / HTTP/1.1\r\nHost: x\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::string chunkedHead = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunks = "5\r\n{\"eve\r\n10;x=1\r\nnt\":\"heartBeat\"}\r\n0\r\n\r\n";
    const struct {
        const char* name;
        std::string bytes;
        Arrival arrival;
    } cases[] = {
        {"head and body", head + body, Arrival::Whole},
        {"head, part of the body", head + body.substr(0, 5), Arrival::Partial},
        {"part of the head", head.substr(0, 20), Arrival::Partial},
        {"no length: no body", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Arrival::Whole},
        {"chunked: the head alone", chunkedHead, Arrival::Partial},
        {"chunked: part of a chunk", chunkedHead + chunks.substr(0, 6), Arrival::Partial},
        {"chunked: a chunk size cut short", chunkedHead + "1", Arrival::Partial},
        {"chunked: up to the last chunk, no end", chunkedHead + chunks.substr(0, chunks.size() - 2), Arrival::Partial},
        {"chunked: whole", chunkedHead + chunks, Arrival::Whole},
        {"chunked: whole with a trailer", chunkedHead + "0\r\nX-T: 1\r\n\r\n", Arrival::Whole},
        {"chunked: a trailer cut short", chunkedHead + "0\r\nX-T: 1\r\n", Arrival::Partial},
        {"chunked: a chunk larger than is waited for", chunkedHead + "10001\r\n", Arrival::TooLarge},
        {"chunked: chunks beyond what is waited for",
         chunkedHead + "ffff\r\n" + std::string(RequestGate::kPeekLimit, 'a'), Arrival::TooLarge},
        {"a body too large to wait for", "POST / HTTP/1.1\r\nContent-Length: 70000\r\n\r\n", Arrival::TooLarge},
        {"a head that never ends", "POST / HTTP/1.1\r\n" + std::string(RequestGate::kPeekLimit, 'a'), Arrival::BadRequest},
        {"a head of many lines that never ends", "POST / HTTP/1.1\r\n" + [] {
             std::string lines;
             while (lines.size() < RequestGate::kPeekLimit) lines += "X-A: 1\r\n";
             return lines;
         }(),
         Arrival::Refused},
        {"a request line cut short", "POST / HTTP/1.1\r", Arrival::Partial},
        // A client waiting to be told to go on before it sends its body.
        {"asking to go on, no body yet", head.substr(0, head.size() - 2) + "Expect: 100-continue\r\n\r\n",
         Arrival::AwaitsContinue},
        {"asking to go on, some of the body", head.substr(0, head.size() - 2) + "Expect: 100-continue\r\n\r\n" + body.substr(0, 1),
         Arrival::Partial},
        {"asking to go on, the body whole", head.substr(0, head.size() - 2) + "Expect: 100-continue\r\n\r\n" + body,
         Arrival::Whole},
        {"asking to go on, chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n",
         Arrival::AwaitsContinue},
        {"asking to go on, no body at all", "POST / HTTP/1.1\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n",
         Arrival::Whole},
        {"asking to go on, a body too large to wait for",
         "POST / HTTP/1.1\r\nContent-Length: 70000\r\nExpect: 100-continue\r\n\r\n", Arrival::TooLarge},
        {"asking to go on over HTTP/1.0", "POST / HTTP/1.0\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n",
         Arrival::Partial},
        // HTTP/1.x alone; a later minor version is one of HTTP/1.1's.
        {"asking to go on over HTTP/1.2", "POST / HTTP/1.2\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n",
         Arrival::AwaitsContinue},
        {"HTTP/2.0", "POST / HTTP/2.0\r\nContent-Length: 3\r\n\r\nabc", Arrival::VersionNotSupported},
        {"HTTP/0.9 asking to go on", "POST / HTTP/0.9\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n",
         Arrival::VersionNotSupported},
        {"HTTP/2.0, part of the head", "POST / HTTP/2.0\r\nContent-Le", Arrival::Partial},
        {"asking to go on in a second Expect field, which the server does not read",
         "POST / HTTP/1.1\r\nContent-Length: 3\r\nExpect: x\r\nExpect: 100-continue\r\n\r\n", Arrival::Partial},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RequestGate::arrival(c.bytes.data(), c.bytes.size()), c.arrival) << c.name;
    }
}

namespace {

// A request's head and body as a client sends them, and the status the server answers: 200 when it
// is served; 400 or 411 when the gate answers it at once, the server (Poco) reading its body
// otherwise than the gate would (to the connection's end, by another length, by another coding).
struct HeadForm {
    const char* name;
    std::string bytes;
    int status;
};

std::vector<HeadForm> headForms() {
    const std::string body = R"({"event":"echoArg","args":[5]})";
    const std::string n = std::to_string(body.size());
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    const std::string chunks = size + ("\r\n" + body + "\r\n0\r\n\r\n");
    auto head = [](const std::string& method, const std::string& fields) {
        return method + " / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
    };
    // A field of exactly `length` bytes, its CR LF included.
    auto fieldOf = [](std::size_t length) { return "X-Long: " + std::string(length - 10, 'a') + "\r\n"; };
    return {
        // Served as sent.
        {"a length", head("POST", "Content-Length: " + n + "\r\n") + body, 200},
        {"a length in small letters", head("POST", "content-length: " + n + "\r\n") + body, 200},
        {"a length between blanks", head("POST", "Content-Length: \t" + n + " \r\n") + body, 200},
        {"chunked", head("POST", "Transfer-Encoding: chunked\r\n") + chunks, 200},
        {"chunked in capitals", head("POST", "Transfer-Encoding: CHUNKED\r\n") + chunks, 200},
        {"a chunk with an extension", head("POST", "Transfer-Encoding: chunked\r\n") + size + ";x=1\r\n" + body +
                                          "\r\n0\r\n\r\n",
         200},
        {"GET without a length", head("GET", ""), 200},
        {"DELETE without a length", head("DELETE", ""), 200},
        {"a line as long as the server reads in one piece",
         head("POST", fieldOf(RequestGate::kLongestHeadLine) + "Content-Length: " + n + "\r\n") + body, 200},
        // Without a length the server reads the body of any other method to the connection's end.
        {"POST without a length", head("POST", "") + body, 411},
        {"PUT without a length", head("PUT", "") + body, 411},
        {"OPTIONS without a length", head("OPTIONS", ""), 411},
        {"a method in small letters without a length", head("get", ""), 411},
        // The server takes the first of two lengths, and a number with a sign, separators or a
        // list as its number parser reads it.
        {"two lengths", head("POST", "Content-Length: 5\r\nContent-Length: " + n + "\r\n") + body, 400},
        {"two equal lengths", head("POST", "Content-Length: " + n + "\r\nContent-Length: " + n + "\r\n") + body, 400},
        {"a list of lengths", head("POST", "Content-Length: " + n + ", " + n + "\r\n") + body, 400},
        {"a signed length", head("POST", "Content-Length: +" + n + "\r\n") + body, 400},
        {"a negative length", head("POST", "Content-Length: -1\r\n") + body, 400},
        {"an empty length", head("POST", "Content-Length:\r\n") + body, 400},
        {"a length with a separator", head("POST", "Content-Length: 0,0" + n + "\r\n") + body, 400},
        {"a length beyond any body", head("POST", "Content-Length: 99999999999999999999\r\n") + body, 400},
        // The server reads a coding list, or any coding but chunked, as no coding at all.
        {"a coding list ending in chunked", head("POST", "Transfer-Encoding: gzip, chunked\r\n") + chunks, 400},
        {"another coding", head("POST", "Transfer-Encoding: gzip\r\nContent-Length: " + n + "\r\n") + body, 400},
        {"two codings", head("POST", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + chunks, 400},
        {"chunked and a length", head("POST", "Transfer-Encoding: chunked\r\nContent-Length: " + n + "\r\n") + chunks, 400},
        // Heads whose lines the server splits otherwise.
        {"a blank before the colon", head("POST", "Content-Length : " + n + "\r\n") + body, 400},
        {"a folded line", head("POST", "X-A: 1\r\n Content-Length: " + n + "\r\n") + body, 400},
        {"lines ended by LF alone", "POST / HTTP/1.1\nHost: 127.0.0.1\nContent-Length: " + n + "\n\n" + body, 400},
        {"a CR alone", head("POST", "X-A: 1\r2\r\nContent-Length: " + n + "\r\n") + body, 400},
        {"a blank line before the request line", "\r\n" + head("POST", "Content-Length: " + n + "\r\n") + body, 400},
        {"a request line with two blanks", "POST  / HTTP/1.1\r\nContent-Length: " + n + "\r\n\r\n" + body, 400},
        {"a request line split over lines", "POST\r\n\r\n/ HTTP/1.1\r\nContent-Length: " + n + "\r\n\r\n" + body, 400},
        {"a line without a colon", head("POST", "X-A\r\nContent-Length: " + n + "\r\n") + body, 400},
        {"a control byte in a field", head("POST", "X-A: \x01\r\nContent-Length: " + n + "\r\n") + body, 400},
        {"a line longer than the server reads in one piece",
         head("POST", fieldOf(RequestGate::kLongestHeadLine + 1) + "Content-Length: " + n + "\r\n") + body, 400},
        // Chunks the server reads past or stops short of.
        {"a blank before a chunk's size", head("POST", "Transfer-Encoding: chunked\r\n") + " " + chunks, 400},
        {"a chunk not ended by CR LF", head("POST", "Transfer-Encoding: chunked\r\n") + "1\r\nab\r\n0\r\n\r\n", 400},
        {"a chunk size of nine digits", head("POST", "Transfer-Encoding: chunked\r\n") + "00000000" + size + "\r\n" + body +
                                            "\r\n0\r\n\r\n",
         400},
        {"a chunk size that is no number", head("POST", "Transfer-Encoding: chunked\r\n") + "zz\r\n", 400},
    };
}

}  // namespace

TEST(RequestGateReadiness, HeadsTheServerWouldReadOtherwiseAreAnswered) {
    for (const HeadForm& form : headForms()) {
        const RequestGate::Arrival expected = form.status == 411   ? RequestGate::Arrival::LengthRequired
                                              : form.status == 400 ? RequestGate::Arrival::BadRequest
                                                                   : RequestGate::Arrival::Whole;
        EXPECT_EQ(RequestGate::arrival(form.bytes.data(), form.bytes.size()), expected) << form.name;
    }
}

TEST_F(CommandServer, HeadFormsTheServerWouldReadOtherwiseAreAnsweredAtOnce) {
    // Nothing waits for its deadline here: it is far beyond the client's receive time-out (30 s),
    // so a reply that comes within that time came at once, while the client held its connection
    // open and sent nothing more.
    MsgServerTimings t;
    t.requestRead = std::chrono::seconds(120);
    server.reset();
    startServer(t);
    for (const HeadForm& form : headForms()) {
        const RawReply r = rawExchange(port, form.bytes);
        EXPECT_EQ(r.status, form.status) << form.name << ": " << r.raw;
        if (form.status != 200) {
            EXPECT_EQ(r.header("Connection"), "close") << form.name;
            EXPECT_EQ(r.body, "") << form.name;
        }
    }
    EXPECT_EQ(platform.countLines("request not received whole in time"), 0u);
    EXPECT_TRUE(platform.debugOutput().contains("answered at once (400 or 411)"));
}

// The command port answers in a version it speaks, HTTP/1.x: a later minor version is served as
// HTTP/1.1 (and, asking to go on, is told so once, in HTTP/1.1); a request of another major
// version is answered 505 at once and runs no command.
TEST_F(CommandServer, ARequestIsAnsweredInAVersionTheServerSpeaks) {
    const std::string body = R"({"event":"echoArg","args":[7]})";
    const auto head = [&](const std::string& version, const std::string& extra) {
        return "POST / " + version + "\r\nHost: 127.0.0.1\r\n" + extra +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    };
    const auto statusLine = [](const std::string& raw) { return raw.substr(0, raw.find("\r\n")); };
    const struct {
        const char* version;
        const char* answer;
        bool runs;
    } cases[] = {
        {"HTTP/1.0", "HTTP/1.0 200 OK", true},
        {"HTTP/1.1", "HTTP/1.1 200 OK", true},
        {"HTTP/1.2", "HTTP/1.1 200 OK", true},
        {"HTTP/1.9", "HTTP/1.1 200 OK", true},
        {"HTTP/2.0", "HTTP/1.1 505 HTTP Version Not Supported", false},
        {"HTTP/0.9", "HTTP/1.1 505 HTTP Version Not Supported", false},
        {"HTTP/3.0", "HTTP/1.1 505 HTTP Version Not Supported", false},
    };
    int runs = 0;
    for (const auto& c : cases) {
        const RawReply r = rawExchange(port, head(c.version, "") + body);
        EXPECT_EQ(statusLine(r.raw), c.answer) << c.version << ": " << r.raw;
        runs += c.runs ? 1 : 0;
        EXPECT_EQ(echoed.load(), runs) << c.version;
    }

    // HTTP/1.2 waiting to be told to go on before it sends its body.
    Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", port));
    s.setReceiveTimeout(Poco::Timespan(30, 0));
    const std::string asks = head("HTTP/1.2", "Expect: 100-continue\r\n");
    s.sendBytes(asks.data(), static_cast<int>(asks.size()));
    std::string got;
    char buf[4096];
    try {
        for (int n; got.find("\r\n\r\n") == std::string::npos && (n = s.receiveBytes(buf, sizeof buf)) > 0;) {
            got.append(buf, static_cast<std::size_t>(n));
        }
    } catch (const Poco::Exception& e) {
        ADD_FAILURE() << "not told to go on: " << e.displayText();
    }
    ASSERT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
    s.sendBytes(body.data(), static_cast<int>(body.size()));
    got.clear();
    try {
        for (int n; (n = s.receiveBytes(buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    } catch (const Poco::Exception& e) {
        ADD_FAILURE() << "no reply: " << e.displayText() << ": " << got;
    }
    EXPECT_EQ(statusLine(got), "HTTP/1.1 200 OK") << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
    EXPECT_EQ(echoed.load(), runs + 1);
}

TEST_F(CommandServer, AHeadRequestEndsItsConnectionToo) {
    // A reply to HEAD is its head alone, which would keep the connection for a next request: read
    // on the request thread, past the gate, and waited for there. The connection ends instead.
    MsgServerTimings t;
    t.requestRead = std::chrono::seconds(120);
    server.reset();
    startServer(t);
    const RawReply r = rawExchange(port, "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"
                                         "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n{");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.header("Connection"), "Close") << r.raw;
    EXPECT_EQ(r.raw.find("HTTP/1.1", 1), std::string::npos) << r.raw;
}

namespace {

// A program of another account that opens `each` connections for every head given, sends the head
// (and body) on each and holds them all open, sending nothing more. For each connection, in the
// order opened, it reports what came back within 30 s: 'B' a 400 answer, 'L' a 411 answer, 'O'
// another one, 'N' none. Then it holds the connections until told to end.
anotheraccount::AccountChild holdHeads(std::uint16_t port, const std::vector<std::string>& heads, int each) {
    return anotheraccount::AccountChild(
        anotheraccount::kNobody, anotheraccount::kNobody, [port, &heads, each](int report, int control) {
            constexpr int kMost = 512;
            pollfd fds[kMost];
            char got[kMost];
            int n = 0;
            const sockaddr_in a = anotheraccount::AccountChild::loopback(port);
            for (const std::string& head : heads) {
                for (int i = 0; i < each && n < kMost; ++i, ++n) {
                    fds[n] = {::socket(AF_INET, SOCK_STREAM, 0), POLLIN, 0};
                    got[n] = 'N';
                    if (::connect(fds[n].fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
                        ::send(fds[n].fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
                        ::_exit(3);
                    }
                }
            }
            for (int waited = 0, open = n; open > 0 && waited < 30000; waited += 100) {
                ::poll(fds, static_cast<nfds_t>(n), 100);
                open = 0;
                for (int i = 0; i < n; ++i) {
                    if (fds[i].events == 0) continue;
                    if (fds[i].revents == 0) {
                        ++open;
                        continue;
                    }
                    char status[12] = {};
                    const ssize_t r = ::recv(fds[i].fd, status, sizeof status, MSG_WAITALL);
                    const bool is400 = r == 12 && ::memcmp(status, "HTTP/1.1 400", 12) == 0;
                    const bool is411 = r == 12 && ::memcmp(status, "HTTP/1.1 411", 12) == 0;
                    got[i] = is400 ? 'B' : is411 ? 'L' : r > 0 ? 'O' : 'N';
                    fds[i].events = 0;  // its connection stays open on this side
                }
            }
            if (::write(report, got, static_cast<std::size_t>(n)) != n) return;
            anotheraccount::AccountChild::toldToEnd(control, -1);
        });
}

}  // namespace

TEST_F(CommandServer, AnotherAccountsHeadsReadOtherwiseTakeNoRequestThread) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "another account's program needs root");
    // A request thread that waited for one of these bodies would be held for the whole minute,
    // and with ten of them the supervisor's probes would go unanswered and the server restart.
    MsgServerTimings t = fastTimings();
    t.requestRead = std::chrono::seconds(60);
    server.reset();
    startServer(t);
    server->startSupervisor();
    ASSERT_TRUE(waitUntil([&] { return platform.countLines("check http server is alive") > 0; }));

    const std::string body = R"({"event":"heartBeat"})";
    const std::vector<std::string> heads = {
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + body,
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n15\r\n" + body + "\r\n0\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50\r\nContent-Length: 21\r\n\r\n" + body,
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length : 21\r\n\r\n" + body,
    };
    const std::string answers = "LBBB";  // what each head gets
    constexpr int kEach = 30;            // three times the request threads, of each form
    anotheraccount::AccountChild holder = holdHeads(port, heads, kEach);
    std::string expected;
    for (const char a : answers) expected += std::string(kEach, a);
    std::string got;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const int c = holder.readReport(std::chrono::seconds(60));
        if (c < 0) break;
        got += static_cast<char>(c);
    }
    // Every one answered while its client held it open.
    EXPECT_EQ(got, expected);
    // While the other account holds them all, this account's requests are answered, and the
    // supervisor's probes too: no restart (which would end the user's queued requests).
    const std::size_t alive = platform.countLines("check http server is alive");
    EXPECT_EQ(post(R"({"event":"heartBeat"})").body, kUnknownReply);
    EXPECT_TRUE(waitUntil([&] { return platform.countLines("check http server is alive") >= alive + 3; }));
    EXPECT_EQ(platform.countLines("Http is stop! Restart http service!"), 0u);
    EXPECT_EQ(server->listeningRuns(), 1);
    holder.finish();
}

TEST_F(CommandServer, KeptAliveAndPipelinedRequestsGetTheirFirstReplyAndTheConnectionEnds) {
    const std::string echo = R"({"event":"echoArg","args":[1]})";
    const std::string second = R"({"event":"echoArg","args":[2]})";
    const std::string firstReply = R"(58#{"data":{"app":"","arg":[1]},"error":0,"error_message":""})";
    // A client asking to keep its connection: a reply without a length ends it all the same.
    const RawReply kept = rawExchange(port, httpRequest("POST", echo, {"Connection: keep-alive"}));
    EXPECT_EQ(kept.body, firstReply);
    EXPECT_EQ(kept.header("Connection"), "Close");
    // Two requests in one go: the first is answered whole, and the connection ends after it.
    const RawReply both = rawExchange(port, httpRequest("POST", echo, {"Connection: keep-alive"}) +
                                                httpRequest("POST", second, {"Connection: keep-alive"}));
    EXPECT_EQ(both.body, firstReply);
    EXPECT_EQ(both.raw.find("HTTP/1.1", 1), std::string::npos) << both.raw;
    // A request as the PC clients send it, on a new connection, right after.
    EXPECT_EQ(post(echo).body, firstReply);
    EXPECT_EQ(echoed.load(), 3);
}

TEST_F(CommandServer, AClientDoneSendingIsAnsweredOrDroppedWithoutWaitingForItsDeadline) {
    // The deadline is far beyond the clients' receive time-out (30 s), so an end seen within
    // that time is not the deadline's.
    MsgServerTimings t;
    t.requestRead = std::chrono::seconds(120);
    server.reset();
    startServer(t);
    const std::string request = httpRequest("POST", R"({"event":"echoArg","args":[3]})");
    struct Case {
        const char* name;
        std::string sent;
        bool answered;
    } cases[] = {
        {"whole request, then done sending", request, true},
        {"part of the head, then done sending", request.substr(0, 20), false},
        {"the head and part of the body, then done sending", request.substr(0, request.size() - 5), false},
    };
    for (const Case& c : cases) {
        Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", port));
        s.sendBytes(c.sent.data(), static_cast<int>(c.sent.size()));
        s.shutdownSend();
        s.setReceiveTimeout(Poco::Timespan(30, 0));
        std::string got;
        bool ended = false;
        try {
            char buf[4096];
            for (int n; (n = s.receiveBytes(buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
            ended = true;
        } catch (const Poco::TimeoutException&) {
            // the connection was still open
        } catch (const Poco::Exception&) {
            ended = true;  // reset: the unread part of a dropped request goes with it
        }
        EXPECT_TRUE(ended) << c.name;
        EXPECT_EQ(got.find(R"("arg":[3])") != std::string::npos, c.answered) << c.name << ": " << got;
    }
    EXPECT_EQ(echoed.load(), 1);
    EXPECT_EQ(platform.countLines("request not received whole in time"), 0u);
}

namespace {

// A program of this name on the PATH, or "" when there is none.
std::string onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t from = 0; from <= dirs.size();) {
        const std::size_t colon = std::min(dirs.find(':', from), dirs.size());
        const std::string candidate = dirs.substr(from, colon - from) + "/" + name;
        if (colon > from && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        from = colon + 1;
    }
    return "";
}

// Node's documented way of sending a body only once the server says so: 'continue' ends the
// request with the body. What the client saw, as one line of JSON.
constexpr const char* kNodeClient = R"(
const http = require('http');
const [port, body] = process.argv.slice(1);
const seen = {continues: 0, informations: 0, responses: 0, errors: [], status: 0, reply: ''};
process.on('exit', () => console.log(JSON.stringify(seen)));
const req = http.request({host: '127.0.0.1', port: Number(port), method: 'POST', path: '/', agent: false,
                          headers: {'Expect': '100-continue', 'Content-Length': Buffer.byteLength(body)}});
req.on('continue', () => { ++seen.continues; req.end(body); });
req.on('information', () => { ++seen.informations; });
req.on('error', (e) => { seen.errors.push(e.code || e.message); });
req.on('response', (res) => {
  ++seen.responses;
  seen.status = res.statusCode;
  res.setEncoding('utf8');
  res.on('data', (d) => { seen.reply += d; });
});
)";

}  // namespace

// A Node client that waits to be told to go on is told once, sends its body once and has its
// reply: a second word would have it end its request again (ERR_STREAM_WRITE_AFTER_END).
TEST_F(CommandServer, ANodeClientWaitingToBeToldToGoOnIsToldOnce) {
    const std::string node = onPath("node");
    if (node.empty()) HARBO_SKIP_NEEDING("node", "no node on the PATH");
    const platform::testing::RunResult run = platform::testing::runProgram(
        {node, "-e", kNodeClient, std::to_string(port), R"({"event":"echoArg","args":["node"]})"}, {}, {},
        std::chrono::seconds(60));
    ASSERT_TRUE(run.exited) << run.out << run.err;
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto seen = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(seen.is_object()) << run.out << run.err;
    const std::string reply = R"({"data":{"app":"","arg":["node"]},"error":0,"error_message":""})";
    EXPECT_EQ(seen["continues"], 1) << run.out;
    EXPECT_EQ(seen["informations"], 1) << run.out;
    EXPECT_EQ(seen["errors"], nlohmann::json::array()) << run.out;
    EXPECT_EQ(seen["responses"], 1) << run.out;
    EXPECT_EQ(seen["status"], 200) << run.out;
    EXPECT_EQ(seen["reply"], std::to_string(reply.size()) + "#" + reply) << run.out;
    EXPECT_EQ(echoed.load(), 1);
}

namespace {

// Answers with a length, so that the connection stays for a next request, which then has the
// idle time on top of the read time (as the command server's handler arms it).
class KeepingHandler final : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        std::string body;
        Poco::StreamCopier::copyToString(request.stream(), body);
        RequestDeadline::requestRead();
        response.setContentLength(2);
        response.send() << "ok";
        RequestDeadline::rearmCurrent(std::chrono::seconds(60));
    }
};

class KeepingFactory final : public Poco::Net::HTTPRequestHandlerFactory {
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new KeepingHandler;
    }
};

}  // namespace

TEST(RequestDeadlines, AnEarlierDeadlineArmedWhileALaterOneIsWaitedForIsKept) {
    platform::testing::TestPlatform tp;
    const auto deadlines = RequestDeadline::create(std::chrono::milliseconds(500));
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setKeepAlive(true);
    params->setKeepAliveTimeout(Poco::Timespan(120, 0));
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::TCPServer server(deadlines->connectionFactory(params, new KeepingFactory), listener, params);
    server.start();

    // A kept-alive connection waits for its next request: its deadline is a minute away, and
    // only it is armed once its first deadline has passed.
    Poco::Net::StreamSocket kept(listener.address());
    const std::string request = httpRequest("POST", "x", {"Connection: keep-alive"});
    kept.sendBytes(request.data(), static_cast<int>(request.size()));
    kept.setReceiveTimeout(Poco::Timespan(30, 0));
    char buf[512];
    ASSERT_GT(kept.receiveBytes(buf, sizeof buf), 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(deadlines->armed(), 1u);

    // A client that stops within its head: its own deadline, long before the kept one's.
    Poco::Net::StreamSocket stalled(listener.address());
    stalled.sendBytes("POST / HTTP/1.1\r\n", 17);
    stalled.setReceiveTimeout(Poco::Timespan(30, 0));
    int n = -1;
    try {
        n = stalled.receiveBytes(buf, sizeof buf);
    } catch (const Poco::Exception&) {
        // the receive time-out: still open after 30 s
    }
    EXPECT_EQ(n, 0);
    // The stalled connection's deadline goes with its thread, a moment after the close the client saw.
    EXPECT_TRUE(waitUntil([&] { return deadlines->armed() == 1u; })) << deadlines->armed();
    server.stop();
}
