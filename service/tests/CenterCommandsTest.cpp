/*
 * Sends connection center commands to the command server and checks both ends of the path: the
 * framed reply the client reads and the request the fake center recorded. The fixture starts the
 * server, then the center, points the suite at it and stores a signed-in account, so a test body
 * can call command() at once. A test may swap the center's scripted answer midway, while seen()
 * keeps adding up over the whole test. The account record and the gateway are reached through
 * shared instances, so SetUp puts both into a known state.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ClientCommandServer.h"
#include "ConnectCenter/GatewayServer.h"
#include "DeepJson.h"
#include "FakeConnectionCenter.h"

using centertest::FakeCenter;
using clientcommands::framed;
using nlohmann::json;

namespace {

// Must differ from the userId the tests send and be distinctive text, since one test searches the
// whole log for it.
const std::string kOpenId = "open-id-c0ffee";

// The command server on 127.0.0.1 with a connection center over verified HTTPS.
struct CenterCommands : clientcommands::ClientCommandServer {
    std::unique_ptr<FakeCenter> center;

    void SetUp() override {
        ClientCommandServer::SetUp();
        // The center is built on this certificate, so a failed one stops SetUp here and the test
        // body is skipped; TearDown still runs and copes with a null center.
        ASSERT_TRUE(centertest::centerCertificate().ok);
        center = std::make_unique<FakeCenter>(&centertest::centerCertificate());
        // The center's own certificate serves as the CA file, which lets verification succeed
        // without touching the machine's trust store.
        tp.host().editSettings().centerCaFile = centertest::centerCertificate().cert;
        // No PC suite listens.
        tp.host().editSettings().portTarnbox = localhttp::unusedPort();
        ASSERT_TRUE(centertest::pointSuiteAt(tp.stateDir(), center->url()));
        // Drops a gateway left from earlier use, so the commands don't go on with one made before
        // the address changed.
        GatewayServer::releaseInstance();
        DatabaseContent::getInstance()->modify([](DatabaseContent::Record& r) {
            r.openId = kOpenId;
            r.token = "tok-1";
            r.deviceId = "pc-dev-3";
            r.clientVersion = "3.5.1.0";
        });
    }
    void TearDown() override {
        GatewayServer::releaseInstance();
        ClientCommandServer::TearDown();
        // The center goes last, after the gateway and the server that send to it.
        center.reset();
    }
    // The center stops answering: a port where nothing listens.
    void centerUnreachable() {
        // The fake center itself keeps running, so its seen() can still be read afterwards and
        // must not grow.
        GatewayServer::releaseInstance();
        ASSERT_TRUE(centertest::pointSuiteAt(tp.stateDir(), "https://127.0.0.1:" + std::to_string(localhttp::unusedPort())));
    }
    // The JSON library sorts object members by name, so the text is predictable and can be
    // compared byte for byte: reply(0, "x") frames {"error":0,"error_message":"x"}.
    std::string reply(int error, const std::string& message) {
        return framed(json{{"error", error}, {"error_message", message}}.dump());
    }
};

TEST_F(CenterCommands, CreateAnEventForTheSignedInAccount) {
    const json argument = {{"userId", "someone-else"}, {"source", "pc"}, {"targets", {"phone-1"}},
                           {"ext", {{"k", "v"}}}, {"eventId", "ev-3"}, {"type", 2}, {"validTime", 60},
                           {"retBackType", 1}};
    EXPECT_EQ(command("connectCenterEventCreate", argument), reply(0, "created successfully"));
    const auto seen = center->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].uri, "/event/create");
    json expected = argument;
    // Only userId is replaced: the caller's "someone-else" gives way to the stored account, and
    // the other members must arrive unchanged.
    expected["userId"] = kOpenId;
    EXPECT_EQ(json::parse(seen[0].body), expected);
    EXPECT_FALSE(logged(kOpenId)) << "the open id is masked in the log";

    EXPECT_EQ(command("connectCenterEventCreate", json::array({1, 2})), reply(-10000, "Parameter error"));
    // The HTTP status is 200 here, so the failure comes from the non-zero code in the body.
    center->setScript([](const FakeCenter::Seen&) { return FakeCenter::Answer{200, R"({"code":3,"msg":"no"})"}; });
    EXPECT_EQ(command("connectCenterEventCreate", json::object()), reply(-10000, "created failed"));
    centerUnreachable();
    EXPECT_EQ(command("connectCenterEventCreate", json::object()), reply(-10000, "created failed"));
}

TEST_F(CenterCommands, GetAnEventRecord) {
    center->setScript([](const FakeCenter::Seen&) {
        return FakeCenter::Answer{200, R"({"code":0,"msg":"ok","data":{"eventId":"ev 4","status":2,"retCode":7,
            "startTime":"2026-12-01 10:00:00","targets":["p1"],"ext":{"a":1},"userId":"u"}})"};
    });
    const std::string got = command("ConnectCenterEventGet", json{{"eventId", "ev 4"}});
    const json r = replyJson(got);
    EXPECT_EQ(r["error"], 0);
    EXPECT_EQ(r["error_message"], "get successfully");
    // Members the center left out come back with defaults: endTime, retMsg and source as empty
    // text, type and validTime as 0.
    EXPECT_EQ(r["data"], json::parse(R"({"endTime":"","eventId":"ev 4","ext":{"a":1},"retCode":7,"retMsg":"",
        "source":"","startTime":"2026-12-01 10:00:00","status":2,"targets":["p1"],"type":0,"userId":"u","validTime":0})"));
    ASSERT_EQ(center->seen().size(), 1u);
    // The space in the id is percent-encoded: "ev 4" becomes "ev%204", that is %20 followed by the
    // 4.
    EXPECT_EQ(center->seen()[0].uri, "/event/get?eventId=ev%204");
    EXPECT_EQ(center->seen()[0].body, "");

    EXPECT_EQ(command("ConnectCenterEventGet", json{{"eventId", ""}}), reply(-10000, "Parameter error"));
    EXPECT_EQ(command("ConnectCenterEventGet", json::object()), "") << "no text eventId: no reply";
    EXPECT_EQ(command("ConnectCenterEventGet", json{{"eventId", 4}}), "");
    centerUnreachable();
    EXPECT_EQ(command("ConnectCenterEventGet", json{{"eventId", "ev-4"}}), reply(-10000, "get failed"));
    // Still the one request from the start: the empty, absent and numeric ids sent nothing, and
    // the last get went to the unreachable address.
    EXPECT_EQ(center->seen().size(), 1u);
}

TEST_F(CenterCommands, ReportAnEventResult) {
    const json argument = {{"userId", "someone-else"}, {"ext", {{"eventId", "ev-5"}}}, {"eventId", "ev-5"},
                           {"status", 1}, {"retCode", 0}, {"retMsg", ""}};
    EXPECT_EQ(command("connectCenterEventReport", argument), reply(0, "report successfully"));
    ASSERT_EQ(center->seen().size(), 1u);
    EXPECT_EQ(center->seen()[0].uri, "/event/report");
    json expected = argument;
    expected["userId"] = kOpenId;
    EXPECT_EQ(json::parse(center->seen()[0].body), expected);
    EXPECT_TRUE(logged("leave connectCenterEventReport handler ..."));

    EXPECT_EQ(command("connectCenterEventReport", "text"), reply(-10000, "Parameter error"));
    centerUnreachable();
    EXPECT_EQ(command("connectCenterEventReport", argument), reply(-10000, "report failed"));
    // Signed out: refused before anything is sent.
    DatabaseContent::getInstance()->modify([](DatabaseContent::Record& r) { r.openId.clear(); });
    EXPECT_EQ(command("connectCenterEventReport", argument), reply(-10000, "report failed"));
}

TEST_F(CenterCommands, APushedConnectionRequestReportsItsOutcomeToTheCenter) {
    // No PC suite answers: the request fails and the center hears status 2 with retCode 20000.
    const json event = {{"type", 4}, {"eventId", "ev-6"}, {"ext", {{"businessId", "ABCDEFG"}}}};
    // The event is text inside text: dumped once into exdata, and the whole message dumped again
    // into data.
    const json message = {{"cmd", "MQTT_SUBSCRIBE_MSG_ARRIVED"}, {"exdata", event.dump()}};
    EXPECT_EQ(command("opush", json{{"data", message.dump()}}), reply(0, "recv opush data success"));
    // Read without waiting, so the report has to reach the center before the opush reply is
    // returned.
    ASSERT_EQ(center->seen().size(), 1u);
    EXPECT_EQ(center->seen()[0].uri, "/event/report");
    const json sent = json::parse(center->seen()[0].body);
    EXPECT_EQ(sent["userId"], kOpenId);
    EXPECT_EQ(sent["eventId"], "ev-6");
    // The report's ext is built anew with the event id alone; the businessId that was pushed is
    // not sent back.
    EXPECT_EQ(sent["ext"], (json{{"eventId", "ev-6"}}));
    EXPECT_EQ(sent["status"], 2);
    EXPECT_EQ(sent["retCode"], 20000);

    // The center refusing the report changes nothing of the reply.
    center->setScript([](const FakeCenter::Seen&) { return FakeCenter::Answer{200, R"({"code":1,"msg":"no"})"}; });
    EXPECT_EQ(command("opush", json{{"data", message.dump()}}), reply(0, "recv opush data success"));
    EXPECT_TRUE(logged("Event reporting failed"));
}

// A local caller needs no sign-in to send a request: one nested deeper than the bound is a
// malformed request (no reply), before its argument is logged or read; the server goes on.
TEST_F(CenterCommands, ARequestNestedDeeperThanTheBoundIsMalformed) {
    const std::string body = R"({"cmd":"connectCenterEventCreate","args":)" + platform::testing::nestedArrays() + "}";
    // Guards the test's own input: a much shorter body would no longer show that the depth is what
    // gets refused.
    ASSERT_GT(body.size(), 400000u);
    const auto answer =
        localhttp::rawExchange(port, localhttp::httpRequest("POST", framed(body), {"Connection: close"}));
    EXPECT_EQ(answer.body, "");
    EXPECT_TRUE(logged("request is not valid JSON"));
    EXPECT_TRUE(center->seen().empty());
    EXPECT_EQ(replyJson(command("heartBeat"))["error"], 0);
}

}  // namespace
