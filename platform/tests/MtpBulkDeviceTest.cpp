#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ScriptedBulkPipe.h"
#include "platform/mtp_bulk_device.h"
#include "platform/mtp_container.h"

using namespace platform::mtp;
using platform::MtpDataPhase;
using platform::MtpOperation;
using platform::MtpStage;
using platform::testing::PipeScript;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes response(std::uint16_t code, std::uint32_t transaction, std::vector<std::uint32_t> params = {}) {
    return encodeParamContainer(ContainerType::Response, code, transaction, params);
}

Bytes dataContainer(std::uint16_t code, std::uint32_t transaction, const Bytes& payload) {
    const auto h = encodeDataHeader(code, transaction, static_cast<std::uint32_t>(payload.size()));
    Bytes b(h.begin(), h.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes pattern(std::size_t n) {
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return v;
}

Bytes dataOf(const platform::MtpOperationResult& r) {
    return r.dataIn.bytes ? Bytes(r.dataIn.bytes.get(), r.dataIn.bytes.get() + r.dataIn.size) : Bytes{};
}

MtpOperation read(std::uint16_t code) {
    MtpOperation op;
    op.code = code;
    op.dataPhase = MtpDataPhase::DataToRead;
    return op;
}

// A device with an open session over a scripted pipe: its next operation is transaction 1.
struct Opened {
    std::shared_ptr<PipeScript> script = std::make_shared<PipeScript>();
    std::unique_ptr<BulkPipeDevice> device;
    explicit Opened(bool readOnly = false) {
        script->queue(response(kResponseOk, 0));
        device = std::make_unique<BulkPipeDevice>(script->pipe(), platform::MtpTimings{}, readOnly);
        EXPECT_TRUE(device->openSession());
    }
};

}  // namespace

TEST(MtpBulkDevice, OpensASessionAndRunsOperationsAsTransactions) {
    Opened d;
    d.script->queue(response(kResponseOk, 1, {5, 6}));
    MtpOperation op;
    op.code = 0x9977;
    op.params = {10, 0, 0, 0, 0};
    const auto r = d.device->execute(op);
    ASSERT_TRUE(r.result) << r.result.message;
    EXPECT_EQ(r.responseCode, kResponseOk);
    EXPECT_EQ(r.responseParams, (std::vector<std::uint32_t>{5, 6}));

    // Data to the device: its command, then one data container with the bytes.
    d.script->queue(response(0x2002, 2));
    MtpOperation write;
    write.code = 0xEA78;
    write.dataPhase = MtpDataPhase::DataToWrite;
    const Bytes verify = {3, 'o', 0, 'k', 0, 0, 0};
    write.dataOut = verify;
    const auto w = d.device->execute(write);
    ASSERT_TRUE(w.result);
    EXPECT_EQ(w.responseCode, 0x2002);

    const auto sent = d.script->sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], (Bytes{0x10, 0, 0, 0, 1, 0, 0x02, 0x10, 0, 0, 0, 0, 1, 0, 0, 0}));  // OpenSession 1, id 0
    EXPECT_EQ(sent[1], encodeParamContainer(ContainerType::Command, 0x9977, 1, op.params));
    EXPECT_EQ(sent[2], (Bytes{0x0C, 0, 0, 0, 1, 0, 0x78, 0xEA, 2, 0, 0, 0}));
    EXPECT_EQ(sent[3], (Bytes{0x13, 0, 0, 0, 2, 0, 0x78, 0xEA, 2, 0, 0, 0, 3, 'o', 0, 'k', 0, 0, 0}));

    // Going away closes the session.
    d.script->queue(response(kResponseOk, 3));
    d.device.reset();
    EXPECT_EQ(d.script->sent().back(), encodeParamContainer(ContainerType::Command, kOpCloseSession, 3, {}));
}

TEST(MtpBulkDevice, ReadsADataPhaseOverManyTransfersAndAZeroLengthEnd) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{4}, std::size_t{500}, std::size_t{40000},
                                   std::size_t{3 * 1024 * 1024 + 77}}) {
        Opened d;
        d.script->queue(dataContainer(0x1009, 1, pattern(size)));
        // A container that filled whole packets is ended by a zero-length transfer.
        if ((size + kHeaderSize) % d.script->packetSize() == 0) d.script->queue({});
        d.script->queue(response(kResponseOk, 1));
        const auto r = d.device->execute(read(0x1009));
        ASSERT_TRUE(r.result) << size << ": " << r.result.message;
        EXPECT_EQ(r.dataIn.size, size);
        EXPECT_EQ(dataOf(r), pattern(size)) << size;
    }
}

TEST(MtpBulkDevice, RefusesWhatBreaksTheContainerRules) {
    const Bytes big = pattern(20000);
    Bytes tooMuch = dataContainer(0x1009, 1, big);
    tooMuch.resize(16384);  // the first transfer; the device then sends more than it announced
    Bytes shortTransfer = dataContainer(0x1009, 1, pattern(600));
    shortTransfer.resize(312);
    Bytes overlong = dataContainer(0x1009, 1, pattern(4));
    overlong.resize(40);
    // Only the header: the data would never be taken.
    const auto limitHeader = encodeDataHeader(0x1009, 1, kMaxDataPhase + 1);
    const Bytes aboveLimit(limitHeader.begin(), limitHeader.end());
    struct Case {
        const char* name;
        std::vector<Bytes> transfers;
        MtpStage stage;
        std::uint32_t error;
    };
    const Case cases[] = {
        {"data phase above the limit", {aboveLimit}, MtpStage::Command, platform::kErrorDataTooLarge},
        {"data of another operation", {dataContainer(0x1008, 1, pattern(8))}, MtpStage::Command,
         platform::kErrorInvalidDeviceData},
        {"a transfer longer than its container", {overlong}, MtpStage::Command, platform::kErrorInvalidDeviceData},
        {"a data phase that ends early", {shortTransfer}, MtpStage::Data, platform::kErrorInvalidDeviceData},
        {"an empty transfer before the data's end", {tooMuch, Bytes{}}, MtpStage::Data,
         platform::kErrorInvalidDeviceData},
        {"more data than announced", {tooMuch, pattern(4096)}, MtpStage::Data, platform::kErrorInvalidDeviceData},
        {"a response to another transaction after data", {dataContainer(0x1009, 1, pattern(8)), response(kResponseOk, 2)},
         MtpStage::Response, platform::kErrorInvalidDeviceData},
        {"a response shorter than its length", {dataContainer(0x1009, 1, pattern(8)),
                                                Bytes{0x10, 0, 0, 0, 3, 0, 1, 0x20, 1, 0, 0, 0}},
         MtpStage::Response, platform::kErrorInvalidDeviceData},
        {"an event in place of an answer", {Bytes{0x0C, 0, 0, 0, 4, 0, 1, 0x40, 1, 0, 0, 0}}, MtpStage::Command,
         platform::kErrorInvalidDeviceData},
        {"a length field below the header", {Bytes{0x02, 0, 0, 0, 3, 0, 1, 0x20, 1, 0, 0, 0}}, MtpStage::Command,
         platform::kErrorInvalidDeviceData},
        {"only empty transfers", {{}, {}, {}, {}, {}, {}}, MtpStage::Command, platform::kErrorTransferFailed},
    };
    for (const Case& c : cases) {
        Opened d;
        for (const Bytes& t : c.transfers) d.script->queue(t);
        const auto r = d.device->execute(read(0x1009));
        EXPECT_FALSE(r.result) << c.name;
        EXPECT_EQ(r.result.code, c.error) << c.name << ": " << r.result.message;
        EXPECT_EQ(r.failedStage, c.stage) << c.name;
        EXPECT_EQ(r.responseCode, 0) << c.name;
        if (c.stage != MtpStage::Response) {
            EXPECT_FALSE(r.dataIn.bytes) << c.name;
        }
        // Out of step from then on: the next operation is refused without a transfer.
        const auto sentBefore = d.script->sent().size();
        MtpOperation next;
        next.code = 0x1001;
        EXPECT_EQ(d.device->execute(next).result.code, platform::kErrorDeviceNotConnected) << c.name;
        EXPECT_EQ(d.script->sent().size(), sentBefore) << c.name;
    }
}

TEST(MtpBulkDevice, TransferFailuresNameTheirStage) {
    struct Case {
        const char* name;
        std::vector<Bytes> before;  // what came before the failure
        TransferStatus status;
        MtpStage stage;
        std::uint32_t error;
        bool dataKept;
    };
    const Case cases[] = {
        {"gone before its data", {}, TransferStatus::NoDevice, MtpStage::Command, platform::kErrorDeviceNotConnected,
         false},
        {"silent before its data", {}, TransferStatus::TimedOut, MtpStage::Command, platform::kErrorTransferTimeout,
         false},
        {"gone in its data", {[] {
             Bytes b = dataContainer(0x1009, 1, pattern(50000));
             b.resize(16384);
             return b;
         }()},
         TransferStatus::NoDevice, MtpStage::Data, platform::kErrorDeviceNotConnected, false},
        {"gone before the response", {dataContainer(0x1009, 1, pattern(10))}, TransferStatus::NoDevice,
         MtpStage::Response, platform::kErrorDeviceNotConnected, true},
        {"failed transfer before the response", {dataContainer(0x1009, 1, pattern(10))}, TransferStatus::Failed,
         MtpStage::Response, platform::kErrorTransferFailed, true},
    };
    for (const Case& c : cases) {
        Opened d;
        for (const Bytes& t : c.before) d.script->queue(t);
        d.script->queueFailure(c.status);
        const auto r = d.device->execute(read(0x1009));
        EXPECT_EQ(r.result.code, c.error) << c.name;
        EXPECT_EQ(r.failedStage, c.stage) << c.name;
        EXPECT_EQ(r.dataIn.bytes != nullptr, c.dataKept) << c.name;
        if (c.dataKept) {
            EXPECT_EQ(dataOf(r), pattern(10)) << c.name;
        }
    }

    // A command that cannot be sent.
    Opened d;
    d.script->failSends(TransferStatus::NoDevice);
    MtpOperation op;
    op.code = 0x9977;
    const auto r = d.device->execute(op);
    EXPECT_EQ(r.result.code, platform::kErrorDeviceNotConnected);
    EXPECT_EQ(r.failedStage, MtpStage::Command);
    d.device.reset();  // no close is tried on a device out of step
    EXPECT_EQ(d.script->receives(), 1);
}

TEST(MtpBulkDevice, RefusesOperationsItCannotSendWithoutTouchingTheDevice) {
    Opened readOnly(true);
    MtpOperation write;
    write.code = 0xEA78;
    write.dataPhase = MtpDataPhase::DataToWrite;
    const Bytes one = {1};
    write.dataOut = one;
    EXPECT_EQ(readOnly.device->execute(write).result.code, platform::kErrorAccessDenied);

    Opened d;
    MtpOperation six;
    six.code = 0x9977;
    six.params = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(d.device->execute(six).result.code, platform::kErrorInvalidArgument);
    EXPECT_EQ(d.script->sent().size(), 1u);  // the session's opening only
    EXPECT_EQ(readOnly.script->sent().size(), 1u);

    // Neither left the device out of step.
    d.script->queue(response(kResponseOk, 1));
    MtpOperation op;
    op.code = 0x9977;
    EXPECT_TRUE(d.device->execute(op).result);
}

TEST(MtpBulkDevice, ASessionTheDeviceRefusesFailsTheOpen) {
    auto script = std::make_shared<PipeScript>();
    script->queue(response(kResponseDeviceBusy, 0));
    BulkPipeDevice busy(script->pipe(), platform::MtpTimings{}, false);
    EXPECT_FALSE(busy.openSession());

    auto again = std::make_shared<PipeScript>();
    again->queue(response(kResponseSessionAlreadyOpen, 0, {1}));
    BulkPipeDevice open(again->pipe(), platform::MtpTimings{}, false);
    EXPECT_TRUE(open.openSession());
}

// A device keeps what it has not sent, across opens too: whole answers of other transactions that
// come before an operation's own are read off and dropped, the session's open included.
TEST(MtpBulkDevice, ReadsOffTheAnswersOfOtherTransactionsBeforeItsOwn) {
    auto script = std::make_shared<PipeScript>();
    // Left from an earlier open: a read's data phase over several transfers (whole packets, so
    // ended by a zero-length one) and its response, and the response of an operation without data.
    script->queue(dataContainer(0x1009, 3, pattern(40960 - kHeaderSize)));
    script->queue({});
    script->queue(response(kResponseOk, 3));
    script->queue(response(kResponseDeviceBusy, 4));
    script->queue(response(kResponseOk, 0));
    BulkPipeDevice device(script->pipe(), platform::MtpTimings{}, false);
    ASSERT_TRUE(device.openSession());

    // In the session: a late response ahead of a read's own data and response.
    script->queue(response(kResponseOk, 9));
    script->queue(dataContainer(0x1009, 1, pattern(100)));
    script->queue(response(kResponseOk, 1, {7}));
    const auto r = device.execute(read(0x1009));
    ASSERT_TRUE(r.result) << r.result.message;
    EXPECT_EQ(dataOf(r), pattern(100));
    EXPECT_EQ(r.responseParams, std::vector<std::uint32_t>{7});

    // And ahead of an operation without data.
    script->queue(response(kResponseOk, 1));
    script->queue(response(kResponseOk, 2, {8}));
    MtpOperation plain;
    plain.code = 0x9977;
    const auto p = device.execute(plain);
    ASSERT_TRUE(p.result) << p.result.message;
    EXPECT_EQ(p.responseParams, std::vector<std::uint32_t>{8});
}

// What is read off is bounded and checked as an answer of its own is.
TEST(MtpBulkDevice, AnswersOfOtherTransactionsAreReadOffWithinBounds) {
    const auto limitHeader = encodeDataHeader(0x1009, 7, kMaxDataPhase + 1);
    Bytes cutShort = dataContainer(0x1009, 7, pattern(600));
    cutShort.resize(312);
    Bytes badResponse = response(kResponseOk, 7);
    badResponse[0] = 16;
    std::vector<Bytes> tooMany;
    for (int i = 0; i <= BulkPipeDevice::kMaxStaleContainers; ++i) tooMany.push_back(response(kResponseOk, 100 + i));
    struct Case {
        const char* name;
        std::vector<Bytes> transfers;
        std::uint32_t error;
    };
    const Case cases[] = {
        {"only another transaction's data: its own never comes", {dataContainer(0x1009, 9, pattern(8))},
         platform::kErrorTransferTimeout},
        {"more answers of other transactions than the bound", tooMany, platform::kErrorInvalidDeviceData},
        {"another transaction's data above the limit", {Bytes(limitHeader.begin(), limitHeader.end())},
         platform::kErrorDataTooLarge},
        {"another transaction's data that ends early", {cutShort}, platform::kErrorInvalidDeviceData},
        {"another transaction's response shorter than its length", {badResponse}, platform::kErrorInvalidDeviceData},
    };
    for (const Case& c : cases) {
        Opened d;
        for (const Bytes& t : c.transfers) d.script->queue(t);
        const auto r = d.device->execute(read(0x1009));
        EXPECT_FALSE(r.result) << c.name;
        EXPECT_EQ(r.result.code, c.error) << c.name << ": " << r.result.message;
        EXPECT_EQ(r.failedStage, MtpStage::Command) << c.name;
    }
}

// A transaction that fails while the device may still hold part of it is wound down: a Cancel
// Request with its id, then the device's status until it is idle. A device that is gone is not
// asked; one that stays busy is asked only within the time for it.
TEST(MtpBulkDevice, AFailedTransactionIsCancelledAndTheStatusAskedUntilIdle) {
    const Bytes cancelOne = [] {
        const auto c = encodeCancelRequest(1);
        return Bytes(c.begin(), c.end());
    }();
    const PipeScript::ClassRequest cancel{kRequestCancel, cancelOne};
    const PipeScript::ClassRequest status{kRequestGetDeviceStatus, {}};
    struct Case {
        const char* name;
        TransferStatus failure;
        std::vector<PipeScript::ClassRequest> expected;
    };
    const Case cases[] = {
        {"timed out", TransferStatus::TimedOut, {cancel, status, status, status}},
        {"cancelled", TransferStatus::Cancelled, {cancel, status, status, status}},
        {"failed", TransferStatus::Failed, {cancel, status, status, status}},
        {"gone", TransferStatus::NoDevice, {}},
    };
    for (const Case& c : cases) {
        Opened d;
        const auto atOpen = d.script->classRequests();
        EXPECT_EQ(atOpen, std::vector<PipeScript::ClassRequest>{status}) << c.name;
        d.script->queueStatus({kResponseDeviceBusy, {}});
        d.script->queueStatus({kResponseTransactionCancelled, {}});
        d.script->queueFailure(c.failure);
        EXPECT_FALSE(d.device->execute(read(0x1009)).result) << c.name;
        auto after = d.script->classRequests();
        after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(atOpen.size()));
        EXPECT_EQ(after, c.expected) << c.name;
        EXPECT_TRUE(d.script->clearedHalts().empty()) << c.name;
    }

    // A device that answers busy for ever is left after the time for winding down.
    auto script = std::make_shared<PipeScript>();
    script->queue(response(kResponseOk, 0));
    BulkPipeDevice device(script->pipe(), platform::MtpTimings{.close = std::chrono::milliseconds(100)}, false);
    ASSERT_TRUE(device.openSession());
    for (int i = 0; i < 1000; ++i) script->queueStatus({kResponseDeviceBusy, {}});
    script->queueFailure(TransferStatus::TimedOut);
    EXPECT_FALSE(device.execute(read(0x1009)).result);
    const auto asked = script->classRequests().size();
    EXPECT_GE(asked, 3u);
    EXPECT_LT(asked, 100u);
}

// A pipe the device halted stays halted until the PC clears it: cleared once, after the device's
// status named it, and also when the device does not tell its status; a halt left from before is
// cleared at the open, before the session's command.
TEST(MtpBulkDevice, AHaltedPipeIsClearedOnce) {
    {
        Opened d;
        d.script->queueStatus({kResponseTransactionCancelled, {0x81}});
        d.script->queueFailure(TransferStatus::Stalled);
        const auto r = d.device->execute(read(0x1009));
        EXPECT_EQ(r.result.code, platform::kErrorTransferFailed);
        EXPECT_EQ(d.script->clearedHalts(), std::vector<PipeEnd>{PipeEnd::In});
        const auto asked = d.script->classRequests();
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.back().request, kRequestGetDeviceStatus);
    }
    {
        Opened d;
        d.script->refuseClassRequests();
        d.script->queueFailure(TransferStatus::Stalled);
        EXPECT_FALSE(d.device->execute(read(0x1009)).result);
        EXPECT_EQ(d.script->clearedHalts(), std::vector<PipeEnd>{PipeEnd::In});
    }
    {
        Opened d;
        d.script->failSends(TransferStatus::Stalled);
        MtpOperation op;
        op.code = 0x9977;
        EXPECT_FALSE(d.device->execute(op).result);
        EXPECT_EQ(d.script->clearedHalts(), std::vector<PipeEnd>{PipeEnd::Out});
    }
    auto script = std::make_shared<PipeScript>();
    script->queueStatus({kResponseOk, {0x01, 0x81}});
    script->queue(response(kResponseOk, 0));
    BulkPipeDevice device(script->pipe(), platform::MtpTimings{}, false);
    EXPECT_TRUE(device.openSession());
    EXPECT_EQ(script->clearedHalts(), (std::vector<PipeEnd>{PipeEnd::Out, PipeEnd::In}));
}
