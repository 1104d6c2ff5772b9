#include "BusCalls.h"

#include <condition_variable>
#include <mutex>

#include "dbus/SystemBus.h"

namespace platform::networkmanager {
namespace {

constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// Beyond a call's own time-out the bus library reports the missing answer itself; this is how much
// longer the caller waits for that report before it gives up on its own.
constexpr std::chrono::milliseconds kReportGrace{250};

// The answer of one call, handed from the bus's event thread to the caller.
struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    bool arrived = false;
    std::optional<sdbus::Error> error;
    sdbus::MethodReply reply;
};

bool isTimeout(const std::string& errorName) {
    return errorName == "org.freedesktop.DBus.Error.NoReply" || errorName == "org.freedesktop.DBus.Error.Timeout" ||
           errorName == "org.freedesktop.DBus.Error.TimedOut" || errorName == "System.Error.ETIMEDOUT";
}

void fail(BusReply& out, const std::string& name, const std::string& message) {
    out.status = isTimeout(name) ? BusReply::Status::TimedOut : BusReply::Status::Failed;
    out.errorName = name;
    out.errorMessage = message;
}

}  // namespace

bool BusReply::serviceAbsent() const {
    if (status == Status::NoBus) return true;
    if (status != Status::Failed) return false;
    return errorName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           errorName == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
           errorName == "org.freedesktop.DBus.Error.Disconnected";
}

std::string BusReply::describe() const {
    switch (status) {
        case Status::Ok: return "ok";
        case Status::TimedOut: return "no answer in time";
        case Status::NoBus: return "no system bus";
        case Status::Failed: break;
    }
    return errorMessage.empty() ? errorName : errorName + ": " + errorMessage;
}

BusCalls::BusCalls(dbus::SystemBus* bus) : bus_(bus) {
    // The bus library makes the message that holds every variant value through one object of its
    // own, made on first use; made here, before the backends' threads start, it is there for all
    // of them (made by two threads at once, the race detector could not see the library's guard).
    { const sdbus::Variant first(std::uint32_t{0}); }
    if (!bus_) return;
    // Calls made on the event thread itself must not wait for that thread: the answer to a ping
    // tells which thread it is. Signal handlers installed here tell it too.
    try {
        pingProxy_ = sdbus::createProxy(bus_->connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus");
        auto message = pingProxy_->createMethodCall("org.freedesktop.DBus.Peer", "Ping");
        ping_ = pingProxy_->callMethod(
            message, [this](sdbus::MethodReply&, const sdbus::Error*) { noteEventThread(); },
            std::chrono::microseconds(dbus::SystemBus::kDefaultCallTimeout).count());
    } catch (const sdbus::Error&) {
        // Without the ping the thread is learnt from the first signal.
    }
}

BusCalls::~BusCalls() {
    detach();
    // The ping's answer may be on its way: the proxy takes its pending call with it, waiting for a
    // reply handler that runs meanwhile.
    pingProxy_.reset();
}

bool BusCalls::hasBus() const {
    std::shared_lock lock(use_);
    return bus_ != nullptr;
}

void BusCalls::detach() {
    std::unique_lock lock(use_);
    bus_ = nullptr;
}

bool BusCalls::onEventThread() const {
    return eventThread_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void BusCalls::noteEventThread() { eventThread_.store(std::this_thread::get_id(), std::memory_order_release); }

BusReply BusCalls::call(const std::string& service, const std::string& path, const std::string& interface,
                        const std::string& method, std::chrono::milliseconds timeout,
                        const std::function<void(sdbus::MethodCall&)>& arguments) {
    BusReply out;
    std::shared_lock lock(use_);
    if (!bus_) return out;
    if (timeout < std::chrono::milliseconds(1)) {
        out.status = BusReply::Status::TimedOut;
        return out;
    }
    const auto usec = static_cast<std::uint64_t>(std::chrono::microseconds(timeout).count());
    try {
        // Declared before the proxy, so it outlives it: a pending call ends with its proxy (which
        // waits for a reply handler that runs meanwhile), so the handler never meets a gone waiter.
        Waiter waiter;
        // The call's handle goes last of all: the message before it goes through the library's
        // lock, which the event thread holds until it is done with the call, so the memory of the
        // call is freed here and after that (a race detector cannot see it ordered otherwise, the
        // library's own reference counts being invisible to it).
        sdbus::PendingAsyncCall pending;
        auto proxy = sdbus::createProxy(bus_->connection(), service, path);
        auto message = proxy->createMethodCall(interface, method);
        if (arguments) arguments(message);
        if (onEventThread()) {
            // The event thread waits for its own answer (the library reads the socket itself).
            out.reply = proxy->callMethod(message, usec);
            out.status = BusReply::Status::Ok;
            return out;
        }
        // The handler holds nothing but the waiter's address.
        pending = proxy->callMethod(
            message,
            [w = &waiter](sdbus::MethodReply& reply, const sdbus::Error* error) {
                std::lock_guard guard(w->mutex);
                if (error) {
                    w->error = *error;
                } else {
                    w->reply = reply;
                }
                w->arrived = true;
                w->done.notify_all();
            },
            usec);
        {
            std::unique_lock wait(waiter.mutex);
            if (!waiter.done.wait_for(wait, timeout + kReportGrace, [&] { return waiter.arrived; })) {
                out.status = BusReply::Status::TimedOut;
                return out;
            }
        }
        // Arrived: the event thread is done with the waiter. Its reply is taken without the
        // waiter's lock, since taking a message locks the bus library, which holds its own lock
        // while it runs the reply handler that takes the waiter's.
        if (waiter.error) {
            fail(out, waiter.error->getName(), waiter.error->getMessage());
        } else {
            out.reply = waiter.reply;
            out.status = BusReply::Status::Ok;
        }
    } catch (const sdbus::Error& e) {
        fail(out, e.getName(), e.getMessage());
    }
    return out;
}

std::optional<sdbus::Variant> BusCalls::get(const std::string& service, const std::string& path,
                                            const std::string& interface, const std::string& name,
                                            std::chrono::milliseconds timeout, BusReply* failure) {
    BusReply r = call(service, path, kPropertiesInterface, "Get", timeout,
                      [&](sdbus::MethodCall& m) { m << interface << name; });
    if (r.ok()) {
        try {
            sdbus::Variant value;
            r.reply >> value;
            return value;
        } catch (const sdbus::Error& e) {
            fail(r, e.getName(), e.getMessage());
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
            out.clear();
            r.reply >> out;
            return true;
        } catch (const sdbus::Error& e) {
            fail(r, e.getName(), e.getMessage());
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
    BusReply r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", timeout,
                      [&](sdbus::MethodCall& m) { m << busName; });
    bool owned = false;
    return readReply(r, owned) && owned;
}

sdbus::Slot BusCalls::addMatch(const std::string& rule, std::function<void(sdbus::Message&)> handler) {
    std::shared_lock lock(use_);
    if (!bus_) return {};
    try {
        return bus_->connection().addMatch(rule, [this, handler = std::move(handler)](sdbus::Message& message) {
            noteEventThread();
            try {
                handler(message);
            } catch (const sdbus::Error&) {
                // A signal whose arguments are not what the interface says is dropped.
            }
        });
    } catch (const sdbus::Error&) {
        return {};
    }
}

// ---- property readers ----

std::string asString(const sdbus::Variant& v, const std::string& fallback) {
    if (v.containsValueOfType<std::string>()) return v.get<std::string>();
    if (v.containsValueOfType<sdbus::ObjectPath>()) return v.get<sdbus::ObjectPath>();
    return fallback;
}

std::uint32_t asUint(const sdbus::Variant& v, std::uint32_t fallback) {
    if (v.containsValueOfType<std::uint32_t>()) return v.get<std::uint32_t>();
    if (v.containsValueOfType<std::uint16_t>()) return v.get<std::uint16_t>();
    if (v.containsValueOfType<std::uint8_t>()) return v.get<std::uint8_t>();
    if (v.containsValueOfType<std::int32_t>()) {
        const std::int32_t n = v.get<std::int32_t>();
        return n < 0 ? fallback : static_cast<std::uint32_t>(n);
    }
    return fallback;
}

std::vector<std::uint8_t> asBytes(const sdbus::Variant& v) {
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
    if (it == props.end() || !it->second.containsValueOfType<bool>()) return fallback;
    return it->second.get<bool>();
}

std::vector<std::uint8_t> bytesOf(const std::map<std::string, sdbus::Variant>& props, const std::string& name) {
    const auto it = props.find(name);
    return it == props.end() ? std::vector<std::uint8_t>{} : asBytes(it->second);
}

std::vector<std::string> pathsOf(const std::map<std::string, sdbus::Variant>& props, const std::string& name) {
    const auto it = props.find(name);
    if (it == props.end() || !it->second.containsValueOfType<std::vector<sdbus::ObjectPath>>()) return {};
    std::vector<std::string> out;
    for (const auto& p : it->second.get<std::vector<sdbus::ObjectPath>>()) out.push_back(p);
    return out;
}

}  // namespace platform::networkmanager
