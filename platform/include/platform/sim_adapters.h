#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/adapters.h"

namespace platform::sim {

// Network adapters that exist only in the simulated world: the Bluetooth network adapter, the
// Wi-Fi Direct virtual adapter, a VPN ... They follow this machine's real adapters in the PC's
// adapter list (see LiveAdapters). An adapter for a loopback test may carry 127.0.0.1, which
// this machine really has.
class SimAdapters {
public:
    SimAdapters() = default;
    SimAdapters(const SimAdapters&) = delete;
    SimAdapters& operator=(const SimAdapters&) = delete;

    // The simulated adapters in the order they were added; the failure code when one is set.
    std::uint32_t list(std::vector<AdapterInfo>& out) const;

    // ---- scripting ----
    // Adds an adapter after the others (marked simulated); one with the same name is replaced in place.
    void addAdapter(AdapterInfo adapter);
    bool removeAdapter(const std::string& name);
    bool setStatus(const std::string& name, AdapterStatus status);
    bool setIpv4(const std::string& name, std::vector<Ipv4Address> addresses);
    void clear();
    // Makes reading the PC's adapter list fail with a system error code; 0 lets it succeed again.
    void setFailure(std::uint32_t errorCode);

private:
    mutable std::mutex mutex_;
    std::vector<AdapterInfo> adapters_;
    std::uint32_t failure_ = 0;
};

// Adapters as the desktop system describes them. instance > 1 adds the " #n" the system gives
// further adapters of one kind.
AdapterInfo bluetoothPanAdapter(std::vector<std::uint8_t> mac, int instance = 1);
AdapterInfo wifiDirectAdapter(std::vector<std::uint8_t> mac, int instance = 1);

}  // namespace platform::sim
