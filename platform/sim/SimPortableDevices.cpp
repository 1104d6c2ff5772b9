/*
 * Simulates MTP phones behind the portable-device interface, down to the bulk transfers.
 * SimPortableDevices finds a phone by id and takes its one link, and a SimMtpPipe carries the PC's
 * traffic for that link. Bytes from the PC reach pcSends(), which turns containers into requests;
 * takeCommand() forms the answer and queue() puts it into outgoing_, from where pcReceives() hands
 * it out piece by piece. The phone's state sits under its mutex, and changed_ wakes the calls that
 * wait on it. The session and the queued answers belong to the phone, not to the link, so they
 * outlast a close.
 */
#include "platform/sim_portable_devices.h"

#include <algorithm>
#include <cstring>

namespace platform::sim {
namespace {

constexpr std::uint32_t kGenericWrite = 0x40000000;

// Announces the three operations that builtIn() answers; addOperation() appends further codes to
// this list.
mtp::DeviceInfo defaultDeviceInfo() {
    mtp::DeviceInfo info;
    info.standardVersion = 100;
    info.vendorExtensionId = 6;
    info.vendorExtensionVersion = 100;
    info.vendorExtensionDesc = "microsoft.com: 1.0; android.com: 1.0;";
    info.operationsSupported = {mtp::kOpGetDeviceInfo, mtp::kOpOpenSession, mtp::kOpCloseSession};
    info.playbackFormats = {0x3000, 0x3001};
    info.manufacturer = "osko";
    info.model = "Sim Phone";
    info.deviceVersion = "1.0";
    info.serialNumber = "SIM0001";
    return info;
}

// The phone's end of one open: its bulk pipes.
class SimMtpPipe final : public mtp::IBulkPipe {
public:
    // The pipe shares ownership of the phone, so a phone taken out of the map stays valid until
    // its last pipe is gone. Destroying the pipe frees the link for the next open.
    SimMtpPipe(std::shared_ptr<SimMtpPhone> phone, std::uint64_t link) : phone_(std::move(phone)), link_(link) {}
    ~SimMtpPipe() override { phone_->unlink(link_); }
    std::size_t packetSize() const override { return SimMtpPhone::kPacketSize; }
    mtp::TransferStatus send(std::span<const std::uint8_t> bytes, std::chrono::milliseconds) override {
        return phone_->pcSends(link_, bytes);
    }
    mtp::TransferStatus receive(std::span<std::uint8_t> buffer, std::size_t& received,
                                std::chrono::milliseconds timeout) override {
        return phone_->pcReceives(link_, buffer, received, timeout);
    }
    void cancel() override { phone_->pcCancels(link_); }
    mtp::TransferStatus classRequestOut(std::uint8_t request, std::span<const std::uint8_t> data,
                                        std::chrono::milliseconds) override {
        std::size_t none = 0;
        // Class requests carry no link number, so they still reach the phone after cancel() has
        // stopped the bulk transfers of this link.
        return phone_->pcClassRequest(request, data, {}, none);
    }
    mtp::TransferStatus classRequestIn(std::uint8_t request, std::span<std::uint8_t> buffer, std::size_t& received,
                                       std::chrono::milliseconds) override {
        return phone_->pcClassRequest(request, {}, buffer, received);
    }
    // The simulated phone halts no endpoint.
    mtp::TransferStatus clearHalt(mtp::PipeEnd, std::chrono::milliseconds) override { return mtp::TransferStatus::Ok; }

private:
    std::shared_ptr<SimMtpPhone> phone_;
    const std::uint64_t link_;
};

}  // namespace

SimMtpPhone::SimMtpPhone(std::string id) : id_(std::move(id)), info_(defaultDeviceInfo()) {}

void SimMtpPhone::setDeviceInfo(mtp::DeviceInfo info) {
    std::lock_guard lock(mutex_);
    info_ = std::move(info);
    // Whichever of the two setters ran last decides the answer, as builtIn() prefers infoBytes_
    // while it is set.
    infoBytes_.reset();
}

mtp::DeviceInfo SimMtpPhone::deviceInfo() const {
    std::lock_guard lock(mutex_);
    return info_;
}

void SimMtpPhone::setDeviceInfoBytes(std::vector<std::uint8_t> dataset) {
    std::lock_guard lock(mutex_);
    infoBytes_ = std::move(dataset);
}

// Registering a code again replaces its phase and handler, while the announced list keeps it once.
// A handler given for one of the three built-in codes is not run, because takeCommand() checks
// those first.
void SimMtpPhone::addOperation(std::uint16_t code, MtpDataPhase phase, Handler handler) {
    std::lock_guard lock(mutex_);
    operations_[code] = Operation{phase, std::move(handler)};
    auto& ops = info_.operationsSupported;
    if (std::find(ops.begin(), ops.end(), code) == ops.end()) ops.push_back(code);
}

void SimMtpPhone::offerFastConnection(std::uint16_t answerCode) {
    addOperation(kFastConnectOperation, MtpDataPhase::DataToWrite,
                 [answerCode](const Request&) {
                     Answer answer;
                     answer.responseCode = answerCode;
                     return answer;
                 });
}

void SimMtpPhone::refuseReadWriteAccess(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseReadWrite_ = refuse;
}

// Answers are still formed and queued during a hold; only their delivery in pcReceives() waits.
void SimMtpPhone::holdAnswers(bool hold) {
    {
        std::lock_guard lock(mutex_);
        hold_ = hold;
    }
    changed_.notify_all();
}

// Each entry stands in for the whole answer to one later command, and nothing else runs for it: a
// raw answer to OpenSession leaves the session state as it was.
void SimMtpPhone::answerNextWithRaw(std::vector<std::vector<std::uint8_t>> transfers) {
    std::lock_guard lock(mutex_);
    rawAnswers_.push_back(std::move(transfers));
}

// The budget counts bytes delivered to the PC. With 100 set, a read of 64 leaves 36, and a
// following read of 48 unplugs the phone and delivers none of its bytes; a read that just fits
// still goes through.
void SimMtpPhone::unplugAfterBytesSent(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    unplugBudget_ = bytes;
}

void SimMtpPhone::stallAfterBytesSent(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    stallBudget_ = bytes;
    // Clearing the flag lets a phone that has already stalled deliver again under the new budget.
    stalled_ = false;
}

void SimMtpPhone::ignoreCancelRequests(bool ignore) {
    std::lock_guard lock(mutex_);
    ignoreCancels_ = ignore;
}

void SimMtpPhone::busyAfterCancel(int polls) {
    std::lock_guard lock(mutex_);
    // A later Cancel Request copies this count to busyPolls_, so setting it changes nothing for
    // one already handled.
    busyAfterCancel_ = polls;
}

std::vector<std::uint32_t> SimMtpPhone::cancelRequests() const {
    std::lock_guard lock(mutex_);
    return cancelRequests_;
}

int SimMtpPhone::statusRequests() const {
    std::lock_guard lock(mutex_);
    return statusRequests_;
}

void SimMtpPhone::unplug() {
    {
        std::lock_guard lock(mutex_);
        pluggedIn_ = false;
        // With link_ at 0 a pipe of the old link gets NoDevice, and plugIn() does not revive it,
        // since the next open gets a new number.
        link_ = 0;
        outgoing_.clear();
        awaitingData_.reset();
    }
    changed_.notify_all();
}

void SimMtpPhone::plugIn() {
    std::lock_guard lock(mutex_);
    // Recorded requests, registered operations and raw answers not yet used survive a replug.
    pluggedIn_ = true;
    // A phone that comes anew holds nothing of before.
    outgoing_.clear();
    awaitingData_.reset();
    sessionOpen_ = false;
    hold_ = false;
    unplugBudget_.reset();
    stallBudget_.reset();
    stalled_ = false;
    busyPolls_ = 0;
}

bool SimMtpPhone::pluggedIn() const {
    std::lock_guard lock(mutex_);
    return pluggedIn_;
}

std::vector<SimMtpPhone::Request> SimMtpPhone::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool SimMtpPhone::waitForRequest(std::uint16_t code, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // requests_ is not cleared, so a request taken before this call satisfies the wait at once. An
    // operation that takes data is recorded only when its data container arrives.
    return changed_.wait_for(lock, timeout, [&] {
        return std::any_of(requests_.begin(), requests_.end(), [&](const Request& r) { return r.code == code; });
    });
}

std::vector<std::uint32_t> SimMtpPhone::openAccesses() const {
    std::lock_guard lock(mutex_);
    return accesses_;
}

bool SimMtpPhone::sessionOpen() const {
    std::lock_guard lock(mutex_);
    return sessionOpen_;
}

bool SimMtpPhone::linked() const {
    std::lock_guard lock(mutex_);
    return link_ != 0;
}

std::uint64_t SimMtpPhone::link(std::uint32_t desiredAccess, CallResult& result) {
    std::lock_guard lock(mutex_);
    if (!pluggedIn_) {
        result = CallResult::failure(kErrorDeviceNotFound, "no device has this id");
        return 0;
    }
    // Recorded ahead of the checks below, so refused opens appear in openAccesses() too.
    accesses_.push_back(desiredAccess);
    if (link_ != 0) {
        result = CallResult::failure(kErrorDeviceBusy, "the interface is open already");
        return 0;
    }
    if (refuseReadWrite_ && (desiredAccess & kGenericWrite) != 0) {
        result = CallResult::failure(kErrorAccessDenied, "the device grants read access only");
        return 0;
    }
    // A phone sees nothing of the PC's claims: an answer it still holds for an earlier open waits
    // in its pipe for whoever reads next.
    link_ = nextLink_++;
    result = CallResult::success();
    return link_;
}

void SimMtpPhone::unlink(std::uint64_t link) {
    {
        std::lock_guard lock(mutex_);
        // A pipe from before an unplug may be destroyed after a new open; comparing numbers keeps
        // it from closing the newer link.
        if (link_ != link) return;
        link_ = 0;
    }
    changed_.notify_all();
}

// Needs the lock held. An unregistered code counts as having no data phase, so its command is
// answered without waiting for data.
MtpDataPhase SimMtpPhone::phaseOf(std::uint16_t code) const {
    if (code == mtp::kOpGetDeviceInfo) return MtpDataPhase::DataToRead;
    const auto it = operations_.find(code);
    return it == operations_.end() ? MtpDataPhase::NoDataPhase : it->second.phase;
}

void SimMtpPhone::pcCancels(std::uint64_t link) {
    {
        std::lock_guard lock(mutex_);
        // The link is only marked, not freed: pcSends() and pcReceives() answer Cancelled for it.
        // Later links have other numbers and are not affected.
        cancelledLink_ = link;
    }
    changed_.notify_all();
}

mtp::TransferStatus SimMtpPhone::pcSends(std::uint64_t link, std::span<const std::uint8_t> bytes) {
    std::unique_lock lock(mutex_);
    if (cancelledLink_ == link) return mtp::TransferStatus::Cancelled;
    if (!pluggedIn_ || link_ != link) return mtp::TransferStatus::NoDevice;
    const auto header = mtp::readHeader(bytes);
    if (!header) return mtp::TransferStatus::Ok;  // not a container: nothing a phone could act on
    if (header->type == static_cast<std::uint16_t>(mtp::ContainerType::Command)) {
        const auto command = mtp::readParamContainer(bytes, mtp::ContainerType::Command);
        if (!command) return mtp::TransferStatus::Ok;
        // The session state is noted as the command arrives, not when its data follows.
        Request request{command->header.code, command->header.transactionId, command->params, {}, sessionOpen_};
        // A new command drops an earlier one that still waits for its data.
        awaitingData_.reset();
        // A known operation that takes data waits for it; an unknown one is refused at once (the
        // data the PC sends after it is then dropped).
        if (phaseOf(request.code) == MtpDataPhase::DataToWrite && operations_.count(request.code) != 0) {
            awaitingData_ = std::move(request);
            return mtp::TransferStatus::Ok;
        }
        takeCommand(lock, std::move(request));
    } else if (header->type == static_cast<std::uint16_t>(mtp::ContainerType::Data)) {
        // Data that no command waits for, or that bears another transaction number, is swallowed
        // and reported as sent.
        if (!awaitingData_ || awaitingData_->transactionId != header->transactionId) return mtp::TransferStatus::Ok;
        Request request = std::move(*awaitingData_);
        awaitingData_.reset();
        // The container has to come in one call. If the header states 500 bytes and 300 were sent,
        // the answer is IncompleteTransfer and the handler does not run; the request is recorded
        // without its data.
        if (header->length != bytes.size()) {
            requests_.push_back(request);
            // Noting the transaction and counting the command lets a Cancel Request find this
            // answer too.
            lastTransaction_ = request.transactionId;
            queue(Transfer{mtp::encodeParamContainer(mtp::ContainerType::Response, mtp::kResponseIncompleteTransfer,
                                                     request.transactionId, {}),
                           nullptr},
                  ++commands_);
        } else {
            request.data.assign(bytes.begin() + mtp::kHeaderSize, bytes.end());
            takeCommand(lock, std::move(request));
        }
    }
    changed_.notify_all();
    return mtp::TransferStatus::Ok;
}

// Expects the lock held and returns with it held, but drops it while a handler runs, so the caller
// must not rely on state read before the call. The handler runs on the thread that sends.
void SimMtpPhone::takeCommand(std::unique_lock<std::mutex>& lock, Request request) {
    requests_.push_back(request);
    const std::uint64_t command = ++commands_;
    lastTransaction_ = request.transactionId;
    // Wakes waitForRequest() before the handler starts, so a test can act while the handler is
    // still busy.
    changed_.notify_all();
    if (!rawAnswers_.empty()) {
        for (auto& bytes : rawAnswers_.front()) queue(Transfer{std::move(bytes), nullptr}, command);
        rawAnswers_.pop_front();
        return;
    }
    const std::uint16_t code = request.code;
    const std::uint32_t transaction = request.transactionId;
    const MtpDataPhase phase = phaseOf(code);
    Answer answer;
    const auto op = operations_.find(code);
    const bool builtInOp = code == mtp::kOpGetDeviceInfo || code == mtp::kOpOpenSession || code == mtp::kOpCloseSession;
    if (builtInOp) {
        answer = builtIn(request);
    } else if (!sessionOpen_) {
        answer.responseCode = mtp::kResponseSessionNotOpen;
    } else if (op == operations_.end() || !op->second.handler) {
        answer.responseCode = mtp::kResponseOperationNotSupported;
    } else {
        // The test's handler runs without the phone's lock, so it may script the phone itself.
        const Handler handler = op->second.handler;
        lock.unlock();
        answer = handler(request);
        lock.lock();
        // Pulled out meanwhile. A PC that closed meanwhile does not stop the phone: its answer
        // waits for the next reader.
        if (!pluggedIn_ || cancelledCommand_ == command) return;  // or given up by a Cancel Request
    }
    // Data goes out only with an Ok answer; after an error code the PC gets the response container
    // alone.
    if (phase == MtpDataPhase::DataToRead && answer.responseCode == mtp::kResponseOk) {
        // A shared body is queued without copying its bytes; header and body stay separate, and
        // pcReceives() joins them.
        auto body = answer.sharedData ? std::move(answer.sharedData)
                                      : std::make_shared<const std::vector<std::uint8_t>>(std::move(answer.data));
        const auto header = mtp::encodeDataHeader(code, transaction, static_cast<std::uint32_t>(body->size()));
        queue(Transfer{{header.begin(), header.end()}, std::move(body)}, command);
    }
    if (answer.params.size() > mtp::kMaxParams) answer.params.resize(mtp::kMaxParams);
    queue(Transfer{mtp::encodeParamContainer(mtp::ContainerType::Response, answer.responseCode, transaction,
                                             answer.params),
                   nullptr},
          command);
}

// Called with the lock held, since it reads and changes the session state.
SimMtpPhone::Answer SimMtpPhone::builtIn(const Request& request) {
    Answer answer;
    switch (request.code) {
        case mtp::kOpGetDeviceInfo:
            answer.data = infoBytes_ ? *infoBytes_ : mtp::encodeDeviceInfo(info_);
            break;
        case mtp::kOpOpenSession:
            // Id 0 is refused like a missing one. A second open leaves the first session in force
            // and returns its id; because closing a link does not end the session, a new link can
            // meet this case.
            if (request.params.empty() || request.params[0] == 0) {
                answer.responseCode = mtp::kResponseInvalidParameter;
            } else if (sessionOpen_) {
                answer.responseCode = mtp::kResponseSessionAlreadyOpen;
                answer.params = {sessionId_};
            } else {
                sessionOpen_ = true;
                sessionId_ = request.params[0];
            }
            break;
        default:  // CloseSession
            if (!sessionOpen_) {
                answer.responseCode = mtp::kResponseSessionNotOpen;
            } else {
                sessionOpen_ = false;
            }
            break;
    }
    return answer;
}

void SimMtpPhone::queue(Transfer transfer, std::uint64_t command) {
    // With packets of 512 bytes, a transfer of 1000 ends in a short packet of 488, but one of 1024
    // needs an extra empty one to show its end.
    const bool wholePackets = transfer.size() % kPacketSize == 0;
    transfer.command = command;
    outgoing_.push_back(std::move(transfer));
    // A transfer that fills whole packets is ended by a zero-length packet.
    if (wholePackets) {
        Transfer end;
        // The empty packet bears the same command number, so a cancel removes it together with its
        // transfer.
        end.command = command;
        outgoing_.push_back(std::move(end));
    }
}

mtp::TransferStatus SimMtpPhone::pcClassRequest(std::uint8_t request, std::span<const std::uint8_t> data,
                                                std::span<std::uint8_t> answer, std::size_t& answered) {
    answered = 0;
    {
        std::lock_guard lock(mutex_);
        if (!pluggedIn_) return mtp::TransferStatus::NoDevice;
        if (request == mtp::kRequestGetDeviceStatus) {
            ++statusRequests_;
            mtp::DeviceStatus status;
            // With a count of 2, two polls answer busy and the third reports the default code.
            if (busyPolls_ > 0) {
                --busyPolls_;
                status.code = mtp::kResponseDeviceBusy;
            }
            const auto bytes = mtp::encodeDeviceStatus(status);
            // A buffer shorter than the status gets just its first bytes.
            answered = std::min(bytes.size(), answer.size());
            std::memcpy(answer.data(), bytes.data(), answered);
            return mtp::TransferStatus::Ok;
        }
        if (request != mtp::kRequestCancel) return mtp::TransferStatus::Stalled;
        const auto transaction = mtp::readCancelRequest(data);
        if (!transaction) return mtp::TransferStatus::Stalled;
        // Recorded even when it is then ignored, so cancelRequests() shows what the PC tried.
        cancelRequests_.push_back(*transaction);
        if (ignoreCancels_) return mtp::TransferStatus::Ok;
        // Only the transaction under way can be given up; what it had not sent yet goes.
        if (awaitingData_ && awaitingData_->transactionId == *transaction) awaitingData_.reset();
        // lastTransaction_ means nothing before the first command. The erase goes by command
        // number, because transaction numbers can start over in a new session while an older
        // answer is still queued.
        if (commands_ != 0 && lastTransaction_ == *transaction) {
            cancelledCommand_ = commands_;
            std::erase_if(outgoing_, [&](const Transfer& t) { return t.command == cancelledCommand_; });
        }
        busyPolls_ = busyAfterCancel_;
    }
    changed_.notify_all();
    return mtp::TransferStatus::Ok;
}

// Needs the lock held; pcReceives() uses it as part of its wait condition.
bool SimMtpPhone::deliverable() const { return !outgoing_.empty() && !hold_ && !stalled_; }

// One call reads from one transfer only; what does not fit the buffer waits for the next call.
mtp::TransferStatus SimMtpPhone::pcReceives(std::uint64_t link, std::span<std::uint8_t> buffer, std::size_t& received,
                                            std::chrono::milliseconds timeout) {
    received = 0;
    std::unique_lock lock(mutex_);
    const auto gone = [&] { return !pluggedIn_ || link_ != link || cancelledLink_ == link; };
    const bool ready = changed_.wait_for(lock, timeout, [&] { return gone() || deliverable(); });
    // Cancel is tested first, so a cancelled link reports Cancelled even when the phone has been
    // unplugged as well.
    if (cancelledLink_ == link) return mtp::TransferStatus::Cancelled;
    if (!pluggedIn_ || link_ != link) return mtp::TransferStatus::NoDevice;
    if (!ready) return mtp::TransferStatus::TimedOut;
    Transfer& t = outgoing_.front();
    const std::size_t n = std::min(buffer.size(), t.size() - t.offset);
    if (unplugBudget_ && n > *unplugBudget_) {
        // unplug() locks the same mutex, so it must be free here.
        lock.unlock();
        unplug();
        return mtp::TransferStatus::NoDevice;
    }
    if (stallBudget_ && n > *stallBudget_) {
        // stalled_ keeps later reads waiting as well. This one waits for a second full timeout and
        // ends early only when the link goes or is cancelled, so in all it can last nearly twice
        // the timeout.
        stalled_ = true;
        changed_.wait_for(lock, timeout, gone);
        if (cancelledLink_ == link) return mtp::TransferStatus::Cancelled;
        return (!pluggedIn_ || link_ != link) ? mtp::TransferStatus::NoDevice : mtp::TransferStatus::TimedOut;
    }
    std::size_t done = 0;
    if (t.offset < t.head.size()) {
        done = std::min(n, t.head.size() - t.offset);
        std::memcpy(buffer.data(), t.head.data() + t.offset, done);
    }
    if (done < n) {
        // The offset counts head and body as one run. With a head of 12, a body of 100 and a
        // buffer of 64, the first call copies 12 and then 52 from body offset 0; the second copies
        // the last 48 from body offset 64 - 12 = 52.
        const std::size_t bodyOffset = t.offset + done - t.head.size();
        std::memcpy(buffer.data() + done, t.body->data() + bodyOffset, n - done);
    }
    t.offset += n;
    // An empty transfer is removed here too: it hands over 0 bytes with Ok, which is how the PC
    // sees the zero-length packet.
    if (t.offset == t.size()) outgoing_.pop_front();
    if (unplugBudget_) *unplugBudget_ -= n;
    if (stallBudget_) *stallBudget_ -= n;
    received = n;
    return mtp::TransferStatus::Ok;
}

std::shared_ptr<SimMtpPhone> SimPortableDevices::addPhone(const std::string& id) {
    std::lock_guard lock(mutex_);
    // An id already present gives back the same phone, and does not plug it in again.
    auto& phone = phones_[id];
    if (!phone) phone = std::make_shared<SimMtpPhone>(id);
    return phone;
}

void SimPortableDevices::removePhone(const std::string& id) {
    std::shared_ptr<SimMtpPhone> phone;
    {
        std::lock_guard lock(mutex_);
        const auto it = phones_.find(id);
        if (it == phones_.end()) return;
        phone = it->second;
        phones_.erase(it);
    }
    // Done after the map's lock is dropped. Pipes still open on the phone get NoDevice from here
    // on.
    phone->unplug();
}

bool SimPortableDevices::hasPhone(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return phones_.count(id) != 0;
}

void SimPortableDevices::setTimings(MtpTimings timings) {
    std::lock_guard lock(mutex_);
    timings_ = timings;
}

std::vector<std::string> SimPortableDevices::listDevices(CallResult& result) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& [id, phone] : phones_) {
        // Takes the phone's lock inside this one; code that took them in the reverse order could
        // deadlock.
        if (phone->pluggedIn()) ids.push_back(id);
    }
    result = CallResult::success();
    return ids;
}

std::unique_ptr<IPortableDevice> SimPortableDevices::open(const std::string& deviceId,
                                                          const PortableDeviceClient& client, CallResult& result) {
    std::shared_ptr<SimMtpPhone> phone;
    MtpTimings timings;
    {
        std::lock_guard lock(mutex_);
        const auto it = phones_.find(deviceId);
        if (it == phones_.end()) {
            result = CallResult::failure(kErrorDeviceNotFound, "no device has this id");
            return nullptr;
        }
        phone = it->second;
        timings = timings_;
    }
    // The map's lock is free by now, so an open that waits on the phone does not block other
    // calls.
    const std::uint64_t link = phone->link(client.desiredAccess, result);
    if (link == 0) return nullptr;
    const bool readOnly = (client.desiredAccess & kGenericWrite) == 0;
    auto device = std::make_unique<mtp::BulkPipeDevice>(std::make_unique<SimMtpPipe>(phone, link), timings, readOnly);
    result = device->openSession();
    // Returning here destroys the device; the link comes free when its pipe goes.
    if (!result) return nullptr;
    return device;
}

}  // namespace platform::sim
