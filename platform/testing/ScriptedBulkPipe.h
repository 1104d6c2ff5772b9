#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/mtp_bulk_device.h"

namespace platform::testing {

// The bulk pipes of a device that answers from a script, for the container rules of
// mtp::BulkPipeDevice. Each receive takes the next scripted transfer (the part of it that fits the
// buffer, the rest staying for the next receive, as on a USB pipe); with nothing scripted a receive
// times out. What the PC sends is recorded. The script outlives the pipe, which the device owns.
class PipeScript : public std::enable_shared_from_this<PipeScript> {
public:
    explicit PipeScript(std::size_t packetSize = 512) : packetSize_(packetSize) {}

    // A pipe reading this script.
    std::unique_ptr<mtp::IBulkPipe> pipe();

    // The device sends this transfer (may be empty: a zero-length packet).
    void queue(std::vector<std::uint8_t> transfer);
    // The next receive fails with this status.
    void queueFailure(mtp::TransferStatus status);
    // Every send from now on answers this status.
    void failSends(mtp::TransferStatus status);
    // The device's answers to Get Device Status, oldest first; with none left it answers idle.
    void queueStatus(mtp::DeviceStatus status);
    // Every class request from now on is refused (the device stalls it).
    void refuseClassRequests();
    struct ClassRequest {
        std::uint8_t request = 0;
        std::vector<std::uint8_t> data;  // of a request to the device
        bool operator==(const ClassRequest&) const = default;
    };
    // Class requests the PC made, and the halts it cleared, oldest first.
    std::vector<ClassRequest> classRequests() const;
    std::vector<mtp::PipeEnd> clearedHalts() const;
    // Transfers the PC sent, oldest first.
    std::vector<std::vector<std::uint8_t>> sent() const;
    // Receives made so far.
    int receives() const;

    std::size_t packetSize() const { return packetSize_; }
    mtp::TransferStatus send(std::span<const std::uint8_t> bytes);
    mtp::TransferStatus receive(std::span<std::uint8_t> buffer, std::size_t& received);
    mtp::TransferStatus classRequest(std::uint8_t request, std::span<const std::uint8_t> data,
                                     std::span<std::uint8_t> answer, std::size_t& answered);
    mtp::TransferStatus clearHalt(mtp::PipeEnd end);

private:
    struct Step {
        std::vector<std::uint8_t> bytes;
        std::size_t offset = 0;
        mtp::TransferStatus status = mtp::TransferStatus::Ok;
    };
    const std::size_t packetSize_;
    mutable std::mutex mutex_;
    std::deque<Step> steps_;
    std::vector<std::vector<std::uint8_t>> sent_;
    mtp::TransferStatus sendStatus_ = mtp::TransferStatus::Ok;
    int receives_ = 0;
    std::deque<mtp::DeviceStatus> statuses_;
    bool refuseClassRequests_ = false;
    std::vector<ClassRequest> classRequests_;
    std::vector<mtp::PipeEnd> cleared_;
};

}  // namespace platform::testing
