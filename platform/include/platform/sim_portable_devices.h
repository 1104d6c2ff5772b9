#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/mtp_bulk_device.h"
#include "platform/mtp_container.h"
#include "platform/mtp_dataset.h"
#include "platform/portable_device.h"

namespace platform::sim {

// A simulated phone's MTP interface on the PC's USB bus. It speaks the same containers a phone
// speaks on its bulk pipes: it reads the PC's command and data containers and answers with data
// and response containers, each answer container a transfer of its own (followed by a zero-length
// transfer when it fills whole packets). Tests script what it offers, how it answers, and its faults.
//
// Built in: GetDeviceInfo (without a session too), OpenSession, CloseSession; every other operation
// needs an open session (else SessionNotOpen) and a handler (else OperationNotSupported).
//
// As a device, it sees nothing of the PC's handles: an answer it has not sent waits in its pipe
// across closes and opens, for whoever reads next. On its control pipe it takes the still-image
// class's Cancel Request (it drops what it holds of that transaction, unless told to ignore
// cancels) and answers Get Device Status (busy for a while after a cancel when scripted).
class SimMtpPhone {
public:
    struct Request {
        std::uint16_t code = 0;
        std::uint32_t transactionId = 0;
        std::vector<std::uint32_t> params;
        std::vector<std::uint8_t> data;  // of a data phase the PC sent
        bool sessionOpen = false;        // when the command came
    };
    struct Answer {
        std::uint16_t responseCode = mtp::kResponseOk;
        std::vector<std::uint32_t> params;  // at most five
        // Sent as the data phase of an operation that reads, when the code is OK (a refusal is a
        // response alone).
        std::vector<std::uint8_t> data;
        // Sent instead of data when set, without a copy (for large answers).
        std::shared_ptr<const std::vector<std::uint8_t>> sharedData;
    };
    using Handler = std::function<Answer(const Request&)>;

    static constexpr std::uint16_t kFastConnectOperation = 0xEA78;
    static constexpr std::size_t kPacketSize = 512;

    explicit SimMtpPhone(std::string id);
    SimMtpPhone(const SimMtpPhone&) = delete;
    SimMtpPhone& operator=(const SimMtpPhone&) = delete;

    const std::string& id() const { return id_; }

    // ---- what the phone offers ----
    // Its DeviceInfo (a phone by the maker, with the standard operations, by default).
    void setDeviceInfo(mtp::DeviceInfo info);
    mtp::DeviceInfo deviceInfo() const;
    // Answers GetDeviceInfo with these bytes as they stand instead.
    void setDeviceInfoBytes(std::vector<std::uint8_t> dataset);
    // An operation it runs, with the direction of its data; listed among its operations.
    void addOperation(std::uint16_t code, MtpDataPhase phase, Handler handler);
    // The USB fast connection's vendor operation: listed, takes the PC's data, answers answerCode.
    void offerFastConnection(std::uint16_t answerCode = mtp::kResponseOk);

    // ---- access ----
    // Opens that ask for write access are refused (access denied); read-only opens are taken.
    void refuseReadWriteAccess(bool refuse);

    // ---- scripted answers and faults ----
    // While held, the phone takes commands but its answers wait (the PC's transfer times out).
    void holdAnswers(bool hold);
    // The next operation is answered with exactly these transfers instead of its own answer.
    void answerNextWithRaw(std::vector<std::vector<std::uint8_t>> transfers);
    // Counting from now: the phone is pulled out during the transfer that would take more than
    // `bytes` answer bytes to the PC, which fails as a transfer does when the device goes.
    void unplugAfterBytesSent(std::size_t bytes);
    // Counting from now: after `bytes` answer bytes the phone stops sending; transfers time out.
    void stallAfterBytesSent(std::size_t bytes);
    // Cancel Requests are taken but change nothing: the transaction's answer is still sent.
    void ignoreCancelRequests(bool ignore);
    // After each cancel it takes, its status answers Device Busy this many times before OK.
    void busyAfterCancel(int polls);
    // Pulled out: transfers fail, opens fail, it is not listed. plugIn() brings it back with its
    // session closed, nothing left in its pipe and no scripted hold, stall or unplug left.
    void unplug();
    void plugIn();
    bool pluggedIn() const;

    // ---- what the PC did ----
    std::vector<Request> requests() const;
    // Waits until a command with this code has come.
    bool waitForRequest(std::uint16_t code, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The access each open asked for, in order (refused ones too).
    std::vector<std::uint32_t> openAccesses() const;
    bool sessionOpen() const;
    // A PC handle to the interface is open.
    bool linked() const;
    // The transactions the PC asked to cancel, in order, and how often it asked the status.
    std::vector<std::uint32_t> cancelRequests() const;
    int statusRequests() const;

    // ---- for the simulated portable-device layer ----
    // Claims the interface for one open; the link's number, or 0 with the failure.
    std::uint64_t link(std::uint32_t desiredAccess, CallResult& result);
    void unlink(std::uint64_t link);
    mtp::TransferStatus pcSends(std::uint64_t link, std::span<const std::uint8_t> bytes);
    mtp::TransferStatus pcReceives(std::uint64_t link, std::span<std::uint8_t> buffer, std::size_t& received,
                                   std::chrono::milliseconds timeout);
    // The PC cancelled its transfers on the link: a receive under way, and every later transfer
    // of the link, answers Cancelled.
    void pcCancels(std::uint64_t link);
    // A still-image class request on the control pipe (mtp_container.h): data that came with it,
    // or the answer into `answer`. Stalled for a request it does not know; NoDevice when pulled out.
    mtp::TransferStatus pcClassRequest(std::uint8_t request, std::span<const std::uint8_t> data,
                                       std::span<std::uint8_t> answer, std::size_t& answered);

private:
    // One transfer to the PC: a head (container header, or whole small container) and a body
    // shared with the answer, so a large data phase is not copied before it is sent.
    struct Transfer {
        std::vector<std::uint8_t> head;
        std::shared_ptr<const std::vector<std::uint8_t>> body;
        std::uint64_t command = 0;  // the command it answers (its number in takeCommand's count)
        std::size_t offset = 0;
        std::size_t size() const { return head.size() + (body ? body->size() : 0); }
    };
    MtpDataPhase phaseOf(std::uint16_t code) const;
    void takeCommand(std::unique_lock<std::mutex>& lock, Request request);
    Answer builtIn(const Request& request);
    void queue(Transfer transfer, std::uint64_t command);
    bool deliverable() const;

    const std::string id_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mtp::DeviceInfo info_;
    std::optional<std::vector<std::uint8_t>> infoBytes_;
    struct Operation {
        MtpDataPhase phase;
        Handler handler;
    };
    std::map<std::uint16_t, Operation> operations_;
    bool refuseReadWrite_ = false;
    bool hold_ = false;
    std::deque<std::vector<std::vector<std::uint8_t>>> rawAnswers_;
    std::optional<std::size_t> unplugBudget_;
    std::optional<std::size_t> stallBudget_;
    bool stalled_ = false;
    bool pluggedIn_ = true;
    std::uint64_t link_ = 0;      // the open link, 0 when none
    std::uint64_t cancelledLink_ = 0;  // the link the PC cancelled, 0 when none
    std::uint64_t nextLink_ = 1;
    bool sessionOpen_ = false;
    std::uint32_t sessionId_ = 0;
    std::optional<Request> awaitingData_;  // a command whose data phase has not come yet
    std::uint64_t commands_ = 0;            // commands taken so far
    std::uint32_t lastTransaction_ = 0;     // the transaction of the last command taken
    std::uint64_t cancelledCommand_ = 0;    // the command a Cancel Request gave up, 0 when none
    bool ignoreCancels_ = false;
    int busyAfterCancel_ = 0;
    int busyPolls_ = 0;
    std::vector<std::uint32_t> cancelRequests_;
    int statusRequests_ = 0;
    std::deque<Transfer> outgoing_;
    std::vector<Request> requests_;
    std::vector<std::uint32_t> accesses_;
};

// The PC's portable devices as the simulated world has them: the simulated phones plugged in, by
// interface id. Opening one runs the same bulk-pipe device as a real USB phone, over the phone's
// simulated pipes.
class SimPortableDevices final : public IPortableDevices {
public:
    // A phone plugged in with this interface id (the same phone when the id is taken).
    std::shared_ptr<SimMtpPhone> addPhone(const std::string& id);
    void removePhone(const std::string& id);
    bool hasPhone(const std::string& id) const;
    // Bounds of the transfers of devices opened from now on.
    void setTimings(MtpTimings timings);

    std::vector<std::string> listDevices(CallResult& result) override;
    std::unique_ptr<IPortableDevice> open(const std::string& deviceId, const PortableDeviceClient& client,
                                          CallResult& result) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<SimMtpPhone>> phones_;
    MtpTimings timings_;
};

}  // namespace platform::sim
