/*
 * Drives GatewayServer against a connection center run by the test and checks both ends: what the
 * client returns and logs, and the requests the center recorded. A test scripts the replies, makes
 * its calls, then reads center.seen() and the captured debug output. The client takes its identity
 * from the DatabaseContent singleton and its trusted certificates from the platform settings, so
 * the tests steer it by changing those between calls. Both singletons are released around each
 * test, since an instance left from an earlier one would carry its address or credentials over.
 */
#include <gtest/gtest.h>

#include <Poco/Net/HTTPRequest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>

#include "ConnectCenter/GatewayServer.h"
#include "DeepJson.h"
#include "DrippingPeer.h"
#include "FakeConnectionCenter.h"
#include "PlantedPlaces.h"
#include "RequiredSkip.h"
#include "Sqlite3/DatabaseContent.h"
#include "TestPlatform.h"

using centertest::FakeCenter;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The current and the last pair differ in both values, so a header check tells which pair a
// request carried: ordinary calls use the current one, an unbind the last one.
const std::string kOpenId = "open-id-7c1e90";
const std::string kToken = "token-55ab21f0";
const std::string kLastOpenId = "open-id-old-42";
const std::string kLastToken = "token-old-9d";

// A PC signed in with a device id and client version, a manual clock, and a connection center on
// 127.0.0.1 whose certificate the setting trusts.
struct ConnectionCenter : ::testing::Test {
    // Declared before tp, whose setup lambda hands it to the host. Members are destroyed in
    // reverse order, so the clock also outlives the platform that reads it.
    platform::testing::ManualClock clock;
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) {
        h.useClock(clock);
        h.editSettings().centerCaFile = centertest::centerCertificate().cert;
    }};
    // Given a certificate the fake serves HTTPS; the plain HTTP test passes nullptr instead.
    FakeCenter center{&centertest::centerCertificate()};

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, which is wanted here because
        // without a certificate no handshake could succeed and the tests would fail for the wrong
        // reason.
        ASSERT_TRUE(centertest::centerCertificate().ok) << "the openssl tool made no certificate";
        DatabaseContent::releaseInstance();
        GatewayServer::releaseInstance();
        // Comes last because it writes into the instance that getInstance() makes after the
        // release; released afterwards, the credentials would be gone again.
        signIn();
    }
    // Runs before the fixture's members are destroyed, so both singletons go while the platform,
    // the clock and the center still exist.
    void TearDown() override {
        GatewayServer::releaseInstance();
        DatabaseContent::releaseInstance();
    }
    // Fills the record the request headers are checked against: openId, token, deviceId and
    // clientVersion come back as userid, token, deviceid and version. The last pair is used only
    // for the unbind after sign-out.
    static void signIn() {
        DatabaseContent::getInstance()->modify([](DatabaseContent::Record& r) {
            r.openId = kOpenId;
            r.token = kToken;
            r.lastOpenId = kLastOpenId;
            r.lastToken = kLastToken;
            r.deviceId = "pc-device-01";
            r.clientVersion = "3.5.0.12";
        });
    }
    // Empties the current pair only. The last pair and the device id stay, which is the state in
    // which an unbind is allowed.
    static void signOut() {
        DatabaseContent::getInstance()->modify([](DatabaseContent::Record& r) {
            r.openId.clear();
            r.token.clear();
        });
    }
    // A new client for each call, separate from the one getInstance() keeps. The second argument
    // is the time-out in seconds.
    GatewayServer gateway() { return GatewayServer(center.url(), 30); }
    bool logged(std::string_view text) { return tp.debugOutput().contains(text); }
    // Searches each captured line for the text at any position, so a false result means that no
    // line holds it, not even as part of something longer.
    bool loggedAnywhere(const std::string& text) {
        for (const auto& l : tp.debugOutput().lines()) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

TEST_F(ConnectionCenter, EachEndpointSendsItsExactRequestWithTheIdentityHeaders) {
    center.setScript([](const FakeCenter::Seen& s) {
        // Matched by prefix because the recorded URI goes on with the query string.
        if (s.uri.rfind("/event/get", 0) == 0) {
            return FakeCenter::Answer{200, R"({"code":0,"msg":"ok","data":{"eventId":"e 1","status":3,"retMsg":"done"}})"};
        }
        return FakeCenter::ok();
    });
    GatewayServer g = gateway();
    json list;
    ASSERT_TRUE(g.deviceList(list));
    // The caller gets the whole reply object, code and msg included, not just a data member.
    EXPECT_EQ(list, json::parse(R"({"code":0,"msg":"ok"})"));
    const json pc = {{"type", 3}, {"deviceId", "pc-device-01"}};
    EXPECT_TRUE(g.deviceReport(pc));
    EventCreateRecord create;
    create.eventId = "e-1";
    create.targets = {"phone-1"};
    create.type = 4;
    EXPECT_TRUE(g.eventCreate(create));
    EventRecord got;
    got.userId = "kept";
    // Spaces, "&", "#" and non-ASCII cannot change the query.
    EXPECT_TRUE(g.eventGet("e 1&x=#\xc3\xa9", got));
    // The id comes from the reply's data, not from the longer id that was asked for.
    EXPECT_EQ(got.eventId, "e 1");
    EXPECT_EQ(got.status, 3);
    EXPECT_EQ(got.retMsg, "done");
    EXPECT_EQ(got.userId, "kept") << "members the reply lacks keep their value";
    EventReportRecord report;
    report.eventId = "e-1";
    report.status = 1;
    EXPECT_TRUE(g.eventReport(report));

    struct Expected {
        const char* method;
        std::string uri;
        std::string body;
    };
    // Listed in call order, since the recorded requests are compared by index. The one device
    // report travels inside an array, and the event query is a POST with its id in the URL and an
    // empty body. In that id the space becomes %20, & %26, = %3D and # %23, while the two bytes c3
    // a9 are encoded one by one as %C3%A9.
    const std::vector<Expected> expected = {
        {"GET", "/device/list", ""},
        {"POST", "/device/report", json::array({pc}).dump()},
        {"POST", "/event/create", json(create).dump()},
        {"POST", "/event/get?eventId=e%201%26x%3D%23%C3%A9", ""},
        {"POST", "/event/report", json(report).dump()},
    };
    const auto seen = center.seen();
    // Fatal on a mismatch because the loop below indexes seen by the size of expected. The equal
    // count also shows that no call sent a second request.
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].uri);
        EXPECT_EQ(seen[i].method, expected[i].method);
        EXPECT_EQ(seen[i].uri, expected[i].uri);
        EXPECT_EQ(seen[i].body, expected[i].body);
        // Also checked for the two empty bodies, where the length must be 0.
        EXPECT_EQ(seen[i].contentLength, static_cast<long long>(expected[i].body.size()));
        EXPECT_EQ(seen[i].version, "HTTP/1.0");
        EXPECT_EQ(seen[i].header("content-type"), "application/json");
        EXPECT_EQ(seen[i].header("token"), kToken);
        EXPECT_EQ(seen[i].header("userid"), kOpenId);
        EXPECT_EQ(seen[i].header("deviceid"), "pc-device-01");
        EXPECT_EQ(seen[i].header("source"), "2");
        EXPECT_EQ(seen[i].header("version"), "3.5.0.12");
    }
    // The token never reaches the log; the open id only masked.
    EXPECT_FALSE(loggedAnywhere(kToken));
    EXPECT_FALSE(loggedAnywhere(kOpenId));
}

TEST_F(ConnectionCenter, OnlyAReplyWithCodeZeroAndATextMessageCounts) {
    struct Case {
        int status;
        std::string body;
        bool result;
        const char* logLine;
    };
    // The code is compared as a number, so 0.0 passes and the text "0" does not; msg may be empty
    // but must be there. JSON of another shape and the empty body share one log line, text that
    // does not parse has its own, and a status of 500 fails although its body reports success.
    const std::vector<Case> cases = {
        {200, R"({"code":0,"msg":"ok"})", true, nullptr},
        {200, R"({"code":0.0,"msg":""})", true, nullptr},
        {200, R"({"code":"0","msg":"ok"})", false, "unknown data structure"},
        {200, R"({"code":0})", false, "unknown data structure"},
        {200, R"([0,"ok"])", false, "unknown data structure"},
        {200, R"("ok")", false, "unknown data structure"},
        {200, "", false, "unknown data structure"},
        {200, "{not json", false, "network respond is not JSON"},
        {200, R"({"code":401,"msg":"expired"})", false, "code = 401 msg = expired"},
        {500, R"({"code":0,"msg":"ok"})", false, "Status = 500 Reason ="},
    };
    GatewayServer g = gateway();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // The script holds c by reference, which stays valid because cases outlives the requests
        // made in this test.
        center.setScript([&c](const FakeCenter::Seen&) { return FakeCenter::Answer{c.status, c.body}; });
        // seen() keeps growing over the cases, so each one compares with the count taken just
        // before its call.
        const std::size_t before = center.seen().size();
        json reply;
        EXPECT_EQ(g.deviceList(reply), c.result);
        EXPECT_EQ(center.seen().size(), before + 1) << "nothing but 429 is tried again";
        // A null logLine marks the accepted replies, for which no line is looked for.
        if (c.logLine) {
            EXPECT_TRUE(logged(c.logLine));
        }
    }
}

TEST_F(ConnectionCenter, TooManyRequestsIsTriedThreeTimesThreeSecondsApart) {
    // The number of 429 answers before the center gives in. With 2 the third request succeeds;
    // with 3 all three requests are refused and the call fails without asking a fourth time.
    for (const int okAfter : {2, 3}) {
        SCOPED_TRACE(okAfter);
        std::atomic<int> n{0};
        center.setScript([&](const FakeCenter::Seen&) {
            // The counter is compared before it is raised: for okAfter 2 the values 0 and 1 answer
            // 429 and the value 2 answers ok.
            return n++ < okAfter ? FakeCenter::Answer{429, "slow down"} : FakeCenter::ok();
        });
        const std::size_t before = center.seen().size();
        const std::int64_t start = clock.steadyNowMs();
        const json body = {{"eventId", "e-9"}};
        EventReportRecord report;
        report.eventId = "e-9";
        EXPECT_EQ(gateway().eventReport(report), okAfter == 2);
        const auto seen = center.seen();
        ASSERT_EQ(seen.size(), before + 3);
        // A repeated request must carry the full body again, so each one is compared with the
        // first attempt.
        for (std::size_t i = before; i < seen.size(); ++i) EXPECT_EQ(seen[i].body, seen[before].body);
        // Three requests have two gaps, 2 x 3000 ms = 6000, in both cases: there is no further
        // wait after the last 429. The time is read from the manual clock, not from the time the
        // test takes.
        EXPECT_EQ(clock.steadyNowMs() - start, 6000) << "two waits of 3000 ms on the platform clock";
    }
    // The number in this line stands one past the three requests that were sent.
    EXPECT_TRUE(logged("Status = 429 Reason = Too Many Requests, request num = 4"));
}

TEST_F(ConnectionCenter, PlainHttpOnlyToALoopbackHostAndItGivesUpAtTheFirst429) {
    // The null certificate makes this center speak plain HTTP, and url(false) gives the address to
    // match.
    FakeCenter plain(nullptr, [](const FakeCenter::Seen&) { return FakeCenter::Answer{429, ""}; });
    GatewayServer local(plain.url(false), 30);
    EXPECT_FALSE(local.isHttps());
    json reply;
    EXPECT_FALSE(local.deviceList(reply));
    // A single request, where the same status over HTTPS leads to three.
    EXPECT_EQ(plain.seen().size(), 1u);
    EXPECT_TRUE(logged("Status = 429, Reason ="));
    plain.setScript([](const FakeCenter::Seen&) { return FakeCenter::ok(); });
    // The same client works as soon as the center does, so the earlier 429 leaves nothing behind
    // that blocks later calls.
    EXPECT_TRUE(local.deviceList(reply));

    // Upper-case schemes count as plain HTTP, and plain HTTP goes nowhere but this machine.
    for (const std::string url : {"http://192.0.2.7:8080", "HTTPS://192.0.2.7"}) {
        // Both hosts lie in a range reserved for documentation, so no real server is meant even if
        // a request did go out.
        GatewayServer remote(url, 30);
        EXPECT_FALSE(remote.deviceList(reply)) << url;
    }
    EXPECT_TRUE(logged("plain HTTP is used only for a loopback host, request not sent"));
}

TEST_F(ConnectionCenter, ACertificateNotTrustedOrForAnotherHostIsRefused) {
    // Without the setting the test's certificate is not trusted: the handshake fails.
    tp.host().editSettings().centerCaFile.clear();
    json reply;
    EXPECT_FALSE(gateway().deviceList(reply));
    // Nothing recorded means that the token and the ids in the headers were not handed over to a
    // center whose certificate had failed.
    EXPECT_TRUE(center.seen().empty());
    EXPECT_TRUE(logged("Http client send data's error:"));

    // Trusted, but made out for another host than 127.0.0.1.
    FakeCenter other(&centertest::otherHostCertificate());
    // The setting now names this very certificate, so trust is not in question and only the host
    // it was made out for can fail.
    tp.host().editSettings().centerCaFile = centertest::otherHostCertificate().cert;
    GatewayServer g(other.url(), 30);
    EXPECT_FALSE(g.deviceList(reply));
    EXPECT_TRUE(other.seen().empty());

    // The right certificate, trusted: accepted.
    tp.host().editSettings().centerCaFile = centertest::centerCertificate().cert;
    // Shows that the refusals above came from the certificates and not from the fixture: the same
    // center answers once the setting is right again.
    EXPECT_TRUE(gateway().deviceList(reply));
}

// The certificates the setting names are trusted only from a file that no other account can change
// or steer the way to: such a file is refused in one line of the log (naming the file and the
// account at fault) and the center is verified with the system's store alone; root's own file,
// through root's own link, is trusted.
TEST_F(ConnectionCenter, CertificatesAnotherAccountCouldChangeOrSteerAreNotTrusted) {
    // Giving a file to another account with chown takes root, so the test is skipped for other
    // users.
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "files and links of another account");
    // The certificates go into roots. Both link and ownLink lead there, the first owned by the
    // other account and the second by root.
    const platform::testing::PlantedPlaces p;
    const std::filesystem::path theirs = p.roots / "theirs.pem";
    // The content is the right certificate and only the owner differs, so a refusal cannot come
    // from what the file holds.
    std::filesystem::copy_file(centertest::centerCertificate().cert, theirs);
    ASSERT_EQ(::chown(theirs.c_str(), p.kOtherAccount, p.kOtherAccount), 0);
    std::filesystem::copy_file(centertest::centerCertificate().cert, p.roots / "center.pem");
    const struct {
        const char* what;
        std::filesystem::path file;
        std::string refused;  // empty: trusted
    } cases[] = {
        {"a file of the other account's", theirs,
         "HARBO_CENTER_CA_FILE " + theirs.string() + " is refused: " + theirs.string() +
             ": a file of another account (uid 65534) (it must be a file that only root can change); the connection "
             "center is verified with the system's trust store only"},
        {"root's file through the other account's link", p.link / "center.pem",
         "HARBO_CENTER_CA_FILE " + (p.link / "center.pem").string() + " is refused: " + p.link.string() +
             ": a link of another account (uid 65534)"},
        {"root's own file through root's own link", p.ownLink / "center.pem", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tp.host().editSettings().centerCaFile = c.file;
        json reply;
        // After a refusal only the system's store is left, which does not know the test's
        // certificate, so the call itself must fail too.
        EXPECT_EQ(gateway().deviceList(reply), c.refused.empty());
        if (!c.refused.empty()) {
            EXPECT_TRUE(loggedAnywhere(c.refused));
            // Holds only because the accepted case stands last in the table: its request stays in
            // seen(), and a refused case placed after it would find the list filled.
            EXPECT_TRUE(center.seen().empty());
        }
    }
}

TEST_F(ConnectionCenter, UnbindGoesOnlyAfterSignOutWithThePreviousCredentials) {
    GatewayServer g = gateway();
    // While an open id is stored the unbind is turned down locally, before anything is sent.
    EXPECT_FALSE(g.deviceUnbind("pc-device-01"));
    EXPECT_TRUE(logged("URI=/device/unBind, Does not meet the device unbinding conditions"));
    EXPECT_TRUE(center.seen().empty());

    signOut();
    // The same client object as before: the record is read at the time of the call, so a sign-out
    // counts without building a new client.
    EXPECT_TRUE(g.deviceUnbind("pc-device-01"));
    json reply;
    // After sign-out the rule turns round: an ordinary call stops at the missing open id, and the
    // unbind goes through.
    EXPECT_FALSE(g.deviceList(reply));
    EXPECT_TRUE(logged("URI=/device/list, openid does not exist"));
    const auto seen = center.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].uri, "/device/unBind");
    EXPECT_EQ(seen[0].body, R"(["pc-device-01"])");
    EXPECT_EQ(seen[0].header("token"), kLastToken);
    EXPECT_EQ(seen[0].header("userid"), kLastOpenId);

    // A base URL with a path of its own never matches the unbind target.
    GatewayServer withPath(center.url() + "/api", 30);
    // With the longer target the call is treated like an ordinary one and stops at the missing
    // open id, as the log line shows.
    EXPECT_FALSE(withPath.deviceUnbind("pc-device-01"));
    EXPECT_TRUE(logged("URI=/api/device/unBind, openid does not exist"));
}

TEST_F(ConnectionCenter, SignedInWithoutTokenSendsAnEmptyTokenHeader) {
    // Only the token is removed. The open id stays, and that is enough to count as signed in.
    DatabaseContent::getInstance()->modify([](DatabaseContent::Record& r) { r.token.clear(); });
    json reply;
    EXPECT_TRUE(gateway().deviceList(reply));
    ASSERT_EQ(center.seen().size(), 1u);
    EXPECT_EQ(center.seen()[0].header("token"), "");
}

TEST_F(ConnectionCenter, AHeaderValueThatIsNotPrintableTextStopsTheRequest) {
    struct Case {
        std::string deviceId;
        std::string version;
    };
    // A line break inside a value would end its header and start another one, here X-Injected. The
    // other two cases show that a newline at the very end and bytes outside ASCII are refused as
    // well, and that the version is checked like the device id.
    for (const Case& c : std::vector<Case>{{"pc\r\nX-Injected: 1", "3.5"}, {"pc-1", "3.5\n"}, {"pc-1", "v\xc3\xa9"}}) {
        DatabaseContent::getInstance()->modify([&](DatabaseContent::Record& r) {
            r.deviceId = c.deviceId;
            r.clientVersion = c.version;
        });
        json reply;
        EXPECT_FALSE(gateway().deviceList(reply));
    }
    EXPECT_TRUE(center.seen().empty());
    EXPECT_TRUE(logged("header would not be printable text, request not sent"));
}

TEST_F(ConnectionCenter, TheFirstClientTakesItsAddressFromTheSuitesHostFile) {
    // No host file has been written yet, so the client falls back to its built-in address.
    EXPECT_EQ(GatewayServer::getInstance()->baseUrl(), GatewayServer::kBuiltInBaseUrl);
    EXPECT_TRUE(logged("Tarnbox.ConnectionCenterHost, https://connection-center.tarnbox.invalid"));
    ASSERT_TRUE(centertest::pointSuiteAt(tp.stateDir(), center.url()));
    EXPECT_EQ(GatewayServer::getInstance()->baseUrl(), GatewayServer::kBuiltInBaseUrl) << "fixed by the first call";
    // The address is read when the instance is built, so the new file counts only after a release.
    GatewayServer::releaseInstance();
    EXPECT_EQ(GatewayServer::getInstance()->baseUrl(), center.url());
    EXPECT_EQ(GatewayServer::getInstance()->timeoutSeconds(), 30);
    json reply;
    EXPECT_TRUE(GatewayServer::getInstance()->deviceList(reply));
}

TEST_F(ConnectionCenter, ASilentCenterEndsTheCallAtTheTimeOut) {
    // A listener that never answers (accepts into its backlog only).
    Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0));
    // The system picked a free port for the listener, which is read back here. It also completes
    // the TCP connection by itself, so the client connects and then waits in the TLS handshake
    // until its second is up.
    GatewayServer g("https://127.0.0.1:" + std::to_string(silent.address().port()), 1);
    json reply;
    EXPECT_FALSE(g.deviceList(reply));
    EXPECT_TRUE(logged("Http client send data's error:"));
}

// A reply nested deeper than any center's is malformed: refused at its parse, before it is
// logged, judged or copied (each of which would recurse once per level); one within the bound is
// taken whole.
TEST_F(ConnectionCenter, AReplyNestedDeeperThanTheBoundIsRefusedAsMalformed) {
    const std::string bomb = platform::testing::nestedArrays();
    center.setScript([&](const FakeCenter::Seen&) {
        return FakeCenter::Answer{200, R"({"code":0,"msg":"ok","data":[{"ext":)" + bomb + "}]}"};
    });
    json reply;
    EXPECT_FALSE(gateway().deviceList(reply));
    EXPECT_TRUE(logged("network respond is not JSON"));
    // The caller's object is left as it was, a default-constructed null, when the reply is
    // refused.
    EXPECT_TRUE(reply.is_null());

    // 63 levels inside the reply object: 64 in all, the most taken.
    const std::string deepest = std::string(63, '[') + "1" + std::string(63, ']');
    center.setScript([&](const FakeCenter::Seen&) {
        return FakeCenter::Answer{200, R"({"code":0,"msg":"ok","data":)" + deepest + "}"};
    });
    ASSERT_TRUE(gateway().deviceList(reply));
    EXPECT_EQ(reply["data"], json::parse(deepest));
}

// A center that sends its reply a byte at a time never lets one read wait long: the call still
// ends at its time-out, which bounds the whole exchange.
TEST_F(ConnectionCenter, ACenterThatDripsItsReplyEndsTheCallAtTheTimeOut) {
    dripping::DrippingPeer drip;
    // Two seconds against the 20 the test waits below: a slow machine does not fail it, yet a call
    // whose limit starts anew with each byte is caught.
    GatewayServer g(drip.url(), 2);
    // Runs on a thread of its own so that the test can stop waiting for a call that does not end.
    auto call = std::async(std::launch::async, [&g] {
        json reply;
        return g.deviceList(reply);
    });
    const bool ended = call.wait_for(20s) == std::future_status::ready;
    // Must come before the ASSERT: a failed one leaves the function, and the future of std::async
    // blocks in its destructor until the call has returned.
    drip.stop();  // ends a call that has no deadline, so the test ends
    ASSERT_TRUE(ended) << "the call outlived its time-out by far";
    EXPECT_FALSE(call.get());
    EXPECT_TRUE(logged("Http client send data's error:"));
}

TEST(ConnectionCenterText, PercentEncodingAndHeaderText) {
    // Letters, digits and the four marks - . _ ~ stay as they are. Other bytes become a percent
    // sign and two upper-case hex digits, / and ? included, so the function suits a single query
    // value and not a whole URL.
    EXPECT_EQ(GatewayServer::percentEncode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(GatewayServer::percentEncode("a b/?&=%#\r\n"), "a%20b%2F%3F%26%3D%25%23%0D%0A");
    EXPECT_TRUE(GatewayServer::isHeaderSafe(""));
    EXPECT_TRUE(GatewayServer::isHeaderSafe("3.5.0.12 (x64)"));
    EXPECT_FALSE(GatewayServer::isHeaderSafe("a\rb"));
    // The length is given so that the zero byte becomes part of the string; built from the literal
    // alone it would end after "a" and pass.
    EXPECT_FALSE(GatewayServer::isHeaderSafe(std::string("a\0b", 3)));
    EXPECT_TRUE(Network::isLoopbackHost("127.0.0.1"));
    EXPECT_TRUE(Network::isLoopbackHost("127.4.5.6"));
    EXPECT_TRUE(Network::isLoopbackHost("localhost"));
    EXPECT_FALSE(Network::isLoopbackHost("192.168.1.2"));
    // The name must match as a whole: one that merely begins with localhost can belong to any
    // machine.
    EXPECT_FALSE(Network::isLoopbackHost("localhost.example.com"));
}

}  // namespace
