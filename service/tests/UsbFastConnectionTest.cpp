/*
 * Runs the fast connection over USB from plug to verify string, with simulated phones, a started
 * prompt program and the service's commands. A plugged phone is asked for its device info; if that
 * offers operation 0xEA78, the prompt opens, and an agree sends the verify string with that
 * operation. Attempts run beside the test thread and share one prompt window, so a test that
 * interferes with a prompt first waits until it is waiting, and an attempt's outcome is checked
 * after attemptsDone() or a stop. The last group calls the parsing, naming and digest helpers
 * directly, without a phone.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "RequiredSkip.h"
#include "AnotherAccount.h"
#include "ConsentPrompts.h"
#include "UsbSupport.h"
#include "Utils/Utils.h"

using namespace usbtest;
using platform::sim::SimUsbDevice;

namespace {

struct UsbFlow : UsbPc {};

}  // namespace

TEST_F(UsbFlow, APhoneThatOffersTheFastConnectionGetsTheVerifyStringOnceTheUserAgrees) {
    // The verify string contains the time down to the second, so the clock is pinned: this moment
    // is written as 20260304050607.
    facts.setWall(localTime(2026, 3, 4, 5, 6, 7));
    const auto info = phoneInfo(demo::kModel, "SN0123456789");
    auto phone = plugPhone(phoneA, info);

    // The suite's own prompt, with the phone's model, as the console user.
    const auto prompt = nextStart("LinkGlance.exe");
    EXPECT_EQ(prompt["argv"].get<Args>(), promptArgv(demo::kModel));
    EXPECT_EQ(prompt["uid"].get<unsigned>(), ::getuid());
    EXPECT_TRUE(verifyStrings(*phone).empty());  // nothing before the answer
    // The phone is on record as soon as its dataset shows the operation, before the user has
    // answered; the usbFastConnect command later picks from this record.
    EXPECT_EQ(UsbFastConnection::mtpDevice(), (std::map<std::string, bool>{{phoneA.mtpInterfaceId(), true}}));

    EXPECT_EQ(answerPrompt("UsbAgree"), R"({"error":0,"error_message":"Close"})");
    ASSERT_TRUE(phone->waitForRequest(0xEA78, 30s));
    ASSERT_TRUE(attemptsDone());

    // pcInfoStr, the time, and the digest of the time and the phone's texts, in one MTP String.
    const auto sent = verifyStrings(*phone);
    ASSERT_EQ(sent.size(), 1u);
    const std::string pcInfo = R"({"accountName":"abc****hij","deviceName":"DESKTOP-USB1"})";
    const std::string time = "20260304050607";
    const std::string hash = verifyDigest(info, time);
    EXPECT_EQ(sent[0], pcInfo + "#####" + time + "#####" + hash);
    const auto requests = phone->requests();
    const auto op = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.code == 0xEA78; });
    // An MTP String is a count byte, then two bytes per character and a two-byte terminator that
    // the count includes. Here 56 characters of pcInfo and 88 of separators, time and digest make
    // 144, so the data takes 291 bytes and starts with 145.
    EXPECT_EQ(op->data.size(), 2 * sent[0].size() + 3);
    EXPECT_EQ(op->data[0], sent[0].size() + 1);
    EXPECT_TRUE(logged("usb fast connect success"));
    // The phone's device was closed at the end of the attempt: its interface is free again.
    EXPECT_FALSE(phone->linked());

    // Neither the verify string nor what it is made of reaches the log.
    for (const auto& line : tp.debugOutput().lines()) {
        for (const std::string& secret : {hash, info.serialNumber, std::string("abc****hij"), time + "#####"}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

TEST_F(UsbFlow, ARefusalOrAClosedSuiteSendsNothing) {
    usbAllowedWindow().setTimings({20ms, 1000});  // polls often; an answer wakes it at once anyway
    const struct {
        const char* what;
        std::function<void(UsbFlow&)> act;
    } cases[] = {
        {"UsbRefuse", [](UsbFlow& t) { EXPECT_EQ(t.answerPrompt("UsbRefuse"), R"({"error":0,"error_message":"Refuse"})"); }},
        {"the suite ends while the prompt waits",
         [](UsbFlow& t) {
             // Ending the suite earlier could hit an attempt that has no open prompt yet, which is
             // a different path.
             ASSERT_TRUE(waitUntil([] { return usbAllowedWindow().waiting(); }, 30s));
             t.setSuiteRunning(false);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setSuiteRunning(true);
        auto phone = plugPhone(phoneA, phoneInfo(demo::kModel, "SN1"));
        const auto prompt = nextStart("LinkGlance.exe");
        c.act(*this);
        ASSERT_TRUE(attemptsDone());
        EXPECT_TRUE(verifyStrings(*phone).empty());
        EXPECT_TRUE(logged("you have refuse the allowed window! "));
        // A closed suite closes the prompt too.
        if (std::string(c.what) != "UsbRefuse") {
            EXPECT_TRUE(logged("tarnbox is exit, usb allowed window need to kill now! "));
            // The /proc entry goes once the program has ended and been reaped, so this also shows
            // that no zombie stays behind.
            EXPECT_TRUE(waitUntil([&] { return !fs::exists("/proc/" + std::to_string(prompt["pid"].get<int>())); }, 30s));
        }
        world.usbBus().unplug(phoneA);
    }
}

TEST_F(UsbFlow, APromptWithoutAnAnswerTimesOutAndStaysOpen) {
    // The small second number lets the wait run out without an answer; the 1000 of the test above
    // would leave the prompt waiting far longer.
    usbAllowedWindow().setTimings({20ms, 10});
    auto phone = plugPhone(phoneA, phoneInfo(demo::kModel, "SN1"));
    const auto prompt = nextStart("LinkGlance.exe");
    ASSERT_TRUE(attemptsDone());
    EXPECT_TRUE(logged("allowed window is reject, exitCode is -1"));
    EXPECT_TRUE(verifyStrings(*phone).empty());
    EXPECT_FALSE(consentPromptOpen(ConsentKind::Usb));
    // The window is left to the user; a late answer is refused and reaches no phone.
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(prompt["pid"].get<int>())));
    // The answer finds no waiting prompt, so it gets the error reply instead of the usual error 0
    // and must not start a transfer afterwards.
    EXPECT_EQ(command("UsbAgree"), R"({"error":-10000,"error_message":"UNKNOWN"})");
    ASSERT_TRUE(attemptsDone());
    EXPECT_TRUE(verifyStrings(*phone).empty());
}

TEST_F(UsbFlow, TwoPhonesAtOnceTakeTurnsAndEachGetsOnlyItsOwnAnswer) {
    // Both phones are prepared before either is plugged, so B arrives with its dataset ready while
    // A's attempt is under way. The order of the two plug calls decides whose prompt comes first.
    auto a = world.usbBus().mtpPhone(phoneA);
    auto b = world.usbBus().mtpPhone(phoneB);
    a->setDeviceInfo(phoneInfo(demo::kModel, "SN-A"));
    b->setDeviceInfo(phoneInfo(demo::kOtherModel, "SN-B"));
    a->offerFastConnection();
    b->offerFastConnection();
    world.usbBus().plug(phoneA);
    world.usbBus().plug(phoneB);

    // A's prompt first; B's attempt waits its turn (no second prompt meanwhile).
    EXPECT_EQ(nextArgv("LinkGlance.exe"), promptArgv(demo::kModel));
    EXPECT_EQ(answerPrompt("UsbAgree"), R"({"error":0,"error_message":"Close"})");
    ASSERT_TRUE(a->waitForRequest(0xEA78, 30s));
    // Then B's, refused.
    EXPECT_EQ(nextArgv("LinkGlance.exe"), promptArgv(demo::kOtherModel));
    EXPECT_EQ(answerPrompt("UsbRefuse"), R"({"error":0,"error_message":"Refuse"})");
    ASSERT_TRUE(attemptsDone());

    EXPECT_EQ(verifyStrings(*a).size(), 1u);
    EXPECT_TRUE(verifyStrings(*b).empty());
    EXPECT_EQ(UsbFastConnection::mtpDevice().size(), 2u);
}

TEST_F(UsbFlow, RemovingAPhoneClosesOnlyItsOwnPrompt) {
    auto a = plugPhone(phoneA, phoneInfo(demo::kModel, "SN-A"));
    const auto prompt = nextStart("LinkGlance.exe");
    ASSERT_TRUE(waitUntil([] { return usbAllowedWindow().waiting(); }, 30s));
    const std::string promptProc = "/proc/" + std::to_string(prompt["pid"].get<int>());

    // B arrives and leaves while A's prompt waits: A's prompt stays, B's queued attempt goes.
    auto b = plugPhone(phoneB, phoneInfo(demo::kOtherModel, "SN-B"));
    world.usbBus().unplug(phoneB);
    EXPECT_TRUE(usbAllowedWindow().waiting());
    EXPECT_TRUE(fs::exists(promptProc));

    // A leaves: its prompt closes and counts as refused, even after an agree.
    usbAllowedWindow().agreed = true;
    world.usbBus().unplug(phoneA);
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(promptProc); }, 30s));
    ASSERT_TRUE(attemptsDone());
    EXPECT_TRUE(verifyStrings(*a).empty());
    EXPECT_FALSE(asked(*b));
    EXPECT_FALSE(fs::exists(recordOf("LinkGlance.exe")));  // B never got a prompt
    EXPECT_TRUE(UsbFastConnection::mtpDevice().empty());
}

TEST_F(UsbFlow, APhonesRemovalClosesItsPromptWithoutWaitingForItsEnd) {
    // The removal is told on the device-notification thread: it ends the prompt's program and
    // goes on; the next start waits for that end, so a late answer cannot count for the next prompt.
    std::mutex m;
    std::vector<std::shared_ptr<WatchedChild>> children;
    // Puts a recording layer around the started program: it notes which threads wait for the
    // program's end, and the checks below compare them with the test's own thread.
    processes.setWrapChild([&](std::shared_ptr<platform::IChildProcess> child) -> std::shared_ptr<platform::IChildProcess> {
        auto watched = std::make_shared<WatchedChild>(std::move(child));
        std::lock_guard lock(m);
        children.push_back(watched);
        return watched;
    });
    auto a = plugPhone(phoneA, phoneInfo(demo::kModel, "SN-A"));
    const auto prompt = nextStart("LinkGlance.exe");
    ASSERT_TRUE(waitUntil([] { return usbAllowedWindow().waiting(); }, 30s));
    std::shared_ptr<WatchedChild> first;
    {
        std::lock_guard lock(m);
        ASSERT_EQ(children.size(), 1u);
        first = children[0];
    }
    // Called straight from the test thread, which here plays the notification thread; a wait
    // inside onRemoved would therefore be recorded under this thread's id.
    mtpWatcher.onRemoved({phoneA.mtpInterfaceId(), phoneA.name});
    // Looks at /proc instead of waiting on the child, as a wait through the wrapper would add the
    // test's thread to the list.
    EXPECT_TRUE(waitUntil([&] { return !fs::exists("/proc/" + std::to_string(prompt["pid"].get<int>())); }, 30s));
    for (const auto& waiter : first->waitedOn()) {
        EXPECT_NE(waiter, std::this_thread::get_id()) << "the removal waited for the prompt's end";
    }
    ASSERT_TRUE(attemptsDone());
    EXPECT_TRUE(verifyStrings(*a).empty());
    // The next window's start waits for the closed one first.
    EXPECT_EQ(usbAllowedWindow().startTipsWindow(5, "phone", "phone-b"), 0);
    // By now some thread must have waited for the first program: the removal put the wait off, it
    // did not drop it.
    EXPECT_FALSE(first->waitedOn().empty());
    nextStart("LinkGlance.exe");
    // The hook captures m and children by reference and processes outlives this body, so it must
    // go before they do.
    processes.setWrapChild(nullptr);
}

TEST_F(UsbFlow, ATipsWindowReplacesAWaitingPromptWhichThenCountsAsRefused) {
    // Starts at 1, a value distinct from the -1 of a refusal, so the check below cannot pass
    // unless the call has returned its own result.
    std::atomic<int> result{1};
    std::thread consent([&] { result = usbAllowedWindow().startUsbAllowedWindow(0, demo::kModel, "phone", "phone-a"); });
    const auto prompt = nextStart("LinkGlance.exe");
    ASSERT_TRUE(waitUntil([] { return usbAllowedWindow().waiting(); }, 30s));
    // An agree that came in before the prompt was closed does not count for it.
    usbAllowedWindow().agreed = true;
    EXPECT_EQ(usbAllowedWindow().startTipsWindow(5, "pad", "phone-b"), 0);
    consent.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_TRUE(logged("you have refuse the allowed window! "));
    EXPECT_TRUE(waitUntil([&] { return !fs::exists("/proc/" + std::to_string(prompt["pid"].get<int>())); }, 30s));
    // The 5 and "pad" handed to startTipsWindow come back as the second and the last argument;
    // "phone-b" is not passed on.
    EXPECT_EQ(nextArgv("LinkGlance.exe"), (Args{linkGlance(), "5", "osko", "386525", "", "0", "pad"}));
}

TEST_F(UsbFlow, AnAnswerThatComesAtOnceIsKept) {
    // The answer comes the moment the prompt program started, before the wait begins.
    processes.setAfterStart([](const platform::ProcessStart& what) {
        // If beginning the wait reset the flag, this early agree would be lost and the attempt
        // would end in a time-out.
        if (what.program.filename() == "LinkGlance.exe") usbAllowedWindow().answer(true);
    });
    auto phone = plugPhone(phoneA, phoneInfo(demo::kModel, "SN1"));
    ASSERT_TRUE(phone->waitForRequest(0xEA78, 30s));
    ASSERT_TRUE(attemptsDone());
    EXPECT_EQ(verifyStrings(*phone).size(), 1u);
    nextStart("LinkGlance.exe");
}

TEST_F(UsbFlow, PhonesThatDoNotOfferItOrSendABrokenDatasetAreLeftAlone) {
    auto offering = phoneInfo(demo::kModel, "SN1");
    auto without = offering;
    without.operationsSupported.pop_back();  // no 0xEA78
    // The broken variants are cut from this valid encoding. Its last field, "SN1", takes a count
    // byte and four two-byte characters with the terminator, 9 bytes, so serialAt is the size less
    // 9.
    const auto whole = platform::mtp::encodeDeviceInfo(offering);
    // Where the serial number starts: the dataset cut there lacks only that field.
    const std::size_t serialAt = whole.size() - (1 + 2 * (offering.serialNumber.size() + 1));
    std::vector<std::uint8_t> hugeCount = whole;
    // The operations list claims four thousand million entries.
    const std::size_t operationsAt = 2 + 4 + 2 + 1 + 2 * (offering.vendorExtensionDesc.size() + 1) + 2;
    // operationsAt skips 2 + 4 + 2 bytes of fixed fields, the extension text and 2 more bytes, and
    // lands on the list's four-byte count. With the four bytes at 0xFF it claims 4294967295
    // entries, so the count has to be held against the bytes left before anything is read or
    // reserved by it.
    hugeCount[operationsAt] = hugeCount[operationsAt + 1] = hugeCount[operationsAt + 2] = hugeCount[operationsAt + 3] = 0xFF;

    // info has to be set in a row, as the loop dereferences it unchecked, whereas bytes is
    // optional and replaces the encoded dataset. The cut at operationsAt + 6 keeps the four count
    // bytes and one two-byte code.
    const struct {
        const char* what;
        std::optional<platform::mtp::DeviceInfo> info;
        std::optional<std::vector<std::uint8_t>> bytes;
    } cases[] = {
        {"no vendor operation", without, std::nullopt},
        {"cut before the serial number", offering, std::vector<std::uint8_t>(whole.begin(), whole.begin() + serialAt)},
        {"cut inside the operations", offering, std::vector<std::uint8_t>(whole.begin(), whole.begin() + operationsAt + 6)},
        {"cut after one byte", offering, std::vector<std::uint8_t>(whole.begin(), whole.begin() + 1)},
        {"an operation count past the data", offering, hugeCount},
        {"empty", offering, std::vector<std::uint8_t>{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto phone = world.usbBus().mtpPhone(phoneA);
        phone->setDeviceInfo(*c.info);
        if (c.bytes) {
            // It takes the operation, but says so in a broken dataset.
            phone->offerFastConnection();
            phone->setDeviceInfoBytes(*c.bytes);
        }
        world.usbBus().plug(phoneA);
        // Shows that the phone was really queried, so the empty results below come from its
        // dataset and not from an attempt that has yet to begin.
        ASSERT_TRUE(waitUntil([&] { return asked(*phone); }, 30s));
        ASSERT_TRUE(attemptsDone());
        EXPECT_TRUE(UsbFastConnection::mtpDevice().empty());
        EXPECT_TRUE(verifyStrings(*phone).empty());
        EXPECT_FALSE(fs::exists(recordOf("LinkGlance.exe")));
        world.usbBus().unplug(phoneA);
    }
    EXPECT_TRUE(logged("phone is not support usb fast connect"));
}

TEST_F(UsbFlow, TheSuitesAndTheWorkersBusyAnswersDecide) {
    // Device kinds matter twice, before the prompt and after the agree. Something busy with the
    // same kind ends the attempt silently both times. Busy with the other kind does not prevent
    // the prompt, but if that still holds at the answer, a tips window is shown and nothing is
    // sent.
    const struct {
        const char* what;
        std::string model;
        std::function<void(UsbFlow&)> before;  // before the plug
        std::function<void(UsbFlow&)> during;  // while the prompt waits (nullptr: no prompt expected)
        bool sent;
        bool tips;
    } cases[] = {
        {"suite busy with a phone: a phone waits for nothing", demo::kModel,
         [](UsbFlow& t) { t.setSuiteBusy("phone", "connected"); }, nullptr, false, false},
        {"suite busy with a pad: a phone is asked", demo::kModel, [](UsbFlow& t) { t.setSuiteBusy("pad", "connected"); },
         [](UsbFlow& t) { t.setSuiteBusy("", ""); }, true, false},
        {"suite busy with a pad: a pad is not", "DEMO-0003PAD", [](UsbFlow& t) { t.setSuiteBusy("pad", "connected"); },
         nullptr, false, false},
        {"Worker connecting a phone", demo::kModel,
         [](UsbFlow& t) {
             // A Worker that cannot take a device is busy; type 0 goes with a phone here and type
             // 1 with a pad.
             t.worker.m_isCanConnectDevice = false;
             t.worker.m_connectDeviceType = 0;
         },
         nullptr, false, false},
        {"Worker connecting a pad, then the suite connecting: tips", demo::kModel,
         [](UsbFlow& t) {
             t.worker.m_isCanConnectDevice = false;
             t.worker.m_connectDeviceType = 1;
         },
         [](UsbFlow& t) { t.setSuiteBusy("pad", "connecting"); }, false, true},
        {"the Worker starts a pad while the user answers: tips", demo::kModel, nullptr,
         [](UsbFlow& t) {
             t.worker.m_isCanConnectDevice = false;
             t.worker.m_connectDeviceType = 1;
         },
         false, true},
        {"the suite starts a phone while the user answers: nothing", demo::kModel, nullptr,
         [](UsbFlow& t) { t.setSuiteBusy("phone", "connecting"); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A row leaves the suite and the Worker as its callbacks set them, so both are put back to
        // idle before the next plug.
        setSuiteBusy("", "");
        worker.m_isCanConnectDevice = true;
        worker.m_connectDeviceType = 0;
        if (c.before) c.before(*this);
        auto phone = plugPhone(phoneA, phoneInfo(c.model, "SN1"));
        if (c.during) {
            EXPECT_EQ(nextArgv("LinkGlance.exe")[2], c.model);
            ASSERT_TRUE(waitUntil([] { return usbAllowedWindow().waiting(); }, 30s));
            // The state changes between prompt and agree, so an attempt that relied on its look
            // before the prompt would get these rows wrong.
            c.during(*this);
            command("UsbAgree");
        }
        ASSERT_TRUE(attemptsDone());
        EXPECT_EQ(verifyStrings(*phone).size(), c.sent ? 1u : 0u);
        if (c.tips) {
            EXPECT_EQ(nextArgv("LinkGlance.exe"), (Args{linkGlance(), "5", "osko", "386525", "", "0", "phone"}));
        }
        EXPECT_FALSE(fs::exists(recordOf("LinkGlance.exe")));
        world.usbBus().unplug(phoneA);
    }
}

TEST_F(UsbFlow, UsbFastConnectRunsWithoutAPromptForTheOnePhoneThatOffersIt) {
    // The reply is the same whether or not an attempt starts; the log line and the phone's
    // requests tell the cases apart.
    EXPECT_EQ(command("usbFastConnect"), R"({"error":0,"error_message":"usbFastConnect"})");
    EXPECT_TRUE(logged("usbFastConnect failed, mtpDevice.size() is: 0"));

    // A phone refused in its prompt stays recorded as offering the fast connection.
    auto a = plugAndRefuse(phoneA, demo::kModel, "SN-A");

    EXPECT_EQ(command("usbFastConnect"), R"({"error":0,"error_message":"usbFastConnect"})");
    EXPECT_TRUE(logged("usbFastConnect success, mtpDevice.size() is: 1"));
    ASSERT_TRUE(a->waitForRequest(0xEA78, 30s));
    ASSERT_TRUE(attemptsDone());
    EXPECT_EQ(verifyStrings(*a).size(), 1u);
    EXPECT_FALSE(fs::exists(recordOf("LinkGlance.exe")));  // no prompt this time

    // Two phones: which one is meant cannot be told, so nothing starts.
    auto b = plugAndRefuse(phoneB, demo::kOtherModel, "SN-B");
    EXPECT_EQ(command("usbFastConnect"), R"({"error":0,"error_message":"usbFastConnect"})");
    EXPECT_TRUE(logged("usbFastConnect failed, mtpDevice.size() is: 2"));
    ASSERT_TRUE(attemptsDone());
    EXPECT_EQ(verifyStrings(*a).size(), 1u);
    EXPECT_TRUE(verifyStrings(*b).empty());

    // Once B has left, A is the one again.
    world.usbBus().unplug(phoneB);
    EXPECT_EQ(UsbFastConnection::mtpDevice().size(), 1u);
}

// The suite's client may ask for the fast connection of the phone whose own prompt waits; that
// attempt runs after the prompt's, and only once the user agreed there: refused or unanswered,
// the phone gets nothing.
TEST_F(UsbFlow, AnAttemptQueuedBehindAPromptTheUserDidNotAgreeToNeverRuns) {
    const struct {
        const char* what;
        UsbAllowedWindow::Timings timings;
        bool refuse;
    } cases[] = {
        {"refused", {20ms, 1000}, true},
        {"timed out", {200ms, 25}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The second row uses larger numbers than the time-out test above, which leaves time to
        // send the command while the prompt still waits.
        usbAllowedWindow().setTimings(c.timings);
        auto phone = plugPhone(phoneA, phoneInfo(demo::kModel, "SN1"));
        nextStart("LinkGlance.exe");
        ASSERT_TRUE(waitUntil([] { return usbAllowedWindow().waiting(); }, 30s));
        // Accepted at once, since an undecided phone is on record already; the missing consent
        // takes effect when the queued attempt would get its turn.
        EXPECT_EQ(command("usbFastConnect"), R"({"error":0,"error_message":"usbFastConnect"})");
        EXPECT_TRUE(logged("usbFastConnect success, mtpDevice.size() is: 1"));
        if (c.refuse) {
            EXPECT_EQ(command("UsbRefuse"), R"({"error":0,"error_message":"Refuse"})");
        }
        ASSERT_TRUE(attemptsDone());
        EXPECT_TRUE(verifyStrings(*phone).empty());
        EXPECT_TRUE(logged("usb fast connect attempt for " + phoneA.mtpInterfaceId() +
                           " dropped: the user did not agree in its prompt"));
        world.usbBus().unplug(phoneA);
        ASSERT_TRUE(attemptsDone());
    }
}

TEST_F(UsbFlow, AnotherAccountCannotAskForAFastConnection) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "another account's request takes its ids");
    // One phone on record is the situation in which the command normally succeeds, so the refusal
    // below can be put down to the account.
    auto phone = plugAndRefuse(phoneA, demo::kModel, "SN-A");
    const std::string body = R"({"event":"usbFastConnect","args":[]})";
    const std::string reply = anotheraccount::postAs(
        65534, 65534, port, localhttp::httpRequest("POST", std::to_string(body.size()) + "#" + body, {"Connection: close"}));
    EXPECT_NE(reply.find(R"({"error":-10000,"error_message":"UNKNOWN"})"), std::string::npos) << reply;
    EXPECT_TRUE(logged("usbFastConnect refused: it came from account 65534, not from the user at the console"));
    ASSERT_TRUE(attemptsDone());
    EXPECT_TRUE(verifyStrings(*phone).empty());
    EXPECT_FALSE(logged("usbFastConnect success"));
}

TEST_F(UsbFlow, ADebugInterfaceOfTheSameDeviceMeansNoFastConnection) {
    // A copy of phoneA that differs in its debug interface, to show that the check goes by device
    // and not by whether some debug interface is on the bus.
    SimUsbDevice debugging = phoneA;
    debugging.adb = true;
    auto withDebug = plugPhone(debugging, phoneInfo(demo::kModel, "SN-A"));
    EXPECT_TRUE(logged("this mtp device adb already opened ..."));
    // Another phone without its own debug interface is probed although one is present.
    auto other = plugPhone(phoneB, phoneInfo(demo::kOtherModel, "SN-B"));
    EXPECT_EQ(nextArgv("LinkGlance.exe"), promptArgv(demo::kOtherModel));
    answerPrompt("UsbRefuse");
    ASSERT_TRUE(attemptsDone());
    EXPECT_FALSE(asked(*withDebug));
    EXPECT_TRUE(asked(*other));
}

TEST_F(UsbFlow, WithoutTheSuiteInstalledNoPhoneIsProbed) {
    uninstallSuite();
    auto phone = plugPhone(phoneA, phoneInfo(demo::kModel, "SN-A"));
    ASSERT_TRUE(attemptsDone());
    EXPECT_TRUE(logged("tarnbox is not installed, no usb fast connect"));
    EXPECT_FALSE(asked(*phone));
}

TEST_F(UsbFlow, TheServicesStopEndsAnAttemptThatWaitsForItsAnswer) {
    auto phone = plugPhone(phoneA, phoneInfo(demo::kModel, "SN-A"));
    const auto prompt = nextStart("LinkGlance.exe");
    ASSERT_TRUE(waitUntil([] { return usbAllowedWindow().waiting(); }, 30s));
    mtpWatcher.stop();  // cancels, closes the prompt, joins the attempts' thread
    EXPECT_TRUE(UsbFastConnection::attemptsIdle());
    EXPECT_TRUE(waitUntil([&] { return !fs::exists("/proc/" + std::to_string(prompt["pid"].get<int>())); }, 30s));
    // Stopped: neither an arrival nor the command starts anything.
    EXPECT_EQ(command("usbFastConnect"), R"({"error":0,"error_message":"usbFastConnect"})");
    // The command still gets its usual reply but must not queue anything, as the thread that would
    // run the attempt has been joined.
    EXPECT_TRUE(UsbFastConnection::attemptsIdle());
    EXPECT_TRUE(verifyStrings(*phone).empty());
}

// An attempt gives up on a phone that holds its answer to the verify string (the transfer's
// time-out); the phone ignores the cancel and sends that answer late, with no one reading. The next
// attempt (the suite's "usbFastConnect") reads it off and still reaches the verify string.
TEST_F(UsbFlow, AnAttemptAfterOneThatTimedOutStillReachesTheVerifyString) {
    // A short transfer limit makes the held answer run out after 300 ms instead of lengthening the
    // test.
    world.portableDevices().setTimings({.transfer = 300ms, .operation = 2s, .close = 300ms});
    auto phone = plugPhone(phoneA, phoneInfo(demo::kModel, "SN-A"));
    phone->ignoreCancelRequests(true);
    nextStart("LinkGlance.exe");
    // Set after the prompt has started, when the device info has been read: the answer held back
    // is then the one to the verify string.
    phone->holdAnswers(true);
    answerPrompt("UsbAgree");
    ASSERT_TRUE(attemptsDone());
    EXPECT_TRUE(logged("usb fast connect failed, response code is 0"));
    // The phone did receive the string although the attempt failed; what is missing is its
    // response, hence code 0.
    ASSERT_EQ(verifyStrings(*phone).size(), 1u);
    EXPECT_EQ(phone->cancelRequests(), std::vector<std::uint32_t>{phone->requests().back().transactionId});
    phone->holdAnswers(false);

    EXPECT_EQ(command("usbFastConnect"), R"({"error":0,"error_message":"usbFastConnect"})");
    ASSERT_TRUE(waitUntil([&] { return verifyStrings(*phone).size() == 2; }, 30s));
    ASSERT_TRUE(attemptsDone());
    EXPECT_TRUE(logged("usb fast connect success"));
}

// ---- what the attempts are made of ----

TEST(UsbFastConnectionParts, DeviceTypeFromTheModel) {
    // The rule visible here: "pad" or "dpd" anywhere in the model, in upper or lower case, makes a
    // pad, and the other rows are phones, including the empty model. "P A D" fails as the letters
    // must be adjacent. The last literal is split so that d is not read as part of the hex escape.
    const struct {
        const char* model;
        const char* type;
    } cases[] = {{demo::kModel, "phone"}, {"Demo Pad Pro", "pad"}, {"demopad", "pad"}, {"DEMO-0003 dpd", "pad"},
                 {"DPD-0004", "pad"},     {"P A D", "phone"},        {"", "phone"},        {"Pa\xC3\xA4" "d", "phone"}};
    for (const auto& c : cases) EXPECT_EQ(UsbFastConnection::deviceType(c.model), c.type) << c.model;
}

TEST(UsbFastConnectionParts, PcInfoStrKeepsEveryNameInsideItsValueAndFitsOneMtpString) {
    // The JSON with two empty names takes 34 characters. The 300 and 200 letters would make 534,
    // so names must be shortened; a control character such as 0x01 takes six characters in JSON,
    // which makes the length after escaping the one that counts.
    const struct {
        const char* what;
        std::string account;
        std::string device;
    } cases[] = {
        {"plain", "abc****hij", "DESKTOP-1"},
        {"a quote that would add a key", R"(x","admin":"true)", "PC"},
        {"escapes that grow", std::string(10, '\x01'), std::string(15, '"')},
        {"long names", std::string(300, 'a'), std::string(200, 'b')},
        {"wide characters", std::string(120, '\x7F') + "\xE6\x89\x8B\xE6\x9C\xBA", "\xE7\x94\xB5\xE8\x84\x91"},
        {"not UTF-8", "\xFF\xFE", "\xC3"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = UsbFastConnection::pcInfoStrFor(c.account, c.device);
        // With exceptions switched off, broken JSON gives a discarded value, which fails
        // is_object. The ordered type keeps keys in text order, so begin() is the first one
        // written.
        const auto json = nlohmann::ordered_json::parse(text, nullptr, false);
        ASSERT_TRUE(json.is_object()) << text;
        ASSERT_EQ(json.size(), 2u);
        EXPECT_EQ(json.begin().key(), "accountName");
        EXPECT_TRUE(json["accountName"].is_string());
        EXPECT_TRUE(json["deviceName"].is_string());
        EXPECT_LE(text.size(), 255u);
        // The verify string (88 characters more) fits one MTP String whole.
        const std::string verify = text + "#####20260101000000#####" + std::string(64, '0');
        // The count byte ends at 255 with the terminator, so 254 characters fit; less the 88 that
        // follow, 166 remain for the text. Reading the data back would show a verify string cut
        // short.
        const auto data = UsbFastConnection::mtpStringData(verify);
        EXPECT_EQ(mtpStringText(data), verify);
    }
    // Names that fit stay whole.
    EXPECT_EQ(UsbFastConnection::pcInfoStrFor(R"(a"b)", "PC"), R"({"accountName":"a\"b","deviceName":"PC"})");
}

TEST(UsbFastConnectionParts, ReadersStopAtTheEndOfTheData) {
    // "Hi" as an MTP String, then an array of two codes.
    const std::vector<std::uint8_t> data = {3, 'H', 0, 'i', 0, 0, 0, 2, 0, 0, 0, 0x01, 0x10, 0x78, 0xEA};
    // position is both input and output: a reader starts there and moves it past what it read. The
    // string takes 1 + 3 * 2 = 7 bytes and the array 4 + 2 * 2 = 8, which ends at 15.
    int position = 0;
    std::string text;
    ASSERT_TRUE(UsbFastConnection::readMtpString(data.data(), static_cast<int>(data.size()), position, text));
    EXPECT_EQ(text, "Hi");
    EXPECT_EQ(position, 7);
    std::vector<std::uint16_t> codes;
    ASSERT_TRUE(UsbFastConnection::readMtpUint16Array(data.data(), static_cast<int>(data.size()), position, codes));
    EXPECT_EQ(codes, (std::vector<std::uint16_t>{0x1001, 0xEA78}));
    EXPECT_EQ(position, static_cast<int>(data.size()));
    // Nothing is left: both fail and keep the position.
    EXPECT_FALSE(UsbFastConnection::readMtpString(data.data(), static_cast<int>(data.size()), position, text));
    EXPECT_FALSE(UsbFastConnection::readMtpUint16Array(data.data(), static_cast<int>(data.size()), position, codes));
    EXPECT_EQ(position, static_cast<int>(data.size()));
    // An array whose count runs past the data.
    position = 7;
    // With 13 bytes the count at 7 to 10 is readable, but its two codes need bytes 11 to 14 and
    // just two are left; a failed read must not move position.
    EXPECT_FALSE(UsbFastConnection::readMtpUint16Array(data.data(), 13, position, codes));
    EXPECT_EQ(position, 7);
    // No data reads as an empty dataset.
    EXPECT_FALSE(UsbFastConnection::parseDeviceInfo(nullptr, 0).complete);
    // A negative length counts as no data, even with a valid pointer.
    EXPECT_TRUE(UsbFastConnection::parseDeviceInfo(data.data(), -5).operationsSupported.empty());
}

TEST(UsbFastConnectionParts, AnEmptySerialNumberAddsNothingToTheDigest) {
    // Declared before tp, which is given a reference to it, so that the clock is destroyed last.
    platform::testing::ManualClock clock;
    platform::testing::TestPlatform tp{[&clock](platform::PlatformHost& h) { h.useClock(clock); }};
    clock.setWall(localTime(2026, 5, 6, 7, 8, 9));
    auto info = phoneInfo(demo::kModel, "");
    const auto bytes = platform::mtp::encodeDeviceInfo(info);
    // The serial number is the last field: its count byte 0 and nothing after it.
    ASSERT_EQ(bytes.back(), 0u);
    const auto dataset = UsbFastConnection::parseDeviceInfo(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_TRUE(dataset.complete);
    EXPECT_EQ(dataset.serialNumber, "");
    EXPECT_EQ(dataset.deviceVersion, info.deviceVersion);
    const std::string time = "20260506070809";
    const std::string pcInfo = R"({"accountName":"a","deviceName":"PC"})";
    // The digest covers the time and four device texts joined without separators; with the serial
    // number empty, nothing takes its place.
    EXPECT_EQ(getVerifyInfo(dataset, pcInfo),
              pcInfo + "#####" + time + "#####" +
                  sha256(time + info.vendorExtensionDesc + info.manufacturer + info.model + info.deviceVersion));
}

TEST(UsbFastConnectionParts, TheSuitesAccountIsReadMasked) {
    platform::testing::TestPlatform tp;
    const fs::path data = tp.stateDir() / "data";
    // The database is found through AppData under this key in the 32-bit registry view, so the
    // test writes the value there.
    const platform::RegKey key{platform::RegHive::LocalMachine, "SOFTWARE\\tarnbox", platform::RegView::Wow64_32};
    ASSERT_EQ(tp.platform().registry.createKey(key), platform::RegStatus::Ok);
    ASSERT_EQ(tp.platform().registry.setValue(key, "AppData", platform::RegType::String, platform::regStringBytes(data.string())),
              platform::RegStatus::Ok);
    const fs::path db = data / "tarnbox" / "database" / "Config.db";
    // More than six characters are masked: the first three, four asterisks, the last three. At six
    // these parts would cover the whole name, so it is shown as is; at seven one letter is hidden.
    // The number of asterisks is four for seven letters and for ten alike.
    const struct {
        const char* account;
        const char* shown;
    } cases[] = {{"abcdefghij", "abc****hij"}, {"abcdef", "abcdef"}, {"abcdefg", "abc****efg"}};
    for (const auto& c : cases) {
        fs::create_directories(db.parent_path());
        // The tables are created anew in a row, which would fail on a database left by the one
        // before.
        fs::remove(db);
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
        const std::string sql = std::string("create table user(id, name, avatar, phone, openid, token, account);"
                                            "create table softwareset(id, openid, lang, storageDir);"
                                            "insert into softwareset values(1, 'open-1', 'en', '/store');"
                                            "insert into user values(1, 'n', 'a', 'p', 'open-1', 't', '") +
                                c.account + "');";
        ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(h);
        // Filled with other values first, so the checks show that the three results are
        // overwritten.
        std::string account = "x", openId = "x", storage = "/kept";
        UsbFastConnection::readTarnboxUserInfo(account, openId, storage);
        EXPECT_EQ(account, c.shown);
        EXPECT_EQ(openId, "open-1");
        EXPECT_EQ(storage, "/store");
    }
    // No database: empty account and open id, the storage folder as it was.
    fs::remove(db);
    std::string account = "x", openId = "x", storage = "/kept";
    UsbFastConnection::readTarnboxUserInfo(account, openId, storage);
    EXPECT_EQ(account, "");
    EXPECT_EQ(openId, "");
    EXPECT_EQ(storage, "/kept");
}
