#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <condition_variable>

#include "NmNames.h"
#include "platform/wlan.h"
#include "platform/wlan_registrations.h"

namespace platform::networkmanager {

// One Wi-Fi device of NetworkManager as the WLAN service shows it.
struct WlanDeviceFacts {
    std::string path;           // NetworkManager's device object
    std::string guid;           // the interface id derived from its hardware address
    std::string interfaceName;  // "wlan0"
    std::uint32_t nmState = 0;  // NMDeviceState
    std::uint32_t mode = 0;     // NM80211Mode
    std::string activeAccessPoint;  // "/" or empty: none
    std::string activeConnection;   // "/" or empty: none
    WlanInterfaceState state = WlanInterfaceState::NotReady;
    // Of a connected device (read with the rest): its access point's channel (0: not known), its
    // connection's profile name and network name (nullopt: not known).
    std::uint32_t channel = 0;
    std::optional<std::string> profileName;
    std::string ssid;
};

// What the WLAN service reads at one moment: the radio switches and the Wi-Fi devices.
struct WlanFacts {
    bool softwareOn = false;  // WirelessEnabled
    bool hardwareOn = false;  // WirelessHardwareEnabled
    std::vector<WlanDeviceFacts> devices;
    bool sends() const { return softwareOn && hardwareOn; }
};

// The interface id of a Wi-Fi device: a GUID made from its permanent hardware address (so it stays
// the same across restarts and renames), or from its interface name when the device reports no
// permanent address.
std::string wlanInterfaceGuid(const std::string& permanentAddress, const std::string& interfaceName);
// The WLAN interface state of a NetworkManager device state (NMDeviceState) and Wi-Fi mode.
WlanInterfaceState wlanStateOf(std::uint32_t nmState, std::uint32_t mode, bool radioSends);
// The channel number of a frequency in MHz (2.4, 5 and 6 GHz bands); 0 for anything else.
std::uint32_t channelOfFrequency(std::uint32_t mhz);
// The notifications that tell a WLAN client how the Wi-Fi changed from before to now: interfaces
// that came and went, radios that started or stopped sending, connections made or lost.
std::vector<WlanNotification> wlanChanges(const WlanFacts& before, const WlanFacts& now);

// The WLAN service over NetworkManager: the Wi-Fi devices (DeviceType Wi-Fi) are the interfaces.
// NetworkManager has one Wi-Fi radio switch for all devices (WirelessEnabled, the software switch)
// and reports the hardware kill switch (WirelessHardwareEnabled), so every interface has one PHY
// with these two, and switching one interface's software radio switches NetworkManager's.
//
// The Wi-Fi as last read: NetworkManager's PropertiesChanged and StateChanged signals (and its
// coming and going on the bus) make this backend read the Wi-Fi again on its own thread, keep that
// reading, and tell the registered callbacks what changed, there, one notification at a time. The
// queries answer from the reading at once (the first ones wait for the first reading, bounded), so
// a NetworkManager that hangs holds up no caller; only switching the radio calls it.
class NmWlan final : public IWlan {
public:
    explicit NmWlan(std::shared_ptr<BusCalls> calls);
    ~NmWlan() override;

    bool enumInterfaces(std::vector<WlanInterfaceInfo>& out) override;
    std::uint32_t openClient() override;
    std::uint32_t listInterfaces(std::vector<WlanInterfaceInfo>& out) override;
    std::uint32_t queryRadioState(const std::string& guid, std::vector<WlanPhyRadioState>& out) override;
    std::uint32_t queryChannel(const std::string& guid, std::uint32_t& channel) override;
    std::uint32_t queryCurrentConnection(const std::string& guid, WlanConnectionInfo& out) override;
    std::uint32_t setSoftwareRadioState(const std::string& guid, std::uint32_t phyIndex, bool on) override;
    RegistrationId registerNotification(std::uint32_t sourceMask, NotificationCallback callback) override;
    bool unregisterNotification(RegistrationId id) override;

    // Reads the Wi-Fi from NetworkManager now; 0 or the WLAN service's error code.
    std::uint32_t readFacts(WlanFacts& out);
    // Whether the first reading was taken (NetworkManager there or not): changes from then on are
    // told, what came before is its baseline. Tests wait for it before they change the Wi-Fi.
    bool hasReading();
    // The longest the first queries wait for the first reading.
    static constexpr std::chrono::milliseconds kFirstReadingWait{5000};

private:
    // The reading (or its error) once there is one; waits for the first one (bounded).
    std::uint32_t reading(WlanFacts& out);
    // A connected device's connection and access point.
    void readConnection(WlanDeviceFacts& device);
    std::uint32_t findDevice(const std::string& guid, WlanFacts& facts, const WlanDeviceFacts*& device);
    void requestRefresh();
    void refresh();

    std::shared_ptr<BusCalls> calls_;
    WlanRegistrations registrations_;
    std::mutex mutex_;
    std::condition_variable read_;
    bool haveReading_ = false;
    std::uint32_t readingError_ = kWlanErrorServiceNotActive;
    WlanFacts facts_;  // the last reading (empty while NetworkManager is away)
    std::atomic<bool> refreshPending_{false};
    CallbackThread thread_;
    // A NetworkManager that owns its name but did not answer (slow at the machine's start, or hung)
    // is read again until it answers: it may stay silent for long once it does.
    dbus::ReadAgain readAgain_{std::chrono::milliseconds(500), std::chrono::milliseconds(8000), [this] { requestRefresh(); }};
    std::vector<dbus::SystemBus::Registration> matches_;  // last: removed first
};

}  // namespace platform::networkmanager
