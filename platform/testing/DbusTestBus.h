#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "ChildProcess.h"
#include "TestPlatform.h"

namespace sdbus {
class IConnection;
}

namespace platform::testing {

// A private D-Bus daemon that stands in for the system bus of one test, and python3-dbusmock
// services on it (BlueZ, NetworkManager, logind, or plain mocks the test fills through the mock's
// AddObject/AddMethod interface). Nothing leaves the machine and nothing needs root: the daemon
// listens on a socket in a temporary folder of its own. Everything it started ends with it.
class DbusTestBus {
public:
    // The interface through which every python3-dbusmock object is scripted and read back.
    static constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";

    // Starts the daemon and waits until it answers. Throws std::runtime_error when it cannot.
    DbusTestBus();
    ~DbusTestBus();
    DbusTestBus(const DbusTestBus&) = delete;
    DbusTestBus& operator=(const DbusTestBus&) = delete;

    // The bus address, for DBUS_SYSTEM_BUS_ADDRESS or Settings::systemBusAddress.
    const std::string& address() const { return address_; }

    // Starts a dbusmock template ("bluez5", "networkmanager", "logind" ...) and waits until it owns
    // busName. parametersJson: the template's parameters (a JSON object).
    void startTemplate(const std::string& templateName, const std::string& busName,
                       const std::string& parametersJson = "{}");
    // Starts a plain mock service: its bus name, main object and main interface, with an
    // org.freedesktop.DBus.ObjectManager on "/" when objectManager is set.
    void startMock(const std::string& busName, const std::string& path, const std::string& interface,
                   bool objectManager = false);
    // Ends a mock as the service going away would (its name leaves the bus).
    void stopMock(const std::string& busName);

    // The test's own connection to the bus, with its own event thread: to script the mocks
    // (org.freedesktop.DBus.Mock) and to read what was called on them.
    sdbus::IConnection& client() { return *client_; }

    // Whether busName has an owner on the bus now.
    bool hasOwner(const std::string& busName);

    // Why this machine cannot run the mocks (dbus-daemon or python3-dbusmock missing); empty when it can.
    static std::string missingTools();

private:
    void waitForOwner(const std::string& busName, const BackgroundProcess& process, const std::string& what);

    TempDir dir_;
    std::unique_ptr<BackgroundProcess> daemon_;
    std::string address_;
    std::unique_ptr<sdbus::IConnection> client_;
    std::map<std::string, std::unique_ptr<BackgroundProcess>> mocks_;
    int nextLog_ = 0;
};

}  // namespace platform::testing
