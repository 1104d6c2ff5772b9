#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/call_result.h"

namespace platform {

// Wi-Fi Direct as the system offers it to a group owner: an advertisement publisher that makes
// the PC the owner of a group (with legacy settings, the network name and passphrase that a phone
// joins as an ordinary access point), a listener for the connection requests of devices that want
// to join, and the opened device of an accepted request, with the addresses of its connection.
//
// Handlers registered here run on platform threads. A registration gives a token; removing a
// token that is no longer registered does nothing.

using WfdEventToken = std::uint64_t;

// What a publisher reports. Values the service does not name arrive as Other with their number.
enum class WfdPublisherStatus { Created, Started, Stopped, Aborted, Other };

enum class WfdConnectionStatus { Disconnected, Connected };

enum class WfdPairingProcedure { GroupOwnerNegotiation, Invitation };

// The advertised group's legacy settings. Texts are UTF-8; the passphrase is a secret.
struct WfdLegacySettings {
    std::string ssid;
    std::string passphrase;
};

// How the PC wants to meet a device that asks to connect.
struct WfdConnectionParameters {
    int groupOwnerIntent = 0;  // 0..15; 15: the PC insists on owning the group
    WfdPairingProcedure preferredPairingProcedure = WfdPairingProcedure::GroupOwnerNegotiation;
};

// The device information carried by a connection request.
struct WfdConnectionRequest {
    std::string id;    // the system's device id, used to open the device
    std::string name;  // the name the device shows
    bool isPaired = false;
};

class IWfdAdvertisementPublisher {
public:
    virtual ~IWfdAdvertisementPublisher() = default;
    virtual CallResult setAutonomousGroupOwnerEnabled(bool enabled) = 0;
    // The legacy settings the publisher advertises (meaningful once it reports Started).
    virtual CallResult legacySettings(WfdLegacySettings& out) = 0;
    // raw is the system's own number of the status (for the log of an unnamed one).
    using StatusHandler = std::function<void(WfdPublisherStatus status, int raw)>;
    virtual CallResult addStatusChanged(StatusHandler handler, WfdEventToken& token) = 0;
    virtual void removeStatusChanged(WfdEventToken token) = 0;
    // Asks the system to start or stop advertising; the outcome arrives as a status report.
    virtual CallResult start() = 0;
    virtual CallResult stop() = 0;
};

class IWfdConnectionListener {
public:
    virtual ~IWfdConnectionListener() = default;
    using RequestHandler = std::function<void(const WfdConnectionRequest& request)>;
    virtual CallResult addConnectionRequested(RequestHandler handler, WfdEventToken& token) = 0;
    virtual void removeConnectionRequested(WfdEventToken token) = 0;
};

// A device opened from a connection request.
class IWfdDevice {
public:
    virtual ~IWfdDevice() = default;
    virtual std::string deviceId() const = 0;
    virtual CallResult connectionStatus(WfdConnectionStatus& out) = 0;
    // The display names of the remote hosts of the connection's endpoint pairs, in the system's
    // order (dotted IPv4 texts for a phone in the group).
    virtual CallResult connectionEndpointPairs(std::vector<std::string>& remoteHosts) = 0;
    using StatusHandler = std::function<void(WfdConnectionStatus status)>;
    virtual CallResult addConnectionStatusChanged(StatusHandler handler, WfdEventToken& token) = 0;
    virtual void removeConnectionStatusChanged(WfdEventToken token) = 0;
    // Ends the connection with the device.
    virtual CallResult close() = 0;
};

class IWifiDirect {
public:
    virtual ~IWifiDirect() = default;
    virtual CallResult createAdvertisementPublisher(std::shared_ptr<IWfdAdvertisementPublisher>& out) = 0;
    virtual CallResult createConnectionListener(std::shared_ptr<IWfdConnectionListener>& out) = 0;
    // Opens (pairs with and connects to) the device of a request. Success with a null out: the
    // system gave no device this time (the pairing did not complete).
    virtual CallResult openDevice(const std::string& deviceId, const WfdConnectionParameters& parameters,
                                  std::shared_ptr<IWfdDevice>& out) = 0;
};

}  // namespace platform
