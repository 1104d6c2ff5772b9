#pragma once

#include <memory>

#include "BluezCore.h"
#include "platform/ble_advertising.h"

namespace platform::bluez {

// The PC's BLE advertisements over BlueZ: each started publisher is an org.bluez.LEAdvertisement1
// object of this process (a "broadcast" advertisement: not connectable, so BlueZ adds no flags),
// registered with the default adapter's LEAdvertisingManager1. Its status follows the
// registration and the radio: Started once BlueZ took it, Waiting (RadioNotAvailable) while the
// radio is off, the adapter gone or its advertising manager not there (it is registered again once
// the adapter can advertise, in whatever order BlueZ announced its object, its advertising manager
// and its radio; so is one that BlueZ refused after the radio went off or the adapter went during
// the call, and one BlueZ gave back with Release, which it sends when its adapter is removed),
// Aborted when BlueZ refuses it otherwise (the error says why), Aborted (RadioNotAvailable) when
// started without an adapter, Aborted (NotSupported) on a controller without the LE peripheral
// role. Whether the radio or the adapter went is judged by BlueZ's notices in their order, never by
// the object tree, which may be ahead of them. An advertisement larger than one legacy
// packet is refused at start() with kErrorInvalidArgument. Status changes reach the handlers on
// the backend's delivery thread. The advertisement objects are a pool of at most kMaxAdvertisements
// paths, reused, never removed while the bus runs.
class BluezAdvertising final : public IBleAdvertising, public BluezListener {
public:
    static constexpr std::size_t kMaxAdvertisements = 8;

    explicit BluezAdvertising(std::shared_ptr<BluezCore> core);
    ~BluezAdvertising() override;

    std::shared_ptr<IBleAdvertisementPublisher> createPublisher(CallResult& result) override;

    void adapterChanged(const AdapterState& before, const AdapterState& now) override;
    void adapterRemoved(const std::string& path, const std::vector<std::string>& interfaces) override;

    // Before this process switches the adapter's radio off: every advertisement is taken off it
    // (bluetoothd 5.66 aborts when the radio of an adapter holding a registered advertisement goes
    // off) and kept off until resume(); waits for BlueZ until deadline.
    void holdOff(const std::string& adapterPath, std::chrono::steady_clock::time_point deadline);
    void resume();

    // Advertisement objects made so far, and those held by a publisher or by BlueZ now.
    std::size_t objectsMade() const;
    std::size_t objectsInUse() const;

    struct Shared;  // the pool and the living publishers, shared with the publishers

private:
    class Publisher;
    std::shared_ptr<Shared> shared_;
};

}  // namespace platform::bluez
