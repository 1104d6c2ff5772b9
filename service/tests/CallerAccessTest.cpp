// Whose requests the command API takes: the port is open to every account of the PC, so what acts
// for the user is taken only from the user at the console or the service's own account, and the
// rest answers anyone without secrets. The other account is a child process of uid 65534 (the
// tests need root to take its ids).

#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "RequiredSkip.h"
#include "AnotherAccount.h"
#include "ClientCommandServer.h"
#include "CurrentClientApp.h"
#include "Sqlite3/DatabaseContent.h"
#include "platform/sessions.h"
#include "platform/sim_sessions.h"

using clientcommands::framed;
using platform::testing::waitUntil;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::uint32_t kNobody = 65534;
constexpr std::uint32_t kStranger = 65533;

struct CallerAccess : clientcommands::ClientCommandServer {
    void SetUp() override {
        if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "another account's requests take its ids");
        ClientCommandServer::SetUp();
    }

    // The reply body of the request as a program of that account sends it.
    std::string postAs(std::uint32_t uid, const json& request) {
        const std::string body = request.dump();
        return anotheraccount::postAs(uid, uid, port, localhttp::httpRequest("POST", framed(body), {"Connection: close"}));
    }
    static std::string bodyOf(const std::string& reply) {
        const auto end = reply.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : reply.substr(end + 4);
    }
    // The console user's programs run under the account `nobody`.
    void consoleUserIsNobody() {
        world.sessions().setMachineAccount(tp.platform().settings.userName, "nobody");
    }
    static std::set<std::string> commandsFor(::CommandAccess access) {
        std::set<std::string> out;
        for (const auto& entry : MsgHandler::commandTable()) {
            if (entry.access == access) out.emplace(entry.command);
        }
        return out;
    }
};

// A request for the command with arguments that would make it act, were it taken.
json actingRequest(const std::string& command) {
    json args = json::array({"112233445566", "token", "someone", "/"});
    if (command == "RF2RH_BLE_CLIENT_CMD" || command == "opush" || command.rfind("connectCenterEvent", 0) == 0 ||
        command == "ConnectCenterEventGet") {
        return {{"cmd", command}, {"param", {{"type", 1}, {"deviceId", "x"}, {"data", "d"}, {"eventId", "e"}}}};
    }
    if (command == "reportNFCConnectResult") args = json::array({0, 1});
    return {{"cmd", command}, {"args", args}, {"app", "kapo"}};
}

}  // namespace

TEST_F(CallerAccess, WhatActsForTheUserRefusesAnotherAccountAndChangesNothing) {
    const auto before = DatabaseContent::getInstance()->snapshot();
    CurrentClientApp::set("tarnbox");
    for (const std::string& command : commandsFor(::CommandAccess::User)) {
        SCOPED_TRACE(command);
        const std::string reply = bodyOf(postAs(kNobody, actingRequest(command)));
        EXPECT_EQ(reply, framed(MsgHandler::refusalReply(command)));
        EXPECT_TRUE(logged(command + " refused: it came from account 65534, not from the user at the console"));
    }
    // Nothing a refused request carried was taken: not the account, not the client kind.
    const auto after = DatabaseContent::getInstance()->snapshot();
    EXPECT_EQ(after.openId, before.openId);
    EXPECT_EQ(after.account, before.account);
    EXPECT_EQ(after.token, before.token);
    EXPECT_EQ(CurrentClientApp::get(), "tarnbox");
    EXPECT_FALSE(logged("accountChange success"));
    CurrentClientApp::set("");
}

TEST_F(CallerAccess, TheRefusalsAreEachCommandsOwnFailureReply) {
    struct Case {
        const char* command;
        const char* reply;
    } cases[] = {
        {"connect", R"({"error":-10000,"error_message":"error message, unknow"})"},
        {"startOskoRelay", R"({"error":-1,"error_message":"startOskoRelay failed"})"},
        {"RF2RH_BLE_CLIENT_CMD", R"({"error":-10003,"error_message":"RF2RH_BLE_CLIENT_CMD failed"})"},
        {"accountChange", R"({"error":-10000,"error_message":"UNKNOWN"})"},
        {"usbFastConnect", R"({"error":-10000,"error_message":"UNKNOWN"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(bodyOf(postAs(kNobody, actingRequest(c.command))), framed(c.reply));
    }
}

TEST_F(CallerAccess, HeartBeatAndTheQueriesAnswerAnyoneWithoutThePin) {
    const std::set<std::string> anyone = commandsFor(::CommandAccess::Anyone);
    EXPECT_EQ(anyone, (std::set<std::string>{"heartBeat", "queryAll", "queryAdapter", "queryServiceInfo", "SSDPQueryAll",
                                             "SSDPQueryAdapter", "getSystemStatus", "getConnectionServiceBaseInfo",
                                             "startPingCmd", "stopPingCmd"}));
    for (const std::string& command : anyone) {
        SCOPED_TRACE(command);
        EXPECT_NE(bodyOf(postAs(kNobody, {{"cmd", command}, {"args", json::array()}})), "");
        EXPECT_FALSE(logged(command + " refused"));
    }
    EXPECT_NE(bodyOf(postAs(kNobody, {{"event", "heartBeat"}, {"args", {0}}})).find("http Alive"), std::string::npos);

    // The pin lets a phone pair with the PC: only the user's programs get it.
    world.bluetooth().addAdapter({0xA4C3F0112233, true, true, true, true}, platform::RadioState::On, 9);
    world.adapters().addAdapter(platform::sim::bluetoothPanAdapter({0xA4, 0xC3, 0xF0, 0x11, 0x22, 0x33}));
    const json own = replyJson(command("queryServiceInfo"));
    const json other = replyJson(bodyOf(postAs(kNobody, {{"cmd", "queryServiceInfo"}, {"args", json::array()}})));
    ASSERT_EQ(own["data"]["pin"].get<std::string>().size(), 8u);
    EXPECT_EQ(other["data"]["pin"], "");
    EXPECT_EQ(other["data"]["rfcomm"], own["data"]["rfcomm"]);
    consoleUserIsNobody();
    EXPECT_EQ(replyJson(bodyOf(postAs(kNobody, {{"cmd", "queryServiceInfo"}, {"args", json::array()}})))["data"]["pin"],
              own["data"]["pin"]);
}

TEST_F(CallerAccess, AnotherAccountsServiceInfoRequestsNeverMakeTheUsersAnswerBusy) {
    // Another account's request waits for the Bluetooth adapter (a slow radio) and holds its mark.
    bluetooth->hold();
    const json request = {{"cmd", "queryServiceInfo"}, {"args", json::array()}};
    auto others = std::async(std::launch::async, [&] { return bodyOf(postAs(kNobody, request)); });
    ASSERT_TRUE(bluetooth->waitForHeldQuery());
    // The user's own request is not turned away busy: it waits for the radio too.
    auto own = std::async(std::launch::async, [&] { return command("queryServiceInfo"); });
    ASSERT_TRUE(platform::testing::waitUntil(
        [&] { return bluetooth->heldQueries() == 2 || own.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    bluetooth->release();
    EXPECT_EQ(replyJson(own.get())["error"], 0);
    EXPECT_EQ(replyJson(others.get())["error"], 0);
}

TEST_F(CallerAccess, TheUserAtTheConsoleIsServedAndOnlyThem) {
    consoleUserIsNobody();
    const json change = {{"cmd", "historyPhoneChange"}, {"args", {"0a1b2c3d", "phone"}}};
    EXPECT_EQ(bodyOf(postAs(kNobody, change)), framed(R"({"error":0,"error_message":"historyPhoneChange success"})"));
    EXPECT_EQ(DatabaseContent::getInstance()->snapshot().historyPhoneId, "0a1b2c3d");
    EXPECT_EQ(bodyOf(postAs(kStranger, change)), framed(R"({"error":-10000,"error_message":"UNKNOWN"})"));
    EXPECT_TRUE(logged("historyPhoneChange refused: it came from account 65533"));

    // Nobody at the console (the logon screen): only the service's own account is served.
    world.sessions().logOff(world.sessions().activeConsoleSessionId());
    EXPECT_EQ(bodyOf(postAs(kNobody, change)), framed(R"({"error":-10000,"error_message":"UNKNOWN"})"));
    EXPECT_EQ(command("historyPhoneChange", {"0a1b2c3e", "phone"}),
              framed(R"({"error":0,"error_message":"historyPhoneChange success"})"));
}

// A command added to the dispatcher takes only the user's requests unless it says otherwise: its
// handler never runs for another account.
TEST_F(CallerAccess, ACommandsHandlerNeverRunsForACallerItDoesNotTake) {
    std::atomic<int> userRuns{0};
    std::atomic<int> anyoneRuns{0};
    startServer(&worker, [&](MsgHandler& h) {
        h.registerFunction("testUserOnly", [&](json&, const CommandContext&) {
            ++userRuns;
            return std::string(R"({"error":0,"error_message":"ran"})");
        });
        h.registerFunction(
            "testAnyone",
            [&](json&, const CommandContext&) {
                ++anyoneRuns;
                return std::string(R"({"error":0,"error_message":"ran"})");
            },
            ::CommandAccess::Anyone);
    });
    EXPECT_EQ(bodyOf(postAs(kNobody, {{"cmd", "testUserOnly"}})), framed(R"({"error":-10000,"error_message":"UNKNOWN"})"));
    EXPECT_EQ(userRuns.load(), 0);
    EXPECT_EQ(bodyOf(postAs(kNobody, {{"cmd", "testAnyone"}})), framed(R"({"error":0,"error_message":"ran"})"));
    EXPECT_EQ(anyoneRuns.load(), 1);
    EXPECT_EQ(command("testUserOnly"), framed(R"({"error":0,"error_message":"ran"})"));
    EXPECT_EQ(userRuns.load(), 1);
}

// At the machine's start the session manager may not have answered yet: the user's command then
// waits for its answer (bounded) instead of being refused as another account's; one that is not
// answered in time is refused saying so.
TEST_F(CallerAccess, AUsersCommandBeforeTheSessionsAreKnownWaitsForThem) {
    consoleUserIsNobody();
    const json change = {{"cmd", "historyPhoneChange"}, {"args", {"0a1b2c3d", "phone"}}};
    world.sessions().withholdSessions();
    std::string reply;
    std::thread user([&] { reply = bodyOf(postAs(kNobody, change)); });
    // The request is in and waits for the sessions: nothing is refused meanwhile.
    EXPECT_TRUE(waitUntil([&] { return world.sessions().waitingForSessions() > 0; }, 20s));
    EXPECT_FALSE(logged("historyPhoneChange refused"));
    world.sessions().answerSessions();
    user.join();
    EXPECT_EQ(reply, framed(R"({"error":0,"error_message":"historyPhoneChange success"})"));
    EXPECT_EQ(DatabaseContent::getInstance()->snapshot().historyPhoneId, "0a1b2c3d");
}

TEST_F(CallerAccess, AUsersCommandRefusedForWantOfTheSessionsSaysSo) {
    consoleUserIsNobody();
    world.sessions().withholdSessions(0ms);  // as a session manager past its start's bound
    const json change = {{"cmd", "historyPhoneChange"}, {"args", {"0a1b2c3d", "phone"}}};
    EXPECT_EQ(bodyOf(postAs(kNobody, change)), framed(R"({"error":-10000,"error_message":"UNKNOWN"})"));
    EXPECT_TRUE(logged("historyPhoneChange refused: it came from account 65534, and who is at the console is not "
                       "known: the user sessions were not read yet"));
    world.sessions().answerSessions();
}
