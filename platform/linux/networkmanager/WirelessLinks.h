#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace platform::networkmanager {

// Adds a station interface `name` with the hardware address `address` on the radio (the wireless
// PHY) of the interface `radio` (nl80211's NEW_INTERFACE over generic netlink), waiting at most
// `bound` for the kernel. An interface of that name left from an earlier run is removed first.
// False with the reason otherwise.
bool addWirelessInterface(const std::string& radio, const std::string& name, const std::array<std::uint8_t, 6>& address,
                          std::chrono::milliseconds bound, std::string& error);

// Removes a wireless interface (nl80211's DEL_INTERFACE); an interface that is gone already counts
// as removed.
bool removeWirelessInterface(const std::string& name, std::chrono::milliseconds bound, std::string& error);

}  // namespace platform::networkmanager
