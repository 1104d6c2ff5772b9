#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace sdbus {
class IConnection;
}

namespace platform::dbus {

// One connection to the system bus with its own event thread. Every backend that reaches a system
// service (BlueZ, NetworkManager, wpa_supplicant, logind) shares it: signal handlers and
// asynchronous replies run on that one thread, one at a time, so a backend's callbacks never race
// each other. Synchronous calls may be made from any thread, the event thread included.
class SystemBus {
public:
    // The bound of a call to a system service unless the caller's own wait is shorter: a service
    // that hangs costs the caller this much, never more.
    static constexpr std::chrono::milliseconds kDefaultCallTimeout{5000};

    // Connects to the bus at address (a D-Bus address such as "unix:path=/run/dbus/system_bus_socket")
    // and starts the event thread. Null, with the reason in error, when the bus cannot be reached.
    static std::unique_ptr<SystemBus> open(const std::string& address, std::string& error);

    // Stops the event thread (joins it), then closes the connection.
    ~SystemBus();
    SystemBus(const SystemBus&) = delete;
    SystemBus& operator=(const SystemBus&) = delete;

    sdbus::IConnection& connection() { return *connection_; }

    // Whether a service owns the bus name now (org.freedesktop.DBus.NameHasOwner). False when the
    // bus does not answer within the call time-out.
    bool hasOwner(const std::string& busName);

    // Stops the event thread (joins it): no handler runs after it returns. Owners call it before they
    // drop the objects the handlers use; the destructor calls it too. Never from a handler.
    void stopEventLoop();

    // The unique name of this connection on the bus (":1.42").
    std::string uniqueName() const;

private:
    explicit SystemBus(std::unique_ptr<sdbus::IConnection> connection);
    std::unique_ptr<sdbus::IConnection> connection_;
    bool looping_ = false;
};

}  // namespace platform::dbus
