#pragma once

#include <memory>

#include "BluezCore.h"
#include "platform/ble_scanning.h"

namespace platform::bluez {

// The PC's BLE advertisement watchers over BlueZ's discovery. Every running watcher shares one
// discovery session of this process on the default adapter (BlueZ keeps one per client):
// SetDiscoveryFilter (Transport "le", DuplicateData true, so every advertisement is reported) and
// StartDiscovery when the first watcher starts, StopDiscovery when the last one stops. Each
// change of a device's ManufacturerData, ServiceData, AdvertisingFlags, AdvertisingData or RSSI
// (InterfacesAdded, PropertiesChanged) is one Received event, on the backend's delivery thread, in
// BlueZ's order, rebuilt from BlueZ's record of the device as that change left it (never from the
// tree when the event is made, which a busy backend finds holding later advertisements already:
// each would stand in for the ones before it). A watcher started without an adapter or with the radio off
// is Aborted at once; the adapter going, its radio going off, discovery ending without this
// process stopping it, or BlueZ refusing the session abort the running ones. Whether the adapter
// or its radio went, and what an answer of BlueZ means, is judged by BlueZ's notices in their
// order (adapterRemoved before the adapter change), never by the object tree, which a busy
// backend's thread finds ahead of them: a session this process holds is given back on the adapter
// that holds it, a refusal because the adapter or radio went during the call is no failure of its
// own, and a watcher started once the adapter is back and on scans there.
class BluezScanning final : public IBleScanning, public BluezListener {
public:
    explicit BluezScanning(std::shared_ptr<BluezCore> core);
    ~BluezScanning() override;

    std::shared_ptr<IBleAdvertisementWatcher> createWatcher(CallResult& result) override;

    // The packet BlueZ's record of a device (its Device1 properties) stands for: flags, the other
    // advertising data by type, the service data, then the manufacturer data as the last sections.
    // False when the record has no address.
    static bool packetOf(const Properties& device, BleAdvertisementReceived& out);

    void adapterRemoved(const std::string& path, const std::vector<std::string>& interfaces) override;
    void adapterChanged(const AdapterState& before, const AdapterState& now) override;
    void objectChanged(const std::string& path, const std::string& interface, const Properties& changed, bool added,
                       const Properties& record) override;

    struct Shared;  // the session and the running watchers, shared with the watchers

private:
    class Watcher;
    std::shared_ptr<Shared> shared_;
};

}  // namespace platform::bluez
