/*
 * Runs a WPA2 access point through wpa_supplicant over D-Bus, on a network interface that already
 * exists. The interface is first taken out of NetworkManager's hands, because wpa_supplicant
 * refuses to create an interface it already has; then it is handed to wpa_supplicant with one
 * access-point network, and in the end it is dropped from both wpa_supplicant and the kernel. The
 * object path that the start hands out is what the drop needs later. Waiting is done by polling on
 * the calling thread, and the ending flag cuts it short.
 */
#include "OwnAccessPoint.h"

#include <map>
#include <thread>
#include <vector>

namespace platform::networkmanager {

namespace {
constexpr std::chrono::milliseconds kLook{50};
}

OwnAccessPoint::OwnAccessPoint(std::shared_ptr<BusCalls> calls, RadioLinks links, const std::atomic<bool>& ending)
    : calls_(std::move(calls)), links_(std::move(links)), ending_(ending) {}

// Looks at least once unless the backend is ending, and gives up as soon as another pause would
// pass the deadline: with a bound of 120 ms and instant checks it looks at 0, 50 and 100 ms, then
// returns false. The time a check itself takes is not cut off, so a slow bus call can overrun the
// bound.
bool OwnAccessPoint::waitFor(std::chrono::milliseconds bound, const std::function<bool()>& done) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (ending_) return false;
        if (done()) return true;
        if (std::chrono::steady_clock::now() + kLook > deadline) return false;
        std::this_thread::sleep_for(kLook);
    }
}

bool OwnAccessPoint::releaseFromNetworkManager(const std::string& name, std::chrono::milliseconds appears,
                                               std::string& why) const {
    auto deviceOf = [&]() -> std::string {
        // An error reply becomes an empty string, which the wait below takes as "no device yet"
        // and asks again.
        BusReply r = calls_->call(nm::kService, nm::kPath, nm::kInterface, "GetDeviceByIpIface", calls_->readBound(),
                                  [&](sdbus::MethodCall& m) { m << name; });
        sdbus::ObjectPath device;
        return readReply(r, device) ? std::string(device) : std::string();
    };
    // With no NetworkManager on the bus nobody else holds the interface.
    if (!calls_->hasOwner(nm::kService, calls_->readBound())) return true;
    // NetworkManager makes a device of every new Wi-Fi interface, manages it and gives it to
    // wpa_supplicant as its own; one it has not made a device of in time is left alone.
    std::string device;
    waitFor(appears, [&] { return !(device = deviceOf()).empty(); });
    // No device in time counts as success, but an empty device because the backend is ending does
    // not; why stays untouched then.
    if (device.empty()) return !ending_;
    BusReply set = calls_->set(nm::kService, device, nm::kDevice, "Managed", sdbus::Variant(false), kRequestTimeout);
    if (!set.ok()) {
        why = "NetworkManager does not leave " + name + " alone: " + set.describe();
        return false;
    }
    // Given back: unmanaged, and no longer an interface of wpa_supplicant's (NetworkManager removes
    // the one it made).
    const bool released = waitFor(kDeviceReleased, [&] {
        const auto state = calls_->get(nm::kService, device, nm::kDevice, "State", calls_->readBound());
        if (!state || asUint(*state) != nm::kDeviceUnmanaged) return false;
        BusReply known = calls_->call(wpa::kService, wpa::kPath, wpa::kInterface, "GetInterface", calls_->readBound(),
                                      [&](sdbus::MethodCall& m) { m << name; });
        // Only a call that ended as Failed counts as "unknown to wpa_supplicant"; any other
        // outcome proves nothing and is looked at again.
        return !known.ok() && known.status == BusReply::Status::Failed;
    });
    if (!released) why = "NetworkManager did not give " + name + " back in time";
    return released;
}

bool OwnAccessPoint::start(const std::string& name, const std::string& ssid, const std::string& passphrase,
                           std::uint32_t frequency, std::chrono::milliseconds upBound, std::string& path,
                           std::string& why) const {
    BusReply made = calls_->call(wpa::kService, wpa::kPath, wpa::kInterface, "CreateInterface", kRequestTimeout,
                                 [&](sdbus::MethodCall& m) {
                                     m << std::map<std::string, sdbus::Variant>{{"Ifname", sdbus::Variant(name)}};
                                 });
    sdbus::ObjectPath object;
    if (!readReply(made, object)) {
        why = "wpa_supplicant does not take " + name + ": " + made.describe();
        return false;
    }
    // Set before the steps that can still fail: a failed start removes nothing itself, so the
    // caller needs the path to drop the interface.
    path = object;
    // The SSID as bytes (wpa_supplicant takes them as they are), the passphrase as text.
    const std::map<std::string, sdbus::Variant> network{
        {"ssid", sdbus::Variant(std::vector<std::uint8_t>(ssid.begin(), ssid.end()))},
        {"psk", sdbus::Variant(passphrase)},
        {"mode", sdbus::Variant(std::int32_t{2})},  // access point
        {"frequency", sdbus::Variant(static_cast<std::int32_t>(frequency))},
        {"key_mgmt", sdbus::Variant(std::string("WPA-PSK"))},
        {"proto", sdbus::Variant(std::string("RSN"))},
        {"pairwise", sdbus::Variant(std::string("CCMP"))},
        {"group", sdbus::Variant(std::string("CCMP"))}};
    // No scan before the network is used (ap_scan 2): an access point has nothing to look for, and
    // a scan of every channel takes seconds.
    calls_->set(wpa::kService, path, wpa::kIface, "ApScan", sdbus::Variant(std::uint32_t{2}), kRequestTimeout);
    BusReply added = calls_->call(wpa::kService, path, wpa::kIface, "AddNetwork", kRequestTimeout,
                                  [&](sdbus::MethodCall& m) { m << network; });
    sdbus::ObjectPath networkPath;
    BusReply selected;
    if (readReply(added, networkPath)) {
        selected = calls_->call(wpa::kService, path, wpa::kIface, "SelectNetwork", kRequestTimeout,
                                [&](sdbus::MethodCall& m) { m << networkPath; });
    }
    // SelectNetwork's reply only says that the request was taken; the access point is up once the
    // interface's state reads "completed".
    const bool up = selected.ok() && waitFor(upBound, [&] {
        const auto state = calls_->get(wpa::kService, path, wpa::kIface, "State", calls_->readBound());
        return state && asString(*state) == "completed";
    });
    if (!up) {
        why = "the access point on " + name + " did not start: " +
              (!added.ok() ? added.describe() : !selected.ok() ? selected.describe() : std::string("not in time"));
    }
    return up;
}

void OwnAccessPoint::drop(const std::string& path, const std::string& name) const {
    if (!path.empty()) {
        // The reply is not looked at, so the link below is removed even when wpa_supplicant is
        // gone. Either argument may be empty, which skips its half.
        calls_->call(wpa::kService, wpa::kPath, wpa::kInterface, "RemoveInterface", kRequestTimeout,
                     [&](sdbus::MethodCall& m) { m << sdbus::ObjectPath(path); });
    }
    if (!name.empty()) links_.remove(name);
}

}  // namespace platform::networkmanager
