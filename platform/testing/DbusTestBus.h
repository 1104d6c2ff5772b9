#pragma once

#include <chrono>
#include <filesystem>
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
//
// Its policy is the system bus's: the test's own account is what the daemons' and the service's
// account (root) is on a real machine (it may own any name and call anything), and every other
// account gets the default policy of Debian's system.conf: it may connect, send signals (unicast
// ones too) and replies, and talk to the bus daemon, but owns no name and calls no method of
// another connection. A forging connection of another account (forgeSignal) thus does what an
// ordinary local user can do on a real machine.
class DbusTestBus {
public:
    // The interface through which every python3-dbusmock object is scripted and read back.
    static constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";
    // The account a forging connection runs as (nobody).
    static constexpr unsigned kOtherAccount = 65534;

    struct Options {
        // Where the bus listens; empty: a socket in its own folder. A test that ends a bus and
        // starts another where the first listened gives both the same path.
        std::filesystem::path socket;
    };

    // Starts the daemon and waits until it answers. Throws std::runtime_error when it cannot.
    DbusTestBus();
    explicit DbusTestBus(Options options);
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
    // Stops a mock's process (SIGSTOP): it keeps its name and answers nothing, as a daemon that
    // hangs; resumeMock lets it go on.
    void pauseMock(const std::string& busName);
    void resumeMock(const std::string& busName);

    // The method calls the bus hands to busName, as a monitor of its own on the bus sees them: a
    // call to a paused mock is seen once the bus has passed it on, though the mock reads nothing.
    class CallWatch {
    public:
        // How many calls of member (of any, when empty) the bus has handed on since the watch began.
        std::size_t calls(const std::string& member = {}) const;

    private:
        friend class DbusTestBus;
        explicit CallWatch(std::unique_ptr<BackgroundProcess> monitor) : monitor_(std::move(monitor)) {}
        std::unique_ptr<BackgroundProcess> monitor_;
    };
    // Starts a watch and returns once the bus counts it as a monitor. Throws std::runtime_error when
    // it cannot.
    std::unique_ptr<CallWatch> watchCalls(const std::string& busName);
    // Ends the bus daemon itself, as the system's bus daemon ending (an upgrade restarting it):
    // every connection is dropped; the mocks, which lose theirs, end. The test's own connection is
    // closed first. Ended by SIGTERM the daemon lets go of its clients' names first (the others hear
    // NameOwnerChanged); abrupt (SIGKILL, as a crash) it says nothing.
    void endDaemon(bool abrupt = false);

    // Whether forgeSignal can run here: it needs root (to be another account) and setpriv.
    static std::string cannotForge();
    // Sends one signal, from a connection of another account (kOtherAccount, under the default
    // policy), to the connection destination (its unique name): path, interface, member, the
    // signature and the arguments as a Python list of dbus-python values ("['org.bluez.Adapter1',
    // dbus.Dictionary({'Powered': dbus.Boolean(False, variant_level=1)}, signature='sv'),
    // dbus.Array([], signature='s')]"). The forging connection's unique name, or throws with why
    // the signal could not be sent.
    std::string forgeSignal(const std::string& destination, const std::string& path, const std::string& interface,
                            const std::string& member, const std::string& signature, const std::string& arguments);

    // The test's own connection to the bus, with its own event thread: to script the mocks
    // (org.freedesktop.DBus.Mock) and to read what was called on them.
    sdbus::IConnection& client() { return *client_; }

    // Whether busName has an owner on the bus now.
    bool hasOwner(const std::string& busName);

    // Why this machine cannot run the mocks (dbus-daemon or python3-dbusmock missing); empty when it can.
    static std::string missingTools();

private:
    void waitForOwner(const std::string& busName, BackgroundProcess& process, const std::string& what);

    TempDir dir_;
    std::filesystem::path socket_;
    std::unique_ptr<BackgroundProcess> daemon_;
    std::string address_;
    std::unique_ptr<sdbus::IConnection> client_;
    std::map<std::string, std::unique_ptr<BackgroundProcess>> mocks_;
    int nextLog_ = 0;
};

}  // namespace platform::testing
