/*
 * Runs a GATT exchange with a phone as ordered steps: the device is opened first, then its
 * service, then the characteristics, and a step throws when the one it builds on left nothing to
 * work with. Platform handlers and the owner's calls meet in one Shared block under its mutex: the
 * value handler pushes texts that recv pops, and the status handler sets the number
 * connectionStatus reads. Closing shuts the handlers out before it releases service and device.
 * The closed mark is not taken back, so a new connection needs a new client.
 */
#include "BluetoothConnect/BleGattClient.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <nlohmann/json.hpp>

#include "ConnectStateFlags.h"
#include "Utils/LogMacros.h"
#include "Utils/Utf8Validator.h"
#include "platform/Platform.h"
#include "platform/utf.h"

namespace {

constexpr int kServiceLookupAttempts = 3;
constexpr std::uint32_t kErrorOutOfBounds = 0x8000000B;

// Covers only the call itself. A phone that answered with a status other than Success passes here,
// so callers check that status separately.
void throwIfFailed(const platform::CallResult& r) {
    if (!r.ok()) throw BleGattClient::Error(r.code, r.message);
}

// The first characteristic of a look-up that the phone answered Success; an empty answer is the
// platform's out-of-range error.
std::shared_ptr<platform::IGattCharacteristic> firstOf(const platform::GattCharacteristicsResult& result) {
    // A null first entry counts as empty too, so callers may use the returned pointer without
    // testing it.
    if (result.characteristics.empty() || !result.characteristics.front()) {
        throw BleGattClient::Error(kErrorOutOfBounds, "The operation attempted to access data outside the valid range");
    }
    return result.characteristics.front();
}

// The text as the phone receives it: UTF-8, with every invalid sequence replaced by U+FFFD.
std::vector<std::uint8_t> textBytes(const std::string& text) {
    // The result can be longer than the input: one stray 0xFF byte becomes the three bytes EF BF
    // BD.
    const std::string clean = platform::utf::utf8Lossy(text);
    return {clean.begin(), clean.end()};
}

// A handler's stay inside the client: nothing once the client closed.
constexpr auto kHandlerWait = std::chrono::seconds(5);

}  // namespace

// Counts a handler in for as long as the object lives. The closed test and the increment share one
// lock, so either stopHandlers sees the call in inFlight or the call sees closed. It keeps a
// reference to the caller's shared_ptr, which must therefore outlive it, as the handler's captured
// copy does.
class BleGattClient::HandlerCall {
public:
    explicit HandlerCall(const std::shared_ptr<Shared>& shared) : shared_(shared) {
        std::lock_guard lock(shared_->mutex);
        entered_ = !shared_->closed;
        if (entered_) ++shared_->inFlight;
    }
    ~HandlerCall() {
        // A refused call was not counted; lowering the count for it would spoil the test for
        // exactly zero in stopHandlers.
        if (!entered_) return;
        std::lock_guard lock(shared_->mutex);
        --shared_->inFlight;
        shared_->idle.notify_all();
    }
    HandlerCall(const HandlerCall&) = delete;
    HandlerCall& operator=(const HandlerCall&) = delete;
    explicit operator bool() const { return entered_; }

private:
    const std::shared_ptr<Shared>& shared_;
    bool entered_ = false;
};

BleGattClient::BleGattClient(Timings timings) : timings_(timings) {}

// Once closed is set, inFlight can only fall. The wait releases the mutex while it sleeps, which
// lets a running handler finish and count itself out. Calling this from inside a handler would
// wait for that handler's own count until the bound runs out.
void BleGattClient::stopHandlers() {
    std::unique_lock lock(shared_->mutex);
    shared_->closed = true;
    if (!shared_->idle.wait_for(lock, kHandlerWait, [&] { return shared_->inFlight == 0; })) {
        // Closing goes on after the time-out; the late handler still owns the Shared block through
        // its captured pointer.
        lock.unlock();
        OSKO_LOG(3, " safeclose: a platform handler is still running");
    }
}

BleGattClient::~BleGattClient() {
    safeclose();
    // safeclose leaves the characteristics in place, so the value subscription is taken back here.
    // Token 0 means there is none.
    if (notifyCharacteristic_ && valueChangedToken_ != 0) notifyCharacteristic_->removeValueChanged(valueChangedToken_);
}

bool BleGattClient::connectDevicebyAddress(std::uint64_t address) {
    OSKO_LOG(2, " FromBluetoothAddressAsync  %llu ,HEX as:%llX", static_cast<unsigned long long>(address),
             static_cast<unsigned long long>(address));
    OSKO_LOG(2, " Statistical test1");
    std::shared_ptr<platform::IBleDevice> device;
    // A failed call throws, while a call that succeeds with a null device means false. device_ is
    // assigned only after the check, so a throw leaves the former one in place.
    throwIfFailed(platform::current().gatt.deviceFromAddress(address, requestTimeout(), device));
    device_ = std::move(device);
    if (!device_) {
        OSKO_LOG(2, " connect failed");
        return false;
    }
    return true;
}

void BleGattClient::registerConnectionStatusChanged() {
    if (!device_) throw Error(platform::kErrorObjectClosed, "no device");
    // The handler captures the shared block and not this, which could be gone when a late call
    // comes. connectionStatus() stays 0 until the first report, even if the link is already up.
    connectionStatusToken_ = device_->addConnectionStatusChanged(
        [shared = shared_](platform::BleConnectionStatus status) { onConnectionStatus(shared, status); });
}

void BleGattClient::onConnectionStatus(const std::shared_ptr<Shared>& shared, platform::BleConnectionStatus status) {
    const HandlerCall call(shared);
    if (!call) return;
    if (status == platform::BleConnectionStatus::Disconnected) {
        {
            // The inner scope matters: HandlerCall locks the same non-recursive mutex again in its
            // destructor, so this lock must be gone before the method returns.
            std::lock_guard lock(shared->mutex);
            shared->status = 0;
        }
        OSKO_LOG(2, " BLEConnectionStatusChanged Disconnected =================== ");
    } else {
        OSKO_LOG(2, " BLEConnectionStatusChanged Connected =================== ");
        {
            std::lock_guard lock(shared->mutex);
            shared->status = 1;
        }
        OSKO_LOG(2, " Statistical test2");
    }
}

bool BleGattClient::getGattService(const platform::Guid& serviceId) {
    if (!device_) throw Error(platform::kErrorObjectClosed, "no device");
    bool found = false;
    // Only a status other than Success is tried again. A Success answer without a service ends the
    // loop, and a failed call throws out of it. The pause also follows the last attempt, so three
    // refusals cost 3 x 1000 ms with the default timings, on top of the requests.
    for (int attempt = 0; attempt < kServiceLookupAttempts; ++attempt) {
        platform::GattServicesResult result;
        throwIfFailed(device_->servicesForUuid(serviceId, platform::GattCacheMode::Uncached, requestTimeout(), result));
        // Asked before the answer is read, so a cancelled attempt drops even a good answer and
        // service_ keeps its former value.
        if (ConnectStateFlags::getInstance().getCancelConnect()) return false;
        OSKO_LOG(2, " try ble conenct device times=%d: GattDeviceServicesResult statues =%d", attempt + 1,
                 static_cast<int>(result.status));
        if (result.status != platform::GattCommunicationStatus::Success) {
            platform::current().clock.sleepFor(timings_.lookupRetryPause);
            continue;
        }
        if (result.services.empty() || !result.services.front()) break;
        service_ = result.services.front();
        found = true;
        OSKO_LOG(2, " Count%d: GattDeviceServicesResult ServicesCount=%d", attempt + 1,
                 static_cast<int>(result.services.size()));
        break;
    }
    if (!found) OSKO_LOG(2, "connect device failed 3 times");
    return found;
}

bool BleGattClient::getCharacteristics() {
    if (!service_) throw Error(platform::kErrorObjectClosed, "no service");
    platform::GattCharacteristicsResult notify;
    throwIfFailed(service_->characteristicsForUuid(kNotifyCharacteristic, platform::GattCacheMode::Cached,
                                                   requestTimeout(), notify));
    if (notify.status != platform::GattCommunicationStatus::Success) return false;
    auto characteristic = firstOf(notify);
    // On a repeated call the old subscription must go before the members are overwritten, because
    // its token belongs to the old characteristic.
    if (notifyCharacteristic_ && valueChangedToken_ != 0) notifyCharacteristic_->removeValueChanged(valueChangedToken_);
    notifyCharacteristic_ = characteristic;
    // Subscribed before the configuration is written, so a value the phone sends as soon as it is
    // switched on already finds a handler.
    valueChangedToken_ = notifyCharacteristic_->addValueChanged(
        [shared = shared_](std::vector<std::uint8_t> value) { onValueChanged(shared, value); });

    const std::uint32_t properties = notifyCharacteristic_->properties();
    platform::GattClientConfiguration configuration = platform::GattClientConfiguration::None;
    // An indication is acknowledged by the receiver and a notification is not, so a characteristic
    // that offers both gets the acknowledged kind.
    if (properties & platform::gattprop::kIndicate) {
        configuration = platform::GattClientConfiguration::Indicate;
    } else if (properties & platform::gattprop::kNotify) {
        configuration = platform::GattClientConfiguration::Notify;
    }
    // Starts as a failure, so a status left unset would not pass for Success.
    platform::GattCommunicationStatus status = platform::GattCommunicationStatus::Unreachable;
    throwIfFailed(notifyCharacteristic_->writeClientConfiguration(configuration, requestTimeout(), status));
    // The subscription stays in place on this path; a repeated call or the destructor removes it.
    if (status != platform::GattCommunicationStatus::Success) return false;

    platform::GattCharacteristicsResult write;
    throwIfFailed(service_->characteristicsForUuid(kWriteCharacteristic, platform::GattCacheMode::Cached,
                                                   requestTimeout(), write));
    if (write.status != platform::GattCommunicationStatus::Success) return false;
    writeCharacteristic_ = firstOf(write);
    return true;
}

// Cuts the value, checks length and encoding, then queues it as one text. The bytes 'O', 'K', 0,
// 'x' give the text OK.
void BleGattClient::onValueChanged(const std::shared_ptr<Shared>& shared, const std::vector<std::uint8_t>& value) {
    const HandlerCall call(shared);
    if (!call) return;
    OSKO_LOG(2, " Characteristic_ValueChanged 11");
    OSKO_LOG(2, " Characteristic_ValueChanged IBuffer len: %d", static_cast<int>(value.size()));
    // The value's text ends at its first zero byte.
    std::size_t length = 0;
    while (length < value.size() && value[length] != 0) ++length;
    // The cut length counts, not the size of the value: 16384 bytes of text pass whatever follows
    // their zero byte, and 16385 are dropped.
    if (length > kMaxTextBytes) {
        OSKO_LOG(3, " Characteristic_ValueChanged value of %zu bytes dropped: longer than %zu", length, kMaxTextBytes);
        return;
    }
    const char* problem = nullptr;
    int kind = 0;
    validateUtf8(value.data(), length, problem, kind);
    if (problem) {
        OSKO_LOG(3, " Characteristic_ValueChanged value dropped: not UTF-8 (%s)", problem);
        return;
    }
    std::string text(reinterpret_cast<const char*>(value.data()), length);
    OSKO_LOG(2, " Characteristic_ValueChanged =================== %s ", text.c_str());
    {
        std::lock_guard lock(shared->mutex);
        // Tested under the same lock as the push, so two handlers cannot both take the last place.
        if (shared->texts.size() >= kMaxQueuedTexts) {
            OSKO_LOG(3, " Characteristic_ValueChanged value dropped: %zu texts wait unread", shared->texts.size());
            return;
        }
        shared->texts.push_back(std::move(text));
    }
    shared->arrived.notify_all();
}

// A text already queued is handed out without waiting, even after closing, because closed is not
// consulted here. The seconds are widened to 64 bits before the multiplication: 5,000,000 s gives
// 5,000,000,000 ms, which would not fit in 32 bits.
bool BleGattClient::recv(std::uint32_t timeoutSeconds, std::string& out, std::size_t maxBytes) {
    // One check, a 100 ms pause, and so on for the time-out: at least one pause.
    const auto wait = timeoutSeconds == 0 ? std::chrono::milliseconds(100)
                                          : std::chrono::milliseconds(std::uint64_t{timeoutSeconds} * 1000);
    std::unique_lock lock(shared_->mutex);
    if (!shared_->arrived.wait_for(lock, wait, [&] { return !shared_->texts.empty() || shared_->interrupted; })) {
        return false;
    }
    // Both conditions may hold when the wait ends, and the interruption wins over a queued text.
    // The flag is not cleared again.
    if (shared_->interrupted) return false;
    // Tested before the text is taken, so the caller can come back with more room. Until then it
    // blocks the texts behind it: 300 bytes against a limit of 256 stay at the front.
    if (shared_->texts.front().size() > maxBytes) {
        OSKO_LOG(2, " Recv CharacteristicValueChanged: text of %zu bytes does not fit in %zu",
                 shared_->texts.front().size(), maxBytes);
        return false;
    }
    out = std::move(shared_->texts.front());
    shared_->texts.pop_front();
    lock.unlock();
    OSKO_LOG(2, " Recv CharacteristicValueChanged, data is: %s ", out.c_str());
    return true;
}

// Failure has two forms: a failed call throws, and a phone that answers with another status gives
// false.
bool BleGattClient::write(const std::string& text) {
    if (!writeCharacteristic_) throw Error(platform::kErrorObjectClosed, "no write characteristic");
    platform::GattCommunicationStatus status = platform::GattCommunicationStatus::Unreachable;
    throwIfFailed(writeCharacteristic_->writeValue(textBytes(text), requestTimeout(), status));
    return status == platform::GattCommunicationStatus::Success;
}

// Has an effect only before safeclose, which resets service_; without a service it returns
// quietly.
void BleGattClient::notifyPhoneCancel() {
    OSKO_LOG(2, " notifyPhoneCancel ======");
    try {
        if (!service_) return;
        platform::GattCharacteristicsResult result;
        // Uses the plain request bound, since an expired deadline would leave requestTimeout()
        // only 1 ms for the notice.
        throwIfFailed(service_->characteristicsForUuid(kCancelCharacteristic, platform::GattCacheMode::Cached,
                                                       timings_.request, result));
        if (result.status != platform::GattCommunicationStatus::Success) {
            OSKO_LOG(3, " send_extra_extracharacteristicsresult error %d ", static_cast<int>(result.status));
            return;
        }
        const auto cancel = firstOf(result);
        const std::string notice = nlohmann::json{{"action", 0}}.dump();
        platform::GattCommunicationStatus status = platform::GattCommunicationStatus::Unreachable;
        throwIfFailed(cancel->writeValue(textBytes(notice), timings_.request, status));
        if (status != platform::GattCommunicationStatus::Success) {
            OSKO_LOG(3, " write_send_extra_status error %d ", static_cast<int>(status));
        }
    } catch (const Error& e) {
        OSKO_LOG(4, " ble  connect::hresult_error 0x%08x message %s", e.code(), e.what());
    } catch (const std::exception&) {
        OSKO_LOG(4, " ble connect catch error!");
    }
}

// Each member is reset after its close, so a second call, such as the destructor's after an
// explicit close, skips both blocks and the pause.
void BleGattClient::safeclose() {
    OSKO_LOG(2, " safeclose call ======");
    // The closed device and service deliver nothing more.
    stopHandlers();
    try {
        if (service_) {
            service_->close();
            service_.reset();
        }
        if (device_) {
            device_->close();
            device_->removeConnectionStatusChanged(connectionStatusToken_);
            connectionStatusToken_ = 0;
            device_.reset();
            platform::current().clock.sleepFor(timings_.closePause);
        }
    } catch (const std::exception&) {
        OSKO_LOG(4, " ble connect catch error!");
    }
}

void BleGattClient::interruptWaits() {
    {
        // Set under the mutex so that a recv between its test and its sleep cannot miss the
        // wake-up.
        std::lock_guard lock(shared_->mutex);
        shared_->interrupted = true;
    }
    shared_->arrived.notify_all();
}

// With a 30000 ms bound and a deadline of 10000, a call at 8500 gets 1500 ms. At 10200 the
// remainder is -200 and becomes 1 ms, so an expired deadline still lets a request start but ends
// it almost at once. A deadline of 50000 is cut to 30000.
std::chrono::milliseconds BleGattClient::requestTimeout() const {
    // Read once, so a setDeadline on another thread cannot change the value between the zero test
    // and the subtraction.
    const std::int64_t deadline = deadlineMs_.load();
    if (deadline == 0) return timings_.request;
    const std::int64_t left = deadline - platform::current().clock.steadyNowMs();
    return std::clamp(std::chrono::milliseconds(left), std::chrono::milliseconds(1), timings_.request);
}

std::int32_t BleGattClient::connectionStatus() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->status;
}
