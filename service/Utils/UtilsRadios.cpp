/*
 * Answers questions about this machine's Windows build, Bluetooth adapter, WLAN interfaces and
 * firewall, and asks for radios to be switched on, through the interfaces behind
 * platform::current(). Until platform::isInstalled() holds, those queries give a neutral answer:
 * false, 0 or an empty string. The build number is the one value kept between calls, read under a
 * lock into a process-wide cache that the version check compares against. The radio, adapter and
 * firewall queries ask the platform afresh on every call, so their answers can change while the
 * process runs.
 */
#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>

#include "Utils/LogMacros.h"
#include "Utils/ProcessCaches.h"
#include "Utils/WlanConsole.h"
#include "platform/Platform.h"

// A few lines of this area carry the tag without the usual colon after it.
#define OSKO_LOG_BARE(level, fmt, ...)                                                                              \
    ::osko::Utils::writeLog((level), "[ConntctionModule][%s:%d][%.*s]" fmt, ::osko::logsupport::fileBaseName(__FILE__), \
                            __LINE__, static_cast<int>(::osko::logsupport::qualifiedName(__PRETTY_FUNCTION__).size()), \
                            ::osko::logsupport::qualifiedName(__PRETTY_FUNCTION__).data() __VA_OPT__(, ) __VA_ARGS__)

namespace osko {
namespace {

using platform::RadioState;

using processcaches::kBuildUnset;
// Lies above kMinimumBuild, so the override makes getWindowsVersion() true whatever the system
// reports.
constexpr std::int32_t kOverrideBuild = 1000000;
// The lowest build getWindowsVersion() accepts: 18362 passes, 18361 does not.
constexpr std::int32_t kMinimumBuild = 18362;

// The override "isEnableWiFiP2P": only a REG_DWORD equal to 1 counts.
bool wifiP2pOverride() {
    const platform::RegKey key{platform::RegHive::LocalMachine, "SOFTWARE\\osko\\kapo"};
    platform::RegValue v;
    if (platform::current().registry.queryValue(key, "isEnableWiFiP2P", 4, v) != platform::RegStatus::Ok) return false;
    std::uint32_t dword = 0;
    return v.type == platform::RegType::Dword && platform::regDwordFromBytes(v.data, dword) && dword == 1;
}

// The override is tried first, so with it set the system's version is not asked for. A failed
// query and a major version below 10 both give 0, which the caller caches like a real build and
// which fails the minimum check.
std::int32_t readBuild() {
    if (wifiP2pOverride()) return kOverrideBuild;
    platform::OsVersionInfo info;
    if (!platform::current().systemInfo.osVersion(info)) return 0;
    if (info.major < 10) return 0;
    // The build is unsigned; above INT32_MAX a plain cast would turn it negative and make a high
    // build look too old, so it is capped.
    return info.build > static_cast<std::uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(info.build);
}

// The LMP version's Bluetooth version text.
std::string bluetoothVersionText(unsigned lmp) {
    // The position in the table is the LMP number: 6 gives "4.0" and 9 gives "5.0". A new version
    // must be appended in order, and the text for larger numbers below raised with it.
    static const char* const kTexts[] = {"",    "1.1", "1.2", "2.0", "2.1", "3.0", "4.0", "4.1",
                                         "4.2", "5.0", "5.1", "5.2", "5.3", "5.4", "5.5"};
    if (lmp < sizeof kTexts / sizeof kTexts[0]) return kTexts[lmp];
    return "above 5.5";
}

}  // namespace

// A function-local static is built on first use, under the language's own lock, so early callers
// on several threads get the same finished object.
processcaches::WindowsBuild& processcaches::windowsBuild() {
    static WindowsBuild cache;
    return cache;
}

// Double-checked caching: once the value is set, calls return after one atomic load and never
// touch the mutex.
std::int32_t Utils::getCachedWindowsBuild() {
    processcaches::WindowsBuild& cache = processcaches::windowsBuild();
    const std::int32_t cached = cache.value.load(std::memory_order_acquire);
    if (cached != kBuildUnset) return cached;
    // Returned without storing, so a call made before the platform is installed does not fix 0 as
    // the build for the rest of the process.
    if (!platform::isInstalled()) return 0;
    std::lock_guard lock(cache.mutex);
    // Checked again because another thread may have filled the cache while this one waited for the
    // mutex. The mutex already orders this load, so relaxed is enough; the release store pairs
    // with the acquire load above.
    if (cache.value.load(std::memory_order_relaxed) == kBuildUnset) {
        cache.value.store(readBuild(), std::memory_order_release);
    }
    return cache.value.load(std::memory_order_relaxed);
}

void Utils::primeWindowsBuild() { getCachedWindowsBuild(); }

bool Utils::getWindowsVersion() { return getCachedWindowsBuild() >= kMinimumBuild; }

// "inner" picks the revision and every other text the build; "large" differs only in skipping the
// log line. For 10.0.19042.1766, "inner" gives 1766 and "large" gives 19042.
int Utils::getOsVersion(std::string kind) {
    if (!platform::isInstalled()) return 0;
    platform::OsVersionInfo v;
    if (!platform::current().systemInfo.osVersion(v)) return 0;
    if (kind != "large") {
        OSKO_LOG(2, "PC OS version is: Microsoft Windows [Version %u.%u.%u.%u] \n", v.major, v.minor, v.build,
                 v.revision);
    }
    const std::uint32_t n = kind == "inner" ? v.revision : v.build;
    // A number too big for int becomes 0, the same answer as a failed query.
    return n > static_cast<std::uint32_t>(INT_MAX) ? 0 : static_cast<int>(n);
}

bool Utils::isBleDeniedOsBuild(int build, int revision) {
    // Build and revision must match as a pair: 19042 with 1766 is denied, 19042 with 1767 is not.
    return (build == 22000 && (revision == 739 || revision == 740)) || (build == 19042 && revision == 1766);
}

// If the version cannot be read, both numbers are 0, which matches no denied pair, so the answer
// is true.
bool Utils::isBleAllowedOnThisOs() {
    const int revision = getOsVersion("inner");
    const int build = getOsVersion("large");
    return !isBleDeniedOsBuild(build, revision);
}

bool Utils::supportBLE() {
    if (!platform::isInstalled()) return false;
    std::optional<platform::BluetoothAdapterInfo> adapter;
    if (!platform::current().bluetooth.getDefaultAdapter(adapter)) {
        OSKO_LOG(2, "supportBLE::hresult_error\n");
        return false;
    }
    // The query succeeded but found no adapter: an ordinary answer, so it is not logged as an
    // error.
    if (!adapter) return false;
    OSKO_LOG(2, "IsLowEnergySupported %s IsCentralRoleSupported %s\n", adapter->lowEnergySupported ? "true" : "false",
             adapter->centralRoleSupported ? "true" : "false");
    return adapter->lowEnergySupported && adapter->centralRoleSupported;
}

bool Utils::enableBLE() {
    if (!platform::isInstalled()) return false;
    platform::IBluetooth& bt = platform::current().bluetooth;
    std::optional<platform::BluetoothAdapterInfo> adapter;
    std::optional<RadioState> radio;
    // The radio state is asked for only when there is an adapter. The radio may still be empty
    // after a successful call, hence the separate test in the return.
    if (!bt.getDefaultAdapter(adapter) || (adapter && !bt.getRadioState(radio))) {
        OSKO_LOG(2, "enableBLE::hresult_error\n");
        return false;
    }
    return adapter && radio && *radio == RadioState::On;
}

bool Utils::openBLE() {
    if (!platform::isInstalled()) return false;
    platform::IBluetooth& bt = platform::current().bluetooth;
    std::optional<platform::BluetoothAdapterInfo> adapter;
    std::optional<RadioState> radio;
    if (!bt.getDefaultAdapter(adapter) || (adapter && !bt.getRadioState(radio))) {
        OSKO_LOG(2, "openBLE::hresult_error\n");
        return false;
    }
    if (!adapter || !radio) return false;
    // A successful call only means the request was answered; whether it was granted arrives in
    // access. The radio state is not read back afterwards.
    platform::RadioAccessStatus access = platform::RadioAccessStatus::Unspecified;
    if (!bt.requestRadioState(RadioState::On, access)) {
        OSKO_LOG(2, "openBLE::hresult_error\n");
        return false;
    }
    return access == platform::RadioAccessStatus::Allowed;
}

bool Utils::hasWlanInterface() {
    if (!platform::isInstalled()) return false;
    std::vector<platform::WlanInterfaceInfo> list;
    return listWlanInterfacesOrSay(platform::current().wlan, list) && !list.empty();
}

bool Utils::enableWifi(int& channel) {
    if (!platform::isInstalled()) return false;
    platform::IWlan& wlan = platform::current().wlan;
    std::vector<platform::WlanInterfaceInfo> list;
    if (!listWlanInterfacesOrSay(wlan, list) || list.empty()) return false;
    // Only the first listed interface is examined. The reference points into list, which must stay
    // unchanged while guid is in use.
    const std::string& guid = list.front().guid;

    // One PHY with both its switches on is enough; software on in one and hardware on in another
    // does not count.
    bool on = false;
    std::vector<platform::WlanPhyRadioState> phys;
    if (wlan.queryRadioState(guid, phys) == 0) {
        for (const auto& p : phys) on = on || (p.softwareOn && p.hardwareOn);
    }
    // channel is written only when the query succeeds and the number fits an int, otherwise the
    // caller's value stays. This does not depend on the radio state, so channel can be set
    // although the result is false.
    std::uint32_t current = 0;
    if (wlan.queryChannel(guid, current) == 0 && current <= static_cast<std::uint32_t>(INT_MAX)) {
        channel = static_cast<int>(current);
        OSKO_LOG(2, "WlanQueryInterface channel %d", channel);
    }
    return on;
}

// True means at least one disconnected interface accepted the switch. Interfaces in other states
// are left alone, so the result is false when Wi-Fi is already connected.
bool Utils::openWifiRadio() {
    if (!platform::isInstalled()) return false;
    platform::IWlan& wlan = platform::current().wlan;
    std::vector<platform::WlanInterfaceInfo> list;
    if (auto e = wlan.openClient()) {
        OSKO_LOG(2, "WlanOpenHandle failed with error: %u\n", e);
        return false;
    }
    if (auto e = wlan.listInterfaces(list)) {
        OSKO_LOG(2, "WlanEnumInterfaces failed with error: %u\n", e);
        return false;
    }
    bool opened = false;
    for (const auto& i : list) {
        if (i.state == platform::WlanInterfaceState::NotReady) {
            OSKO_LOG(2, "Wlan interface state not ready!\n");
        } else if (i.state == platform::WlanInterfaceState::Disconnected) {
            if (auto e = wlan.setSoftwareRadioState(i.guid, 0, true)) {
                OSKO_LOG_BARE(2, " WlanSetInterface failed with error: %u!\n", e);
            } else {
                OSKO_LOG_BARE(2, " Wifi was Closed, open wifi Success!\n");
                opened = true;
            }
        }
    }
    return opened;
}

// A radio without an LMP version does not erase an earlier answer: 9 followed by none still gives
// "5.0".
std::string Utils::getBluetoothVersion() {
    if (!platform::isInstalled()) return std::string();
    std::vector<platform::BluetoothLocalRadio> radios;
    if (!platform::current().bluetooth.listLocalRadios(radios)) return std::string();
    std::optional<std::uint8_t> lmp;
    for (const auto& r : radios) {
        if (r.lmpVersion) lmp = r.lmpVersion;  // the last radio that answers wins
    }
    return lmp ? bluetoothVersionText(*lmp) : std::string();
}

std::string Utils::getBluetoothRadioName() {
    if (!platform::isInstalled()) return std::string();
    std::vector<platform::BluetoothSetupDevice> devices;
    if (!platform::current().bluetooth.listSetupDevices(devices)) return std::string();
    for (const auto& d : devices) {
        // The first device that has a hardware id list decides, even when that list is empty;
        // later devices are not consulted.
        if (!d.hardwareIds) continue;
        return d.hardwareIds->empty() ? std::string() : d.hardwareIds->front();
    }
    return std::string();
}

// False covers both a firewall that is off and a state that could not be read.
bool Utils::isFirewallEnabled() {
    if (!platform::isInstalled()) return false;
    bool enabled = false;
    return platform::current().firewall.currentProfileEnabled(enabled) && enabled;
}

}  // namespace osko
