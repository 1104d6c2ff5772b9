#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "SystemBus.h"

namespace platform::dbus {

// One backend's use of the shared system bus: its bounded calls, its subscriptions and owner
// watches (SystemBus says how each behaves). Every call is bounded by its time-out, also when the
// bus's event thread stops while the call waits, and ends at once when the service's stop begins or
// the bus is lost. detach() ends the backend's use of the bus: it waits for calls under way, and
// later calls answer NoBus.
class BusCalls {
public:
    // The bound of one reading call (a state, a property) where the backend sets none of its own.
    static constexpr std::chrono::milliseconds kDefaultReadBound{2000};

    // bus may be null: every call then answers NoBus. readBound: the bound of one of the backend's
    // reading calls, which its callers poll (short: a daemon that hangs holds none of them long).
    explicit BusCalls(SystemBus* bus, std::chrono::milliseconds readBound = kDefaultReadBound);
    BusCalls(const BusCalls&) = delete;
    BusCalls& operator=(const BusCalls&) = delete;

    bool hasBus() const;
    void detach();
    // The shared bus; null without one (or once detached).
    SystemBus* bus() const;
    // The bound of one of the backend's reading calls.
    std::chrono::milliseconds readBound() const { return readBound_; }

    BusReply call(const std::string& service, const std::string& path, const std::string& interface,
                  const std::string& method, std::chrono::milliseconds timeout,
                  const std::function<void(sdbus::MethodCall&)>& arguments = {});
    // The answer runs on the bus's event thread; false (no answer) when it cannot be sent (see
    // SystemBus::callAsync).
    bool callAsync(const std::string& service, const std::string& path, const std::string& interface,
                   const std::string& method, std::chrono::milliseconds timeout,
                   const std::function<void(sdbus::MethodCall&)>& arguments, SystemBus::Answer answer,
                   BusReply* refused = nullptr);

    // org.freedesktop.DBus.Properties.Get / GetAll / Set.
    std::optional<sdbus::Variant> get(const std::string& service, const std::string& path, const std::string& interface,
                                      const std::string& name, std::chrono::milliseconds timeout,
                                      BusReply* failure = nullptr);
    bool getAll(const std::string& service, const std::string& path, const std::string& interface,
                std::chrono::milliseconds timeout, std::map<std::string, sdbus::Variant>& out,
                BusReply* failure = nullptr);
    BusReply set(const std::string& service, const std::string& path, const std::string& interface,
                 const std::string& name, const sdbus::Variant& value, std::chrono::milliseconds timeout);

    // Whether a service owns the bus name now (asks the bus).
    bool hasOwner(const std::string& busName, std::chrono::milliseconds timeout);

    // A match rule whose messages from daemon's current owner reach reader on the bus's event
    // thread; empty without a bus. The reader only reads and posts (see SystemBus).
    SystemBus::Registration subscribe(const std::string& daemon, const std::string& rule, SystemBus::Reader reader);
    // Follows who owns name (see SystemBus::watchOwner); empty without a bus.
    SystemBus::Registration watchOwner(const std::string& name, SystemBus::OwnerChanged changed);

private:
    mutable std::shared_mutex use_;  // shared by calls under way, exclusive for detach()
    SystemBus* bus_;
    const std::chrono::milliseconds readBound_;
};

// Reads a successful call's answer into out; false when the answer is not of that type.
template <typename T>
bool readReply(BusReply& r, T& out) {
    if (!r.ok()) return false;
    try {
        r.reply >> out;
        return true;
    } catch (const sdbus::Error&) {
        return false;
    }
}

// Readers of one value; the fallback when it is of another type.
std::string asString(const sdbus::Variant& v, const std::string& fallback = {});  // "s" or "o"
std::uint32_t asUint(const sdbus::Variant& v, std::uint32_t fallback = 0);        // "u", "q", "y", "i" >= 0
std::vector<std::uint8_t> asBytes(const sdbus::Variant& v);                       // "ay"

// Readers of property maps; the fallback when the property is missing or of another type.
std::string stringOf(const std::map<std::string, sdbus::Variant>& props, const std::string& name,
                     const std::string& fallback = {});
std::uint32_t uintOf(const std::map<std::string, sdbus::Variant>& props, const std::string& name,
                     std::uint32_t fallback = 0);
bool boolOf(const std::map<std::string, sdbus::Variant>& props, const std::string& name, bool fallback = false);
std::vector<std::uint8_t> bytesOf(const std::map<std::string, sdbus::Variant>& props, const std::string& name);
std::vector<std::string> pathsOf(const std::map<std::string, sdbus::Variant>& props, const std::string& name);

}  // namespace platform::dbus
