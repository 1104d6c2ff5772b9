#include "platform/session_display.h"

#include "dbus/SystemBus.h"

#include <sdbus-c++/sdbus-c++.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>
#include <vector>

namespace platform {
namespace {

bool printablePath(const std::string& v) {
    if (v.empty() || v.size() > 4096 || v.front() != '/') return false;
    for (const char c : v) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// A local display only: a display on another machine would send the session's cookie over the network.
bool localDisplay(const std::string& v) { return std::regex_match(v, std::regex(R"(:[0-9]{1,5}(\.[0-9]{1,3})?)")); }

bool waylandName(const std::string& v) {
    return printablePath(v) || (v.size() <= 100 && std::regex_match(v, std::regex(R"([A-Za-z0-9._-]+)")) && v != "." &&
                                v != "..");
}

bool valid(const std::string& name, const std::string& value) {
    if (name == "WAYLAND_DISPLAY") return waylandName(value);
    if (name == "DISPLAY") return localDisplay(value);
    if (name == "XAUTHORITY") return printablePath(value);
    return false;
}

// A connected stream socket to a Unix socket (abstract: in the abstract namespace), or -1 with why.
int connectSocket(const std::string& address, bool abstract, std::string& why) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    if (address.size() + offset >= sizeof sa.sun_path) {
        why = address + " is too long a socket path";
        return -1;
    }
    std::memcpy(sa.sun_path + offset, address.data(), address.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + address.size() + (abstract ? 0 : 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("no socket: ") + std::strerror(errno);
        return -1;
    }
    // Bounded: a server that accepts and never answers costs this much.
    const timeval bound{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), length);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        why = (abstract ? "@" : "") + address + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether a stream socket there takes a connection (closed again at once); why not, else empty.
std::string connectTo(const std::string& address, bool abstract) {
    std::string why;
    const int fd = connectSocket(address, abstract, why);
    if (fd >= 0) ::close(fd);
    return why;
}

bool sendAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The MIT-MAGIC-COOKIE-1 cookie of a local display in an X authority file (Xlib's own rule: an
// entry of this host or a wildcard one, for that display number or any); empty when there is none.
std::string xCookie(const std::string& file, const std::string& number) {
    std::ifstream in(file, std::ios::binary);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const auto u16 = [&](std::uint16_t& v) {
        unsigned char b[2];
        if (!in.read(reinterpret_cast<char*>(b), 2)) return false;
        v = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
        return true;
    };
    const auto field = [&](std::string& v) {
        std::uint16_t n = 0;
        if (!u16(n)) return false;
        v.assign(n, '\0');
        return static_cast<bool>(in.read(v.data(), n));
    };
    constexpr std::uint16_t kFamilyLocal = 256, kFamilyWild = 65535;
    for (int entries = 0; in && entries < 1024; ++entries) {
        std::uint16_t family = 0;
        std::string address, display, name, data;
        if (!u16(family) || !field(address) || !field(display) || !field(name) || !field(data)) break;
        const bool here = family == kFamilyWild || (family == kFamilyLocal && address == host);
        if (here && (display.empty() || display == number) && name == "MIT-MAGIC-COOKIE-1") return data;
    }
    return {};
}

// What the X server at a socket said to the connection set-up.
struct XAnswer {
    std::string why;                // why it does not let this program in; empty when it does
    bool closedUnanswered = false;  // it closed the connection without a word
};

// Whether the X server at the socket lets this program in: its answer to the connection set-up
// (with the display's cookie, when the authority file has one).
XAnswer xServerAdmits(const std::string& socket, bool abstract, const std::string& number,
                      const std::string& authority) {
    XAnswer out;
    const int fd = connectSocket(socket, abstract, out.why);
    if (fd < 0) return out;
    const std::string cookie = authority.empty() ? std::string() : xCookie(authority, number);
    const std::string name = cookie.empty() ? std::string() : std::string("MIT-MAGIC-COOKIE-1");
    const auto pad = [](std::string s) {
        s.append((4 - s.size() % 4) % 4, '\0');
        return s;
    };
    // The set-up request, in this machine's (little-endian) byte order: protocol 11.0.
    std::string request{'l', '\0', 11, 0, 0, 0};
    request += static_cast<char>(name.size() & 0xff);
    request += static_cast<char>(name.size() >> 8);
    request += static_cast<char>(cookie.size() & 0xff);
    request += static_cast<char>(cookie.size() >> 8);
    request += std::string(2, '\0');
    request += pad(name) + pad(cookie);
    unsigned char answer = 0xff;
    ssize_t n = -1;
    int lost = 0;
    if (sendAll(fd, request)) {
        do {
            n = ::recv(fd, &answer, 1, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) lost = errno;
    } else {
        lost = errno;
    }
    ::close(fd);
    if (n == 0 || lost == ECONNRESET || lost == EPIPE) {
        out.why = socket + ": the X server closed the connection unanswered";
        out.closedUnanswered = true;
    } else if (n != 1) {
        out.why = socket + ": the X server did not answer";
    } else if (answer != 1) {
        out.why = socket + ": the X server refused the connection (" +
                  (cookie.empty() ? "no cookie for display :" + number + (authority.empty() ? "" : " in " + authority)
                                  : std::string("its cookie was not taken")) +
                  ")";
    }
    return out;
}

// An X server that resets (its last client left) closes the connections that come meanwhile
// unanswered, and so may a busy one: such a display is tried again, a few times within about 2 s,
// before it counts as unreachable. A refusal, a server that keeps silent (each try already waits
// its answer's bound) or a socket nobody listens on is not tried again.
constexpr std::chrono::milliseconds kXRetryPauses[] = {std::chrono::milliseconds(125), std::chrono::milliseconds(250),
                                                       std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};

}  // namespace

std::map<std::string, std::string> userManagerDisplayEnvironment(const std::string& busAddress,
                                                                 std::chrono::milliseconds timeout, std::string& why) {
    std::map<std::string, std::string> out;
    if (busAddress.empty()) {
        why = "no session bus";
        return out;
    }
    if (std::string unreachable; !dbus::mayReach(busAddress, unreachable)) {
        why = "the user's bus does not answer: " + unreachable;
        return out;
    }
    try {
        auto connection = sdbus::createSessionBusConnectionWithAddress(busAddress);
        connection->setMethodCallTimeout(timeout);
        auto manager = sdbus::createProxy(*connection, "org.freedesktop.systemd1", "/org/freedesktop/systemd1");
        const sdbus::Variant value =
            manager->getProperty("Environment").onInterface("org.freedesktop.systemd1.Manager");
        for (const auto& entry : value.get<std::vector<std::string>>()) {
            const auto eq = entry.find('=');
            if (eq == std::string::npos) continue;
            const std::string name = entry.substr(0, eq);
            const std::string v = entry.substr(eq + 1);
            if (valid(name, v)) out[name] = v;
        }
    } catch (const sdbus::Error& e) {
        why = "the user's service manager did not answer: " + e.getMessage();
    } catch (const std::exception& e) {
        why = std::string("the user's service manager could not be read: ") + e.what();
    }
    return out;
}

std::optional<std::string> reachableQtPlatforms(const std::function<const char*(const char*)>& lookup,
                                                const std::filesystem::path& qtPlugins, std::string& why) {
    const auto get = [&](const char* name) {
        const char* v = lookup(name);
        return v ? std::string(v) : std::string();
    };
    std::error_code ec;
    std::vector<std::string> platforms;
    std::string waylandWhy;
    if (const std::string wayland = get("WAYLAND_DISPLAY"); wayland.empty()) {
        waylandWhy = "no WAYLAND_DISPLAY";
    } else if (!waylandName(wayland)) {
        waylandWhy = "WAYLAND_DISPLAY is no socket name";
    } else if (!std::filesystem::exists(qtPlugins / "platforms" / "libqwayland-generic.so", ec)) {
        waylandWhy = "Qt's Wayland plug-in is not installed (qtwayland5)";
    } else {
        const std::string runtime = get("XDG_RUNTIME_DIR");
        if (wayland.front() != '/' && runtime.empty()) {
            waylandWhy = "no XDG_RUNTIME_DIR for the Wayland socket";
        } else {
            waylandWhy = connectTo(wayland.front() == '/' ? wayland : runtime + "/" + wayland, false);
            if (waylandWhy.empty()) platforms.push_back("wayland");
        }
    }
    std::string xWhy;
    if (const std::string display = get("DISPLAY"); display.empty()) {
        xWhy = "no DISPLAY";
    } else if (!localDisplay(display)) {
        xWhy = "DISPLAY " + display + " is no local display";
    } else if (!std::filesystem::exists(qtPlugins / "platforms" / "libqxcb.so", ec)) {
        xWhy = "Qt's xcb plug-in is not installed";
    } else {
        const std::string number = display.substr(1, display.find('.') == std::string::npos ? std::string::npos
                                                                                           : display.find('.') - 1);
        const std::string socket = "/tmp/.X11-unix/X" + number;
        // The cookie where X clients look for it: XAUTHORITY, else ~/.Xauthority.
        std::string authority = get("XAUTHORITY");
        if (authority.empty() && !get("HOME").empty()) authority = get("HOME") + "/.Xauthority";
        for (std::size_t tried = 0;; ++tried) {
            // The X server listens on the abstract socket and the file alike; the file is tried
            // when the abstract one takes no connection.
            std::string ignored;
            const int probe = connectSocket(socket, true, ignored);
            if (probe >= 0) ::close(probe);
            const XAnswer answer = xServerAdmits(socket, probe >= 0, number, authority);
            xWhy = answer.why;
            if (!answer.closedUnanswered || tried == std::size(kXRetryPauses)) break;
            std::this_thread::sleep_for(kXRetryPauses[tried]);
        }
        if (xWhy.empty()) platforms.push_back("xcb");
    }
    if (platforms.empty()) {
        why = "Wayland: " + waylandWhy + "; X11: " + xWhy;
        return std::nullopt;
    }
    std::string list;
    for (const auto& p : platforms) list += (list.empty() ? "" : ";") + p;
    return list;
}

}  // namespace platform
