/*
 * Gives one backend bounded access to the shared system bus and turns D-Bus values into plain C++
 * ones. The blocking helpers (get, getAll, set, hasOwner) all go through call(), which holds a
 * shared lock on use_ for its whole duration, while detach() takes the same lock exclusively to
 * clear the pointer. Failures come back as a BusReply status, a false or an empty result, and an
 * answer of the wrong type is reported like a failed call or replaced by the reader's fallback.
 */
#include "BusCalls.h"

namespace platform::dbus {
namespace {

constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// Rewrites a reply that arrived but could not be read, so that callers see one kind of failure
// with the error's name and message.
void fail(BusReply& out, const sdbus::Error& e) {
    out.status = BusReply::Status::Failed;
    out.errorName = e.getName();
    out.errorMessage = e.getMessage();
}

}  // namespace

BusCalls::BusCalls(SystemBus* bus, std::chrono::milliseconds readBound) : bus_(bus), readBound_(readBound) {}

bool BusCalls::hasBus() const {
    std::shared_lock lock(use_);
    return bus_ != nullptr;
}

SystemBus* BusCalls::bus() const {
    std::shared_lock lock(use_);
    return bus_;
}

void BusCalls::detach() {
    // Waits until each call() holding the shared lock has returned, so it can take as long as the
    // longest time-out among them.
    std::unique_lock lock(use_);
    bus_ = nullptr;
}

BusReply BusCalls::call(const std::string& service, const std::string& path, const std::string& interface,
                        const std::string& method, std::chrono::milliseconds timeout,
                        const std::function<void(sdbus::MethodCall&)>& arguments) {
    // Held until the blocking call returns: this is what makes detach() wait. Calls from several
    // threads still run side by side.
    std::shared_lock lock(use_);
    if (!bus_) return {};
    // A caller that passes what is left of a deadline may arrive with zero or less; that is
    // answered as a time-out and nothing is sent.
    if (timeout < std::chrono::milliseconds(1)) {
        BusReply out;
        out.status = BusReply::Status::TimedOut;
        return out;
    }
    return bus_->call(service, path, interface, method, timeout, arguments);
}

bool BusCalls::callAsync(const std::string& service, const std::string& path, const std::string& interface,
                         const std::string& method, std::chrono::milliseconds timeout,
                         const std::function<void(sdbus::MethodCall&)>& arguments, SystemBus::Answer answer,
                         BusReply* refused) {
    SystemBus* bus = this->bus();
    if (!bus) {
        // The same default reply that call() returns without a bus; answer is not run in this
        // case.
        if (refused) *refused = BusReply{};
        return false;
    }
    return bus->callAsync(service, path, interface, method, timeout, arguments, std::move(answer), refused);
}

std::optional<sdbus::Variant> BusCalls::get(const std::string& service, const std::string& path,
                                            const std::string& interface, const std::string& name,
                                            std::chrono::milliseconds timeout, BusReply* failure) {
    // The lambda may capture by reference because call() blocks until the reply is in.
    // Properties.Get takes the interface first, then the property name.
    BusReply r = call(service, path, kPropertiesInterface, "Get", timeout,
                      [&](sdbus::MethodCall& m) { m << interface << name; });
    if (r.ok()) {
        try {
            sdbus::Variant value;
            // Throws when the answer does not hold a variant; the catch turns that into a Failed
            // reply, which then leaves through failure like a refused call.
            r.reply >> value;
            return value;
        } catch (const sdbus::Error& e) {
            fail(r, e);
        }
    }
    if (failure) *failure = std::move(r);
    return std::nullopt;
}

bool BusCalls::getAll(const std::string& service, const std::string& path, const std::string& interface,
                      std::chrono::milliseconds timeout, std::map<std::string, sdbus::Variant>& out,
                      BusReply* failure) {
    BusReply r = call(service, path, kPropertiesInterface, "GetAll", timeout,
                      [&](sdbus::MethodCall& m) { m << interface; });
    if (r.ok()) {
        try {
            // Cleared only once an answer has come, so a call that fails leaves the caller's old
            // map intact, while an answer that cannot be read has already cost it those entries.
            out.clear();
            r.reply >> out;
            return true;
        } catch (const sdbus::Error& e) {
            fail(r, e);
        }
    }
    if (failure) *failure = std::move(r);
    return false;
}

BusReply BusCalls::set(const std::string& service, const std::string& path, const std::string& interface,
                       const std::string& name, const sdbus::Variant& value, std::chrono::milliseconds timeout) {
    return call(service, path, kPropertiesInterface, "Set", timeout,
                [&](sdbus::MethodCall& m) { m << interface << name << value; });
}

bool BusCalls::hasOwner(const std::string& busName, std::chrono::milliseconds timeout) {
    BusReply r = call(SystemBus::kBusName, "/org/freedesktop/DBus", SystemBus::kBusName, "NameHasOwner", timeout,
                      [&](sdbus::MethodCall& m) { m << busName; });
    bool owned = false;
    // False also when the bus could not be asked or did not answer in time, so false alone does
    // not prove that the name is free.
    return readReply(r, owned) && owned;
}

SystemBus::Registration BusCalls::subscribe(const std::string& daemon, const std::string& rule,
                                            SystemBus::Reader reader) {
    SystemBus* bus = this->bus();
    // Without a bus the caller gets an empty Registration and reader is never run.
    return bus ? bus->subscribe(daemon, rule, std::move(reader)) : SystemBus::Registration{};
}

SystemBus::Registration BusCalls::watchOwner(const std::string& name, SystemBus::OwnerChanged changed) {
    SystemBus* bus = this->bus();
    return bus ? bus->watchOwner(name, std::move(changed)) : SystemBus::Registration{};
}

// ---- property readers ----

std::string asString(const sdbus::Variant& v, const std::string& fallback) {
    if (v.containsValueOfType<std::string>()) return v.get<std::string>();
    // A variant matches by its exact D-Bus type, so an object path is not found by the string test
    // above and needs its own.
    if (v.containsValueOfType<sdbus::ObjectPath>()) return v.get<sdbus::ObjectPath>();
    return fallback;
}

std::uint32_t asUint(const sdbus::Variant& v, std::uint32_t fallback) {
    if (v.containsValueOfType<std::uint32_t>()) return v.get<std::uint32_t>();
    if (v.containsValueOfType<std::uint16_t>()) return v.get<std::uint16_t>();
    if (v.containsValueOfType<std::uint8_t>()) return v.get<std::uint8_t>();
    // A signed value passes only if it is not negative: 7 gives 7, -1 gives the fallback. Wider
    // types, such as 64-bit ones, are not narrowed and give the fallback too.
    if (v.containsValueOfType<std::int32_t>()) {
        const std::int32_t n = v.get<std::int32_t>();
        return n < 0 ? fallback : static_cast<std::uint32_t>(n);
    }
    return fallback;
}

std::vector<std::uint8_t> asBytes(const sdbus::Variant& v) {
    // A value of another type and an empty array look the same to the caller.
    if (!v.containsValueOfType<std::vector<std::uint8_t>>()) return {};
    return v.get<std::vector<std::uint8_t>>();
}

std::string stringOf(const std::map<std::string, sdbus::Variant>& props, const std::string& name,
                     const std::string& fallback) {
    const auto it = props.find(name);
    return it == props.end() ? fallback : asString(it->second, fallback);
}

std::uint32_t uintOf(const std::map<std::string, sdbus::Variant>& props, const std::string& name,
                     std::uint32_t fallback) {
    const auto it = props.find(name);
    return it == props.end() ? fallback : asUint(it->second, fallback);
}

bool boolOf(const std::map<std::string, sdbus::Variant>& props, const std::string& name, bool fallback) {
    const auto it = props.find(name);
    // No conversion from numbers: an integer 1 gives the fallback, not true.
    if (it == props.end() || !it->second.containsValueOfType<bool>()) return fallback;
    return it->second.get<bool>();
}

std::vector<std::uint8_t> bytesOf(const std::map<std::string, sdbus::Variant>& props, const std::string& name) {
    const auto it = props.find(name);
    return it == props.end() ? std::vector<std::uint8_t>{} : asBytes(it->second);
}

std::vector<std::string> pathsOf(const std::map<std::string, sdbus::Variant>& props, const std::string& name) {
    const auto it = props.find(name);
    // Takes only an array of object paths; an array of plain strings gives an empty list, as a
    // missing property does.
    if (it == props.end() || !it->second.containsValueOfType<std::vector<sdbus::ObjectPath>>()) return {};
    std::vector<std::string> out;
    for (const auto& p : it->second.get<std::vector<sdbus::ObjectPath>>()) out.push_back(p);
    return out;
}

}  // namespace platform::dbus
