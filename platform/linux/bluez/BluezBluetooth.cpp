#include "BluezBluetooth.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <sdbus-c++/sdbus-c++.h>

namespace platform::bluez {
namespace {

// A refusal to switch the radio that comes from the system (kill switch, policy), not a failure.
bool deniedBySystem(const CallError& e) {
    return e.name == "org.bluez.Error.Blocked" || e.name == "org.bluez.Error.NotPermitted" ||
           e.name == "org.bluez.Error.NotAuthorized" || e.name == "org.freedesktop.DBus.Error.AccessDenied" ||
           e.message.find("rfkill") != std::string::npos;
}

// A sysfs attribute of four hexadecimal digits ("1234\n").
std::optional<unsigned> hexAttribute(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text) || text.empty() || text.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        value <<= 4;
        if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
    }
    return value;
}

}  // namespace

BluezBluetooth::BluezBluetooth(std::shared_ptr<BluezCore> core, std::filesystem::path sysfsRoot)
    : core_(std::move(core)), sysfsRoot_(std::move(sysfsRoot)) {
    core_->addListener(this);
}

std::optional<RadioState> BluezBluetooth::radioOf(const AdapterState& adapter) {
    if (!adapter.present()) return std::nullopt;
    if (adapter.blocked) return RadioState::Disabled;
    return adapter.powered ? RadioState::On : RadioState::Off;
}

CallResult BluezBluetooth::getDefaultAdapter(std::optional<BluetoothAdapterInfo>& out) {
    const AdapterState a = core_->adapter();
    out.reset();
    if (!a.present()) return CallResult::success();
    BluetoothAdapterInfo info;
    info.address = a.address;
    info.centralRoleSupported = a.hasRole("central");
    info.peripheralRoleSupported = a.hasRole("peripheral");
    info.lowEnergySupported = info.centralRoleSupported || info.peripheralRoleSupported;
    // BlueZ does not tell a controller without BR/EDR apart; PC controllers are dual-mode.
    info.classicSupported = true;
    out = info;
    return CallResult::success();
}

CallResult BluezBluetooth::getRadioState(std::optional<RadioState>& out) {
    out = radioOf(core_->adapter());
    return CallResult::success();
}

CallResult BluezBluetooth::requestRadioState(RadioState wanted, RadioAccessStatus& out) {
    const AdapterState a = core_->adapter();
    if (!a.present()) return CallResult::failure(kErrorDeviceNotConnected, "no Bluetooth radio");
    if (a.blocked) {
        out = RadioAccessStatus::DeniedBySystem;
        return CallResult::success();
    }
    out = RadioAccessStatus::Allowed;
    if (wanted != RadioState::On && wanted != RadioState::Off) return CallResult::success();
    const bool on = wanted == RadioState::On;
    if (a.powered == on) return CallResult::success();
    const auto deadline = std::chrono::steady_clock::now() + BluezCore::kCallTimeout;
    // Nothing of this process stays registered on a radio it switches off.
    if (!on && beforeRadioOff_) beforeRadioOff_(a.path, deadline);
    const CallError e = core_->call(a.path, kPropertiesInterface, "Set", [&](sdbus::MethodCall& m) {
        m << std::string(kAdapterInterface) << std::string("Powered") << sdbus::Variant(on);
    }, {}, std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(1)));
    if (e.ok() && !core_->onEventThread()) {
        // The new state reaches the callbacks with BlueZ's signal; the answer waits for it, so
        // that a read right after sees the state asked for (not on the event thread, which
        // brings it).
        core_->waitForTree([&](const ObjectTree& tree) {
            const AdapterState now = adapterOf(tree);
            return now.path != a.path || now.powered == on;
        }, deadline);
    }
    // The radio is off now (the advertisements wait for it to come back) or still on (they go
    // back on the air).
    if (!on && afterRadioOff_) afterRadioOff_();
    if (!e.ok()) {
        if (!deniedBySystem(e)) return callResultOf(e);
        out = RadioAccessStatus::DeniedBySystem;
    }
    return CallResult::success();
}

void BluezBluetooth::guardRadioOff(BeforeRadioOff before, std::function<void()> after) {
    beforeRadioOff_ = std::move(before);
    afterRadioOff_ = std::move(after);
}

IBluetooth::RegistrationId BluezBluetooth::registerRadioStateChanged(RadioStateCallback callback) {
    return callbacks_.add(std::move(callback));
}

bool BluezBluetooth::unregisterRadioStateChanged(RegistrationId id) { return callbacks_.remove(id); }

void BluezBluetooth::adapterChanged(const AdapterState& before, const AdapterState& now) {
    const auto was = radioOf(before);
    const auto is = radioOf(now);
    // Only a radio someone can see reports its changes.
    if (is && is != was) {
        core_->dispatch([this, state = *is, upTo = callbacks_.lastToken()] { callbacks_.deliverTo(upTo, state); });
    }
}

bool BluezBluetooth::listLocalRadios(std::vector<BluetoothLocalRadio>& out) {
    out.clear();
    for (const auto& path : core_->adapterPaths()) {
        BluetoothLocalRadio radio;
        const ObjectInterfaces object = core_->object(path);
        if (const auto it = object.find(kAdapterInterface); it != object.end()) {
            // BlueZ 5.71 and later give the controller's core version code, which is its link
            // manager's version number; older ones do not, and the radio then does not answer.
            if (const auto* version = valueAs<std::int64_t>(it->second, "Version")) {
                radio.lmpVersion = static_cast<std::uint8_t>(*version & 0xFF);
            }
        }
        out.push_back(radio);
    }
    return true;
}

std::optional<std::vector<std::string>> BluezBluetooth::hardwareIds(const std::filesystem::path& sysfsRoot,
                                                                    const std::string& adapterPath) {
    const auto slash = adapterPath.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string name = adapterPath.substr(slash + 1);
    std::error_code ec;
    // hciN/device is the controller's bus device: for USB the interface, whose parent is the device
    // that carries the ids.
    const auto device = std::filesystem::canonical(sysfsRoot / "class" / "bluetooth" / name / "device", ec);
    if (ec) return std::nullopt;
    for (const auto& dir : {device, device.parent_path()}) {
        const auto vendor = hexAttribute(dir / "idVendor");
        const auto product = hexAttribute(dir / "idProduct");
        if (!vendor || !product) continue;
        char head[32];
        std::snprintf(head, sizeof head, "USB\\VID_%04X&PID_%04X", *vendor, *product);
        std::vector<std::string> ids;
        if (const auto revision = hexAttribute(dir / "bcdDevice")) {
            char full[48];
            std::snprintf(full, sizeof full, "%s&REV_%04X", head, *revision);
            ids.emplace_back(full);
        }
        ids.emplace_back(head);
        return ids;
    }
    return std::nullopt;
}

bool BluezBluetooth::listSetupDevices(std::vector<BluetoothSetupDevice>& out) {
    out.clear();
    for (const auto& path : core_->adapterPaths()) out.push_back({hardwareIds(sysfsRoot_, path)});
    return true;
}

}  // namespace platform::bluez
