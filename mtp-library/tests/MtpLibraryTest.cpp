/*
 * Drives the library's public command object against a simulated phone and checks both ends: what
 * the caller gets back and what the phone recorded. The fixture builds a fresh simulated world per
 * test, while the command object is the one the whole process shares, so it has to be closed
 * between tests. Most tests register how the phone answers an opcode, open the device, run
 * operations and compare responses with the phone's request history. That history begins with the
 * session's opening as transaction 0, so the first operation is transaction 1. The last test loads
 * the shared library by name and checks which symbols it exports.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "MtpTestSupport.h"
#include "OskoMtpUtil.h"
#include "TestPlatform.h"
#include "platform/mtp_container.h"
#include "platform/sim_world.h"

using namespace std::chrono_literals;
using platform::MtpDataPhase;
using namespace mtptest;
using platform::sim::SimMtpPhone;

namespace {

constexpr const char* kPhoneId =
    "\\\\?\\USB#VID_1234&PID_5678&MI_00#1&1-2&0&0000#{6ac27878-a6fa-4155-ba85-f98f491d4f33}";
constexpr std::uint16_t kGetDevicePropValue = 0x1015;

// The library's command object over a fresh test platform with one simulated phone; the device is
// closed again when the test ends, as every test shares the process's one command object.
class MtpLibrary : public ::testing::Test {
protected:
    // Members are set up in the order they are declared, so tp exists by the time the phone is
    // added to its world.
    MtpLibrary() : phone(tp.host().simWorld().portableDevices().addPhone(kPhoneId)) {}
    // Runs before the members are destroyed, so the device is closed while its phone and platform
    // still exist. A device left open would also make the next test's openDeviceIfClosed return
    // false.
    ~MtpLibrary() override { command->closeDevice(); }

    // Wraps the raw pointer so that release() is called when the result goes out of scope; a null
    // result stays null and is for the test to check.
    MtpResponsePtr run(int opcode, const std::uint32_t* params = nullptr, int paramCount = 0,
                       const std::uint8_t* data = nullptr, int dataLength = 0) {
        return MtpResponsePtr(command->execute(opcode, params, paramCount, data, dataLength));
    }
    // Short transfer bounds for the tests that wait for a silent phone.
    void shortTimings() {
        tp.host().simWorld().portableDevices().setTimings({200ms, 5000ms, 200ms});
    }

    platform::testing::TestPlatform tp;
    IMtpCommand* command = MtpClassFactory::getMtpCommand();
    std::shared_ptr<SimMtpPhone> phone;
};

}  // namespace

TEST_F(MtpLibrary, GetDeviceInfoIsParsedIntoTheDeviceInfo) {
    // Starts from the phone's own dataset and changes the texts alone; the version 100 and the
    // playback formats checked below are the simulated phone's defaults.
    platform::mtp::DeviceInfo info = phone->deviceInfo();
    info.manufacturer = "osko";
    info.model = "Demo Tablet";
    // Holds a two-byte UTF-8 letter and a character that takes a surrogate pair in UTF-16, so the
    // check fails if the conversion handles ASCII or single units alone.
    info.serialNumber = "Ser-ïal 😀";
    info.vendorExtensionDesc = "microsoft.com: 1.0;";
    phone->setDeviceInfo(info);
    phone->offerFastConnection();

    ASSERT_TRUE(command->openDevice(kPhoneId));
    EXPECT_TRUE(command->isOpened());
    const auto r = run(kGetDeviceInfo);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getResponseCode(), kOk);
    // The parsed info owns its fields, so it does not depend on the response buffer after this
    // call.
    const IMtpDeviceInfo parsed = IMtpDeviceInfo::fromDataset(r->getData(), r->getDataLength());
    EXPECT_TRUE(parsed.complete);
    EXPECT_EQ(parsed.standardVersion, 100);
    EXPECT_EQ(parsed.vendorExtensionDesc, "microsoft.com: 1.0;");
    EXPECT_EQ(parsed.manufacturer, "osko");
    EXPECT_EQ(parsed.model, "Demo Tablet");
    EXPECT_EQ(parsed.serialNumber, "Ser-ïal 😀");
    EXPECT_EQ(parsed.playbackFormats, (std::vector<std::uint16_t>{0x3000, 0x3001}));
    EXPECT_TRUE(parsed.supportsOperation(kFastConnect));
    EXPECT_FALSE(parsed.supportsOperation(0x9999));

    // The session was opened first (transaction 0); without parameters the operation carries the
    // five 10, 0, 0, 0, 0.
    const auto requests = phone->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].code, platform::mtp::kOpOpenSession);
    EXPECT_EQ(requests[0].transactionId, 0u);
    EXPECT_EQ(requests[1].code, kGetDeviceInfo);
    EXPECT_EQ(requests[1].transactionId, 1u);
    EXPECT_TRUE(requests[1].sessionOpen);
    EXPECT_EQ(requests[1].params, (std::vector<std::uint32_t>{10, 0, 0, 0, 0}));
}

// A write-phase operation with explicit parameters: the bytes must arrive unchanged. The count
// byte 4 covers three letters and the closing zero, so the string takes 1 + 4 * 2 = 9 bytes.
TEST_F(MtpLibrary, AVendorOperationSendsItsDataToThePhone) {
    phone->offerFastConnection();
    ASSERT_TRUE(command->openDevice(kPhoneId));
    // An MTP String as the fast connection wraps its verify string: count, UTF-16LE units, zero.
    const std::vector<std::uint8_t> verify = {4, 'a', 0, 'b', 0, 'c', 0, 0, 0};
    // A non-null array replaces the default five parameters, so the phone must see exactly these
    // two.
    const std::uint32_t params[] = {7, 8};
    const auto r = run(kFastConnect, params, 2, verify.data(), static_cast<int>(verify.size()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getResponseCode(), kOk);
    // The data went out and none came in, so the response must not echo the caller's bytes as it
    // does when no device is open.
    EXPECT_EQ(r->getData(), nullptr);

    const auto requests = phone->requests();
    ASSERT_EQ(requests.back().code, kFastConnect);
    EXPECT_EQ(requests.back().data, verify);
    EXPECT_EQ(requests.back().params, (std::vector<std::uint32_t>{7, 8}));
}

TEST_F(MtpLibrary, AnOperationThatReadsBringsThePhonesDataWithTheResponseParameters) {
    phone->addOperation(kGetDevicePropValue, MtpDataPhase::DataToRead, [](const SimMtpPhone::Request& request) {
        SimMtpPhone::Answer a;
        // Echoing the request's first parameter proves that it reached the phone. Five values are
        // sent back, though the interface has getters for four.
        a.params = {request.params.at(0), 0xAABBCCDD, 3, 4, 5};
        a.data = pattern(70000);  // several transfers
        return a;
    });
    ASSERT_TRUE(command->openDevice(kPhoneId));
    const std::uint32_t property = 0xD402;
    const auto r = run(kGetDevicePropValue, &property, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getResponseCode(), kOk);
    EXPECT_EQ(bytesOf(*r), pattern(70000));
    EXPECT_EQ(r->getParam1(), 0xD402u);
    EXPECT_EQ(r->getParam2(), 0xAABBCCDDu);
    EXPECT_EQ(r->getParam4(), 4u);
}

// Refusals are results, not failures: each non-OK code must come through as it is. The one null
// comes from a read answered OK with nothing in it.
TEST_F(MtpLibrary, ThePhonesOtherAnswersComeBackAsTheirCodes) {
    phone->addOperation(0x9977, MtpDataPhase::NoDataPhase,
                        [](const SimMtpPhone::Request&) { return answer(0x2019, {42}); });
    // From here the phone answers the fast connection with 0x2002 instead of OK, after it has
    // taken the data.
    phone->offerFastConnection(0x2002);
    phone->addOperation(kGetObject, MtpDataPhase::DataToRead,
                        [](const SimMtpPhone::Request&) { return answer(0x2009); });
    // A default answer is OK without parameters or data, which is the case executeOnDevice turns
    // into null.
    phone->addOperation(kGetDevicePropValue, MtpDataPhase::DataToRead,
                        [](const SimMtpPhone::Request&) { return SimMtpPhone::Answer{}; });
    ASSERT_TRUE(command->openDevice(kPhoneId));

    const std::uint8_t data[] = {1, 2, 3};
    struct Case {
        const char* name;
        int opcode;
        bool sendsData;
        bool answered;       // false: null
        std::uint16_t code;  // with answered
        std::uint32_t param1;
    };
    // The phone was given no handler for 0x99A2 and 0x9999, so it answers both with 0x2005. The
    // first is in the library's table; the second is added to it as an operation without a data
    // phase.
    const Case cases[] = {
        {"vendor operation the phone is busy for", 0x9977, false, true, 0x2019, 42},
        {"vendor operation the phone does not know", 0x99A2, false, true, 0x2005, 0},
        {"operation outside the table runs without data", 0x9999, false, true, 0x2005, 0},
        {"data refused by the phone", kFastConnect, true, true, 0x2002, 0},
        {"read refused before any data", kGetObject, false, true, 0x2009, 0},
        {"read answered OK without data", kGetDevicePropValue, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        // Bytes are passed for the write case alone, since a write without any would stop before
        // reaching the phone.
        const auto r = run(c.opcode, nullptr, 0, c.sendsData ? data : nullptr, c.sendsData ? 3 : 0);
        ASSERT_EQ(r != nullptr, c.answered) << c.name;
        if (!r) continue;
        EXPECT_EQ(r->getResponseCode(), c.code) << c.name;
        EXPECT_EQ(r->getParam1(), c.param1) << c.name;
        EXPECT_EQ(r->getDataLength(), 0) << c.name;
    }
    // Every one of them ran on the phone, in one session, transaction after transaction.
    const auto requests = phone->requests();
    // One session opening plus six cases makes seven requests; the case that returned null is
    // among them.
    ASSERT_EQ(requests.size(), 1 + std::size(cases));
    // The opening is transaction 0 at index 0, so each later request's index equals its
    // transaction number.
    for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].transactionId, i);
}

TEST_F(MtpLibrary, AWriteWithoutDataIsNotStarted) {
    phone->offerFastConnection();
    ASSERT_TRUE(command->openDevice(kPhoneId));
    const std::uint8_t data[] = {1};
    // Covers a null buffer with a positive length, then a valid buffer with lengths 0 and -1. Each
    // must be turned away before the device is touched.
    for (const auto& [bytes, length] : {std::pair<const std::uint8_t*, int>{nullptr, 5}, {data, 0}, {data, -1}}) {
        const auto r = run(kFastConnect, nullptr, 0, bytes, length);
        ASSERT_TRUE(r);
        // Code 0 rather than null: this early return differs from a command that failed on its way
        // to the phone.
        EXPECT_EQ(r->getResponseCode(), 0);
    }
    EXPECT_EQ(phone->requests().size(), 1u);  // the session's opening only
    // The device is still in step.
    EXPECT_EQ(run(kGetDeviceInfo)->getResponseCode(), kOk);
}

TEST_F(MtpLibrary, APhoneThatRefusesReadWriteAccessIsOpenedForReading) {
    phone->refuseReadWriteAccess(true);
    phone->offerFastConnection();
    ASSERT_TRUE(command->openDevice(kPhoneId));
    // Exactly two attempts in this order: read-write is refused, then the same id is opened for
    // reading.
    EXPECT_EQ(phone->openAccesses(),
              (std::vector<std::uint32_t>{platform::kAccessGenericReadWrite, platform::kAccessGenericRead}));
    EXPECT_EQ(run(kGetDeviceInfo)->getResponseCode(), kOk);
    // Sending data takes write access: the operation is not started.
    const std::uint8_t data[] = {1, 2};
    // The failure is at the command stage, so the result is null and not a response with code 0.
    EXPECT_EQ(run(kFastConnect, nullptr, 0, data, 2), nullptr);
    // No waiting time is needed, because run has already returned and a request would be recorded
    // by now.
    EXPECT_FALSE(phone->waitForRequest(kFastConnect, 0ms));
}

TEST_F(MtpLibrary, OpeningFailsForAnAbsentPhoneAndKeepsNothingOpen) {
    // Opened first so that the failing call below has something to close.
    ASSERT_TRUE(command->openDevice(kPhoneId));
    EXPECT_FALSE(command->openDevice("\\\\?\\USB#VID_0000&PID_0000&MI_00#1&9-9&0&0000#{6ac27878-a6fa-4155-ba85-f98f491d4f33}"));
    EXPECT_FALSE(command->isOpened());
    EXPECT_FALSE(phone->linked());  // the phone opened before was closed first
    EXPECT_FALSE(command->openDevice(nullptr));
    // The id is still the right one here; it is the missing phone that makes the open fail.
    phone->unplug();
    EXPECT_FALSE(command->openDevice(kPhoneId));
}

TEST_F(MtpLibrary, OpenIfClosedKeepsTheOpenDeviceAndCloseEndsTheSession) {
    ASSERT_TRUE(command->openDeviceIfClosed(kPhoneId));
    auto other = tp.host().simWorld().portableDevices().addPhone(
        "\\\\?\\USB#VID_1234&PID_5678&MI_00#1&1-3&0&0000#{6ac27878-a6fa-4155-ba85-f98f491d4f33}");
    // Refused because a device is open, even though this id names another phone. Neither phone's
    // link may change.
    EXPECT_FALSE(command->openDeviceIfClosed(other->id()));
    EXPECT_TRUE(phone->linked());
    EXPECT_FALSE(other->linked());

    command->closeDevice();
    EXPECT_FALSE(command->isOpened());
    EXPECT_FALSE(phone->linked());
    EXPECT_FALSE(phone->sessionOpen());
    // Closing sends CloseSession before the link is dropped, so it is the last request in the
    // phone's history.
    EXPECT_EQ(phone->requests().back().code, platform::mtp::kOpCloseSession);
    // The same call that was refused above succeeds once the slot is empty.
    EXPECT_TRUE(command->openDeviceIfClosed(other->id()));
}

TEST_F(MtpLibrary, WithoutAnOpenDeviceTheResponseCarriesCopiesOfWhatWasPassed) {
    // Seven values, two more than a response holds, so the copy has to stop after the fifth.
    const std::uint32_t params[] = {1, 2, 3, 4, 5, 6, 7};
    const std::uint8_t data[] = {9, 8, 7};
    const auto r = run(kGetDeviceInfo, params, 7, data, 3);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getResponseCode(), 0);
    EXPECT_EQ(r->getParam1(), 1u);
    EXPECT_EQ(r->getParam4(), 4u);
    EXPECT_EQ(bytesOf(*r), (std::vector<std::uint8_t>{9, 8, 7}));
    // Not even a session opening is recorded, so nothing was sent.
    EXPECT_TRUE(phone->requests().empty());
}

TEST_F(MtpLibrary, MoreThanFiveParametersAreNotSent) {
    ASSERT_TRUE(command->openDevice(kPhoneId));
    const std::uint32_t params[] = {1, 2, 3, 4, 5, 6};
    // An MTP command container carries at most five parameters, so six fail at the command stage
    // and give null.
    EXPECT_EQ(run(0x9977, params, 6), nullptr);
    // The one request is the session's opening; the operation with six parameters did not reach
    // the phone.
    EXPECT_EQ(phone->requests().size(), 1u);
    // With five parameters the same operation does arrive, and the phone answers that it does not
    // support it.
    EXPECT_EQ(run(0x9977, params, 5)->getResponseCode(), 0x2005);
}

TEST_F(MtpLibrary, PhonesAreListedByTheirInterfaceIds) {
    const std::string second = "\\\\?\\USB#VID_1234&PID_5678&MI_01#1&1-4&0&0001#{6ac27878-a6fa-4155-ba85-f98f491d4f33}";
    tp.host().simWorld().portableDevices().addPhone(second);
    const auto ids = command->listDevices();
    // The order is that in which the phones were added, which the index checks below rely on.
    EXPECT_EQ(ids, (std::vector<std::string>{kPhoneId, second}));
    EXPECT_EQ(command->getDeviceId(1), second);
    // Index 2 is one past the end of a list of two.
    EXPECT_EQ(command->getDeviceId(2), "");
    EXPECT_EQ(command->getDeviceId(-1), "");
}

// The phone is pulled out while it holds its answer: the waiting transfer ends at once with the
// phone, not at its time-out, and the operation reports that no response came.
TEST_F(MtpLibrary, APhonePulledOutDuringAnOperationEndsItWithoutAnAnswer) {
    phone->addOperation(kGetObject, MtpDataPhase::DataToRead,
                        [](const SimMtpPhone::Request&) { return answer(kOk, {}, pattern(4096)); });
    ASSERT_TRUE(command->openDevice(kPhoneId));
    phone->holdAnswers(true);
    // Run on another thread because the call blocks while the phone holds its answer. The future's
    // destructor waits for that thread, so the captured references stay valid even if an assertion
    // leaves the test early.
    auto pending = std::async(std::launch::async, [&] { return run(kGetObject); });
    // Without this wait the phone could be unplugged before the command arrives, which would test
    // a different failure.
    ASSERT_TRUE(phone->waitForRequest(kGetObject));
    phone->unplug();
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(pending.get(), nullptr);  // the data phase never began
    // The device stays "open" but answers nothing more; opening it again fails while it is out.
    EXPECT_TRUE(command->isOpened());
    // A command that cannot be sent fails at its first stage, so this is null although a device
    // still counts as open.
    const auto after = run(kGetDeviceInfo);
    EXPECT_EQ(after, nullptr);
    EXPECT_FALSE(command->openDevice(kPhoneId));
    phone->plugIn();
    ASSERT_TRUE(command->openDevice(kPhoneId));
    EXPECT_EQ(run(kGetDeviceInfo)->getResponseCode(), kOk);
}

// Unplugs the phone after a set number of answer bytes, to reach each failure stage of a read. The
// answer is a 12-byte header with 100000 data bytes, followed by the response.
TEST_F(MtpLibrary, APhoneGoneInEachStageGivesItsResult) {
    const std::vector<std::uint8_t> object = pattern(100000);
    phone->addOperation(kGetObject, MtpDataPhase::DataToRead,
                        [&](const SimMtpPhone::Request&) { return answer(kOk, {}, object); });
    struct Case {
        const char* name;
        std::size_t goneAfter;  // answer bytes that reached the PC
        bool answered;
    };
    // 0 bytes fails before the data begins and 50000 falls in the middle of it. 100012 is the
    // header and all the data, so just the response is missing.
    const Case cases[] = {
        {"before its data", 0, false},                       // null: the read never began
        {"in its data", 50000, true},                        // code 0, no data
        {"after its data, before the response", 100012, true},  // code 0, the data kept
    };
    for (const Case& c : cases) {
        // Each case ends with the phone unplugged, so it is plugged in and opened again for the
        // next one.
        phone->plugIn();
        ASSERT_TRUE(command->openDevice(kPhoneId)) << c.name;
        phone->unplugAfterBytesSent(c.goneAfter);
        const auto r = run(kGetObject);
        ASSERT_EQ(r != nullptr, c.answered) << c.name;
        if (r) {
            EXPECT_EQ(r->getResponseCode(), 0) << c.name;
        }
        // Of the three values, 100012 alone is above the object's 100000 bytes, so this picks the
        // case whose data arrived whole.
        if (r && c.goneAfter > object.size()) {
            EXPECT_EQ(bytesOf(*r), object) << c.name;
        }
        // In the 50000 case the bytes that did arrive must not be handed out.
        if (r && c.goneAfter <= object.size()) {
            EXPECT_EQ(r->getData(), nullptr) << c.name;
        }
        EXPECT_FALSE(phone->pluggedIn()) << c.name;
    }
}

TEST_F(MtpLibrary, APhoneThatFallsSilentTimesOut) {
    shortTimings();
    phone->addOperation(kGetObject, MtpDataPhase::DataToRead,
                        [](const SimMtpPhone::Request&) { return answer(kOk, {}, pattern(200000)); });
    ASSERT_TRUE(command->openDevice(kPhoneId));
    // The phone stops inside the 200000 data bytes, so the data phase has begun. The timeout
    // therefore gives code 0 without data, not null.
    phone->stallAfterBytesSent(70000);
    const auto r = run(kGetObject);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getResponseCode(), 0);
    EXPECT_EQ(r->getData(), nullptr);

    // A phone that never answers at all.
    phone->plugIn();
    ASSERT_TRUE(command->openDevice(kPhoneId));
    phone->holdAnswers(true);
    // Without a data phase any failure gives null, even though the phone may have received the
    // command.
    EXPECT_EQ(run(0x9977), nullptr);
    phone->holdAnswers(false);
}

TEST_F(MtpLibrary, ACancelFromAnotherThreadEndsTheOperationThePhoneHoldsAndTheOnesAfterIt) {
    // Bounds far beyond the test's waits: only the cancel can end the operation in time.
    tp.host().simWorld().portableDevices().setTimings({600s, 600s, 200ms});
    ASSERT_TRUE(command->openDevice(kPhoneId));
    phone->holdAnswers(true);
    // The fast connection writes its data first, so what the phone holds back is the response.
    // That is why the result below is a response with code 0 and not null.
    auto pending = std::async(std::launch::async, [&] {
        const std::vector<std::uint8_t> verify = pattern(64);
        return run(kFastConnect, nullptr, 0, verify.data(), static_cast<int>(verify.size()));
    });
    // The cancel must meet an operation already under way on the phone.
    ASSERT_TRUE(phone->waitForRequest(kFastConnect));
    command->cancelOperation();
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    const auto ended = pending.get();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->getResponseCode(), 0) << "as if no answer came";
    // The device answers nothing more until it is opened again.
    EXPECT_EQ(run(kGetDeviceInfo), nullptr);
    phone->holdAnswers(false);
    ASSERT_TRUE(command->openDevice(kPhoneId));
    EXPECT_EQ(run(kGetDeviceInfo)->getResponseCode(), kOk);
    // Without an open device a cancel does nothing.
    command->closeDevice();
    command->cancelOperation();
}

// A phone keeps an answer the library gave up (the PC's closes and opens are nothing to it). The
// library tells the phone to give the transaction up and asks its status until it is idle; a late
// answer that comes anyway is read off at the next open. Either way the phone serves the next open.
TEST_F(MtpLibrary, AnOperationGivenUpIsCancelledOnThePhoneAndItsLateAnswerReadOff) {
    phone->offerFastConnection();
    // With two busy replies before the idle one, a phone that takes the cancel is asked for its
    // status three times; one that ignores it is asked once.
    phone->busyAfterCancel(2);
    const std::vector<std::uint8_t> verify = pattern(64);
    struct Case {
        const char* name;
        bool ignoresCancels;
        bool cancelled;  // by the caller; else the transfer's time-out gives it up
    };
    // Crosses the two ways of giving up, by timeout and by the caller, with a phone that takes or
    // ignores the cancel request.
    const Case cases[] = {
        {"timed out, the phone takes the cancel", false, false},
        {"timed out, the phone ignores the cancel", true, false},
        {"cancelled, the phone takes the cancel", false, true},
        {"cancelled, the phone ignores the cancel", true, true},
    };
    // The phone's list of cancel requests grows over all cases, so this running total expects
    // exactly one more from each.
    std::size_t cancelled = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The long bounds leave the caller's cancel as the one thing that can end the operation in
        // time; the short ones let the timeout do it.
        if (c.cancelled) {
            tp.host().simWorld().portableDevices().setTimings({600s, 600s, 200ms});
        } else {
            shortTimings();
        }
        phone->ignoreCancelRequests(c.ignoresCancels);
        ASSERT_TRUE(command->openDevice(kPhoneId));
        phone->holdAnswers(true);
        const int statusBefore = phone->statusRequests();
        // Taken after the open, so the session's opening is already counted and the next new
        // request is the operation itself.
        const std::size_t requestsBefore = phone->requests().size();
        auto pending = std::async(std::launch::async, [&] {
            return run(kFastConnect, nullptr, 0, verify.data(), static_cast<int>(verify.size()));
        });
        if (c.cancelled) {
            // Compares counts instead of looking for the opcode, because the history already holds
            // the same operation from earlier cases.
            ASSERT_TRUE(platform::testing::waitUntil([&] { return phone->requests().size() > requestsBefore; }));
            command->cancelOperation();
        }
        ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
        const auto ended = pending.get();
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->getResponseCode(), 0);
        const auto given = phone->requests().back();
        EXPECT_EQ(given.code, kFastConnect);
        const auto cancels = phone->cancelRequests();
        ASSERT_EQ(cancels.size(), ++cancelled);
        // The cancel must name the transaction that was given up, not merely be sent.
        EXPECT_EQ(cancels.back(), given.transactionId);
        // Busy twice after a cancel it takes, then idle.
        EXPECT_EQ(phone->statusRequests() - statusBefore, c.ignoresCancels ? 1 : 3);

        phone->holdAnswers(false);  // what the phone kept of the transaction is in its pipe now
        // Opening again closes the device still held from the failed operation, then starts a new
        // session.
        ASSERT_TRUE(command->openDevice(kPhoneId));
        // The same operation must now get its own answer; a late response left in the pipe would
        // put the two sides out of step.
        const auto again = run(kFastConnect, nullptr, 0, verify.data(), static_cast<int>(verify.size()));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->getResponseCode(), kOk);
        command->closeDevice();
    }
}

TEST_F(MtpLibrary, ContainersThatBreakTheRulesAreNotTaken) {
    using platform::mtp::ContainerType;
    using platform::mtp::encodeParamContainer;
    // Builds a data container's 12-byte header from its total length. The encoder wants the
    // payload length, so 12 is taken off: header(16, ...) announces 4 data bytes.
    const auto header = [](std::uint32_t length, std::uint16_t code, std::uint32_t transaction) {
        const auto h = platform::mtp::encodeDataHeader(code, transaction, length - 12);
        return std::vector<std::uint8_t>(h.begin(), h.end());
    };
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> transfers;  // the phone's answer to transaction 1
        bool answered;
    };
    // Announces 600 data bytes and delivers 300. The header is valid, so the read begins and then
    // fails in the data stage, which gives code 0.
    std::vector<std::uint8_t> shortData = header(12 + 600, kGetObject, 1);
    shortData.resize(12 + 300);  // the transfer ends half way
    // Announces 4 data bytes but delivers 40, so the transfer does not match its own header.
    std::vector<std::uint8_t> longData = header(12 + 4, kGetObject, 1);
    longData.resize(12 + 40);  // more than the container holds
    // Transaction 1 is the valid one in every case, since each case opens a new session and runs
    // one operation. The last container states a length of 4, less than its own 12-byte header.
    const Case cases[] = {
        {"a data phase above the limit", {header(12 + platform::mtp::kMaxDataPhase + 1, kGetObject, 1)}, false},
        {"data of another transaction", {header(16, kGetObject, 9)}, false},
        {"data that ends before its length", {shortData}, true},
        {"a transfer longer than its container", {longData}, false},
        // Read off as a late answer; this transaction's own never comes.
        {"only a response to another transaction", {encodeParamContainer(ContainerType::Response, kOk, 2, {})}, false},
        {"a length field below the header", {{4, 0, 0, 0, 3, 0, 1, 0x20, 1, 0, 0, 0}}, false},
    };
    phone->addOperation(kGetObject, MtpDataPhase::DataToRead,
                        [](const SimMtpPhone::Request&) { return SimMtpPhone::Answer{}; });
    shortTimings();
    for (const Case& c : cases) {
        ASSERT_TRUE(command->openDevice(kPhoneId)) << c.name;
        // Replaces the phone's next answer with these raw transfers, so the handler registered
        // above does not shape it.
        phone->answerNextWithRaw(c.transfers);
        const auto r = run(kGetObject);
        ASSERT_EQ(r != nullptr, c.answered) << c.name;
        if (r) {
            EXPECT_EQ(r->getResponseCode(), 0) << c.name;
            EXPECT_EQ(r->getData(), nullptr) << c.name;
        }
    }
}

TEST_F(MtpLibrary, CallsFromSeveralThreadsTakeTurns) {
    phone->addOperation(kGetDevicePropValue, MtpDataPhase::DataToRead, [](const SimMtpPhone::Request& request) {
        return answer(kOk, {request.params.at(0)}, pattern(request.params.at(0)));
    });
    ASSERT_TRUE(command->openDevice(kPhoneId));
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes t while the threads run.
        threads.emplace_back([&, t] {
            for (std::uint32_t i = 0; i < 25; ++i) {
                // Every call asks for a different size, from 1000 to 1324: threads lie 100 apart
                // and each makes 25 calls. An answer given to the wrong caller would show in both
                // parameter and length.
                const std::uint32_t size = 1000 + t * 100 + i;
                const auto r = run(kGetDevicePropValue, &size, 1);
                if (r && r->getResponseCode() == kOk && r->getParam1() == size && bytesOf(*r) == pattern(size)) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Four threads with 25 calls each; a single mixed-up or failed answer leaves the count below
    // 100.
    EXPECT_EQ(good.load(), 100);
    const auto requests = phone->requests();
    ASSERT_EQ(requests.size(), 101u);
    // Unbroken numbering shows that the operations ran one after another in a single session.
    for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].transactionId, i);
}

// The library is a shared library of its own: loaded by name it hands out the same command object,
// and it exports its interface, not its internals.
TEST(OskoMtpUtilLibrary, LoadedByNameGivesTheSameCommandObject) {
    // RTLD_NOLOAD returns a handle only if the library is already in the process, so this cannot
    // load a second copy with its own command object.
    void* handle = ::dlopen(OSKO_MTP_UTIL_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << "the test program should have the library loaded already";
    using Factory = IMtpCommand* (*)();
    // dlsym takes the mangled C++ name, here MtpClassFactory::getMtpCommand(). Changing the
    // function's name or parameters changes this string.
    const auto factory = reinterpret_cast<Factory>(::dlsym(handle, "_ZN15MtpClassFactory13getMtpCommandEv"));
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory(), MtpClassFactory::getMtpCommand());
    EXPECT_NE(::dlsym(handle, "_ZN14IMtpDeviceInfo11fromDatasetEPKhi"), nullptr);
    // The command's implementation stays inside.
    EXPECT_EQ(::dlsym(handle, "_ZN10MtpCommand11openDeviceEPKc"), nullptr);
    // The lookup function is used inside the library alone, so its symbol must not be found from
    // outside.
    EXPECT_EQ(::dlsym(handle, "_Z17mtpOperationPhasei"), nullptr);
    ::dlclose(handle);
}
