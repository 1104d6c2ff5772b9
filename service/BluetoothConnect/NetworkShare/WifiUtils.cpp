/*
 * Answers four yes/no questions about the machine's Wi-Fi by asking the installed platform's WLAN,
 * tethering and adapter interfaces afresh on each call. Every probe checks that a platform is
 * installed before it touches platform::current(). A query that fails gives false as well, so a
 * caller cannot tell "no" from "could not ask".
 */
#include "BluetoothConnect/NetworkShare/WifiUtils.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "Utils/LogMacros.h"
#include "Utils/WlanConsole.h"
#include "platform/Platform.h"

namespace {

constexpr const char* kWifiDirectAdapterPrefixes[] = {"Microsoft Wi-Fi Direct Virtual Adapter", "Qualcomm FastConnect"};

// The interfaces the WLAN service lists; false when it cannot be asked (said on the console, as
// the probe's callers expect, not in the log).
bool listWlanInterfaces(std::vector<platform::WlanInterfaceInfo>& out) {
    return platform::isInstalled() && osko::listWlanInterfacesOrSay(platform::current().wlan, out);
}

}  // namespace

bool WifiUtils::hasWlanInterface() {
    std::vector<platform::WlanInterfaceInfo> interfaces;
    return listWlanInterfaces(interfaces) && !interfaces.empty();
}

bool WifiUtils::isWlanRadioOn() {
    std::vector<platform::WlanInterfaceInfo> interfaces;
    if (!listWlanInterfaces(interfaces) || interfaces.empty()) return false;
    std::vector<platform::WlanPhyRadioState> phys;
    // Zero means success here; a radio whose state cannot be read counts as off.
    if (platform::current().wlan.queryRadioState(interfaces.front().guid, phys) != 0) return false;
    for (const auto& phy : phys) {
        // Both switches must be on in the same PHY: software on in one and hardware on in another
        // gives false.
        if (phy.softwareOn && phy.hardwareOn) return true;
    }
    return false;
}

bool WifiUtils::isWifiAdapterSupportAP() {
    if (!platform::isInstalled()) return false;
    std::shared_ptr<platform::ITetheringManager> manager;
    const platform::CallResult r = platform::current().tethering.managerForInternetConnection(manager);
    if (!r) {
        OSKO_LOG(2, "no hotspot manager for the internet connection: 0x%08x %s", r.code, r.message.c_str());
        return false;
    }
    return manager != nullptr;
}

bool WifiUtils::hasWifiDirectAdapter() {
    if (!platform::isInstalled()) return false;
    std::vector<platform::AdapterInfo> adapters;
    if (platform::current().adapters.listAdapters(adapters) != 0) return false;
    for (const auto& a : adapters) {
        for (const char* prefix : kWifiDirectAdapterPrefixes) {
            // rfind() from position 0 tests the start alone, so "Microsoft Wi-Fi Direct Virtual
            // Adapter #2" matches.
            if (a.description.rfind(prefix, 0) == 0) return true;
        }
    }
    return false;
}
