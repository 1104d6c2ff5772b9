#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/call_result.h"
#include "platform/manufacturer_data.h"

namespace platform {

// Listening to the BLE advertisements around the PC, as the desktop system's runtime
// advertisement watcher offers it: a watcher is made, given its scanning mode and its Received
// handlers, started and stopped by its owner. Received events come on threads of the Bluetooth
// stack, possibly several at once. The stack may abort a running watcher (radio gone, adapter
// removed); its status then reads Aborted and it hears nothing more until it is started again.

// Numbers as the runtime reports them.
enum class BleAdvertisementType : std::uint8_t {
    ConnectableUndirected = 0,
    ConnectableDirected = 1,
    ScannableUndirected = 2,
    NonConnectableUndirected = 3,
    ScanResponse = 4,
};
enum class BleScanningMode : std::uint8_t { Passive = 0, Active = 1 };
enum class BleWatcherStatus : std::uint8_t { Created = 0, Started = 1, Stopping = 2, Stopped = 3, Aborted = 4 };

const char* toString(BleWatcherStatus s);

// One advertising data structure of a packet: its type byte and the bytes after it.
struct BleDataSection {
    std::uint8_t dataType = 0;
    std::vector<std::uint8_t> data;
};

// One received packet (an advertisement or, with active scanning, a scan response).
struct BleAdvertisementReceived {
    std::uint64_t address = 0;
    BleAdvertisementType type = BleAdvertisementType::ConnectableUndirected;
    std::int16_t rssi = 0;
    std::vector<BleDataSection> sections;  // in packet order
    // The manufacturer-specific items among the sections, company identifier split off.
    std::vector<BleManufacturerData> manufacturerData;
};

class IBleAdvertisementWatcher {
public:
    using ReceivedHandler = std::function<void(const BleAdvertisementReceived&)>;
    using HandlerToken = std::uint64_t;  // 0 means "no handler"

    virtual ~IBleAdvertisementWatcher() = default;

    // Active scanning also reports the scan responses; only before start().
    virtual CallResult setScanningMode(BleScanningMode mode) = 0;
    virtual CallResult addReceived(ReceivedHandler handler, HandlerToken& token) = 0;
    // When it returns the handler is not running (unless it is the caller) and is not called again.
    virtual CallResult removeReceived(HandlerToken token) = 0;
    virtual CallResult start() = 0;
    virtual CallResult stop() = 0;
    virtual BleWatcherStatus status() const = 0;
};

class IBleScanning {
public:
    virtual ~IBleScanning() = default;
    // A new watcher; null (with the platform's error) when the stack cannot make one.
    virtual std::shared_ptr<IBleAdvertisementWatcher> createWatcher(CallResult& result) = 0;
};

}  // namespace platform
