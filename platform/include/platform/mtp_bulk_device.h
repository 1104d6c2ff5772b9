#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "platform/mtp_container.h"
#include "platform/portable_device.h"

namespace platform::mtp {

// Stalled: the device halted the endpoint; it stays halted until the PC clears it.
enum class TransferStatus { Ok, TimedOut, NoDevice, Failed, Cancelled, Stalled };

enum class PipeEnd { In, Out };

// The two bulk pipes of a device's MTP interface. A transfer ends when its buffer is full or the
// device ends it with a short (or zero-length) packet, as on a USB bulk pipe.
class IBulkPipe {
public:
    virtual ~IBulkPipe() = default;
    // The pipe's packet size; receive buffers are whole multiples of it.
    virtual std::size_t packetSize() const = 0;
    // Sends bytes as one transfer (the pipe ends it with a zero-length packet when it fills whole
    // packets).
    virtual TransferStatus send(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) = 0;
    // Receives one transfer into buffer; received tells how many bytes came.
    virtual TransferStatus receive(std::span<std::uint8_t> buffer, std::size_t& received,
                                   std::chrono::milliseconds timeout) = 0;
    // From any thread: a transfer under way, and every later one, ends at once with Cancelled.
    // The requests on the control pipe below still go: they wind the device's transaction down.
    virtual void cancel() = 0;
    // A still-image class request to the interface (mtp_container.h): data to the device, or an
    // answer from it into buffer. Stalled when the device refuses the request.
    virtual TransferStatus classRequestOut(std::uint8_t request, std::span<const std::uint8_t> data,
                                           std::chrono::milliseconds timeout) = 0;
    virtual TransferStatus classRequestIn(std::uint8_t request, std::span<std::uint8_t> buffer, std::size_t& received,
                                          std::chrono::milliseconds timeout) = 0;
    // CLEAR_FEATURE(ENDPOINT_HALT) of the bulk endpoint of that direction.
    virtual TransferStatus clearHalt(PipeEnd end, std::chrono::milliseconds timeout) = 0;
};

// A portable device over its bulk pipes: one session, opened with open(), in which each operation
// is a command container, the data containers of its data phase, and a response container, tied
// together by a transaction id. Every length the device writes is checked against what it sent,
// every transfer has a time-out, and a data phase above kMaxDataPhase is refused.
//
// A device keeps what it has not sent: the late answer to a transaction the PC gave up (in this
// open or an earlier one, by this program or another) waits in its bulk-in pipe. So a transaction
// that fails while the device may still hold part of it is wound down (a Cancel Request with its
// id, the device's status polled until it is idle, the halted pipes cleared), and whole answers of
// other transactions that come before an operation's own answer are read off and dropped.
class BulkPipeDevice final : public IPortableDevice {
public:
    BulkPipeDevice(std::unique_ptr<IBulkPipe> pipe, MtpTimings timings, bool readOnly);
    // Closes the session (bounded by timings.close) unless the device is out of step.
    ~BulkPipeDevice() override;
    BulkPipeDevice(const BulkPipeDevice&) = delete;
    BulkPipeDevice& operator=(const BulkPipeDevice&) = delete;

    // Opens session 1 (an already open session is taken as it is).
    CallResult openSession();

    MtpOperationResult execute(const MtpOperation& operation) override;
    bool readOnly() const override { return readOnly_; }
    void cancel() override;

    // A transfer of the first container of an answer: large enough for a whole parameter container
    // and the start of a data phase.
    static constexpr std::size_t kFirstTransfer = 16 * 1024;
    // At most this much is asked for in one transfer of a data phase.
    static constexpr std::size_t kDataTransfer = 1024 * 1024;
    // Zero-length transfers taken while waiting for a container (the end of a data phase that
    // filled whole packets comes as one).
    static constexpr int kMaxEmptyTransfers = 4;
    // Whole answers of other transactions read off before an operation's own; one more fails it.
    static constexpr int kMaxStaleContainers = 16;
    // How often the device's status is asked while it winds a transaction down.
    static constexpr std::chrono::milliseconds kStatusPoll{20};

private:
    MtpOperationResult run(const MtpOperation& operation, std::uint32_t transactionId);
    TransferStatus receiveContainer(std::span<std::uint8_t> buffer, std::size_t& received,
                                    std::chrono::steady_clock::time_point deadline);
    std::chrono::milliseconds transferTimeout(std::chrono::steady_clock::time_point deadline) const;
    std::uint32_t nextTransactionId();
    // A transfer of the pipes, with a halt it meets noted for recover().
    TransferStatus send(std::span<const std::uint8_t> bytes, std::chrono::steady_clock::time_point deadline);
    TransferStatus receive(std::span<std::uint8_t> buffer, std::size_t& received,
                           std::chrono::steady_clock::time_point deadline);
    // Reads off the rest of a data container of another transaction whose first transfer brought
    // `got` bytes into a buffer of `first` bytes.
    CallResult skipData(const ContainerHeader& header, std::size_t got, std::size_t first,
                        std::chrono::steady_clock::time_point deadline);
    // Asks the device's status until it is idle or the deadline comes, clearing the pipes it names
    // halted, then the ones a transfer found halted.
    void settle(std::chrono::steady_clock::time_point deadline);
    // Winds down a transaction that failed, within timings.close (the short budget of a goodbye):
    // its Cancel Request, then settle().
    void recover(std::uint32_t transactionId);

    std::mutex mutex_;  // one operation at a time
    std::unique_ptr<IBulkPipe> pipe_;
    const MtpTimings timings_;
    const bool readOnly_;
    bool sessionOpen_ = false;
    bool outOfStep_ = false;
    bool haltedIn_ = false;  // a transfer found the pipe halted; cleared by settle()
    bool haltedOut_ = false;
    std::atomic<bool> cancelled_{false};  // set without the operation's lock
    std::uint32_t transactionId_ = 0;
};

// The failure a transfer status stands for.
CallResult transferFailure(TransferStatus status);

}  // namespace platform::mtp
