/*
 * Simulates Bluetooth LE advertising: a maker creates publishers, each a small state machine that
 * starts, waits for the radio, stops or aborts. Maker and publishers share one Core, which carries
 * the injected failures, the world that runs posted callbacks and the radio to ask. A status
 * change is stored at once under the publisher's lock, then posted to the world, where the
 * handlers hear of it later. Radio changes and forced statuses enter through the maker, which
 * passes them to the publishers still alive. Locks are taken in one order, publisher before Core.
 */
#include "platform/sim_ble_advertising.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "platform/portable_device.h"
#include "platform/sim_bluetooth.h"
#include "platform/sim_world.h"
#include "SimSupport.h"

namespace platform {

const char* toString(BleAdvertisementPublisherStatus s) {
    switch (s) {
        case BleAdvertisementPublisherStatus::Created: return "Created";
        case BleAdvertisementPublisherStatus::Waiting: return "Waiting";
        case BleAdvertisementPublisherStatus::Started: return "Started";
        case BleAdvertisementPublisherStatus::Stopping: return "Stopping";
        case BleAdvertisementPublisherStatus::Stopped: return "Stopped";
        case BleAdvertisementPublisherStatus::Aborted: return "Aborted";
    }
    // Reached when the value matches no enumerator, such as one cast from an integer.
    return "?";
}

}  // namespace platform

namespace platform::sim {
namespace {
}  // namespace

using Status = BleAdvertisementPublisherStatus;
using Error = BleAdvertisementError;

// What the publishers share with their maker. The world and the radio are cleared when the maker
// goes, so a publisher kept longer neither posts nor asks the radio any more.
struct SimBleAdvertising::Core {
    // Guards the fields below. A publisher may take it while holding its own mutex_, so code
    // holding this one must not call into a publisher.
    mutable std::mutex mutex;
    SimWorld* world = nullptr;
    SimBluetooth* bluetooth = nullptr;
    support::Failures<BleAdvertisingOperation> failures;
    int created = 0;
    // Weak, so that this list does not keep a publisher alive after its owner lets go.
    std::vector<std::weak_ptr<Publisher>> publishers;

    std::optional<CallResult> failureOf(BleAdvertisingOperation op) const {
        std::lock_guard lock(mutex);
        return failures.of(op);
    }
    void post(std::function<void()> fn) {
        // The lock is held through the post, so the maker's destructor cannot clear the world
        // between the check and the call. Once it is cleared, fn is dropped without being run.
        std::lock_guard lock(mutex);
        if (world) world->post(std::move(fn));
    }
    // The publishers their owners still hold.
    std::vector<std::shared_ptr<Publisher>> living() const {
        std::lock_guard lock(mutex);
        return support::living(publishers);
    }
    // Empty both when the radio gives no state and when the maker is gone; start() treats the two
    // alike and aborts.
    std::optional<RadioState> radio() {
        std::lock_guard lock(mutex);
        return bluetooth ? bluetooth->radioState() : std::nullopt;
    }
};

class SimBleAdvertising::Publisher final : public IBleAdvertisementPublisher,
                                            public std::enable_shared_from_this<Publisher> {
public:
    explicit Publisher(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    CallResult addManufacturerData(const BleManufacturerData& item) override {
        if (auto f = core_->failureOf(BleAdvertisingOperation::AddManufacturerData)) return *f;
        std::lock_guard lock(mutex_);
        // Items can be added in Created alone. Stopping does not return to that state, so a
        // restarted publisher sends the same items as before.
        if (status_ != Status::Created) {
            return CallResult::failure(kErrorIllegalMethodCall, "the advertisement cannot change after the start");
        }
        items_.push_back(item);
        return CallResult::success();
    }

    CallResult addStatusChanged(StatusHandler handler, HandlerToken& token) override {
        if (auto f = core_->failureOf(BleAdvertisingOperation::AddStatusChanged)) return *f;
        token = handlers_.add(std::move(handler));
        return CallResult::success();
    }

    CallResult removeStatusChanged(HandlerToken token) override {
        // A delivery under way ends before the handler's owner may go (unless this is it).
        handlers_.remove(token);
        return CallResult::success();
    }

    CallResult start() override {
        if (auto f = core_->failureOf(BleAdvertisingOperation::Start)) return *f;
        // Asked before mutex_ is taken, so the radio's code does not run under this publisher's
        // lock.
        const auto radio = core_->radio();
        std::lock_guard lock(mutex_);
        // A repeated start succeeds without telling the handlers again. Stopped and Aborted pass
        // this check, so start() also serves as a restart.
        if (status_ == Status::Started || status_ == Status::Waiting) return CallResult::success();
        if (advertisementBytes(items_) > kLegacyAdvertisementBytes) {
            return CallResult::failure(kErrorInvalidArgument, "The advertisement does not fit in an advertising packet.");
        }
        // Set on the aborting path too: start() still returns success there, the failure arrives
        // as a status, and later reports from the maker are accepted until stop().
        running_ = true;
        if (!radio) {
            change(Status::Aborted, Error::RadioNotAvailable);
        } else if (*radio != RadioState::On) {
            change(Status::Waiting, Error::RadioNotAvailable);
        } else {
            change(Status::Started, Error::Success);
        }
        return CallResult::success();
    }

    CallResult stop() override {
        if (auto f = core_->failureOf(BleAdvertisingOperation::Stop)) return *f;
        std::lock_guard lock(mutex_);
        running_ = false;
        if (status_ == Status::Started || status_ == Status::Waiting) {
            // Both changes are posted, so handlers are told of Stopping and then Stopped, though
            // status() can return only Stopped once stop() is done. From Created or Aborted
            // nothing is told.
            change(Status::Stopping, Error::Success);
            change(Status::Stopped, Error::Success);
        }
        return CallResult::success();
    }

    Status status() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }

    // For the maker.
    void report(Status status, Error error) {
        std::lock_guard lock(mutex_);
        // Applies the status as given, without checking the transition, and leaves running_ alone.
        // After a reported Aborted, a further report still takes effect; after stop() it is
        // ignored.
        if (running_) change(status, error);
    }
    void radioSending(bool sending) {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        // Moves between Started and Waiting and nothing else: an aborted publisher is not revived
        // when the radio comes back, and repeating the same value tells the handlers nothing.
        if (!sending && status_ == Status::Started) change(Status::Waiting, Error::RadioNotAvailable);
        if (sending && status_ == Status::Waiting) change(Status::Started, Error::Success);
    }
    std::vector<BleManufacturerData> onAir() const {
        std::lock_guard lock(mutex_);
        if (status_ != Status::Started) return {};
        return items_;
    }
    int handlerCount() const { return handlers_.size(); }

private:
    // Caller holds mutex_. The change is told on the world's thread; the publisher stays alive
    // until then.
    void change(Status status, Error error) {
        status_ = status;
        // The values are captured, not read at delivery, so a handler gets the status of its own
        // change even if status_ has moved on. Handlers run later without mutex_ held by this
        // call. shared_from_this() needs a shared owner, hence make_shared in createPublisher.
        core_->post([self = shared_from_this(), status, error] { self->deliver(status, error); });
    }

    void deliver(Status status, Error error) { handlers_.deliver(status, error); }

    std::shared_ptr<Core> core_;
    mutable std::mutex mutex_;
    Status status_ = Status::Created;
    bool running_ = false;  // started by its owner and not stopped since
    std::vector<BleManufacturerData> items_;
    support::HandlerSet<Status, Error> handlers_;
};

SimBleAdvertising::SimBleAdvertising(SimWorld& world, SimBluetooth& bluetooth) : core_(std::make_shared<Core>()) {
    core_->world = &world;
    core_->bluetooth = &bluetooth;
}

SimBleAdvertising::~SimBleAdvertising() {
    // Waits for a post or radio query in progress; later ones find null pointers. Publishers hold
    // the Core themselves, so it outlives the maker if they do.
    std::lock_guard lock(core_->mutex);
    core_->world = nullptr;
    core_->bluetooth = nullptr;
}

std::shared_ptr<IBleAdvertisementPublisher> SimBleAdvertising::createPublisher(CallResult& result) {
    if (auto f = core_->failureOf(BleAdvertisingOperation::CreatePublisher)) {
        result = *f;
        return nullptr;
    }
    auto publisher = std::make_shared<Publisher>(core_);
    std::lock_guard lock(core_->mutex);
    // Reached after the failure check, so a refused creation is neither remembered nor counted.
    support::remember(core_->publishers, publisher);
    ++core_->created;
    result = CallResult::success();
    return publisher;
}

void SimBleAdvertising::setFailure(BleAdvertisingOperation op, std::uint32_t code, std::string message) {
    std::lock_guard lock(core_->mutex);
    core_->failures.set(op, code, std::move(message));
}

void SimBleAdvertising::reportStatus(BleAdvertisementPublisherStatus status, BleAdvertisementError error) {
    // living() returns strong references and releases the Core's lock. Calling report() under that
    // lock would deadlock, since a status change takes it again to post.
    const auto targets = core_->living();
    for (const auto& p : targets) p->report(status, error);
}

void SimBleAdvertising::radioSending(bool sending) {
    const auto targets = core_->living();
    for (const auto& p : targets) p->radioSending(sending);
}

std::size_t SimBleAdvertising::advertisementBytes(const std::vector<BleManufacturerData>& items) {
    // The publisher's advertisement is not connectable, so the stack adds no flags section: only
    // the items count, each with its length, type 0xFF, the company identifier's two bytes and payload.
    std::size_t bytes = 0;
    // Payloads of 10 and 3 bytes take 14 + 7 = 21 bytes; an empty payload still costs 4, and no
    // items give 0.
    for (const auto& item : items) bytes += 4 + item.data.size();
    return bytes;
}

std::vector<BleManufacturerData> SimBleAdvertising::onAir() const {
    const auto targets = core_->living();
    std::vector<BleManufacturerData> out;
    for (const auto& p : targets) {
        // A publisher that is not Started adds nothing. Equal items from two publishers both
        // appear.
        auto items = p->onAir();
        out.insert(out.end(), items.begin(), items.end());
    }
    return out;
}

int SimBleAdvertising::publishersCreated() const {
    std::lock_guard lock(core_->mutex);
    return core_->created;
}

// A posted status change holds its publisher too, so one released by its owner can still count
// here until that delivery has run.
int SimBleAdvertising::publishersAlive() const { return static_cast<int>(core_->living().size()); }

int SimBleAdvertising::statusHandlers() const {
    const auto targets = core_->living();
    int n = 0;
    for (const auto& p : targets) n += p->handlerCount();
    return n;
}

}  // namespace platform::sim
