#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/wlan.h"
#include "platform/wlan_registrations.h"

namespace platform::sim {

class SimWorld;

// The PC's simulated WLAN service. A test adds and removes wireless interfaces, switches the
// radios, connects interfaces to networks, injects failures and raw notifications; registered
// callbacks run on the world's thread.
//
// Each interface has one PHY unless scripted otherwise; its radio sends when some PHY has both
// its software and its hardware switch on. Whenever that changes, the interface reports an
// operational-state change with the radio's new state (on 4, off 1). A radio that goes off drops
// the interface's connection (state disconnected).
class SimWlan final : public IWlan {
public:
    explicit SimWlan(SimWorld& world);
    SimWlan(const SimWlan&) = delete;
    SimWlan& operator=(const SimWlan&) = delete;

    bool enumInterfaces(std::vector<WlanInterfaceInfo>& out) override;
    std::uint32_t openClient() override;
    std::uint32_t listInterfaces(std::vector<WlanInterfaceInfo>& out) override;
    std::uint32_t queryRadioState(const std::string& guid, std::vector<WlanPhyRadioState>& out) override;
    std::uint32_t queryChannel(const std::string& guid, std::uint32_t& channel) override;
    std::uint32_t queryCurrentConnection(const std::string& guid, WlanConnectionInfo& out) override;
    std::uint32_t setSoftwareRadioState(const std::string& guid, std::uint32_t phyIndex, bool on) override;
    RegistrationId registerNotification(std::uint32_t sourceMask, NotificationCallback callback) override;
    bool unregisterNotification(RegistrationId id) override;

    // ---- scripting ----
    // Adds an interface in info.state with one PHY: software switch as setRadioOn last set it,
    // hardware switch on.
    void addInterface(WlanInterfaceInfo info);
    bool removeInterface(const std::string& guid);
    // The PC's Wi-Fi switch: the software switch of every PHY of every interface, and of
    // interfaces added later. It starts on.
    void setRadioOn(bool on);
    bool radioOn() const;
    // One interface's hardware switch (all its PHYs) and its PHYs as a whole.
    bool setHardwareRadioOn(const std::string& guid, bool on);
    bool setPhys(const std::string& guid, std::vector<WlanPhyRadioState> phys);
    // Whether the interface's radio sends now.
    bool interfaceRadioOn(const std::string& guid) const;
    // Connects the interface (its radio must be on): state connected, the given channel.
    bool connect(const std::string& guid, WlanConnectionInfo connection, std::uint32_t channel);
    bool disconnect(const std::string& guid);
    // Sets the interface state as it is (not ready, discovering ...), without other changes.
    bool setInterfaceState(const std::string& guid, WlanInterfaceState state);
    // Makes one operation fail with the given error code from now on; 0 lets it succeed again.
    void setFailure(WlanOperation op, std::uint32_t errorCode);
    // Delivers n as it is to every registration whose sources include n.source.
    void injectNotification(WlanNotification n);
    // How many notification registrations the programs hold now.
    std::size_t notificationRegistrations();
    // While unavailable, opening a client fails (service not active), so enumeration and
    // registration fail.
    void setServiceAvailable(bool available);

private:
    struct Interface {
        WlanInterfaceInfo info;
        std::vector<WlanPhyRadioState> phys;
        std::uint32_t channel = 0;
        WlanConnectionInfo connection;
    };

    Interface* find(const std::string& guid);
    const Interface* find(const std::string& guid) const;
    static bool sends(const Interface& i);
    // Updates an interface after a switch changed; returns the notification to send, if any.
    static std::optional<WlanNotification> afterSwitch(Interface& i, bool wasOn);
    // The error an operation answers now, 0 when it may go on. Caller holds mutex_.
    std::uint32_t failureOf(WlanOperation op) const;

    SimWorld& world_;
    mutable std::mutex mutex_;
    std::vector<Interface> interfaces_;
    bool radioOn_ = true;
    bool available_ = true;
    std::map<WlanOperation, std::uint32_t> failures_;
    WlanRegistrations registrations_;
};

}  // namespace platform::sim
