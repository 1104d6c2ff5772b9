/*
 * Drives the PC suite calls of osko::NetworkInteraction, and MsgClient directly, against HTTP
 * peers inside the test process. A test scripts the peer's answer, makes the call, then checks the
 * return value, the out parameters and the request the peer recorded. The peer's port reaches the
 * code under test through the platform settings, so a peer has to exist before the platform that
 * names it. In the answer tables success hangs on the outer code being the text "000000"; what a
 * missing answer means differs from call to call.
 */
#include <gtest/gtest.h>

#include <Poco/URI.h>

#include <future>

#include "DeepJson.h"
#include "DrippingPeer.h"
#include "LocalHttpSupport.h"
#include "MsgClient/MsgClient.h"
#include "NetworkInteraction.h"

using localhttp::FakeHttpPeer;
using localhttp::LocalPlatform;
using nlohmann::json;

namespace {

// The script gives the same answer to every request. The body is moved into the closure, so it
// outlives the caller's string, and is copied out for each answer.
FakeHttpPeer::Script answering(std::string body, int status = 200) {
    return [body = std::move(body), status](const FakeHttpPeer::Seen&) { return FakeHttpPeer::Answer{status, body}; };
}

// A fake PC suite on an ephemeral port, and the platform's suite port pointing at it.
struct PcSuite : ::testing::Test {
    // Declared before platform because platform's settings callback reads suite.port(). Members
    // are built in declaration order and destroyed in reverse, so the peer also outlives the
    // platform that points at it.
    FakeHttpPeer suite{answering("")};
    LocalPlatform platform{[this](platform::Settings& s) { s.portTarnbox = suite.port(); }};

    // Gives a copy of the newest request, or a blank one when none has come, since back() on an
    // empty vector is undefined. Earlier requests stay recorded, so a test that must show nothing
    // was sent compares seen().size() instead.
    FakeHttpPeer::Seen lastRequest() {
        const auto seen = suite.seen();
        return seen.empty() ? FakeHttpPeer::Seen{} : seen.back();
    }
};

// The suite is not running: nothing listens on its port.
struct NoPcSuite : ::testing::Test {
    LocalPlatform platform{[](platform::Settings& s) { s.portTarnbox = localhttp::unusedPort(); }};
};

}  // namespace

TEST_F(PcSuite, BuryPoint) {
    const std::string event = R"([{"eventId":"R688|10160","params":{"click":1},"type":1}])";
    struct Case {
        const char* answer;
        bool result;
    };
    // The code has to match as text: five zeros fail, and so does the number 0. A body that is not
    // JSON, or is an array, also counts as a refusal, unlike the empty body.
    const Case cases[] = {
        {R"({"code":"000000","data":{}})", true},
        {"", true},  // answered with an empty body: as if no answer came
        {R"({"code":"100200","data":"unknown event"})", false},
        {R"({"code":"00000","data":"five zeros"})", false},
        {R"({"code":0})", false},
        {"<html>busy</html>", false},
        {"[1,2]", false},
    };
    for (const Case& c : cases) {
        suite.setScript(answering(c.answer));
        EXPECT_EQ(osko::NetworkInteraction::sendBuryPoint(event), c.result) << c.answer;
        const auto req = lastRequest();
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.uri, "/buryPoint");
        EXPECT_EQ(req.contentType, "text/plain");
        EXPECT_EQ(req.body, event);
    }
    // The tail of this message is the "data" text of the "100200" case above.
    EXPECT_TRUE(platform.debugOutput().contains("bury point error message: unknown event"));
    // An empty event is not sent and counts as done.
    const auto before = suite.seen().size();
    EXPECT_TRUE(osko::NetworkInteraction::sendBuryPoint(""));
    EXPECT_EQ(suite.seen().size(), before);
}

TEST_F(PcSuite, ConnectBusyQuestion) {
    struct Case {
        const char* answer;
        bool result;
        const char* busyType;  // the outs after the call; they start as "before-type", "before-status"
        const char* status;
    };
    // A free suite clears the type and sets the status to "unconnect". A busy one fills both outs
    // only when it names them as text: without linkGlance and deviceType, or with linkGlance as
    // the number 7, the result is still false but both outs keep their old values. The empty
    // answer returns true and also leaves them alone.
    const Case cases[] = {
        {R"({"code":"000000","data":{"isConnectBusy":false}})", true, "", "unconnect"},
        {R"({"code":"000000","data":{"isConnectBusy":true,"linkGlance":"prompting","deviceType":"pad"}})", false, "pad",
         "prompting"},
        {R"({"code":"000000","data":{"isConnectBusy":true}})", false, "before-type", "before-status"},
        {R"({"code":"000000","data":{"isConnectBusy":true,"linkGlance":7}})", false, "before-type", "before-status"},
        {R"({"code":"300001","data":"user refused"})", false, "before-type", "before-status"},
        {R"({"code":"000000","data":{}})", false, "before-type", "before-status"},
        {R"({"code":0,"data":{"isConnectBusy":false}})", false, "before-type", "before-status"},
        {"not json at all", false, "before-type", "before-status"},
        {"", true, "before-type", "before-status"},
    };
    for (const Case& c : cases) {
        suite.setScript(answering(c.answer));
        std::string busyType = "before-type";
        std::string status = "before-status";
        EXPECT_EQ(osko::NetworkInteraction::IsDeviceConnectable2("phone", busyType, status), c.result) << c.answer;
        EXPECT_EQ(busyType, c.busyType) << c.answer;
        EXPECT_EQ(status, c.status) << c.answer;
        const auto req = lastRequest();
        EXPECT_EQ(req.uri, "/isConnectBusy?deviceType=phone");
        // The number before # equals the length of the JSON after it: 14 for the brace and first
        // key with its colon, 9 for the array, 1 comma, 8 for the second key, 19 for its value and
        // 1 closing brace make 52.
        EXPECT_EQ(req.body, R"(52#{"deviceType":["phone"],"event":"DeviceConnectable"})");
    }
    EXPECT_TRUE(platform.debugOutput().contains("current pc have reject to connect as user refused"));
    EXPECT_TRUE(platform.debugOutput().contains("current pc is connect busy!"));
}

TEST_F(PcSuite, DeviceTypeCannotChangeTheRequestLine) {
    suite.setScript(answering(R"({"code":"000000","data":{"isConnectBusy":false}})"));
    // Holds a space, line breaks, & and =, each of which means something in a request line or
    // query unless it is escaped.
    const std::string type = "my pad HTTP/1.1\r\nX-Injected: 1\r\n&a=b";
    std::string busyType, status;
    EXPECT_TRUE(osko::NetworkInteraction::IsDeviceConnectable2(type, busyType, status));
    const Poco::URI uri(lastRequest().uri);
    EXPECT_EQ(uri.getPath(), "/isConnectBusy");
    const auto params = uri.getQueryParameters();
    // An unescaped & would have split off a second parameter, a=b. getQueryParameters() decodes
    // the values, so the one parameter must equal the original string. The assertion stops the
    // test before params[0] could be read from an empty list.
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0].first, "deviceType");
    EXPECT_EQ(params[0].second, type);
}

TEST_F(PcSuite, ConnectRequest) {
    const json request = {{"requestSource", "preconnect"}, {"eventId", "e-1"}, {"deviceId", "d-1"}};
    struct Case {
        const char* answer;
        bool result;
        // Held as json rather than int so that 1.5 can be compared without rounding.
        json code;
        const char* reason;
    };
    // The return value follows the outer code alone, while the outs follow "data". With "000000"
    // and no data the call returns true yet reports 20000 and "UNKNOWN". An inner code given as
    // the text "0" has the same effect, and its reason is dropped too, although that is text.
    const Case cases[] = {
        {R"({"code":"000000","data":{"code":0,"reason":"accepted"}})", true, 0, "accepted"},
        {R"({"code":"000000","data":{"code":1.5,"reason":"half"}})", true, 1.5, "half"},
        {R"({"code":"000000"})", true, 20000, "UNKNOWN"},
        {R"({"code":"000000","data":{"code":"0","reason":"text code"}})", true, 20000, "UNKNOWN"},
        {R"({"code":"200001","data":"busy"})", false, 20000, "UNKNOWN"},
        {R"({"code":0,"data":{"code":0,"reason":"numeric"}})", false, 20000, "UNKNOWN"},
        {"{{{", false, 20000, "UNKNOWN"},
        {"", false, 20000, "UNKNOWN"},
    };
    for (const Case& c : cases) {
        suite.setScript(answering(c.answer));
        // Starts with old values to show that code and reason are overwritten even on failure,
        // while a key the call does not own survives.
        json result = {{"code", 5}, {"reason", "stale"}, {"other", true}};
        EXPECT_EQ(osko::NetworkInteraction::ConnectDevice(request, result), c.result) << c.answer;
        EXPECT_EQ(result["code"], c.code) << c.answer;
        EXPECT_EQ(result["reason"], c.reason) << c.answer;
        EXPECT_EQ(result["other"], true) << c.answer;
        const auto req = lastRequest();
        EXPECT_EQ(req.uri, "/connectDevice");
        // The keys come out sorted, not in the order request lists them, because nlohmann::json
        // keeps object keys in order.
        EXPECT_EQ(req.body, R"({"deviceId":"d-1","eventId":"e-1","requestSource":"preconnect"})");
    }
    EXPECT_TRUE(platform.debugOutput().contains("connect device error message: busy"));
}

// The suite's answer is printed back in the log when it refuses: one nested deeper than the bound
// is no JSON object, refused before anything reads it.
TEST_F(PcSuite, AnAnswerNestedDeeperThanTheBoundIsNoAnswer) {
    const std::string bomb = platform::testing::nestedArrays();
    const json request = {{"requestSource", "preconnect"}, {"eventId", "e-1"}, {"deviceId", "d-1"}};
    // The nesting sits once in a refusal and once beside a usable code 0 and reason "ok". Both
    // must end in the fallback values, so the second shows that nothing is taken from an answer
    // that is too deep.
    for (const std::string& answer : {R"({"code":"200001","data":)" + bomb + "}",
                                      R"({"code":"000000","data":{"code":0,"reason":"ok","more":)" + bomb + "}}"}) {
        suite.setScript(answering(answer));
        json result;
        EXPECT_FALSE(osko::NetworkInteraction::ConnectDevice(request, result));
        EXPECT_EQ(result["code"], 20000);
        EXPECT_EQ(result["reason"], "UNKNOWN");
    }
    EXPECT_TRUE(platform.debugOutput().contains("the PC suite's answer is not a JSON object"));
}

TEST_F(PcSuite, DeviceInfoQuery) {
    struct Case {
        const char* answer;
        bool result;
        json out;  // out after the call; it starts as "before"
    };
    // On success out becomes "data" alone. On a refusal that is a JSON object it becomes the whole
    // answer, code included, so a caller has to check the result before reading it. Anything else
    // leaves out as it was.
    const Case cases[] = {
        {R"({"code":"000000","data":{"version":"12.1","deviceId":"abc"}})", true, {{"deviceId", "abc"}, {"version", "12.1"}}},
        {R"({"code":"000001","data":"not signed in"})", false, {{"code", "000001"}, {"data", "not signed in"}}},
        {R"({"code":0,"data":{}})", false, {{"code", 0}, {"data", json::object()}}},
        {"<html>", false, "before"},
        {"", false, "before"},
    };
    for (const Case& c : cases) {
        suite.setScript(answering(c.answer));
        json out = "before";
        EXPECT_EQ(osko::NetworkInteraction::getPcDeviceInfo(out), c.result) << c.answer;
        EXPECT_EQ(out, c.out) << c.answer;
        const auto req = lastRequest();
        EXPECT_EQ(req.uri, "/pcDeviceInfo");
        EXPECT_EQ(req.body, "pcDeviceInfo");
    }
}

TEST_F(NoPcSuite, NoAnswerCountsAsDoneAndFreeButNotAsConnected) {
    EXPECT_TRUE(osko::NetworkInteraction::sendBuryPoint(R"([{"eventId":"R688|10160","params":{},"type":1}])"));
    std::string busyType = "t", status = "s";
    EXPECT_TRUE(osko::NetworkInteraction::IsDeviceConnectable2("pad", busyType, status));
    EXPECT_EQ(busyType, "t");
    EXPECT_EQ(status, "s");
    json result;
    EXPECT_FALSE(osko::NetworkInteraction::ConnectDevice(json{{"deviceId", "d"}}, result));
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(result, (json{{"code", 20000}, {"reason", "UNKNOWN"}}));
    json out = "before";
    EXPECT_FALSE(osko::NetworkInteraction::getPcDeviceInfo(out));
    EXPECT_EQ(out, "before");
    EXPECT_TRUE(platform.debugOutput().contains("Http client send data's error:"));
}

TEST_F(PcSuite, ClientPostsTextAndTakesAnyStatus) {
    suite.setScript(answering("<h1>internal error</h1>", 500));
    MsgClient client;
    client.setUrl(MsgClient::localUrl(suite.port(), "/some/path?q=1"));
    // Send appends to the reply instead of replacing it, so the prefix stays in front. Status 500
    // still returns true: the caller gets the body but not the status.
    std::string reply = "kept:";
    EXPECT_TRUE(client.Send("hello", reply));
    EXPECT_EQ(reply, "kept:<h1>internal error</h1>");
    const auto req = lastRequest();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.uri, "/some/path?q=1");
    EXPECT_EQ(req.contentType, "text/plain");
    EXPECT_EQ(req.contentLength, 5);
    EXPECT_EQ(req.body, "hello");

    // Empty body or URL: nothing is sent.
    const auto before = suite.seen().size();
    std::string untouched = "x";
    EXPECT_FALSE(client.Send("", untouched));
    MsgClient noUrl;
    // The empty URL has to be set explicitly, because a new client already has a default target.
    noUrl.setUrl("");
    EXPECT_FALSE(noUrl.Send("body", untouched));
    EXPECT_EQ(untouched, "x");
    EXPECT_EQ(suite.seen().size(), before);

    // A reply over the limit is not kept.
    suite.setScript(answering(std::string(MsgClient::kMaxReplyBytes + 1, 'a')));
    // The body is one byte over kMaxReplyBytes. The string stays empty, so a caller never sees a
    // cut-off reply.
    std::string big;
    EXPECT_FALSE(client.Send("hello", big));
    EXPECT_TRUE(big.empty());
}

// A PC client that sends its answer a byte at a time: the exchange still ends at its time-out
// (5 s for a usage event), which bounds it as a whole.
TEST(PcSuiteThatDrips, AnAnswerThatNeverEndsEndsTheExchangeAtItsTimeOut) {
    dripping::DrippingPeer drip;
    LocalPlatform platform{[&drip](platform::Settings& s) { s.portTarnbox = drip.port(); }};
    // launch::async forces a separate thread; a deferred call would not start until get() or
    // wait(), and wait_for would never report ready.
    auto call = std::async(std::launch::async, [] { return osko::NetworkInteraction::sendBuryPoint("{}"); });
    const bool ended = call.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Has to come before the assertion: a failed ASSERT returns from the test, and the future's
    // destructor then waits for the call to finish while drip is still alive.
    drip.stop();  // ends an exchange that has no deadline, so the test ends
    ASSERT_TRUE(ended) << "the exchange outlived its time-out by far";
    // One request also means the timed-out exchange was not tried again.
    EXPECT_EQ(drip.requests(), 1);
}

TEST(MsgClientTarget, DefaultsToTheProductClientPort) {
    FakeHttpPeer kapo(answering("ok"));
    LocalPlatform platform([&](platform::Settings& s) { s.portKapo = kapo.port(); });
    // No setUrl here, so the request can reach kapo only through portKapo, and its path is then
    // "/".
    MsgClient client;
    std::string reply;
    EXPECT_TRUE(client.Send("{}", reply));
    EXPECT_EQ(reply, "ok");
    ASSERT_EQ(kapo.seen().size(), 1u);
    EXPECT_EQ(kapo.seen()[0].uri, "/");
}
