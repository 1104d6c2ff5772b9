#pragma once

#include <memory>

#include "BluezCore.h"
#include "platform/rfcomm.h"

namespace platform::bluez {

// Classic Bluetooth RFCOMM streams over BlueZ's profiles. Each connection's socket is the file
// descriptor BlueZ hands this process's org.bluez.Profile1 object in NewConnection (made blocking
// and close-on-exec, owned by the caller from then on); the profile objects answer only BlueZ.
//
// Server side: a provider's startAdvertising() registers a profile (ProfileManager1.
// RegisterProfile) for its service id with Role "server", the RFCOMM channel kServerChannel, the
// service name from its SDP service-name attribute (0x0100; BlueZ builds the record from it, other
// raw attributes are kept but reach no record) and RequireAuthentication for the socket
// protection levels that ask for encryption; radioDiscoverable makes the adapter discoverable
// (Adapter1.Discoverable), again whenever BlueZ's DiscoverableTimeout ended it or the radio came
// back, while the provider lives. Dropping the provider unregisters it; a BlueZ that comes back gets
// the profiles of the living providers again. BlueZ keeps its own copy of every socket it hands
// over, so a link ends only when its socket is shut down (shutdown(2)), not by a close alone.
//
// Client side: connect() registers a client profile for the service class once (Role "client")
// and asks BlueZ for it with Device1.ConnectProfile, which finds the channel through the phone's
// service records; a phone BlueZ does not know yet is first reached with Adapter1.ConnectDevice
// (BlueZ's experimental interface, called without AddressType: BR/EDR) and is HostDown where that
// is missing (said once). Dialling a channel number directly is not offered by BlueZ's profiles: it
// answers Failed (EOPNOTSUPP).
class BluezRfcomm final : public IRfcomm, public BluezListener {
public:
    // The RFCOMM channel of the PC's own services: one BlueZ's stock profiles leave free.
    static constexpr std::uint8_t kServerChannel = 22;
    // Profile objects of this process (servers and clients together); they are reused.
    static constexpr std::size_t kMaxProfiles = 16;
    // The longest a connect waits, whatever time-out its caller gave.
    static constexpr std::chrono::seconds kLongestConnect{60};
    // The pause before ConnectProfile is asked again while BlueZ is busy with the device.
    static constexpr std::chrono::milliseconds kBusyPause{500};

    explicit BluezRfcomm(std::shared_ptr<BluezCore> core);
    ~BluezRfcomm() override;

    RfcommConnectResult connect(BluetoothAddress device, const RfcommService& service,
                                std::chrono::milliseconds timeout) override;
    std::shared_ptr<IRfcommServiceProvider> createServiceProvider(const Guid& serviceId, CallResult& result) override;

    // The connect status a refusal of BlueZ stands for.
    static RfcommStatus statusOf(const CallError& e);

    void bluezChanged(bool present) override;
    void adapterChanged(const AdapterState& before, const AdapterState& now) override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace platform::bluez
