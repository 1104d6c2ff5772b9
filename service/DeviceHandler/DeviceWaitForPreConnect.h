#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "DeviceHandler/BtFarawayDevice.h"
#include "DeviceHandler/IFarawayDevice.h"
#include "DeviceHandler/WlanFarawayDevice.h"

class BleDeviceV2;

// One remembered phone of the signed-in account: known from the connection center's device list
// ("faraway"), from a BLE sighting of a same-account phone ("nearby"), or both. It holds the phone's
// two pre-connect channels and runs one pre-connect attempt on one of them at a time.
//
// Held through shared_ptr: whoever got one keeps it valid after the remembered-device map let go of
// it. Its destructor disconnects both channels (their threads are joined there).
class DeviceWaitForPreConnect {
public:
    // A failed Bluetooth attempt is reported while the phone's BLE sighting is younger than this.
    static constexpr std::int64_t kRecentSightingMs = 30000;

    // A phone seen over BLE: no channels until it is listed.
    DeviceWaitForPreConnect(std::string id, const BleDeviceV2& sighting);
    // A listed phone: both channels, each a copy of the record (the Bluetooth one first).
    DeviceWaitForPreConnect(std::string id, const FarawayDeviceBase::Record& record);
    DeviceWaitForPreConnect(std::string id, const FarawayDeviceBase& record)
        : DeviceWaitForPreConnect(std::move(id), record.record()) {}
    virtual ~DeviceWaitForPreConnect();
    DeviceWaitForPreConnect(const DeviceWaitForPreConnect&) = delete;
    DeviceWaitForPreConnect& operator=(const DeviceWaitForPreConnect&) = delete;

    // Makes the channels of a phone known only from BLE (nothing when they exist: a phone listed
    // again keeps its channels and whatever runs on them).
    void createFarawayDevices(const FarawayDeviceBase::Record& record);
    void createFarawayDevices(const FarawayDeviceBase& record) { createFarawayDevices(record.record()); }
    // A newer list entry: copied into both channels; their connections stay as they are.
    void updateFarawayInfo(const FarawayDeviceBase::Record& record);
    void updateFarawayInfo(const FarawayDeviceBase& record) { updateFarawayInfo(record.record()); }

    std::string getDeviceId() const { return id_; }
    // 1: the WLAN channel, 2: the Bluetooth channel; null when absent.
    std::shared_ptr<IFarawayDevice> getDevice(EConnectType type) const;
    std::shared_ptr<WlanFarawayDevice> getWlanDevice() const;
    std::shared_ptr<BtFarawayDevice> getBtDevice() const;
    // Disconnects that channel (nothing when it is absent); true. Closing a connected channel asks
    // for the remembered-device list to be pushed to the PC suite, as the end of a channel does.
    bool disconnect(EConnectType type);
    // The end of that channel reported after it ended by itself (opening: its openingCount() then):
    // disconnected as above, unless it was opened again since; true.
    bool disconnectEnded(EConnectType type, std::uint64_t opening);
    // The Bluetooth channel, then the WLAN channel, each when connected; true.
    bool disconnectAll();
    // The phone is no longer to be pre-connected (no longer listed, or the account signed out):
    // it is disabled, an attempt under way on either channel is ended and waited for, and both
    // channels are disconnected. No channel of it opens afterwards until it is enabled again.
    void retire();
    // The first half of retire, which waits for nothing: the phone is disabled and an attempt
    // under way on either channel is ended (it fails soon after).
    void stopAttempts();
    bool isConnected() const;
    bool isBtConnected() const;
    bool isWlanConnected() const;

    // ---- how the phone is known ----
    bool isNearbyValid() const { return nearby_.load() && !getBleDeviceId().empty(); }
    // The sighting's id in the BLE registry (BleDevicesManagerV2); empty when none is attached.
    std::string getBleDeviceId() const;
    // Attaches the registry's record of the phone; null detaches.
    void setBleDevice(const BleDeviceV2* sighting);
    // When the attached sighting was last seen (the registry's monotonic milliseconds).
    std::optional<std::uint64_t> bleLastSeen() const;
    bool isNearby() const { return nearby_.load(); }
    void setNearby(bool nearby) { nearby_.store(nearby); }
    bool isFaraway() const { return faraway_.load(); }
    void setFaraway(bool faraway) { faraway_.store(faraway); }
    bool isEnabled() const { return enabled_.load(); }
    void setEnabled(bool enabled) { enabled_.store(enabled); }
    bool isFirstConnect() const { return firstConnect_.load(); }
    // Stores the flag and returns the one before.
    bool setFirstConnect(bool first) { return firstConnect_.exchange(first); }
    int getPreconnectTryNumber() const { return tryNumber_.load(); }

    // The phone's entry in the remembered-device lists the PC clients get.
    nlohmann::json toDeviceListJson() const;

    // One attempt on one channel, to its end on the calling thread; true when the channel is
    // connected afterwards. Attempts on one channel take turns; a connected channel answers true at
    // once (no count, no report); a disabled phone is not tried (false, no count, no report). The attempt is counted and, when it succeeded, failed while the
    // phone was seen over BLE in the last 30 s (Bluetooth) or failed while the PC is on one of the
    // phone's Wi-Fi networks (WLAN), reported; the first attempt is reported once more as such.
    // Virtual so that a phone may fail in ways the channels here do not (an exception included):
    // the scheduler must keep its count of LAN places whatever an attempt does.
    virtual bool PreConnect(EConnectType type);

    // The usage events of one attempt ("R688|10253") and of the first attempt ("R688|10254").
    void ReportPreConnect(EConnectType type, int durationMs, bool result, const std::string& connectUniqueId,
                          const std::string& connectSteps);
    void ReportFirstConnect(EConnectType type, bool result, const std::string& connectUniqueId,
                            const std::string& connectSteps);

private:
    std::shared_ptr<FarawayDeviceBase> channel(EConnectType type) const;

    const std::string id_;
    mutable std::mutex mutex_;  // guards the channel pointers and the sighting id
    std::shared_ptr<BtFarawayDevice> bt_;
    std::shared_ptr<WlanFarawayDevice> wlan_;
    std::string bleId_;

    std::atomic<bool> nearby_{false};
    std::atomic<bool> faraway_{false};
    std::atomic<bool> enabled_{true};
    std::atomic<bool> firstConnect_{true};
    std::atomic<int> tryNumber_{0};
};
