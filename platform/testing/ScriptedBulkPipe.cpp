/*
 * Plays the device end of a bulk pipe from queues that a test fills beforehand. ScriptedPipe only
 * forwards to its PipeScript, which hands out queued steps from the front and appends what the PC
 * side does to its records. One mutex guards the queues, records and switches, so a test may queue
 * or look while another thread uses the pipe. The record accessors return copies for the same
 * reason.
 */
#include "ScriptedBulkPipe.h"

#include <algorithm>
#include <cstring>

namespace platform::testing {
namespace {

// Shares ownership of the script, so the script stays valid as long as the pipe does. The timeouts
// are dropped, because a script never waits: an unscripted receive answers TimedOut at once.
class ScriptedPipe final : public mtp::IBulkPipe {
public:
    explicit ScriptedPipe(std::shared_ptr<PipeScript> script) : script_(std::move(script)) {}
    std::size_t packetSize() const override { return script_->packetSize(); }
    mtp::TransferStatus send(std::span<const std::uint8_t> bytes, std::chrono::milliseconds) override {
        return script_->send(bytes);
    }
    mtp::TransferStatus receive(std::span<std::uint8_t> buffer, std::size_t& received,
                                std::chrono::milliseconds) override {
        return script_->receive(buffer, received);
    }
    // A script answers at once: nothing to give up.
    void cancel() override {}
    mtp::TransferStatus classRequestOut(std::uint8_t request, std::span<const std::uint8_t> data,
                                        std::chrono::milliseconds) override {
        // A request to the device brings no data back, so the empty answer span and this count are
        // only there to fill the shared signature.
        std::size_t none = 0;
        return script_->classRequest(request, data, {}, none);
    }
    mtp::TransferStatus classRequestIn(std::uint8_t request, std::span<std::uint8_t> buffer, std::size_t& received,
                                       std::chrono::milliseconds) override {
        return script_->classRequest(request, {}, buffer, received);
    }
    mtp::TransferStatus clearHalt(mtp::PipeEnd end, std::chrono::milliseconds) override { return script_->clearHalt(end); }

private:
    std::shared_ptr<PipeScript> script_;
};

}  // namespace

// The script must already be held by a shared_ptr, otherwise shared_from_this throws
// std::bad_weak_ptr.
std::unique_ptr<mtp::IBulkPipe> PipeScript::pipe() { return std::make_unique<ScriptedPipe>(shared_from_this()); }

void PipeScript::queue(std::vector<std::uint8_t> transfer) {
    std::lock_guard lock(mutex_);
    // An empty transfer is a step too: receive answers it with Ok and 0 bytes, which differs from
    // the TimedOut of an empty queue.
    steps_.push_back(Step{std::move(transfer)});
}

void PipeScript::queueFailure(mtp::TransferStatus status) {
    std::lock_guard lock(mutex_);
    steps_.push_back(Step{{}, 0, status});
}

void PipeScript::failSends(mtp::TransferStatus status) {
    std::lock_guard lock(mutex_);
    sendStatus_ = status;
}

std::vector<std::vector<std::uint8_t>> PipeScript::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

int PipeScript::receives() const {
    std::lock_guard lock(mutex_);
    return receives_;
}

mtp::TransferStatus PipeScript::send(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    // A failed send is not recorded, so sent() lists accepted transfers only.
    if (sendStatus_ != mtp::TransferStatus::Ok) return sendStatus_;
    sent_.emplace_back(bytes.begin(), bytes.end());
    return mtp::TransferStatus::Ok;
}

mtp::TransferStatus PipeScript::receive(std::span<std::uint8_t> buffer, std::size_t& received) {
    std::lock_guard lock(mutex_);
    // Counted before the outcome is known, so time-outs and scripted failures count as well.
    ++receives_;
    received = 0;
    if (steps_.empty()) return mtp::TransferStatus::TimedOut;
    Step& step = steps_.front();
    if (step.status != mtp::TransferStatus::Ok) {
        // Copied first, because pop_front destroys the step that the reference points to.
        const auto status = step.status;
        steps_.pop_front();
        return status;
    }
    // A 700-byte transfer read through a 512-byte buffer gives 512 bytes, then the remaining 188,
    // and only then is the step dropped.
    const std::size_t n = std::min(buffer.size(), step.bytes.size() - step.offset);
    if (n > 0) std::memcpy(buffer.data(), step.bytes.data() + step.offset, n);
    step.offset += n;
    if (step.offset == step.bytes.size()) steps_.pop_front();
    received = n;
    return mtp::TransferStatus::Ok;
}

void PipeScript::queueStatus(mtp::DeviceStatus status) {
    std::lock_guard lock(mutex_);
    statuses_.push_back(std::move(status));
}

void PipeScript::refuseClassRequests() {
    std::lock_guard lock(mutex_);
    refuseClassRequests_ = true;
}

std::vector<PipeScript::ClassRequest> PipeScript::classRequests() const {
    std::lock_guard lock(mutex_);
    return classRequests_;
}

std::vector<mtp::PipeEnd> PipeScript::clearedHalts() const {
    std::lock_guard lock(mutex_);
    return cleared_;
}

mtp::TransferStatus PipeScript::classRequest(std::uint8_t request, std::span<const std::uint8_t> data,
                                             std::span<std::uint8_t> answer, std::size_t& answered) {
    std::lock_guard lock(mutex_);
    answered = 0;
    // Recorded before the refusal, so a test also sees the requests that were stalled.
    classRequests_.push_back({request, {data.begin(), data.end()}});
    if (refuseClassRequests_) return mtp::TransferStatus::Stalled;
    if (request == mtp::kRequestGetDeviceStatus) {
        mtp::DeviceStatus status;
        if (!statuses_.empty()) {
            status = std::move(statuses_.front());
            statuses_.pop_front();
        }
        const auto bytes = mtp::encodeDeviceStatus(status);
        // An answer longer than the caller's buffer is cut to fit, and answered tells how much was
        // copied.
        answered = std::min(bytes.size(), answer.size());
        std::memcpy(answer.data(), bytes.data(), answered);
    }
    return mtp::TransferStatus::Ok;
}

mtp::TransferStatus PipeScript::clearHalt(mtp::PipeEnd end) {
    std::lock_guard lock(mutex_);
    // Clearing a halt is only noted: queued steps, the send status and the refusal of class
    // requests stay as they were.
    cleared_.push_back(end);
    return mtp::TransferStatus::Ok;
}

}  // namespace platform::testing
