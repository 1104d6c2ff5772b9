#include "SSDPSocket/oskoAdapter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "EventNotify/EventPublisher.h"
#include "SSDPSocket/LanRequestThreads.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"

namespace {

constexpr int kListenBacklog = 20;
// The listener looks at its kill flag at least this often.
constexpr int kAcceptPollMs = 100;
constexpr const char* kNoAddress = "0.0.0.0";

void publishNetworkChange() { EventPublisher::getInstance().notifySubscribers("NetworkChangeEvent"); }

}  // namespace

oskoAdapter::oskoAdapter(platform::AdapterInfo entry, std::string address, RequestHandler handler,
                         LanRequestThreads& requests)
    : entry_(std::move(entry)), handler_(std::move(handler)), requests_(requests), address_(std::move(address)) {
    if (isUsableAddress(address_)) makeSocket(address_);
}

oskoAdapter::~oskoAdapter() { stop(); }

// ---- address rules ----

bool oskoAdapter::isUsableAddress(const std::string& address) { return !address.empty() && address != kNoAddress; }

bool oskoAdapter::endsWithDotOne(const std::string& address) {
    return address.size() >= 2 && address.compare(address.size() - 2, 2, ".1") == 0;
}

std::string oskoAdapter::firstAddress(const platform::AdapterInfo& adapter) {
    // As on the desktop system, an adapter without its medium has no address.
    if (adapter.status != platform::AdapterStatus::Up || adapter.ipv4.empty()) return kNoAddress;
    return adapter.ipv4.front().addressText();
}

bool oskoAdapter::isDiscoveryType(const platform::AdapterInfo& adapter) {
    return adapter.type == platform::AdapterType::Ethernet || adapter.type == platform::AdapterType::Wifi;
}

bool oskoAdapter::isSameAdapter(const platform::AdapterInfo& other) const {
    // Simulated adapters carry no interface index; their names are unique.
    if (entry_.simulated || other.simulated) return entry_.simulated == other.simulated && entry_.name == other.name;
    return entry_.index == other.index;
}

std::string oskoAdapter::address() const {
    std::lock_guard lock(addressMutex_);
    return address_;
}

void oskoAdapter::setAddress(std::string address) {
    std::lock_guard lock(addressMutex_);
    address_ = std::move(address);
}

bool oskoAdapter::isListening() const { return listener_.joinable(); }

// ---- following the address ----

void oskoAdapter::detectStateChange() {
    std::vector<platform::AdapterInfo> adapters;
    const bool read = platform::current().adapters.listAdapters(adapters) == 0;
    detectStateChange(adapters, read);
}

void oskoAdapter::detectStateChange(const std::vector<platform::AdapterInfo>& adapters, bool listRead) {
    const platform::AdapterInfo* current = nullptr;
    if (listRead) {
        for (const auto& a : adapters) {
            if (isSameAdapter(a)) {
                current = &a;
                break;
            }
        }
    }
    const std::string newAddress = current ? firstAddress(*current) : std::string();
    // A vanished adapter, or one that now carries the PC's own hotspot address, keeps its state.
    if (current && !endsWithDotOne(newAddress)) {
        const std::string oldAddress = address();
        const bool wasUsable = isUsableAddress(oldAddress);
        const bool isUsable = isUsableAddress(newAddress);
        if (!wasUsable && !isUsable) {
            setAddress(newAddress);
        } else if (wasUsable && !isUsable) {
            OSKO_LOG(2, "[%s] Network disconnect", oldAddress.c_str());
            ssdpSocket_.reset();
            stopListener();
            setAddress(newAddress);
            publishNetworkChange();
        } else if (!wasUsable && isUsable) {
            OSKO_LOG(2, "[%s] New network connection ", newAddress.c_str());
            makeSocket(newAddress);
            setAddress(newAddress);
            startListener();
            publishNetworkChange();
        } else if (oldAddress == newAddress) {
            if (firstPass_) startListener();
        } else {
            OSKO_LOG(2, "[%s] Old network disconnect... [%s] New network connection ", oldAddress.c_str(),
                     newAddress.c_str());
            ssdpSocket_.reset();
            stopListener();
            makeSocket(newAddress);
            setAddress(newAddress);
            startListener();
            publishNetworkChange();
        }
    }
    firstPass_ = false;
}

void oskoAdapter::makeSocket(const std::string& address) {
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) != 1) {
        OSKO_LOG(2, "[%s] is not an IPv4 address", address.c_str());
        return;
    }
    ssdpSocket_ = std::make_unique<SSDPSocket>(a.s_addr);
}

void oskoAdapter::stop() {
    stopListener();
    ssdpSocket_.reset();
}

// ---- TCP listener ----

void oskoAdapter::startListener() {
    if (listener_.joinable()) return;
    killListener_ = false;
    const std::string listenAddress = address();
    // The socket listens before the thread starts, so a phone that found the PC can connect at once.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        OSKO_LOG(2, "[%s] Tcp server socket fail, error %d", listenAddress.c_str(), errno);
    } else {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(platform::current().settings.portLan);
        ::inet_pton(AF_INET, listenAddress.c_str(), &local.sin_addr);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            OSKO_LOG(2, "[%s] Tcp server bind fail, error %d", listenAddress.c_str(), errno);
        } else if (::listen(fd, kListenBacklog) != 0) {
            OSKO_LOG(2, "[%s] Tcp server listen fail, error %d", listenAddress.c_str(), errno);
        }
        std::lock_guard lock(listenMutex_);
        listenSocket_ = fd;
    }
    try {
        listener_ = std::thread(&oskoAdapter::initTcpServer, this, listenAddress);
    } catch (const std::system_error& e) {
        OSKO_LOG(4, "[%s] cannot start the tcp server thread: %s", listenAddress.c_str(), e.what());
        closeListenSocket();
    }
}

void oskoAdapter::stopListener() {
    if (listener_.joinable()) {
        {
            std::lock_guard lock(listenMutex_);
            killListener_ = true;
            // Wakes the listener's wait at once.
            if (listenSocket_ >= 0) ::shutdown(listenSocket_, SHUT_RDWR);
        }
        listener_.join();
    }
    closeListenSocket();
    killListener_ = false;
}

void oskoAdapter::closeListenSocket() {
    std::lock_guard lock(listenMutex_);
    if (listenSocket_ >= 0) ::close(listenSocket_);
    listenSocket_ = -1;
}

void oskoAdapter::initTcpServer(std::string address) {
    int fd;
    {
        std::lock_guard lock(listenMutex_);
        fd = listenSocket_;
    }
    int accepting = 0;
    socklen_t optionLength = sizeof accepting;
    // A socket whose bind or listen failed has nothing to accept: the thread only waits for its stop.
    const bool listening =
        fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &optionLength) == 0 && accepting != 0;
    OSKO_LOG(2, "[%s] Tcp server was created", address.c_str());

    while (!killListener_) {
        if (!listening) {
            // Nothing to accept on: wait for the stop.
            std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptPollMs));
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kAcceptPollMs) <= 0 || killListener_) continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (client < 0) continue;
        if (killListener_) {
            ::close(client);
            break;
        }
        // The phone's time to send its request counts from here.
        const auto acceptedAt = std::chrono::steady_clock::now();
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
        if (!handler_) {
            OSKO_LOG(2, "[%s] no request handler, connection closed", address.c_str());
            ::close(client);
            continue;
        }
        // From here on the socket belongs to the request thread; a connection over the bounds
        // is closed at once (and counted there).
        if (requests_.start(ip, [handler = handler_, phone = std::string(ip), client, acceptedAt] {
                handler(phone, client, acceptedAt);
            }) != LanRequestThreads::Start::Started) {
            ::close(client);
            continue;
        }
        OSKO_LOG(2, "[%s] clntSock accept success", address.c_str());
        OSKO_LOG(2, "[%s] clntSock ip: %s", address.c_str(), ip);
        OSKO_LOG(2, "[%s] recvTcp thread is created", address.c_str());
    }
    // The socket is closed by stopListener, after this thread has left it.
    OSKO_LOG(2, "[%s] Tcp server was killed", address.c_str());
}
