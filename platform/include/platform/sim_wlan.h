#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wlan.h"

namespace platform::sim {

class SimWorld;

// The PC's simulated WLAN service. A test adds and removes wireless interfaces, switches the
// radio and injects raw notifications; registered callbacks run on the world's thread.
class SimWlan final : public IWlan {
public:
    explicit SimWlan(SimWorld& world);
    SimWlan(const SimWlan&) = delete;
    SimWlan& operator=(const SimWlan&) = delete;

    bool enumInterfaces(std::vector<WlanInterfaceInfo>& out) override;
    RegistrationId registerNotification(std::uint32_t sourceMask, NotificationCallback callback) override;
    bool unregisterNotification(RegistrationId id) override;

    // ---- scripting ----
    void addInterface(WlanInterfaceInfo info);
    bool removeInterface(const std::string& guid);
    // Switches the radio. On a change every interface reports an operational-state change with
    // the radio's new state (on 4, off 1). The radio starts on.
    void setRadioOn(bool on);
    bool radioOn() const;
    // Delivers n as it is to every registration whose sources include n.source.
    void injectNotification(WlanNotification n);
    // While unavailable, enumeration and registration fail.
    void setServiceAvailable(bool available);

private:
    struct Registration {
        std::uint32_t sourceMask;
        NotificationCallback callback;
    };

    void deliver(const WlanNotification& n);

    SimWorld& world_;
    mutable std::mutex mutex_;
    std::vector<WlanInterfaceInfo> interfaces_;
    bool radioOn_ = true;
    bool available_ = true;
    RegistrationId nextId_ = 1;
    std::map<RegistrationId, std::shared_ptr<Registration>> registrations_;
    // Held while callbacks run, so that unregistering can wait for a running one.
    std::mutex deliveryMutex_;
};

}  // namespace platform::sim
