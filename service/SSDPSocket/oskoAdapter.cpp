#include "SSDPSocket/oskoAdapter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <optional>

#include "EventNotify/EventPublisher.h"
#include "SSDPSocket/LanRequestThreads.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"
#include "platform/local_peer.h"

namespace {

constexpr int kListenBacklog = 20;
// The listener looks at its kill flag at least this often.
constexpr int kAcceptPollMs = 100;
constexpr const char* kNoAddress = "0.0.0.0";

void publishNetworkChange() { EventPublisher::getInstance().notifySubscribers("NetworkChangeEvent"); }

}  // namespace

oskoAdapter::oskoAdapter(platform::AdapterInfo entry, std::string address, RequestHandler handler,
                         LanRequestThreads& requests, PortWaits retry)
    : entry_(std::move(entry)),
      handler_(std::move(handler)),
      requests_(requests),
      address_(std::move(address)),
      discoveryPort_(retry.first, retry.longest),
      lanPort_(retry.first, retry.longest) {
    if (isUsableAddress(address_)) {
        makeSocket(address_);
        checkDiscoveryPort();
    }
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
            discoveryOurs_ = false;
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
    // Another program may have let go of the discovery port, or come to share it, since the last pass.
    checkDiscoveryPort();
}

void oskoAdapter::makeSocket(const std::string& address) {
    discoveryOurs_ = false;
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) != 1) {
        OSKO_LOG(2, "[%s] is not an IPv4 address", address.c_str());
        return;
    }
    ssdpSocket_ = std::make_unique<SSDPSocket>(a.s_addr);
    // A new socket (looked at once the adapter has its address): whoever keeps its port is
    // reported anew.
    discoveryPort_.startOver();
}

void oskoAdapter::checkDiscoveryPort() {
    discoveryOurs_ = false;
    if (!ssdpSocket_ || !ssdpSocket_->isOpen()) return;
    const std::string group = ssdpSocket_->groupAddress();
    const std::uint16_t port = ssdpSocket_->port();
    const auto self = static_cast<std::uint32_t>(::geteuid());
    // The first account other than the service's among those of the sockets that take what is sent
    // to these addresses and the port; empty when there is none, nullopt when it cannot be told.
    const auto otherHolder = [&](std::initializer_list<std::string> addresses) -> std::optional<std::string> {
        for (const std::string& where : addresses) {
            const auto owners = platform::localUdpOwners(where, port);
            if (!owners) return std::nullopt;
            for (const std::uint32_t uid : *owners) {
                if (uid != self) return HeldPort::describe(uid);
            }
        }
        return std::string();
    };
    std::string why;
    if (!ssdpSocket_->bindPort()) {
        const int error = errno;
        // A socket without address reuse keeps the port from every other: on the group's address,
        // the adapter's or every address.
        if (error == EADDRINUSE) {
            const auto holder = otherHolder({group, address()});
            why = "held by " + (holder && !holder->empty() ? *holder : HeldPort::describe(std::nullopt));
        } else {
            why = "not to be had (error " + std::to_string(error) + ")";
        }
    } else if (const auto holder = otherHolder({group}); !holder) {
        why = "shared with a program whose account cannot be told";
    } else if (!holder->empty()) {
        why = "shared with " + *holder;
    }
    if (why.empty()) {
        if (discoveryPort_.missed()) {
            OSKO_LOG(2, "[%s] the discovery port %u is the service's alone now: the PC's adverts and the phones' are "
                        "sent and read again", address().c_str(), static_cast<unsigned>(port));
        }
        discoveryPort_.startOver();
        discoveryOurs_ = true;
        return;
    }
    if (discoveryPort_.changed(why)) {
        OSKO_LOG(3, "[%s] the discovery port %u is %s: the phones' adverts are not read and the PC is not announced "
                    "on this adapter; looked at again at each discovery pass",
                 address().c_str(), static_cast<unsigned>(port), why.c_str());
    }
}

void oskoAdapter::stop() {
    stopListener();
    ssdpSocket_.reset();
    discoveryOurs_ = false;
}

// ---- TCP listener ----

void oskoAdapter::startListener() {
    if (listener_.joinable()) return;
    killListener_ = false;
    const std::string listenAddress = address();
    lanPort_.startOver();
    // The first try before the thread starts, so a phone that found the PC can connect at once.
    listenOnLanPort(listenAddress);
    try {
        listener_ = std::thread(&oskoAdapter::initTcpServer, this, listenAddress);
    } catch (const std::system_error& e) {
        OSKO_LOG(4, "[%s] cannot start the tcp server thread: %s", listenAddress.c_str(), e.what());
        closeListenSocket();
        listening_ = false;
    }
}

bool oskoAdapter::listenOnLanPort(const std::string& address) {
    const std::uint16_t port = platform::current().settings.portLan;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int error = errno;
    if (fd >= 0) {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
            ::listen(fd, kListenBacklog) == 0) {
            {
                std::lock_guard lock(listenMutex_);
                listenSocket_ = fd;
            }
            listening_ = true;
            if (lanPort_.missed()) {
                OSKO_LOG(2, "[%s] the LAN port %u is the service's now: the Tcp server listens", address.c_str(),
                         static_cast<unsigned>(port));
            }
            lanPort_.startOver();
            return true;
        }
        error = errno;
        ::close(fd);
    }
    const std::string why = error == EADDRINUSE
                                ? "held by " + HeldPort::describe(platform::localTcpListenerOwner(address, port))
                                : "not to be had (error " + std::to_string(error) + ")";
    if (lanPort_.changed(why)) {
        OSKO_LOG(3, "[%s] the LAN port %u is %s: phones cannot connect here, and the PC is not announced on this "
                    "adapter until the Tcp server listens; trying again",
                 address.c_str(), static_cast<unsigned>(port), why.c_str());
    }
    return false;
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
    listening_ = false;
    killListener_ = false;
}

void oskoAdapter::closeListenSocket() {
    std::lock_guard lock(listenMutex_);
    if (listenSocket_ >= 0) ::close(listenSocket_);
    listenSocket_ = -1;
}

void oskoAdapter::initTcpServer(std::string address) {
    OSKO_LOG(2, "[%s] Tcp server was created", address.c_str());
    int fd = -1;
    while (!killListener_) {
        if (fd < 0) {
            if (!listening_) {
                // The port was not to be had: try again after the wait, looking at the stop meanwhile.
                const auto until = std::chrono::steady_clock::now() + lanPort_.nextWait();
                for (auto now = std::chrono::steady_clock::now(); !killListener_ && now < until;
                     now = std::chrono::steady_clock::now()) {
                    std::this_thread::sleep_for(
                        std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(kAcceptPollMs)));
                }
                if (killListener_ || !listenOnLanPort(address)) continue;
            }
            std::lock_guard lock(listenMutex_);
            fd = listenSocket_;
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
