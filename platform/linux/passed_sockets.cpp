#include "platform/passed_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform {
namespace {

// The first descriptor the service manager passes.
constexpr int kFirstPassed = 3;
// More than any unit of ours passes; a larger count is not believed.
constexpr long kMostPassed = 64;

std::mutex& passedMutex() {
    static std::mutex m;
    return m;
}

// A descriptor passed and not yet claimed or closed; for another process's, that process's id.
struct Passed {
    int fd = -1;
    long forProcess = 0;  // 0: this one
};
std::vector<Passed>& passed() {
    static std::vector<Passed> fds;
    return fds;
}

bool decimal(const char* text, long& value) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return errno == 0 && *end == '\0' && value >= 0;
}

// The address and port a listening TCP socket is bound to, numeric; false for any other socket.
bool listeningTcp(int fd, std::string& address, std::uint16_t& port) {
    int type = 0;
    int listening = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
    length = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) return false;
    sockaddr_storage own{};
    length = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) return false;
    char text[INET6_ADDRSTRLEN] = {};
    if (own.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&own);
        if (!::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) return false;
        port = ntohs(a->sin_port);
    } else if (own.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&own);
        if (!::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) return false;
        port = ntohs(a->sin6_port);
    } else {
        return false;
    }
    address = text;
    return true;
}

// The numeric address in the form inet_ntop writes it (so "::0001" and "::1" are the same);
// empty for a text that is no numeric address.
std::string canonical(const std::string& address) {
    char text[INET6_ADDRSTRLEN] = {};
    in_addr a4{};
    in6_addr a6{};
    if (::inet_pton(AF_INET, address.c_str(), &a4) == 1 && ::inet_ntop(AF_INET, &a4, text, sizeof text)) return text;
    if (::inet_pton(AF_INET6, address.c_str(), &a6) == 1 && ::inet_ntop(AF_INET6, &a6, text, sizeof text)) return text;
    return {};
}

}  // namespace

void takePassedSockets() {
    static std::once_flag once;
    std::call_once(once, [] {
        long pid = 0;
        long count = 0;
        const bool named = decimal(std::getenv("LISTEN_PID"), pid) && pid > 0 &&
                           decimal(std::getenv("LISTEN_FDS"), count) && count <= kMostPassed;
        const bool forUs = named && pid == static_cast<long>(::getpid());
        // Whoever they were meant for, no program started from here takes them for its own.
        ::unsetenv("LISTEN_PID");
        ::unsetenv("LISTEN_FDS");
        ::unsetenv("LISTEN_FDNAMES");
        if (!named) return;
        std::lock_guard lock(passedMutex());
        for (int fd = kFirstPassed; fd < kFirstPassed + static_cast<int>(count); ++fd) {
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags < 0) continue;  // not open after all
            if (!forUs) {
                // Another process's: only a listening socket is taken aside (to be closed).
                int listening = 0;
                socklen_t length = sizeof listening;
                if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) continue;
            }
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
            passed().push_back({fd, forUs ? 0 : pid});
        }
    });
}

int claimPassedListener(const std::string& address, std::uint16_t port, std::vector<std::string>& closed) {
    const std::string wanted = canonical(address);
    std::lock_guard lock(passedMutex());
    auto& fds = passed();
    int claimed = -1;
    for (auto it = fds.begin(); it != fds.end(); ++it) {
        std::string bound;
        std::uint16_t boundPort = 0;
        if (it->forProcess == 0 && !wanted.empty() && listeningTcp(it->fd, bound, boundPort) && bound == wanted &&
            boundPort == port) {
            claimed = it->fd;
            fds.erase(it);
            break;
        }
    }
    // The rest are never served here: kept, they would only hold their ports and queue clients
    // nobody answers (and one on the command port would keep the service's own bind from it).
    closed.clear();
    for (const Passed& p : fds) {
        std::string bound;
        std::uint16_t boundPort = 0;
        std::string what = listeningTcp(p.fd, bound, boundPort)
                               ? "a TCP listener on " + (bound.find(':') != std::string::npos ? "[" + bound + "]" : bound) +
                                     ":" + std::to_string(boundPort)
                               : "descriptor " + std::to_string(p.fd) + " (no TCP listener)";
        if (p.forProcess != 0) what += " (passed to process " + std::to_string(p.forProcess) + ", not this one)";
        closed.push_back(std::move(what));
        ::close(p.fd);
    }
    fds.clear();
    return claimed;
}

}  // namespace platform
