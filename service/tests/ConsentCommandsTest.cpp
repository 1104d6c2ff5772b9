/*
 * Sends the consent commands as JSON through MsgHandler and checks where each answer lands: in the
 * Worker's flags, the USB window state, the named events that prompts wait on, and the usage
 * report posted to a fake HTTP peer. An answer must first pass two gates, an open prompt of its
 * kind and a caller whose account may answer, and a refused one must leave all those places
 * untouched. A prompt counts as waiting for as long as an OpenConsentPrompt object lives. The USB
 * state and ALLOW_EVENT() do not belong to the fixture, so the table test resets them for each
 * case.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "ConsentPrompts.h"
#include "EventManager.h"
#include "GeneralEvent.h"
#include "LocalHttpSupport.h"
#include "MsgHandler/MsgHandler.h"
#include "NamedWin32Events.h"
#include "OwnAccount.h"
#include "platform/sessions.h"
#include "platform/sim_sessions.h"
#include "RequiredSkip.h"
#include "TestPlatform.h"
#include "UsbAllowedWindow.h"
#include "UsbFastConnection.h"
#include "Utils/TestHooks.h"
#include "Utils/Utils.h"
#include "Worker.h"

using nlohmann::json;

namespace {

struct ConsentCommands : ::testing::Test {
    // Receives the usage events. Declared before tp because tp's setup reads its port to point the
    // service at it.
    localhttp::FakeHttpPeer suite{[](const localhttp::FakeHttpPeer::Seen&) {
        return localhttp::FakeHttpPeer::Answer{200, R"({"code":"000000"})"};
    }};
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) { h.editSettings().portTarnbox = suite.port(); }};
    osko::Worker worker;
    MsgHandler handler;

    // Until this call the handler has no Worker, and the commands would answer UNKNOWN, as the
    // last test of this group shows.
    void SetUp() override { handler.setWorker(&worker); }

    // The reply text, "<no reply>" or "<failure>", of a request sent by a program of the account
    // (by default the service's own; nullopt: one the server cannot tell).
    std::string run(const json& request, std::optional<std::uint32_t> caller = static_cast<std::uint32_t>(::geteuid())) {
        std::string reply;
        const RequestCaller sender([caller] { return caller; });
        switch (handler.Start(request.dump(), reply, sender)) {
            // Drops everything up to the first '#'. Without one, find gives npos, and npos + 1
            // wraps round to 0, so the whole reply is returned.
            case DispatchResult::Reply: return reply.substr(reply.find('#') + 1);
            case DispatchResult::NoReply: return "<no reply>";
            case DispatchResult::Failure: return "<failure>";
        }
        // Reached only if Start returned a value outside the three handled above.
        return "";
    }
};

}  // namespace

TEST_F(ConsentCommands, AgreeStoresTheAnswerEverywhereItIsAwaited) {
    // The named event has to exist before the command runs for its text to be stored here; a later
    // test sends the same command without it.
    GeneralEvent prompt("ALLOWWINDOWEVENT");
    // Marks a connection prompt as waiting until the end of the test. Without it the answer would
    // be refused.
    const OpenConsentPrompt open(ConsentKind::Connect);
    worker.m_autoConnect = true;
    EXPECT_EQ(run({{"event", "QtAgree"}, {"args", json::array()}}), R"({"error":0,"error_message":"Close"})");
    // The text says autoConnect false although the Worker's flag is true: without an argument the
    // text carries the default, and the flag is not consulted.
    EXPECT_EQ(prompt.getStrData(), R"({"Qt_Agree":true,"autoConnect":false})");
    EXPECT_EQ(prompt.wait(0), EVENT_WAIT_SIGNALED);
    EXPECT_TRUE(worker.m_allowResult.load());
    EXPECT_TRUE(worker.m_autoConnect.load());  // no argument: left as it was
    // This event is signalled as well as the named one, since the two have different waiters. A
    // wait of 0 only polls.
    EXPECT_EQ(ALLOW_EVENT()->wait(std::chrono::milliseconds(0)), platform::EventWait::Signalled);

    struct Case {
        json args;
        bool autoConnect;
    } cases[] = {{json::array({"true"}), true}, {json::array({"TRUE"}), false}, {json::array({"false"}), false}};
    // Only the exact lower-case "true" turns auto-connect on. The order matters: "TRUE" follows a
    // case that set the flag, so it shows that another text clears it, where a missing argument
    // leaves it alone.
    for (const auto& c : cases) {
        EXPECT_EQ(run({{"event", "QtAgree"}, {"args", c.args}}), R"({"error":0,"error_message":"Close"})");
        EXPECT_EQ(worker.m_autoConnect.load(), c.autoConnect) << c.args;
        EXPECT_EQ(prompt.getStrData(), json({{"Qt_Agree", true}, {"autoConnect", c.autoConnect}}).dump());
    }
}

TEST_F(ConsentCommands, RefuseClearsTheAnswer) {
    // Both flags start as true, or the checks below would pass without the command doing anything.
    worker.m_autoConnect = true;
    worker.m_allowResult = true;
    GeneralEvent prompt("ALLOWWINDOWEVENT");
    const OpenConsentPrompt open(ConsentKind::Connect);
    EXPECT_EQ(run({{"event", "QtRefuse"}}), R"({"error":0,"error_message":"Refuse"})");
    // A refusal clears auto-connect even though this request has no args member at all, unlike an
    // agreement without an argument.
    EXPECT_FALSE(worker.m_autoConnect.load());
    EXPECT_FALSE(worker.m_allowResult.load());
    EXPECT_EQ(prompt.getStrData(), R"({"Qt_Refuse":true,"autoConnect":false})");
    EXPECT_EQ(ALLOW_EVENT()->wait(std::chrono::milliseconds(0)), platform::EventWait::Signalled);
}

// The Worker's own prompt waits on "ALLOW_EVENT" only: no rendezvous event is registered.
TEST_F(ConsentCommands, AnswersWithoutARendezvousAndTheirUsageEvents) {
    const OpenConsentPrompt open(ConsentKind::Connect);
    EXPECT_EQ(run({{"event", "QtAgree"}, {"args", json::array()}}), R"({"error":0,"error_message":"Close"})");
    EXPECT_TRUE(worker.m_allowResult.load());
    EXPECT_EQ(run({{"event", "QtRefuse"}, {"args", json::array()}}), R"({"error":0,"error_message":"Refuse"})");
    const auto seen = suite.seen();
    // Two answers, two posts: the usage event goes out even where no named event takes the answer.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].uri, "/buryPoint");
    EXPECT_EQ(seen[0].body, R"([{"eventId":"R688|10160","params":{"click":1},"type":1}])");
    EXPECT_EQ(seen[1].body, seen[0].body);  // agree and refuse report the same record
}

TEST_F(ConsentCommands, MalformedArgumentsGetNoReplyAndChangeNothing) {
    const OpenConsentPrompt open(ConsentKind::Connect);
    // The prompt is open and the caller is the service's own account, so only args is wrong: a
    // JSON true where text is expected, then a text and an object in place of the array.
    for (const json& args : {json::array({true}), json("text"), json::object()}) {
        // Starts as false so that an agreement that got through would show as true.
        worker.m_allowResult = false;
        EXPECT_EQ(run({{"event", "QtAgree"}, {"args", args}}), "<no reply>") << args;
        EXPECT_FALSE(worker.m_allowResult.load());
    }
}

TEST_F(ConsentCommands, UsbAnswersReachTheWaitingUsbPrompt) {
    // A waiter registered the event: the answer is its text, after the agreed flag.
    GeneralEvent usb("USBALLOWWINDOWEVENT");
    const OpenConsentPrompt open(ConsentKind::Usb);
    EXPECT_EQ(run({{"event", "UsbAgree"}}), R"({"error":0,"error_message":"Close"})");
    EXPECT_EQ(usb.getStrData(), "UsbAgree");
    EXPECT_TRUE(usbAllowedWindow().agreed.load());
    EXPECT_EQ(usb.wait(0), EVENT_WAIT_TIMEOUT);  // polled, not signalled
    EXPECT_EQ(run({{"event", "UsbRefuse"}}), R"({"error":0,"error_message":"Refuse"})");
    EXPECT_EQ(usb.getStrData(), "UsbRefuse");
    // The agreement above had set this flag, so the refusal must actively clear it.
    EXPECT_FALSE(usbAllowedWindow().agreed.load());
    // No phone plugged in offers the fast connection: nothing starts.
    EXPECT_EQ(run({{"event", "usbFastConnect"}}), R"({"error":0,"error_message":"usbFastConnect"})");
    EXPECT_TRUE(tp.debugOutput().contains("usbFastConnect failed, mtpDevice.size() is: 0"));
    EXPECT_TRUE(UsbFastConnection::attemptsIdle());
}

// An answer given for the user counts only while a prompt of its kind waits, and only from the
// user at the console or the service's own account: any other is refused with the command's
// failure reply, changes nothing and reports nothing.
TEST_F(ConsentCommands, AnAnswerCountsOnlyFromTheUserWhileItsPromptWaits) {
    const std::uint32_t own = ::geteuid();
    // Any account but the service's own will do: 65534, or 65533 if the service itself runs as
    // 65534.
    const std::uint32_t stranger = own == 65534 ? 65533 : 65534;
    struct Case {
        const char* what;
        // Empty when no prompt is to wait.
        std::optional<ConsentKind> open;
        const char* command;
        // Empty when the server cannot tell who sent the request.
        std::optional<std::uint32_t> caller;
        bool taken;
    } cases[] = {
        {"the connection prompt waits, the service's account agrees", ConsentKind::Connect, "QtAgree", own, true},
        {"the connection prompt waits, the service's account refuses", ConsentKind::Connect, "QtRefuse", own, true},
        {"the USB prompt waits, the service's account agrees", ConsentKind::Usb, "UsbAgree", own, true},
        {"the USB prompt waits, the service's account refuses", ConsentKind::Usb, "UsbRefuse", own, true},
        {"no prompt waits", std::nullopt, "QtAgree", own, false},
        {"no USB prompt waits", std::nullopt, "UsbAgree", own, false},
        {"only a USB prompt waits", ConsentKind::Usb, "QtAgree", own, false},
        {"only a connection prompt waits", ConsentKind::Connect, "UsbAgree", own, false},
        {"another account agrees", ConsentKind::Connect, "QtAgree", stranger, false},
        {"another account refuses", ConsentKind::Connect, "QtRefuse", stranger, false},
        {"another account agrees over USB", ConsentKind::Usb, "UsbAgree", stranger, false},
        {"another account refuses over USB", ConsentKind::Usb, "UsbRefuse", stranger, false},
        {"a sender whose account cannot be told", ConsentKind::Connect, "QtAgree", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An accepted agreement leaves these flags set, so without clearing them a later refused
        // case would fail on the earlier answer.
        worker.m_allowResult = false;
        worker.m_autoConnect = false;
        usbAllowedWindow().agreed = false;
        // New objects for each case, so that an empty text further down means this case stored
        // nothing.
        GeneralEvent prompt("ALLOWWINDOWEVENT");
        GeneralEvent usb("USBALLOWWINDOWEVENT");
        // An accepted answer signals this event, and it outlives the case; reset it so that the
        // poll below sees only this case's command.
        ALLOW_EVENT()->reset();
        const std::size_t usageEvents = suite.seen().size();
        std::optional<OpenConsentPrompt> open;
        // Built only when the case asks for a prompt. It is declared inside the loop, so it closes
        // at the end of the turn, also when the turn ends at the continue.
        if (c.open) open.emplace(*c.open);

        // The argument "true" makes a wrongly accepted QtAgree visible twice, in the allow flag
        // and in the auto-connect flag.
        const std::string reply = run({{"event", c.command}, {"args", json::array({"true"})}}, c.caller);
        const std::string command = c.command;
        const bool agree = command == "QtAgree" || command == "UsbAgree";
        if (!c.taken) {
            EXPECT_EQ(reply, R"({"error":-10000,"error_message":"UNKNOWN"})");
            EXPECT_FALSE(worker.m_allowResult.load());
            EXPECT_FALSE(worker.m_autoConnect.load());
            EXPECT_FALSE(usbAllowedWindow().agreed.load());
            EXPECT_EQ(prompt.getStrData(), "");
            EXPECT_EQ(usb.getStrData(), "");
            EXPECT_EQ(ALLOW_EVENT()->wait(std::chrono::milliseconds(0)), platform::EventWait::TimedOut);
            EXPECT_EQ(suite.seen().size(), usageEvents);
            // The log names the command that was refused, so the user can tell which answer did
            // not count.
            EXPECT_TRUE(tp.debugOutput().contains(command + " refused: "));
            continue;
        }
        EXPECT_EQ(reply, agree ? R"({"error":0,"error_message":"Close"})" : R"({"error":0,"error_message":"Refuse"})");
        // rfind with position 0 is a test for the prefix: the Qt commands answer to the Worker,
        // the Usb commands to the USB window and its own named event.
        if (command.rfind("Qt", 0) == 0) {
            EXPECT_EQ(worker.m_allowResult.load(), agree);
            EXPECT_NE(prompt.getStrData(), "");
        } else {
            EXPECT_EQ(usbAllowedWindow().agreed.load(), agree);
            EXPECT_EQ(usb.getStrData(), command);
        }
    }
}

// The user who answers while no prompt waits looks in the log for why the answer did not count: the
// reason is there at once each time, also for an answer a moment after the last one, though the
// service holds other repeated lines back (as it runs).
TEST_F(ConsentCommands, WhyAnAnswerWasRefusedIsLoggedEachTimeItIsGiven) {
    // Turned on for this test because only then do repeated refusals show that they are exempt;
    // with holding back off, any line would be logged each time.
    osko::testhooks::holdLogRepeats(true);
    struct Case {
        const char* command;
        const char* reason;
    } cases[] = {{"UsbAgree", "UsbAgree refused: no USB prompt waits for an answer"},
                 {"UsbRefuse", "UsbRefuse refused: no USB prompt waits for an answer"},
                 {"QtAgree", "QtAgree refused: no connection prompt waits for an answer"},
                 {"QtRefuse", "QtRefuse refused: no connection prompt waits for an answer"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Counts the lines that end with the reason, whatever stands in front of it. ends_with
        // gives a bool, which adds 0 or 1.
        const auto reasons = [&] {
            std::size_t n = 0;
            for (const auto& line : tp.debugOutput().lines()) n += line.ends_with(c.reason);
            return n;
        };
        // No prompt is opened in this test, so each answer is refused, and the count must go 1, 2,
        // 3 without a gap or a double.
        for (std::size_t answer = 1; answer <= 3; ++answer) {
            EXPECT_EQ(run({{"event", c.command}, {"args", json::array()}}), R"({"error":-10000,"error_message":"UNKNOWN"})");
            EXPECT_EQ(reasons(), answer);
        }
    }
    // The switch is not part of the fixture, so the test puts it back itself. The checks above are
    // not fatal, so a failed one does not skip this line.
    osko::testhooks::holdLogRepeats(false);
}

// The account the console user's programs run under answers too, when it is not the service's
// (a service running as root starts the user's prompt as the user).
TEST_F(ConsentCommands, TheUserAtTheConsoleAnswers) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "the user's programs run under another account only for a root service");
    platform::RunAs nobody;
    ASSERT_TRUE(platform::lookupAccount("nobody", nobody));
    auto& sessions = tp.host().simWorld().sessions();
    // Ties the simulated console user to a real account of this machine, which differs from root,
    // the account the service runs under here.
    sessions.setMachineAccount(tp.platform().settings.userName, "nobody");
    // Checks the setup first: unless this uid is taken for the user's programs, the answers below
    // would say nothing about the console user.
    ASSERT_EQ(osko::Utils::userProgramUid(), std::optional<std::uint32_t>(nobody.uid));
    const OpenConsentPrompt open(ConsentKind::Connect);
    EXPECT_EQ(run({{"event", "QtAgree"}, {"args", json::array()}}, nobody.uid), R"({"error":0,"error_message":"Close"})");
    EXPECT_TRUE(worker.m_allowResult.load());
    // Another account still is not.
    worker.m_allowResult = false;
    EXPECT_EQ(run({{"event", "QtAgree"}, {"args", json::array()}}, nobody.uid + 1),
              R"({"error":-10000,"error_message":"UNKNOWN"})");
    EXPECT_FALSE(worker.m_allowResult.load());
}

TEST_F(ConsentCommands, HandOffResultsReachTheWorkerAndTheClassicFlow) {
    // The slot carries the number that ties a later report to this connection; the report names it
    // as its second argument.
    const auto slot = worker.createNfcConnectionEvent();
    GeneralEvent frontend("FrontendConnectDevice");
    EXPECT_EQ(run({{"event", "reportNFCConnectResult"}, {"args", {0, slot->seqNo}}}), R"({"error":0,"error_message":"ok"})");
    // One report serves two readers: the result goes into the slot with that number, and as text
    // into the named event checked next.
    EXPECT_EQ(slot->state.load(), 0);
    EXPECT_EQ(frontend.getStrData(), json({{"connectResult", 0}, {"seqNo", slot->seqNo}}).dump());
    // A malformed report leaves no busy mark behind.
    EXPECT_EQ(run({{"event", "reportNFCConnectResult"}, {"args", {"x", 1}}}), "<no reply>");
    // Would be turned down if the malformed report had left its mark set. A result other than 0
    // still gets ok, because the reply tells only that the report was taken.
    EXPECT_EQ(run({{"event", "reportNFCConnectResult"}, {"args", {-3, slot->seqNo}}}), R"({"error":0,"error_message":"ok"})");
}

TEST(ConsentCommandsWithoutWorker, AnswerUnknown) {
    platform::testing::TestPlatform tp;
    // A plain TEST with its own handler, because the fixture's SetUp would give the handler a
    // Worker.
    MsgHandler handler;
    for (const char* cmd : {"QtAgree", "QtRefuse", "UsbAgree", "usbFastConnect", "reportNFCConnectResult"}) {
        std::string reply;
        // Sent by the service's own account, so the caller is not what stands in the way. The
        // result is a proper reply, where malformed arguments to a handler with a Worker get none.
        ASSERT_EQ(handler.Start(json({{"event", cmd}, {"args", json::array()}}).dump(), reply, ownaccount::caller()),
                  DispatchResult::Reply);
        EXPECT_EQ(reply.substr(reply.find('#') + 1), R"({"error":-10000,"error_message":"UNKNOWN"})") << cmd;
    }
}
