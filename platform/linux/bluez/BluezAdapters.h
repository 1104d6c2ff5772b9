#pragma once

#include <memory>

#include "BluezCore.h"
#include "platform/adapters.h"

namespace platform::bluez {

// The PC's adapter list with the Bluetooth adapter in it, as the desktop system lists its
// Bluetooth network adapter ("Bluetooth Device (Personal Area Network)", Ethernet, the radio's
// address, down): the service learns the PC's Bluetooth address from that entry. Linux has no
// network interface for a Bluetooth controller, so the entry is made from BlueZ's default
// adapter, listed while its radio is on (a radio that is off or gone leaves the PC without a
// Bluetooth address, as the service expects), after the adapters of the list it extends.
class BluezAdapters final : public IAdapters {
public:
    BluezAdapters(IAdapters& inner, std::shared_ptr<BluezCore> core);
    std::uint32_t listAdapters(std::vector<AdapterInfo>& out) override;

    // The entry an adapter state gives; nullopt while its radio is not on.
    static std::optional<AdapterInfo> entryOf(const AdapterState& adapter);

private:
    IAdapters& inner_;
    std::shared_ptr<BluezCore> core_;
};

}  // namespace platform::bluez
