#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

namespace platform::dbus {
class SystemBus;
}

namespace platform::networkmanager {

// The outcome of one call to a system service.
struct BusReply {
    enum class Status {
        Ok,
        Failed,    // the service answered with an error, or it is not on the bus
        TimedOut,  // no answer within the call's time-out
        NoBus,     // this run has no system bus (or the backends are going)
    };
    Status status = Status::NoBus;
    std::string errorName;  // D-Bus error name when Failed
    std::string errorMessage;
    sdbus::MethodReply reply;  // when Ok

    bool ok() const { return status == Status::Ok; }
    // The service is not (or no longer) on the bus, or there is no bus at all.
    bool serviceAbsent() const;
    // A short text for logs: the error name and message, or what happened instead.
    std::string describe() const;
};

// The calls the Wi-Fi backends make to NetworkManager and wpa_supplicant over the shared system
// bus. Every call is bounded by its time-out, also when the bus's event thread stops while the
// call waits for its answer (the service's stop): the reply is waited for here, not inside the
// bus library, whose own wait has no end when the event loop that would deliver the reply is gone.
// detach() ends the use of the bus: it waits for calls under way, and later calls answer NoBus.
class BusCalls {
public:
    // bus may be null: every call then answers NoBus.
    explicit BusCalls(dbus::SystemBus* bus);
    ~BusCalls();
    BusCalls(const BusCalls&) = delete;
    BusCalls& operator=(const BusCalls&) = delete;

    bool hasBus() const;
    void detach();

    BusReply call(const std::string& service, const std::string& path, const std::string& interface,
                  const std::string& method, std::chrono::milliseconds timeout,
                  const std::function<void(sdbus::MethodCall&)>& arguments = {});

    // org.freedesktop.DBus.Properties.Get / GetAll / Set.
    std::optional<sdbus::Variant> get(const std::string& service, const std::string& path, const std::string& interface,
                                      const std::string& name, std::chrono::milliseconds timeout,
                                      BusReply* failure = nullptr);
    bool getAll(const std::string& service, const std::string& path, const std::string& interface,
                std::chrono::milliseconds timeout, std::map<std::string, sdbus::Variant>& out,
                BusReply* failure = nullptr);
    BusReply set(const std::string& service, const std::string& path, const std::string& interface,
                 const std::string& name, const sdbus::Variant& value, std::chrono::milliseconds timeout);

    // Whether a service owns the bus name now.
    bool hasOwner(const std::string& busName, std::chrono::milliseconds timeout);

    // Installs a match rule whose messages reach handler on the bus's event thread; null without a
    // bus or when the bus refuses the rule. Dropping the slot removes the rule; a handler that runs
    // meanwhile finishes first.
    sdbus::Slot addMatch(const std::string& rule, std::function<void(sdbus::Message&)> handler);

private:
    bool onEventThread() const;
    void noteEventThread();

    mutable std::shared_mutex use_;  // shared by calls under way, exclusive for detach()
    dbus::SystemBus* bus_;
    std::atomic<std::thread::id> eventThread_{};
    std::unique_ptr<sdbus::IProxy> pingProxy_;
    sdbus::PendingAsyncCall ping_;  // kept while the proxy lives (see call())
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

}  // namespace platform::networkmanager
