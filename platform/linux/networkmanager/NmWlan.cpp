#include "NmWlan.h"

#include <algorithm>
#include <cctype>

#include "NmNames.h"
#include "SystemFiles.h"
#include "platform/guid.h"

namespace platform::networkmanager {
namespace {

// At most this many refreshes and their notifications wait; NetworkManager's signals only ask
// for one more refresh, so the queue never holds more than a couple.
constexpr std::size_t kQueuedTasks = 8;

// The WLAN service's error for a failed call to NetworkManager.
std::uint32_t wlanErrorOf(const BusReply& r) {
    if (r.errorName.find("AccessDenied") != std::string::npos ||
        r.errorName.find("PermissionDenied") != std::string::npos ||
        r.errorName.find("NotAuthorized") != std::string::npos) {
        return kWlanErrorAccessDenied;
    }
    return kWlanErrorServiceNotActive;
}

// A device object that went away between the device list and the question about it.
bool objectGone(const BusReply& r) {
    return r.status == BusReply::Status::Failed && !r.serviceAbsent() &&
           r.errorName.find("AccessDenied") == std::string::npos;
}

}  // namespace

std::string wlanInterfaceGuid(const std::string& permanentAddress, const std::string& interfaceName) {
    const std::string address = lowered(permanentAddress);
    const bool usable = !address.empty() && address != "00:00:00:00:00:00";
    const std::string key = usable ? "wlan-address:" + address : "wlan-interface:" + interfaceName;
    // 128-bit FNV-1a of the key: the same key always gives the same id.
    unsigned __int128 hash = (static_cast<unsigned __int128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
    const unsigned __int128 prime = (static_cast<unsigned __int128>(0x0000000001000000ULL) << 64) | 0x000000000000013BULL;
    for (unsigned char c : key) {
        hash ^= c;
        hash *= prime;
    }
    Guid g;
    for (int i = 15; i >= 0; --i) {
        g.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(hash & 0xFF);
        hash >>= 8;
    }
    // Marked as a name-based id of its own kind (version 8, RFC 4122 variant).
    g.bytes[6] = static_cast<std::uint8_t>((g.bytes[6] & 0x0F) | 0x80);
    g.bytes[8] = static_cast<std::uint8_t>((g.bytes[8] & 0x3F) | 0x80);
    return g.toString();
}

WlanInterfaceState wlanStateOf(std::uint32_t nmState, std::uint32_t mode, bool radioSends) {
    switch (nmState) {
        case nm::kDeviceUnavailable:
            // A switched-off radio makes the device unavailable; the WLAN service shows such an
            // interface as disconnected (switching the radio on is what it needs).
            return radioSends ? WlanInterfaceState::NotReady : WlanInterfaceState::Disconnected;
        case nm::kDeviceDisconnected:
        case nm::kDeviceFailed: return WlanInterfaceState::Disconnected;
        case nm::kDevicePrepare:
        case nm::kDeviceConfig: return WlanInterfaceState::Associating;
        case nm::kDeviceNeedAuth: return WlanInterfaceState::Authenticating;
        case nm::kDeviceIpConfig:
        case nm::kDeviceIpCheck:
        case nm::kDeviceSecondaries:
        case nm::kDeviceActivated:
            // The link is up from IP configuration on. A device that runs an access point or an
            // ad-hoc network formed a network of its own and is connected to none.
            return mode == nm::kModeAp || mode == nm::kModeAdhoc ? WlanInterfaceState::AdHocNetworkFormed
                                                                 : WlanInterfaceState::Connected;
        case nm::kDeviceDeactivating: return WlanInterfaceState::Disconnecting;
        default: return WlanInterfaceState::NotReady;
    }
}

std::uint32_t channelOfFrequency(std::uint32_t mhz) {
    if (mhz == 2484) return 14;
    if (mhz >= 2412 && mhz <= 2472) return (mhz - 2407) / 5;
    if (mhz >= 5955 && mhz <= 7115) return (mhz - 5950) / 5;
    if (mhz >= 5000 && mhz <= 5900) return (mhz - 5000) / 5;
    if (mhz >= 4910 && mhz <= 4980) return (mhz - 4000) / 5;
    return 0;
}

std::vector<WlanNotification> wlanChanges(const WlanFacts& before, const WlanFacts& now) {
    std::vector<WlanNotification> out;
    auto find = [](const WlanFacts& f, const std::string& guid) -> const WlanDeviceFacts* {
        for (const auto& d : f.devices) {
            if (d.guid == guid) return &d;
        }
        return nullptr;
    };
    for (const auto& d : before.devices) {
        if (!find(now, d.guid)) out.push_back({kWlanSourceAcm, kWlanAcmInterfaceRemoval, d.guid, std::nullopt});
    }
    for (const auto& d : now.devices) {
        const WlanDeviceFacts* was = find(before, d.guid);
        if (!was) {
            out.push_back({kWlanSourceAcm, kWlanAcmInterfaceArrival, d.guid, std::nullopt});
            continue;
        }
        const bool wasConnected = was->state == WlanInterfaceState::Connected;
        const bool connected = d.state == WlanInterfaceState::Connected;
        // The connection notifications carry the connection mode first (0: by profile).
        if (wasConnected && !connected) out.push_back({kWlanSourceAcm, kWlanAcmDisconnected, d.guid, 0u});
        if (before.sends() != now.sends()) {
            out.push_back({kWlanSourceAcm, kWlanAcmOperationalStateChange, d.guid,
                           now.sends() ? kWlanRadioStateOn : kWlanRadioStateOff});
        }
        if (!wasConnected && connected) out.push_back({kWlanSourceAcm, kWlanAcmConnectionComplete, d.guid, 0u});
    }
    return out;
}

NmWlan::NmWlan(std::shared_ptr<BusCalls> calls) : calls_(std::move(calls)), thread_(kQueuedTasks) {
    const std::string from = std::string("type='signal',sender='") + nm::kService + "',";
    const std::string changed = from + "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',arg0='";
    const std::vector<std::string> rules{
        // The radio switches, the device list, the devices' state and their current network, the
        // access points' channels and the connections' names.
        changed + nm::kInterface + "'",
        changed + nm::kDevice + "'",
        changed + nm::kWireless + "'",
        changed + nm::kAccessPoint + "'",
        changed + nm::kActive + "'",
        // NetworkManager's own signals: DeviceAdded, DeviceRemoved, StateChanged and the
        // per-interface PropertiesChanged of its older releases.
        from + "interface='" + nm::kInterface + "'",
        from + "interface='" + nm::kWireless + "',member='PropertiesChanged'",
        from + "interface='" + nm::kDevice + "',member='StateChanged'",
    };
    // Each signal only asks for a reading on the backend's thread.
    for (const auto& rule : rules) {
        if (auto r = calls_->subscribe(nm::kService, rule, [this](sdbus::Message&) { requestRefresh(); })) {
            matches_.push_back(std::move(r));
        }
    }
    // NetworkManager starting, ending or restarting (and the bus coming back).
    if (auto r = calls_->watchOwner(nm::kService, [this](const std::string&) { requestRefresh(); })) {
        matches_.push_back(std::move(r));
    }
    // What the Wi-Fi is like now: the baseline of the first changes.
    requestRefresh();
}

NmWlan::~NmWlan() {
    // No reader runs once the matches are gone, nor a read planned again; then the thread ends
    // after its task.
    matches_.clear();
    readAgain_.stop();
    thread_.stop();
}

std::uint32_t NmWlan::readFacts(WlanFacts& out) {
    out = WlanFacts{};
    std::map<std::string, sdbus::Variant> manager;
    BusReply failure;
    if (!calls_->getAll(nm::kService, nm::kPath, nm::kInterface, calls_->readBound(), manager, &failure)) {
        return wlanErrorOf(failure);
    }
    out.softwareOn = boolOf(manager, "WirelessEnabled");
    out.hardwareOn = boolOf(manager, "WirelessHardwareEnabled");
    for (const auto& path : pathsOf(manager, "Devices")) {
        std::map<std::string, sdbus::Variant> device;
        if (!calls_->getAll(nm::kService, path, nm::kDevice, calls_->readBound(), device, &failure)) {
            if (objectGone(failure)) continue;
            return wlanErrorOf(failure);
        }
        if (uintOf(device, "DeviceType") != nm::kDeviceTypeWifi) continue;
        std::map<std::string, sdbus::Variant> wireless;
        if (!calls_->getAll(nm::kService, path, nm::kWireless, calls_->readBound(), wireless, &failure)) {
            if (objectGone(failure)) continue;
            return wlanErrorOf(failure);
        }
        WlanDeviceFacts d;
        d.path = path;
        d.interfaceName = stringOf(device, "Interface");
        d.guid = wlanInterfaceGuid(stringOf(wireless, "PermHwAddress"), d.interfaceName);
        d.nmState = uintOf(device, "State");
        d.mode = uintOf(wireless, "Mode");
        d.activeAccessPoint = stringOf(wireless, "ActiveAccessPoint");
        d.activeConnection = stringOf(device, "ActiveConnection");
        d.state = wlanStateOf(d.nmState, d.mode, out.sends());
        if (d.state == WlanInterfaceState::Connected) readConnection(d);
        out.devices.push_back(std::move(d));
    }
    return 0;
}

void NmWlan::readConnection(WlanDeviceFacts& d) {
    std::map<std::string, sdbus::Variant> active;
    if (nm::isObject(d.activeConnection) &&
        calls_->getAll(nm::kService, d.activeConnection, nm::kActive, calls_->readBound(), active)) {
        d.profileName = stringOf(active, "Id");
    }
    // Older releases name the network's access point only on the active connection.
    const std::string ap = nm::isObject(d.activeAccessPoint) ? d.activeAccessPoint : stringOf(active, "SpecificObject");
    if (nm::isObject(ap)) {
        std::map<std::string, sdbus::Variant> point;
        if (calls_->getAll(nm::kService, ap, nm::kAccessPoint, calls_->readBound(), point)) {
            d.channel = channelOfFrequency(uintOf(point, "Frequency"));
            const auto ssid = bytesOf(point, "Ssid");
            d.ssid.assign(ssid.begin(), ssid.end());
        }
    }
    // The network's name as its access point sends it; else as the profile names it.
    const std::string profile = stringOf(active, "Connection");
    if (d.ssid.empty() && nm::isObject(profile)) {
        BusReply r = calls_->call(nm::kService, profile, nm::kConnection, "GetSettings", calls_->readBound());
        std::map<std::string, std::map<std::string, sdbus::Variant>> settings;
        if (readReply(r, settings)) {
            const auto wifi = settings.find("802-11-wireless");
            if (wifi != settings.end()) {
                const auto bytes = bytesOf(wifi->second, "ssid");
                d.ssid.assign(bytes.begin(), bytes.end());
            }
        }
    }
}

std::uint32_t NmWlan::reading(WlanFacts& out) {
    std::unique_lock lock(mutex_);
    if (!read_.wait_for(lock, kFirstReadingWait, [&] { return haveReading_; })) return kWlanErrorServiceNotActive;
    if (readingError_ != 0) return readingError_;
    out = facts_;
    return 0;
}

bool NmWlan::hasReading() {
    std::lock_guard lock(mutex_);
    return haveReading_;
}

bool NmWlan::enumInterfaces(std::vector<WlanInterfaceInfo>& out) { return openClient() == 0 && listInterfaces(out) == 0; }

std::uint32_t NmWlan::openClient() {
    // A client session of the WLAN service is NetworkManager answering on the bus.
    WlanFacts facts;
    return reading(facts);
}

std::uint32_t NmWlan::listInterfaces(std::vector<WlanInterfaceInfo>& out) {
    WlanFacts facts;
    if (const std::uint32_t e = reading(facts)) return e;
    out.clear();
    for (const auto& d : facts.devices) out.push_back(WlanInterfaceInfo{d.guid, d.interfaceName, d.state});
    return 0;
}

std::uint32_t NmWlan::findDevice(const std::string& guid, WlanFacts& facts, const WlanDeviceFacts*& device) {
    device = nullptr;
    if (const std::uint32_t e = reading(facts)) return e;
    for (const auto& d : facts.devices) {
        if (d.guid == guid) {
            device = &d;
            return 0;
        }
    }
    return kWlanErrorNotFound;
}

std::uint32_t NmWlan::queryRadioState(const std::string& guid, std::vector<WlanPhyRadioState>& out) {
    WlanFacts facts;
    const WlanDeviceFacts* device = nullptr;
    if (const std::uint32_t e = findDevice(guid, facts, device)) return e;
    out = {WlanPhyRadioState{0, facts.softwareOn, facts.hardwareOn}};
    return 0;
}

std::uint32_t NmWlan::queryChannel(const std::string& guid, std::uint32_t& channel) {
    WlanFacts facts;
    const WlanDeviceFacts* device = nullptr;
    if (const std::uint32_t e = findDevice(guid, facts, device)) return e;
    if (device->state != WlanInterfaceState::Connected || device->channel == 0) return kWlanErrorInvalidState;
    channel = device->channel;
    return 0;
}

std::uint32_t NmWlan::queryCurrentConnection(const std::string& guid, WlanConnectionInfo& out) {
    WlanFacts facts;
    const WlanDeviceFacts* device = nullptr;
    if (const std::uint32_t e = findDevice(guid, facts, device)) return e;
    if (device->state != WlanInterfaceState::Connected || !device->profileName) return kWlanErrorInvalidState;
    WlanConnectionInfo info;
    info.profileName = *device->profileName;
    info.ssid = device->ssid;
    out = std::move(info);
    return 0;
}

std::uint32_t NmWlan::setSoftwareRadioState(const std::string& guid, std::uint32_t phyIndex, bool on) {
    WlanFacts facts;
    const WlanDeviceFacts* device = nullptr;
    if (const std::uint32_t e = findDevice(guid, facts, device)) return e;
    if (phyIndex != 0) return kWlanErrorInvalidParameter;
    const BusReply r = calls_->set(nm::kService, nm::kPath, nm::kInterface, "WirelessEnabled", sdbus::Variant(on),
                                   calls_->readBound());
    return r.ok() ? 0 : wlanErrorOf(r);
}

IWlan::RegistrationId NmWlan::registerNotification(std::uint32_t sourceMask, NotificationCallback callback) {
    if (!calls_->hasBus()) return 0;
    return registrations_.add(sourceMask, std::move(callback));
}

bool NmWlan::unregisterNotification(RegistrationId id) { return registrations_.remove(id); }

void NmWlan::requestRefresh() {
    if (refreshPending_.exchange(true)) return;  // one is waiting already: it will read the news
    if (!thread_.post([this] { refresh(); })) refreshPending_.store(false);
}

void NmWlan::refresh() {
    refreshPending_.store(false);
    WlanFacts now;
    std::uint32_t e = readFacts(now);
    if (e == kWlanErrorServiceNotActive && calls_->hasBus() && calls_->hasOwner(nm::kService, calls_->readBound())) {
        // NetworkManager is there but does not answer: it tells nothing new, and the reading stays;
        // it is read again.
        readAgain_.failed();
        std::lock_guard lock(mutex_);
        if (haveReading_) return;
    } else {
        readAgain_.reset();
    }
    if (e != 0 && e != kWlanErrorServiceNotActive) return;  // refused (access): the reading stays
    bool first;
    WlanFacts before;
    {
        std::lock_guard lock(mutex_);
        first = !haveReading_;
        before = facts_;
        haveReading_ = true;
        readingError_ = e;
        // NetworkManager went away (or never answered): no interface is left.
        facts_ = e == 0 ? now : WlanFacts{};
        now = facts_;
    }
    read_.notify_all();
    if (first) return;
    for (const auto& n : wlanChanges(before, now)) registrations_.deliver(n);
}

}  // namespace platform::networkmanager
