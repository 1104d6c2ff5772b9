#include "FirewalldFirewall.h"

#include <map>

#include <sdbus-c++/sdbus-c++.h>

#include "dbus/SystemBus.h"

namespace platform::firewalld {
namespace {

constexpr const char* kService = "org.fedoraproject.FirewallD1";
constexpr const char* kPath = "/org/fedoraproject/FirewallD1";
constexpr const char* kInterface = "org.fedoraproject.FirewallD1";
constexpr const char* kZoneInterface = "org.fedoraproject.FirewallD1.zone";

bool absent(const sdbus::Error& e) {
    return e.getName() == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           e.getName() == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

}  // namespace

FirewalldFirewall::FirewalldFirewall(dbus::SystemBus* bus) : bus_(bus) {}

CallResult FirewalldFirewall::currentProfileEnabled(bool& enabled) {
    enabled = false;
    if (!bus_) return CallResult::success();
    try {
        auto proxy = sdbus::createProxy(bus_->connection(), kService, kPath);
        sdbus::Variant state;
        proxy->callMethod("Get")
            .onInterface("org.freedesktop.DBus.Properties")
            .withTimeout(kCallTimeout)
            .withArguments(std::string(kInterface), std::string("state"))
            .storeResultsTo(state);
        if (!state.containsValueOfType<std::string>() || state.get<std::string>() != "RUNNING") return CallResult::success();
        std::string zone;
        proxy->callMethod("getDefaultZone").onInterface(kInterface).withTimeout(kCallTimeout).storeResultsTo(zone);
        std::string target;
        try {
            std::map<std::string, sdbus::Variant> settings;
            proxy->callMethod("getZoneSettings2")
                .onInterface(kZoneInterface)
                .withTimeout(kCallTimeout)
                .withArguments(zone)
                .storeResultsTo(settings);
            const auto it = settings.find("target");
            if (it != settings.end() && it->second.containsValueOfType<std::string>()) target = it->second.get<std::string>();
        } catch (const sdbus::Error& e) {
            if (e.getName() != "org.freedesktop.DBus.Error.UnknownMethod" &&
                e.getName() != "org.freedesktop.DBus.Error.UnknownInterface")
                throw;
            // A firewalld before 0.9 has no getZoneSettings2: its zone that accepts everything is "trusted".
            target = zone == "trusted" ? "ACCEPT" : "default";
        }
        enabled = target != "ACCEPT";
        return CallResult::success();
    } catch (const sdbus::Error& e) {
        if (absent(e)) return CallResult::success();
        return CallResult::failure(kErrorUnexpected, "firewalld did not answer: " + e.getName() + ": " + e.getMessage());
    }
}

}  // namespace platform::firewalld
