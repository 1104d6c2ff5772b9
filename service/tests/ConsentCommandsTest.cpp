#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "EventManager.h"
#include "GeneralEvent.h"
#include "LocalHttpSupport.h"
#include "MsgHandler/MsgHandler.h"
#include "NamedWin32Events.h"
#include "TestPlatform.h"
#include "UsbAllowedWindow.h"
#include "UsbFastConnection.h"
#include "Worker.h"

using nlohmann::json;

namespace {

struct ConsentCommands : ::testing::Test {
    localhttp::FakeHttpPeer suite{[](const localhttp::FakeHttpPeer::Seen&) {
        return localhttp::FakeHttpPeer::Answer{200, R"({"code":"000000"})"};
    }};
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) { h.editSettings().portTarnbox = suite.port(); }};
    osko::Worker worker;
    MsgHandler handler;

    void SetUp() override { handler.setWorker(&worker); }

    // The reply text, "<no reply>" or "<failure>".
    std::string run(const json& request) {
        std::string reply;
        switch (handler.Start(request.dump(), reply)) {
            case DispatchResult::Reply: return reply.substr(reply.find('#') + 1);
            case DispatchResult::NoReply: return "<no reply>";
            case DispatchResult::Failure: return "<failure>";
        }
        return "";
    }
};

}  // namespace

TEST_F(ConsentCommands, AgreeStoresTheAnswerEverywhereItIsAwaited) {
    GeneralEvent prompt("ALLOWWINDOWEVENT");
    worker.m_autoConnect = true;
    EXPECT_EQ(run({{"event", "QtAgree"}, {"args", json::array()}}), R"({"error":0,"error_message":"Close"})");
    EXPECT_EQ(prompt.getStrData(), R"({"Qt_Agree":true,"autoConnect":false})");
    EXPECT_EQ(prompt.wait(0), EVENT_WAIT_SIGNALED);
    EXPECT_TRUE(worker.m_allowResult.load());
    EXPECT_TRUE(worker.m_autoConnect.load());  // no argument: left as it was
    EXPECT_EQ(ALLOW_EVENT()->wait(std::chrono::milliseconds(0)), platform::EventWait::Signalled);

    struct Case {
        json args;
        bool autoConnect;
    } cases[] = {{json::array({"true"}), true}, {json::array({"TRUE"}), false}, {json::array({"false"}), false}};
    for (const auto& c : cases) {
        EXPECT_EQ(run({{"event", "QtAgree"}, {"args", c.args}}), R"({"error":0,"error_message":"Close"})");
        EXPECT_EQ(worker.m_autoConnect.load(), c.autoConnect) << c.args;
        EXPECT_EQ(prompt.getStrData(), json({{"Qt_Agree", true}, {"autoConnect", c.autoConnect}}).dump());
    }
}

TEST_F(ConsentCommands, RefuseClearsTheAnswer) {
    worker.m_autoConnect = true;
    worker.m_allowResult = true;
    GeneralEvent prompt("ALLOWWINDOWEVENT");
    EXPECT_EQ(run({{"event", "QtRefuse"}}), R"({"error":0,"error_message":"Refuse"})");
    EXPECT_FALSE(worker.m_autoConnect.load());
    EXPECT_FALSE(worker.m_allowResult.load());
    EXPECT_EQ(prompt.getStrData(), R"({"Qt_Refuse":true,"autoConnect":false})");
    EXPECT_EQ(ALLOW_EVENT()->wait(std::chrono::milliseconds(0)), platform::EventWait::Signalled);
}

TEST_F(ConsentCommands, AnswersWithoutAWaiterAndTheirUsageEvents) {
    EXPECT_EQ(run({{"event", "QtAgree"}, {"args", json::array()}}), R"({"error":0,"error_message":"Close"})");
    EXPECT_TRUE(worker.m_allowResult.load());
    EXPECT_EQ(run({{"event", "QtRefuse"}, {"args", json::array()}}), R"({"error":0,"error_message":"Refuse"})");
    const auto seen = suite.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].uri, "/buryPoint");
    EXPECT_EQ(seen[0].body, R"([{"eventId":"R688|10160","params":{"click":1},"type":1}])");
    EXPECT_EQ(seen[1].body, seen[0].body);  // agree and refuse report the same record
}

TEST_F(ConsentCommands, MalformedArgumentsGetNoReplyAndChangeNothing) {
    for (const json& args : {json::array({true}), json("text"), json::object()}) {
        worker.m_allowResult = false;
        EXPECT_EQ(run({{"event", "QtAgree"}, {"args", args}}), "<no reply>") << args;
        EXPECT_FALSE(worker.m_allowResult.load());
    }
}

TEST_F(ConsentCommands, UsbAnswersReachTheWaitingUsbPrompt) {
    // A waiter registered the event: the answer is its text, after the agreed flag.
    GeneralEvent usb("USBALLOWWINDOWEVENT");
    EXPECT_EQ(run({{"event", "UsbAgree"}}), R"({"error":0,"error_message":"Close"})");
    EXPECT_EQ(usb.getStrData(), "UsbAgree");
    EXPECT_TRUE(usbAllowedWindow().agreed.load());
    EXPECT_EQ(usb.wait(0), EVENT_WAIT_TIMEOUT);  // polled, not signalled
    EXPECT_EQ(run({{"event", "UsbRefuse"}}), R"({"error":0,"error_message":"Refuse"})");
    EXPECT_EQ(usb.getStrData(), "UsbRefuse");
    EXPECT_FALSE(usbAllowedWindow().agreed.load());
    // No phone plugged in offers the fast connection: nothing starts.
    EXPECT_EQ(run({{"event", "usbFastConnect"}}), R"({"error":0,"error_message":"usbFastConnect"})");
    EXPECT_TRUE(tp.debugOutput().contains("usbFastConnect failed, mtpDevice.size() is: 0"));
    EXPECT_TRUE(UsbFastConnection::attemptsIdle());
}

TEST_F(ConsentCommands, HandOffResultsReachTheWorkerAndTheClassicFlow) {
    const auto slot = worker.createNfcConnectionEvent();
    GeneralEvent frontend("FrontendConnectDevice");
    EXPECT_EQ(run({{"event", "reportNFCConnectResult"}, {"args", {0, slot->seqNo}}}), R"({"error":0,"error_message":"ok"})");
    EXPECT_EQ(slot->state.load(), 0);
    EXPECT_EQ(frontend.getStrData(), json({{"connectResult", 0}, {"seqNo", slot->seqNo}}).dump());
    // A malformed report leaves no busy mark behind.
    EXPECT_EQ(run({{"event", "reportNFCConnectResult"}, {"args", {"x", 1}}}), "<no reply>");
    EXPECT_EQ(run({{"event", "reportNFCConnectResult"}, {"args", {-3, slot->seqNo}}}), R"({"error":0,"error_message":"ok"})");
}

TEST(ConsentCommandsWithoutWorker, AnswerUnknown) {
    platform::testing::TestPlatform tp;
    MsgHandler handler;
    for (const char* cmd : {"QtAgree", "QtRefuse", "UsbAgree", "usbFastConnect", "reportNFCConnectResult"}) {
        std::string reply;
        ASSERT_EQ(handler.Start(json({{"event", cmd}, {"args", json::array()}}).dump(), reply), DispatchResult::Reply);
        EXPECT_EQ(reply.substr(reply.find('#') + 1), R"({"error":-10000,"error_message":"UNKNOWN"})") << cmd;
    }
}
