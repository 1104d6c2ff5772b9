#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gatt.h"

namespace platform::sim {

class SimWorld;

// One simulated phone as a GATT server: the services and characteristics it offers, scripted
// answers (statuses, errors, slow or held answers), the values the PC wrote, the values it
// notifies and the loss of its link. Notified values and status changes reach the PC's handlers
// on the world's thread.
//
// The link comes up with the PC's first answered service look-up and goes with dropLink(); while
// it is down every request is answered Unreachable and nothing is notified.
//
// The PC keeps a cache of what the phone answered: a service found by a look-up that reached the
// phone, and each characteristic found in it. A Cached look-up of something in the cache answers
// from it (Success, at once, whatever the phone does now); anything else, and every Uncached
// look-up, goes to the phone. A phone that left (SimGatt::removePhone) answers nothing: a request
// that goes to it fails with kErrorGattTimeout once the caller's time-out (at most kLongestWait)
// passed. While the PC's Bluetooth radio is off (SimBluetooth) a request that goes to the phone
// fails at once with kErrorDeviceNotConnected; the radio going off drops the link as dropLink()
// does, but a look-up after the radio is back brings it up again.
class SimGattPhone : public std::enable_shared_from_this<SimGattPhone> {
public:
    // The longest a request waits for a phone that does not answer, whatever the caller's time-out.
    static constexpr std::chrono::seconds kLongestWait{60};

    SimGattPhone(SimWorld& world, BluetoothAddress address) : world_(world), address_(address) {}
    SimGattPhone(const SimGattPhone&) = delete;
    SimGattPhone& operator=(const SimGattPhone&) = delete;

    BluetoothAddress address() const { return address_; }

    // ---- what the phone offers ----
    void addService(const Guid& service);
    void removeService(const Guid& service);
    // Adds the characteristic to the service (which is added when missing).
    void addCharacteristic(const Guid& service, const Guid& characteristic, std::uint32_t properties);

    // ---- scripted answers ----
    // The next service look-ups answer these statuses in turn (non-Success answers carry no
    // services); afterwards look-ups answer normally.
    void queueServiceLookupStatuses(std::vector<GattCommunicationStatus> statuses);
    // Every service look-up fails with this error; a code of 0 ends that.
    void failServiceLookups(CallResult error);
    // Look-ups of this characteristic answer status (with no characteristics unless Success).
    void setCharacteristicLookupStatus(const Guid& characteristic, GattCommunicationStatus status);
    // Writes of values to this characteristic are answered with status (and not recorded unless Success).
    void setWriteStatus(const Guid& characteristic, GattCommunicationStatus status);
    // What reads of this characteristic answer (empty until set).
    void setValue(const Guid& characteristic, std::string_view value);
    // Writes of client configuration descriptors are answered with status.
    void setConfigurationStatus(GattCommunicationStatus status);
    // Every request takes this long; one that takes longer than its caller's time-out fails with
    // kErrorGattTimeout when the time-out passes.
    void setResponseDelay(std::chrono::milliseconds delay);
    // While held, service look-ups wait (within their time-out) until released.
    void holdServiceLookups(bool hold);
    // Service look-ups waiting in a hold now.
    int heldServiceLookups() const;

    // ---- what the PC did ----
    int serviceLookups() const;
    // Values written to the characteristic and answered Success (writes without response: every
    // one that arrived), oldest first.
    std::vector<std::string> writes(const Guid& characteristic) const;
    // Waits until at least count values were written to the characteristic.
    bool waitForWrites(const Guid& characteristic, std::size_t count, std::chrono::milliseconds timeout) const;
    // The client configuration the PC wrote (None until it wrote one).
    GattClientConfiguration configuration(const Guid& characteristic) const;
    BleConnectionStatus linkStatus() const;

    // ---- the phone acts ----
    // Notifies (or indicates) value on the characteristic; false when the link is down, the PC
    // has not switched notifications on or no open subscription of the PC hears it.
    bool notify(const Guid& characteristic, std::string_view value);
    // The link is lost: status handlers hear Disconnected, the configuration is forgotten.
    void dropLink();
    // The PC's radio went off: the link is down as with dropLink() until a look-up brings it up.
    void radioLost();
    // The phone is out of reach: the link is down and requests that go to it go unanswered.
    void leave();

    // ---- for the simulated platform objects ----
    using Key = std::array<std::uint8_t, 16>;
    struct Subscription {
        std::function<bool()> live;  // false once the device or service object that made it closed
        Key characteristic{};
        std::function<void(std::vector<std::uint8_t>)> onValue;
        std::function<void(BleConnectionStatus)> onStatus;
    };
    CallResult lookupServices(const Guid& service, GattCacheMode mode, std::chrono::milliseconds timeout,
                              GattCommunicationStatus& status, bool& found);
    CallResult lookupCharacteristic(const Guid& service, const Guid& characteristic, GattCacheMode mode,
                                    std::chrono::milliseconds timeout, GattCommunicationStatus& status,
                                    std::uint32_t& properties);
    // withResponse false: a write command, which the phone takes without an answer of its own.
    CallResult writeValue(const Guid& characteristic, const std::vector<std::uint8_t>& value,
                          std::chrono::milliseconds timeout, GattCommunicationStatus& status, bool withResponse = true);
    CallResult readValue(const Guid& characteristic, std::chrono::milliseconds timeout,
                         GattCommunicationStatus& status, std::vector<std::uint8_t>& value);
    CallResult writeConfiguration(const Guid& characteristic, GattClientConfiguration value,
                                  std::chrono::milliseconds timeout, GattCommunicationStatus& status);
    GattSubscription subscribe(Subscription s);
    void unsubscribe(GattSubscription id);

private:
    // Waits out the response delay under the caller's time-out; false when the time-out passed.
    bool answerDelay(std::chrono::milliseconds timeout);
    void postStatus(BleConnectionStatus status);
    // Takes the link down and forgets the configuration; permanent makes it stay down.
    void linkDown(bool permanent);
    // The error of a request that cannot reach the phone because the PC's radio is off.
    std::optional<CallResult> radioError() const;

    SimWorld& world_;
    const BluetoothAddress address_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<Key, std::map<Key, std::uint32_t>> services_;
    std::vector<GattCommunicationStatus> queuedLookups_;
    CallResult lookupError_;
    std::map<Key, GattCommunicationStatus> characteristicStatus_;
    std::map<Key, GattCommunicationStatus> writeStatus_;
    std::map<Key, std::string> values_;
    GattCommunicationStatus configurationStatus_ = GattCommunicationStatus::Success;
    std::chrono::milliseconds delay_{0};
    bool hold_ = false;
    int held_ = 0;
    int lookups_ = 0;
    std::map<Key, std::vector<std::string>> writes_;
    std::map<Key, GattClientConfiguration> configuration_;
    BleConnectionStatus link_ = BleConnectionStatus::Disconnected;
    bool dropped_ = false;
    bool gone_ = false;
    // What the PC learnt from the phone: services and, per service, the characteristics found.
    std::map<Key, std::map<Key, std::uint32_t>> cache_;
    std::map<GattSubscription, Subscription> subscriptions_;
    GattSubscription nextSubscription_ = 1;
};

// The PC's GATT client as the simulated world sees it: the phones that can be reached by address.
// An address no phone has is a device the system cannot find. Finding a device object asks only the
// system, so it answers at once (the time-out matters for the requests that reach the phone); with
// the PC's radio off it fails with kErrorDeviceNotConnected.
class SimGatt final : public IGatt {
public:
    explicit SimGatt(SimWorld& world) : world_(world) {}

    std::shared_ptr<SimGattPhone> addPhone(BluetoothAddress address);
    // The phone is no longer reachable; device objects the PC holds for it stay but get no answers.
    void removePhone(BluetoothAddress address);
    // The PC's radio went off: every phone's link drops.
    void radioLost();
    // The phone reached at address, or null.
    std::shared_ptr<SimGattPhone> phone(BluetoothAddress address) const;
    // The phone at from is reached at to from now on (a phone that rotated its address).
    void movePhone(BluetoothAddress from, BluetoothAddress to);
    // Every device request fails with this error; a code of 0 ends that.
    void failDeviceLookups(CallResult error);

    CallResult deviceFromAddress(BluetoothAddress address, std::chrono::milliseconds timeout,
                                 std::shared_ptr<IBleDevice>& out) override;

private:
    SimWorld& world_;
    mutable std::mutex mutex_;
    std::map<BluetoothAddress, std::shared_ptr<SimGattPhone>> phones_;
    CallResult deviceError_;
};

}  // namespace platform::sim
