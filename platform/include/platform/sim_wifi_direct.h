#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/wifi_direct.h"

namespace platform::sim {

class SimWorld;

// Calls of the simulated Wi-Fi Direct that a test can make fail.
enum class WifiDirectOperation {
    CreatePublisher,
    SetAutonomous,
    ReadLegacySettings,
    StartPublisher,
    StopPublisher,
    CreateListener,
    OpenDevice,
    ReadEndpoints,
    CloseDevice
};

// What a publisher reports when it is asked to start.
enum class WfdStartReport { Started, Aborted, Unnamed, Nothing };

// A simulated phone that asks the PC's group to let it in.
struct SimWfdPhone {
    std::string id;    // the device id the system gives the phone
    std::string name;
    bool paired = false;
    // The remote hosts of the connection's endpoint pairs once the phone is in (its address).
    std::vector<std::string> remoteHosts{"192.168.137.20"};
    int emptyOpens = 0;           // opens that give no device before one does
    bool refusesPairing = false;  // every open gives no device
};

// The PC's simulated Wi-Fi Direct. Publishers advertise the one group the PC can own, under
// legacy settings the simulation chooses (a test may set them). A publisher's start is reported
// as a status change on the world's thread; start() returns once that report was delivered, as a
// quick system would do it, so a waiting caller finds it without racing the report. Connection
// requests and disconnects of phones also arrive on the world's thread.
class SimWifiDirect final : public IWifiDirect {
public:
    explicit SimWifiDirect(SimWorld& world);
    ~SimWifiDirect() override;
    SimWifiDirect(const SimWifiDirect&) = delete;
    SimWifiDirect& operator=(const SimWifiDirect&) = delete;

    CallResult createAdvertisementPublisher(std::shared_ptr<IWfdAdvertisementPublisher>& out) override;
    CallResult createConnectionListener(std::shared_ptr<IWfdConnectionListener>& out) override;
    CallResult openDevice(const std::string& deviceId, const WfdConnectionParameters& parameters,
                          std::shared_ptr<IWfdDevice>& out) override;

    // ---- scripting ----
    void setLegacySettings(WfdLegacySettings settings);
    WfdLegacySettings legacySettings() const;
    // What later publisher starts report. Default: Started.
    void setStartReport(WfdStartReport report);
    // Makes one call fail with code from now on; 0 lets it succeed again.
    void setFailure(WifiDirectOperation op, std::uint32_t code, std::string message = "simulated failure");
    // Every publisher that was started (and not stopped) reports status, as a late or spontaneous
    // report does. raw is the number an unnamed status carries.
    void reportPublisherStatus(WfdPublisherStatus status, int raw = 0);
    // The phone asks to connect: its request goes to every listener with a handler. False when
    // no listener has one.
    bool requestConnection(const SimWfdPhone& phone);
    // The phone leaves: every open device of it reports Disconnected. False when none is open.
    bool disconnect(const std::string& phoneId);

    // ---- observation ----
    // A publisher is advertising (started, not stopped, not yet released).
    bool advertising() const;
    // The autonomous group-owner setting of the last publisher started.
    bool lastStartAutonomous() const;
    int publisherStarts() const;
    int publisherStops() const;
    // Listeners alive with a registered request handler.
    int activeListeners() const;
    // Opens asked for so far and the parameters of the last one.
    int openAttempts() const;
    std::optional<WfdConnectionParameters> lastOpenParameters() const;
    // Devices opened and not closed.
    int openDevices() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace platform::sim
