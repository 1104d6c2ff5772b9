#include "SystemBus.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <sdbus-c++/sdbus-c++.h>

namespace platform::dbus {
namespace {

// Whether some entry of a D-Bus address list could be a bus: a "unix:path=" entry whose socket
// takes a connection, or an entry of another kind (left to sd-bus). Asking sd-bus about a bus that
// is not there costs a connection object the library never frees, so the usual case of a machine
// without a system bus is settled here.
bool mayReach(const std::string& address, std::string& why) {
    std::size_t start = 0;
    while (start <= address.size()) {
        std::size_t end = address.find(';', start);
        if (end == std::string::npos) end = address.size();
        const std::string entry = address.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        const std::string prefix = "unix:path=";
        if (entry.compare(0, prefix.size(), prefix) != 0) return true;
        std::string path = entry.substr(prefix.size());
        path = path.substr(0, path.find(','));
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        if (path.empty() || path.size() >= sizeof sa.sun_path) {
            why = "not a socket path";
            continue;
        }
        std::memcpy(sa.sun_path, path.data(), path.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
        if (!ok) why = std::strerror(errno);
        ::close(fd);
        if (ok) return true;
    }
    if (why.empty()) why = "no address";
    return false;
}

}  // namespace

std::unique_ptr<SystemBus> SystemBus::open(const std::string& address, std::string& error) {
    if (std::string why; !mayReach(address, why)) {
        error = "cannot connect to the system bus at " + address + ": " + why;
        return nullptr;
    }
    try {
        // sd-bus connects to the address as a client of that bus, whatever its kind: a test's
        // private daemon and the machine's system bus alike.
        auto connection = sdbus::createSessionBusConnectionWithAddress(address);
        // A service that never answers must not hold a caller for sd-bus's default 25 s.
        connection->setMethodCallTimeout(kDefaultCallTimeout);
        std::unique_ptr<SystemBus> bus(new SystemBus(std::move(connection)));
        bus->connection_->enterEventLoopAsync();
        bus->looping_ = true;
        return bus;
    } catch (const sdbus::Error& e) {
        error = "cannot connect to the system bus at " + address + ": " + e.getMessage();
    } catch (const std::exception& e) {
        error = "cannot connect to the system bus at " + address + ": " + e.what();
    }
    return nullptr;
}

SystemBus::SystemBus(std::unique_ptr<sdbus::IConnection> connection) : connection_(std::move(connection)) {}

SystemBus::~SystemBus() { stopEventLoop(); }

void SystemBus::stopEventLoop() {
    if (!looping_) return;
    looping_ = false;
    try {
        connection_->leaveEventLoop();
    } catch (const sdbus::Error&) {
        // The loop has already ended with the connection; nothing is left to stop.
    }
}

bool SystemBus::hasOwner(const std::string& busName) {
    try {
        auto proxy = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        proxy->finishRegistration();
        bool owned = false;
        proxy->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withTimeout(kDefaultCallTimeout)
            .withArguments(busName)
            .storeResultsTo(owned);
        return owned;
    } catch (const sdbus::Error&) {
        return false;
    }
}

std::string SystemBus::uniqueName() const { return connection_->getUniqueName(); }

}  // namespace platform::dbus
