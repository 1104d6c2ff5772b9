/*
 * Runs MTP operations against a device over a bulk pipe, one at a time: a command container goes
 * out, an optional data container follows in either direction, and a response container ends the
 * exchange. openSession() comes first and restarts the transaction ids; execute() then checks each
 * operation and hands it to run(), which does the whole exchange under one deadline. When an
 * exchange breaks midway, run() marks the object out of step and asks the device to give the
 * transaction up, and execute() refuses what follows. Operations hold one mutex throughout, while
 * cancel() works beside it through an atomic flag and the pipe.
 */
#include "platform/mtp_bulk_device.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mtp_container.h"

namespace platform::mtp {
namespace {

// Rounds up to whole packets: with packets of 512, 1000 becomes 1511 / 512 * 512 = 1024, 512 stays
// 512 and 0 stays 0. The packet size is a divisor, so it must not be 0.
std::size_t roundUp(std::size_t n, std::size_t packet) { return (n + packet - 1) / packet * packet; }

CallResult invalidData(const std::string& why) {
    return CallResult::failure(kErrorInvalidDeviceData, "the device broke the container rules: " + why);
}

}  // namespace

// Maps a pipe status to the error callers see. Stalled and Failed share one code and differ only
// in their text, while NoDevice has its own, which run() relies on to skip recovery. A status
// without a case of its own drops to the last return and counts as a failure, never as success.
CallResult transferFailure(TransferStatus status) {
    switch (status) {
        case TransferStatus::Ok: return CallResult::success();
        case TransferStatus::TimedOut: return CallResult::failure(kErrorTransferTimeout, "a transfer timed out");
        case TransferStatus::NoDevice: return CallResult::failure(kErrorDeviceNotConnected, "the device is gone");
        case TransferStatus::Cancelled: return CallResult::failure(kErrorCancelled, "the operation was cancelled");
        case TransferStatus::Stalled: return CallResult::failure(kErrorTransferFailed, "the device halted the pipe");
        case TransferStatus::Failed: break;
    }
    return CallResult::failure(kErrorTransferFailed, "the transfer failed");
}

BulkPipeDevice::BulkPipeDevice(std::unique_ptr<IBulkPipe> pipe, MtpTimings timings, bool readOnly)
    : pipe_(std::move(pipe)), timings_(timings), readOnly_(readOnly) {}

BulkPipeDevice::~BulkPipeDevice() {
    std::lock_guard lock(mutex_);
    // CloseSession is sent only while the exchange is in step. After a failed or cancelled
    // transfer the pipes may still hold parts of another container, and the command would land in
    // the middle of that.
    if (!sessionOpen_ || outOfStep_ || cancelled_.load()) return;
    MtpOperation close;
    close.code = kOpCloseSession;
    const std::uint32_t id = nextTransactionId();
    // The close is bounded by its own, shorter budget: a device that went needs no goodbye.
    const auto deadline = std::chrono::steady_clock::now() + timings_.close;
    const auto command = encodeParamContainer(ContainerType::Command, close.code, id, {});
    // Goes to the pipe directly instead of through run(), which would allow the longer operation
    // budget and start a recovery on failure.
    if (pipe_->send(command, std::min(timings_.close, timings_.transfer)) != TransferStatus::Ok) return;
    // The response is read off although nobody looks at it, so that it does not wait in the pipe
    // for whoever opens the device next.
    std::vector<std::uint8_t> buffer(roundUp(kMaxParamContainer, pipe_->packetSize()));
    std::size_t received = 0;
    (void)receiveContainer(buffer, received, deadline);
}

CallResult BulkPipeDevice::openSession() {
    std::lock_guard lock(mutex_);
    MtpOperation open;
    open.code = kOpOpenSession;
    // The parameter is the session id, which MTP requires to be other than 0.
    open.params = {1};
    // A device left busy or with a halted pipe by an earlier program is brought to idle first.
    settle(std::chrono::steady_clock::now() + timings_.close);
    // OpenSession is the one operation whose transaction id is 0; the session's own start at 1.
    // Answers the device still held for an earlier open come before its answer and are read off.
    transactionId_ = 0;
    // Calls run() and not execute(), which would lock mutex_ a second time and draw its id from
    // the counter, giving 1 instead of the required 0.
    const MtpOperationResult r = run(open, 0);
    if (!r.result) return r.result;
    // A session that is already open is taken over as it is. The counter stands at 0 either way,
    // so the first operation after this gets id 1.
    if (r.responseCode != kResponseOk && r.responseCode != kResponseSessionAlreadyOpen) {
        char code[8];
        std::snprintf(code, sizeof code, "%04X", r.responseCode);
        return CallResult::failure(kErrorTransferFailed, std::string("the device refused a session: 0x") + code);
    }
    sessionOpen_ = true;
    return CallResult::success();
}

void BulkPipeDevice::cancel() {
    // Not under the operation's lock, which the operation under way holds: the pipe ends its
    // transfer, and the operation fails and leaves.
    cancelled_.store(true);
    // The flag is set before the pipe is stopped, so an execute() that was waiting for the lock
    // finds it set once the interrupted operation leaves. Nothing here clears it again: cancelling
    // ends the use of this object, not just one operation.
    pipe_->cancel();
}

// The checks run before anything is sent, so a refused operation leaves the device in step and
// uses up no transaction id. A refusal reports the Command stage, meaning the device saw none of
// it. The lock is held until run() returns, which keeps the containers of two operations from
// mixing on the pipe.
MtpOperationResult BulkPipeDevice::execute(const MtpOperation& operation) {
    std::lock_guard lock(mutex_);
    MtpOperationResult refused;
    if (cancelled_.load()) {
        refused.result = transferFailure(TransferStatus::Cancelled);
    } else if (outOfStep_) {
        refused.result = CallResult::failure(kErrorDeviceNotConnected,
                                             "an earlier transfer failed; the device must be opened again");
    } else if (operation.params.size() > kMaxParams) {
        refused.result = CallResult::failure(kErrorInvalidArgument, "more than five operation parameters");
    } else if (operation.dataPhase == MtpDataPhase::DataToWrite && readOnly_) {
        refused.result = CallResult::failure(kErrorAccessDenied, "the device was opened for reading only");
    } else if (operation.dataOut.size() > kMaxDataPhase) {
        refused.result = CallResult::failure(kErrorDataTooLarge, "the data phase is above the limit");
    } else {
        return run(operation, nextTransactionId());
    }
    refused.failedStage = MtpStage::Command;
    return refused;
}

std::uint32_t BulkPipeDevice::nextTransactionId() {
    // MTP reserves 0 and 0xFFFFFFFF, so the id after 0xFFFFFFFE is 1.
    if (++transactionId_ == 0 || transactionId_ == 0xFFFFFFFF) transactionId_ = 1;
    return transactionId_;
}

std::chrono::milliseconds BulkPipeDevice::transferTimeout(std::chrono::steady_clock::time_point deadline) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A transfer gets the time left, but no more than its own limit: with a limit of 5000 ms,
    // 20000 ms left gives 5000 and 300 ms left gives 300. Past the deadline it still gives 1 ms,
    // so settle() and recover() make a brief attempt, whereas send() and receive() test the
    // deadline themselves. The limit must be at least 1 ms, because std::clamp needs ordered
    // bounds.
    return std::clamp(left, std::chrono::milliseconds(1), timings_.transfer);
}

TransferStatus BulkPipeDevice::send(std::span<const std::uint8_t> bytes, std::chrono::steady_clock::time_point deadline) {
    if (std::chrono::steady_clock::now() >= deadline) return TransferStatus::TimedOut;
    const TransferStatus status = pipe_->send(bytes, transferTimeout(deadline));
    // Remembered for settle(), which clears the halt on this side even if the device's status does
    // not mention the endpoint.
    if (status == TransferStatus::Stalled) haltedOut_ = true;
    return status;
}

TransferStatus BulkPipeDevice::receive(std::span<std::uint8_t> buffer, std::size_t& received,
                                       std::chrono::steady_clock::time_point deadline) {
    received = 0;
    if (std::chrono::steady_clock::now() >= deadline) return TransferStatus::TimedOut;
    const TransferStatus status = pipe_->receive(buffer, received, transferTimeout(deadline));
    if (status == TransferStatus::Stalled) haltedIn_ = true;
    return status;
}

// Asks the device for its status until it reports OK with no halted endpoint, clearing the halts
// it names on the way. It reports no result: when the time runs out or the status cannot be read,
// it simply stops waiting.
void BulkPipeDevice::settle(std::chrono::steady_clock::time_point deadline) {
    bool clearedIn = false;
    bool clearedOut = false;
    auto clear = [&](PipeEnd end) {
        // Each end is cleared at most once per call, and it is marked before the attempt, so a
        // clear that fails is not repeated on every poll.
        bool& cleared = end == PipeEnd::In ? clearedIn : clearedOut;
        if (cleared) return;
        cleared = true;
        (void)pipe_->clearHalt(end, transferTimeout(deadline));
    };
    for (;;) {
        std::array<std::uint8_t, kMaxDeviceStatus> answer{};
        std::size_t got = 0;
        const TransferStatus s = pipe_->classRequestIn(kRequestGetDeviceStatus, answer, got, transferTimeout(deadline));
        if (s == TransferStatus::NoDevice) return;
        // A device that does not tell its status is taken as idle.
        const auto status = s == TransferStatus::Ok ? readDeviceStatus(std::span(answer.data(), std::min(got, answer.size())))
                                                    : std::nullopt;
        // Leaves the loop rather than the method, so halts met on the PC's side are still cleared
        // below.
        if (!status) break;
        // The top bit of a USB endpoint address gives its direction: 0x81 is an In endpoint, 0x02
        // an Out one.
        for (const std::uint8_t endpoint : status->haltedEndpoints) clear((endpoint & 0x80) ? PipeEnd::In : PipeEnd::Out);
        // An OK that still lists halted endpoints is not enough; the status is asked for again
        // after the clearing.
        if (status->code == kResponseOk && status->haltedEndpoints.empty()) break;
        // Stops early if the next pause would reach the deadline, instead of sleeping past it.
        if (std::chrono::steady_clock::now() + kStatusPoll >= deadline) break;
        std::this_thread::sleep_for(kStatusPoll);
    }
    // A halt the PC met is cleared also where the device's status did not name it: the PC's side
    // of the endpoint stays halted until then.
    if (haltedIn_) clear(PipeEnd::In);
    if (haltedOut_) clear(PipeEnd::Out);
    haltedIn_ = haltedOut_ = false;
}

void BulkPipeDevice::recover(std::uint32_t transactionId) {
    const auto deadline = std::chrono::steady_clock::now() + timings_.close;
    const auto request = encodeCancelRequest(transactionId);
    // Only a missing device ends the recovery here. If the cancel request fails in another way,
    // settle() still runs, on what is left of the same budget.
    if (pipe_->classRequestOut(kRequestCancel, request, transferTimeout(deadline)) == TransferStatus::NoDevice) return;
    settle(deadline);
}

// Reads off the rest of a data container that belongs to another transaction, so that the next
// receive starts at a container boundary. Here got counts the bytes already read, header included,
// and first is the size of the buffer they were read into. The header's length must be at least
// kHeaderSize, or the subtraction below wraps around.
CallResult BulkPipeDevice::skipData(const ContainerHeader& header, std::size_t got, std::size_t first,
                                    std::chrono::steady_clock::time_point deadline) {
    if (header.length - kHeaderSize > kMaxDataPhase) {
        return CallResult::failure(kErrorDataTooLarge, "data of another transaction above the limit");
    }
    if (got > header.length) return invalidData("a transfer longer than its container");
    std::size_t left = header.length - got;
    // A transfer that did not fill its buffer was ended by the device, so the missing bytes will
    // not come.
    if (left > 0 && got < first) return invalidData("data of another transaction ended before its length");
    const std::size_t packet = std::max<std::size_t>(pipe_->packetSize(), 1);
    std::vector<std::uint8_t> scratch;
    while (left > 0) {
        if (scratch.empty()) scratch.resize(std::min(roundUp(left, packet), roundUp(kDataTransfer, packet)));
        // Whole packets are requested even for the tail. For a container of 1000 bytes with 512
        // read and packets of 512, 488 are left and 512 are requested; the device's short transfer
        // of 488 brings left to 0.
        const std::size_t want = std::min(roundUp(left, packet), scratch.size());
        std::size_t n = 0;
        if (const auto s = receive(std::span(scratch.data(), want), n, deadline); s != TransferStatus::Ok) {
            return transferFailure(s);
        }
        if (n > left) return invalidData("more data than the container announced");
        if (n < want && n < left) return invalidData("data of another transaction ended before its length");
        left -= n;
    }
    return CallResult::success();
}

TransferStatus BulkPipeDevice::receiveContainer(std::span<std::uint8_t> buffer, std::size_t& received,
                                                std::chrono::steady_clock::time_point deadline) {
    // Reads past empty transfers, such as the zero-length packet a device may send after data that
    // ends exactly on a packet boundary. Up to kMaxEmptyTransfers of them are passed over; one
    // more counts as a failure, so a device sending nothing else cannot hold the loop.
    for (int empty = 0; empty <= kMaxEmptyTransfers; ++empty) {
        if (std::chrono::steady_clock::now() >= deadline) return TransferStatus::TimedOut;
        received = 0;
        const TransferStatus status = receive(buffer, received, deadline);
        if (status != TransferStatus::Ok) return status;
        if (received > buffer.size()) return TransferStatus::Failed;
        if (received > 0) return TransferStatus::Ok;
    }
    return TransferStatus::Failed;
}

MtpOperationResult BulkPipeDevice::run(const MtpOperation& operation, std::uint32_t transactionId) {
    const auto deadline = std::chrono::steady_clock::now() + timings_.operation;
    MtpOperationResult result;
    // Any failure from here on leaves the pipes in an unknown place of the exchange, and the device
    // perhaps with the rest of the transaction still to send: it is told to give it up.
    auto failed = [&](MtpStage stage, CallResult why) {
        // From here on execute() refuses every operation and the destructor sends no CloseSession.
        outOfStep_ = true;
        if (why.code != kErrorDeviceNotConnected) recover(transactionId);
        result.result = std::move(why);
        result.failedStage = stage;
        result.responseCode = 0;
        result.responseParams.clear();
        // Data is handed on only when the whole data phase came.
        if (stage != MtpStage::Response) result.dataIn = {};
        // The result is captured by reference, so a plain return would copy it; the move hands
        // over the data buffer instead.
        return std::move(result);
    };
    auto transfer = [&](std::span<const std::uint8_t> bytes) { return send(bytes, deadline); };

    const auto command = encodeParamContainer(ContainerType::Command, operation.code, transactionId, operation.params);
    if (const auto s = transfer(command); s != TransferStatus::Ok) return failed(MtpStage::Command, transferFailure(s));
    if (operation.dataPhase == MtpDataPhase::DataToWrite) {
        // The cast relies on execute() having held dataOut to kMaxDataPhase; openSession() passes
        // no data.
        const auto size = static_cast<std::uint32_t>(operation.dataOut.size());
        // Header and payload go out in one send, because a header sent alone would end the bulk
        // transfer with a short packet. The whole container therefore shares a single transfer
        // timeout, whatever its size.
        std::vector<std::uint8_t> container(kHeaderSize + size);
        const auto header = encodeDataHeader(operation.code, transactionId, size);
        std::memcpy(container.data(), header.data(), kHeaderSize);
        if (size > 0) std::memcpy(container.data() + kHeaderSize, operation.dataOut.data(), size);
        if (const auto s = transfer(container); s != TransferStatus::Ok) return failed(MtpStage::Data, transferFailure(s));
    }

    // For a read, the device's first container starts its data phase: until it came, the device has
    // not begun the operation's data.
    const MtpStage firstStage = operation.dataPhase == MtpDataPhase::DataToRead ? MtpStage::Command : MtpStage::Response;
    const std::size_t packet = std::max<std::size_t>(pipe_->packetSize(), 1);
    std::vector<std::uint8_t> first(roundUp(kFirstTransfer, packet));
    std::size_t got = 0;
    std::string why;
    bool dataCame = false;
    std::optional<ContainerHeader> header;
    // Whole answers of other transactions come before this one's: a device's late answers to
    // transactions given up (they wait in its pipe until someone reads them).
    for (int stale = 0;; ++stale) {
        if (const auto s = receiveContainer(first, got, deadline); s != TransferStatus::Ok) {
            return failed(firstStage, transferFailure(s));
        }
        header = readHeader(std::span(first.data(), got), &why);
        if (!header) return failed(firstStage, invalidData(why));
        const bool answer = header->type == static_cast<std::uint16_t>(ContainerType::Data) ||
                            header->type == static_cast<std::uint16_t>(ContainerType::Response);
        // A container of any other type also leaves the loop and is then read as a response below.
        if (!answer || header->transactionId == transactionId) break;
        // The counter holds the containers already skipped: with a limit of 3, three are passed
        // over and the fourth fails the operation.
        if (stale == kMaxStaleContainers) return failed(firstStage, invalidData("too many answers of other transactions"));
        if (header->type == static_cast<std::uint16_t>(ContainerType::Data)) {
            if (auto skipped = skipData(*header, got, first.size(), deadline); !skipped) {
                return failed(firstStage, std::move(skipped));
            }
        } else if (!readParamContainer(std::span(first.data(), got), ContainerType::Response, &why)) {
            return failed(firstStage, invalidData(why));
        }
    }

    if (header->type == static_cast<std::uint16_t>(ContainerType::Data)) {
        if (operation.dataPhase != MtpDataPhase::DataToRead) {
            return failed(MtpStage::Response, invalidData("data for an operation that reads none"));
        }
        if (header->code != operation.code) return failed(MtpStage::Command, invalidData("data of another operation"));
        const std::uint32_t payload = header->length - static_cast<std::uint32_t>(kHeaderSize);
        if (payload > kMaxDataPhase) {
            return failed(MtpStage::Command,
                          CallResult::failure(kErrorDataTooLarge, "the device announced a data phase above the limit"));
        }
        // Also keeps the copy below within bounds, since the bytes after the header then cannot
        // exceed the payload.
        if (got > header->length) return failed(MtpStage::Command, invalidData("a transfer longer than its container"));
        // Room for whole packets past the end, so no transfer is ever given less than the device
        // may send in it.
        const std::size_t capacity = roundUp(payload, packet) + packet;
        result.dataIn.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        std::size_t have = got - kHeaderSize;
        std::memcpy(result.dataIn.bytes.get(), first.data() + kHeaderSize, have);
        bool ended = got < first.size();
        while (have < payload) {
            if (ended) return failed(MtpStage::Data, invalidData("the data phase ended before its length"));
            // The header shared the first transfer, so have is seldom a multiple of the packet.
            // With packets of 512, a payload of 1000 and 500 bytes in place, 512 are requested and
            // end at 1012, past the payload but inside the capacity of 1536. The spare packet in
            // the capacity keeps this request whole.
            const std::size_t want = std::min({roundUp(payload - have, packet), capacity - have,
                                               roundUp(kDataTransfer, packet)});
            if (std::chrono::steady_clock::now() >= deadline) {
                return failed(MtpStage::Data, transferFailure(TransferStatus::TimedOut));
            }
            std::size_t n = 0;
            const auto s = receive(std::span(result.dataIn.bytes.get() + have, want), n, deadline);
            if (s != TransferStatus::Ok) return failed(MtpStage::Data, transferFailure(s));
            if (n > want) return failed(MtpStage::Data, transferFailure(TransferStatus::Failed));
            have += n;
            ended = n < want;
            // The request was rounded up, so a device that sends too much shows up here and not as
            // a pipe error.
            if (have > payload) return failed(MtpStage::Data, invalidData("more data than the container announced"));
        }
        result.dataIn.size = payload;
        // An empty data phase is handed on as size 0 without a buffer.
        if (payload == 0) result.dataIn.bytes.reset();
        dataCame = true;
        // The response goes into the same buffer and count as the first container, so the parsing
        // below serves operations with and without a data phase.
        if (const auto s = receiveContainer(first, got, deadline); s != TransferStatus::Ok) {
            return failed(MtpStage::Response, transferFailure(s));
        }
    }

    // A read the device answered without a data phase never began its data.
    const MtpStage responseStage = dataCame ? MtpStage::Response : firstStage;
    const auto response = readParamContainer(std::span(first.data(), got), ContainerType::Response, &why);
    if (!response) return failed(responseStage, invalidData(why));
    // The loop above matched the id of the first container only; a response that follows a data
    // phase is checked here for the first time.
    if (response->header.transactionId != transactionId) {
        return failed(responseStage, invalidData("a response to another transaction"));
    }
    // Success means that the exchange was completed. The device may still have refused the
    // operation, which only responseCode tells, so callers must look at both, as openSession()
    // does.
    result.result = CallResult::success();
    result.responseCode = response->header.code;
    result.responseParams = response->params;
    return result;
}

}  // namespace platform::mtp
