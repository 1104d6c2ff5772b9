#include "FirewalldFirewall.h"

#include <map>

namespace platform::firewalld {
namespace {

constexpr const char* kService = "org.fedoraproject.FirewallD1";
constexpr const char* kPath = "/org/fedoraproject/FirewallD1";
constexpr const char* kInterface = "org.fedoraproject.FirewallD1";
constexpr const char* kZoneInterface = "org.fedoraproject.FirewallD1.zone";

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kErrorTimeout = 0x800705B4;  // ERROR_TIMEOUT
constexpr std::size_t kMaxZones = 32;  // zones read at most per reading

}  // namespace

FirewalldFirewall::FirewalldFirewall(dbus::SystemBus* bus) : calls_(bus) {
    if (!bus) return;
    thread_ = std::make_unique<dbus::CallbackThread>(4);
    // Any signal of firewalld (a reload, a zone changed, the default zone changed, its
    // configuration object's at the end of its start) and firewalld coming or going ask for a new
    // reading.
    if (auto r = calls_.subscribe(kService, std::string("type='signal',sender='") + kService + "'",
                                  [this](sdbus::Message&) { requestReading(); })) {
        watches_.push_back(std::move(r));
    }
    if (auto r = calls_.watchOwner(kService, [this](const std::string&) { requestReading(); })) {
        watches_.push_back(std::move(r));
    }
}

FirewalldFirewall::~FirewalldFirewall() {
    watches_.clear();
    if (thread_) thread_->stop();
}

void FirewalldFirewall::requestReading() {
    {
        std::lock_guard lock(mutex_);
        if (readingPending_) return;  // the one that waits reads the news too
        readingPending_ = true;
    }
    const bool queued = thread_->post([this] {
        {
            std::lock_guard lock(mutex_);
            readingPending_ = false;
        }
        bool enabled = false;
        const CallResult r = read(enabled);
        {
            std::lock_guard lock(mutex_);
            haveReading_ = true;
            enabled_ = enabled;
            result_ = r;
            readAt_ = Clock::now();
        }
        read_.notify_all();
    });
    if (!queued) {
        std::lock_guard lock(mutex_);
        readingPending_ = false;
    }
}

CallResult FirewalldFirewall::currentProfileEnabled(bool& enabled) {
    enabled = false;
    if (!thread_) return CallResult::success();
    bool stale;
    {
        std::lock_guard lock(mutex_);
        stale = !haveReading_ || Clock::now() - readAt_ > kFreshFor;
    }
    if (stale) requestReading();
    std::unique_lock lock(mutex_);
    if (!read_.wait_for(lock, kFirstReadingWait, [&] { return haveReading_; })) {
        return CallResult::failure(kErrorTimeout, "firewalld did not answer in time");
    }
    enabled = enabled_;
    return result_;
}

CallResult FirewalldFirewall::read(bool& enabled) {
    enabled = false;
    if (!calls_.hasBus()) return CallResult::success();
    auto failed = [](const dbus::BusReply& r) {
        // Without firewalld on the bus the PC has no firewall this layer knows of.
        if (r.serviceAbsent()) return CallResult::success();
        return CallResult::failure(kErrorUnexpected, "firewalld did not answer: " + r.describe());
    };
    dbus::BusReply failure;
    const auto state = calls_.get(kService, kPath, kInterface, "state", kCallTimeout, &failure);
    if (!state) return failed(failure);
    if (!state->containsValueOfType<std::string>() || state->get<std::string>() != "RUNNING") return CallResult::success();
    auto unknownMethod = [](const dbus::BusReply& r) {
        return r.errorName == "org.freedesktop.DBus.Error.UnknownMethod" ||
               r.errorName == "org.freedesktop.DBus.Error.UnknownInterface";
    };
    // Panic mode drops every packet, whatever the zones say.
    dbus::BusReply r = calls_.call(kService, kPath, kInterface, "queryPanicMode", kCallTimeout);
    bool panic = false;
    if (!dbus::readReply(r, panic) && !unknownMethod(r)) {
        return r.ok() ? CallResult::failure(kErrorUnexpected, "firewalld's panic mode") : failed(r);
    }
    if (panic) {
        enabled = true;
        return CallResult::success();
    }
    // The zones the PC's interfaces are in now; interfaces given no zone are in the default one,
    // which is then among them. Without any (nothing bound yet), the default zone.
    std::vector<std::string> zones;
    r = calls_.call(kService, kPath, kZoneInterface, "getActiveZones", kCallTimeout);
    std::map<std::string, std::map<std::string, std::vector<std::string>>> active;
    if (dbus::readReply(r, active)) {
        for (const auto& [zone, bound] : active) {
            const auto interfaces = bound.find("interfaces");
            if (interfaces != bound.end() && !interfaces->second.empty()) zones.push_back(zone);
            if (zones.size() >= kMaxZones) break;
        }
    } else if (!unknownMethod(r)) {
        return r.ok() ? CallResult::failure(kErrorUnexpected, "firewalld's active zones") : failed(r);
    }
    if (zones.empty()) {
        r = calls_.call(kService, kPath, kInterface, "getDefaultZone", kCallTimeout);
        std::string zone;
        if (!dbus::readReply(r, zone)) return r.ok() ? CallResult::failure(kErrorUnexpected, "firewalld's zone") : failed(r);
        zones.push_back(zone);
    }
    // On when any of them does not accept everything.
    for (const auto& zone : zones) {
        std::string target;
        r = calls_.call(kService, kPath, kZoneInterface, "getZoneSettings2", kCallTimeout,
                        [&](sdbus::MethodCall& m) { m << zone; });
        std::map<std::string, sdbus::Variant> settings;
        if (dbus::readReply(r, settings)) {
            target = dbus::stringOf(settings, "target");
        } else if (unknownMethod(r)) {
            // A firewalld before 0.9 has no getZoneSettings2: its zone that accepts everything is "trusted".
            target = zone == "trusted" ? "ACCEPT" : "default";
        } else {
            return failed(r);
        }
        if (target != "ACCEPT") {
            enabled = true;
            return CallResult::success();
        }
    }
    return CallResult::success();
}

}  // namespace platform::firewalld
