/*
 * Drives MsgHandler directly, without a server: the fixture registers three small handlers, and
 * each request body passed to Start gives a DispatchResult and, when answered, a reply text.
 * Handlers build that text with CommandReply, and the dispatcher puts its byte count and a # in
 * front. The last two tests need no dispatcher: one fixes the exact JSON that CommandReply writes,
 * the other races threads for a BusyMark.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "CurrentClientApp.h"
#include "MsgHandler/BusyMark.h"
#include "MsgHandler/CommandReply.h"
#include "MsgHandler/MsgHandler.h"
#include "OwnAccount.h"
#include "TestPlatform.h"

namespace {

// gtest builds a new fixture for each test, so handlers registered in one test are gone in the
// next. tp is declared before handler and therefore outlives it.
struct Dispatcher : ::testing::Test {
    platform::testing::TestPlatform tp;
    MsgHandler handler;
    // What the echo handler saw last.
    nlohmann::json lastArgument;
    std::string lastKind;

    void SetUp() override {
        // The argument and the client kind are copied into the fixture, so a test can still check
        // them after the request has ended.
        handler.registerFunction("echo", [this](nlohmann::json& arg, const CommandContext& ctx) {
            lastArgument = arg;
            lastKind = ctx.clientKind;
            return CommandReply(0, "echo").toJson();
        });
        // at(0) throws when the argument is null, and get<std::string>() throws when the element
        // is a number. The failure table uses both to show that a throwing handler ends as
        // NoReply.
        handler.registerFunction("needsText", [](nlohmann::json& arg, const CommandContext&) {
            return CommandReply(0, arg.at(0).get<std::string>()).toJson();
        });
        handler.registerFunction("silent", [](nlohmann::json&, const CommandContext&) { return std::string(); });
    }

    // Overwrites *replyOut whatever the result, so it can't show whether Start left the caller's
    // text alone. The failure table calls Start itself for that reason.
    DispatchResult run(const std::string& body, std::string* replyOut = nullptr) {
        std::string reply;
        const DispatchResult r = handler.Start(body, reply, ownaccount::caller());
        if (replyOut) *replyOut = reply;
        return r;
    }
};

}  // namespace

TEST_F(Dispatcher, CommandNameArgumentAndClientKind) {
    std::string reply;
    // Both spellings are present with different values: "cmd" must win over "event", and "param"
    // over "args". Otherwise heartBeat would run, or the handler would see ["ble"].
    ASSERT_EQ(run(R"({"cmd":"echo","event":"heartBeat","param":["wifi"],"args":["ble"],"app":"tarnbox"})", &reply),
              DispatchResult::Reply);
    // 34 is the length of the JSON after the #: 11 bytes up to the first comma, 16 for the second
    // key and its colon, 6 for "echo" with its quotes, 1 for the closing brace.
    EXPECT_EQ(reply, R"(34#{"error":0,"error_message":"echo"})");
    EXPECT_EQ(lastArgument, nlohmann::json::array({"wifi"}));
    EXPECT_EQ(lastKind, "tarnbox");
    EXPECT_EQ(CurrentClientApp::get(), "tarnbox");

    // Neither "param" nor "args": the handler gets null. "app" that is not a text clears the kind.
    ASSERT_EQ(run(R"({"event":"echo","app":7})"), DispatchResult::Reply);
    EXPECT_TRUE(lastArgument.is_null());
    EXPECT_EQ(lastKind, "");
    EXPECT_EQ(CurrentClientApp::get(), "");

    // The argument need not be an array: an object under "args" reaches the handler whole.
    ASSERT_EQ(run(R"({"event":"echo","args":{"k":1},"app":"kapo"})"), DispatchResult::Reply);
    EXPECT_EQ(lastArgument, nlohmann::json({{"k", 1}}));
    EXPECT_EQ(lastKind, "kapo");
}

TEST_F(Dispatcher, FailuresAndUnansweredRequests) {
    struct Case {
        const char* body;
        DispatchResult result;
    };
    const Case cases[] = {
        {"", DispatchResult::Failure},
        {"echo", DispatchResult::Failure},                          // neither bare nor framed
        {R"({"event":"noSuchCommand"})", DispatchResult::Failure},  // unknown command
        {R"({"event":""})", DispatchResult::Failure},
        {R"({"event":"silent"})", DispatchResult::Failure},         // empty reply text
        {R"(3#{"event":"echo"})", DispatchResult::NoReply},         // cut to {"e
        {R"({"event":echo})", DispatchResult::NoReply},             // not JSON
        {R"(5#[1,2])", DispatchResult::NoReply},                    // not an object
        {R"({"event":5})", DispatchResult::NoReply},                // name not a text
        {R"({"cmd":null,"event":"echo"})", DispatchResult::NoReply},
        {R"({"args":[]})", DispatchResult::NoReply},                // no name
        {R"({"event":"needsText","args":[5]})", DispatchResult::NoReply},  // argument of another type
        {R"({"event":"needsText"})", DispatchResult::NoReply},              // argument missing
    };
    for (const Case& c : cases) {
        // Set afresh for each case, so a reply that was cleared or partly written shows up as a
        // difference.
        std::string reply = "untouched";
        EXPECT_EQ(handler.Start(c.body, reply, ownaccount::caller()), c.result) << c.body;
        EXPECT_EQ(reply, "untouched") << c.body;
    }
    // The table is not changed by lookups: the unknown name stays unknown.
    EXPECT_EQ(run(R"({"event":"noSuchCommand"})"), DispatchResult::Failure);
    EXPECT_TRUE(tp.debugOutput().contains("Irrlegal input data:echo"));
}

TEST_F(Dispatcher, RegistrationKeepsTheFirstHandlerAndIgnoresEmptyNames) {
    // Had this replaced the first handler, the reply below would carry {} instead of the echo
    // text.
    handler.registerFunction("echo", [](nlohmann::json&, const CommandContext&) { return std::string("{}"); });
    handler.registerFunction("", [](nlohmann::json&, const CommandContext&) { return std::string("{}"); });
    std::string reply;
    ASSERT_EQ(run(R"({"event":"echo"})", &reply), DispatchResult::Reply);
    EXPECT_EQ(reply, R"(34#{"error":0,"error_message":"echo"})");
}

TEST_F(Dispatcher, HeartBeatAnswersByWhetherAWorkerIsSet) {
    std::string reply;
    // No setWorker call has been made yet, so the command is known and answered, but with the
    // error code -10000.
    ASSERT_EQ(run(R"({"event":"heartBeat","args":[0]})", &reply), DispatchResult::Reply);
    EXPECT_EQ(reply, R"(42#{"error":-10000,"error_message":"UNKNOWN"})");

    // heartBeat only asks whether the Worker is set; any non-null pointer stands for it here.
    alignas(std::max_align_t) static char placeholder[16];
    handler.setWorker(reinterpret_cast<osko::Worker*>(placeholder));
    // The argument is an object here and was [0] above; heartBeat accepts either.
    ASSERT_EQ(run(R"({"cmd":"heartBeat","param":{"anything":true}})", &reply), DispatchResult::Reply);
    EXPECT_EQ(reply, R"(40#{"error":0,"error_message":"http Alive"})");
}

TEST(CommandReply, CompactWithKeysInByteOrder) {
    CommandReply r(CommandReplyCode::PC_CANCELING, CommandReplyText::PC_CANCELING);
    r.connection_steps = "_CI:-1";
    // Fields that were not set are left out: no "data" here, and no "connection_steps" in the next
    // reply. toJson also adds no length prefix.
    EXPECT_EQ(r.toJson(), R"({"connection_steps":"_CI:-1","error":-10013,"error_message":"PC_CANCELING"})");
    CommandReply d(0, "baseInfo success");
    d.data = nlohmann::json{{"hostname", "PC-\xC3\xA9"}};
    EXPECT_EQ(d.toJson(), "{\"data\":{\"hostname\":\"PC-\xC3\xA9\"},\"error\":0,\"error_message\":\"baseInfo success\"}");
    // A byte that is not UTF-8 is written as U+FFFD: one bad record never empties the reply.
    CommandReply list(0, "");
    list.data = nlohmann::json::array({{{"deviceName", "Demo"}}, {{"deviceName", "X\xFFX"}}});
    EXPECT_EQ(list.toJson(),
              "{\"data\":[{\"deviceName\":\"Demo\"},{\"deviceName\":\"X\xEF\xBF\xBDX\"}],\"error\":0,\"error_message\":\"\"}");
    // Each invalid byte gets its own replacement: two bytes in, two U+FFFD of three bytes each
    // out.
    EXPECT_EQ(CommandReply(0, "\xFF\xFE").toJson(), "{\"error\":0,\"error_message\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(BusyMark, ExactlyOneOfConcurrentClaimsWinsAndTheMarkClearsOnExit) {
    // One mark serves all rounds, so a claim left behind by one round would leave the next without
    // a winner.
    std::atomic<std::uint8_t> mark{0};
    constexpr int kThreads = 8;
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> winners{0};
        // Lines the threads up so that their claims really compete. Both barriers count kThreads
        // arrivals; with fewer threads than that, the waits would never end.
        std::barrier start(kThreads);
        std::barrier done(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                {
                    BusyMark busy(mark);
                    // Without the wait that follows, a quick winner could release the mark before
                    // a slow thread tried it, and that thread would rightly win too, giving a
                    // count of 2.
                    if (busy.claimed()) ++winners;
                    done.arrive_and_wait();  // every claim is made while the winner still holds it
                }
            });
        }
        // Joining comes before the assertions because a failed ASSERT returns at once, and
        // destroying a joinable std::thread terminates the program. It also ensures that every
        // BusyMark has been destroyed before the mark is read.
        for (auto& t : threads) t.join();
        ASSERT_EQ(winners.load(), 1);
        ASSERT_EQ(mark.load(), 0);
    }
}
