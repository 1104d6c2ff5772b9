#pragma once

// The bytes a remembered phone sends on a pre-connect channel, through the channel's readers: the
// handshake answer's check, and a connected channel's session over one end of a socket pair whose
// other end plays the phone. The session runs turn by turn on the fuzzing thread (no thread per
// input, no real wait). The phone's end sends the input and then closes, so the channel must
// notice the end by itself; afterwards every byte the PC sent must be whole frames of JSON.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzPlatform.h"
#include "SocketBase/TcpSocketBase.h"
#include "Sqlite3/DatabaseContent.h"

namespace farawayfuzz {

inline nlohmann::json listEntry() {
    return {{"userId", "u"},
            {"bizInfo", {{"conn_base", {{"businessId", "abcd"}}}}},
            {"ext", nullptr},
            {"deviceId", "c"},
            {"type", 1},
            {"name", "n"},
            {"bluetooth", "0C:1D:2E:3F:40:51"},
            {"company", "o"},
            {"model", "m"},
            {"reportTime", "t"},
            {"inets", {{{"inet", "i"}, {"localInet", "127.0.0.1"}, {"netmark", "m"}, {"ssid", "s"}}}}};
}

// Sends what the socket takes now (never waits); returns how much that was.
inline std::size_t sendSome(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

// Appends what the PC sent so far (never waits).
inline void readSome(int fd, std::string& got) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
}

// What the PC sent must be frames of JSON; on Bluetooth each payload starts with "#pcc".
inline void checkPcFrames(const std::string& got, bool bluetooth) {
    std::size_t at = 0;
    while (at < got.size()) {
        FUZZ_CHECK(got.size() - at >= 14 && got.compare(at, 10, "PAY_LOAD_1") == 0);
        const auto* h = reinterpret_cast<const unsigned char*>(got.data()) + at + 10;
        const std::size_t length = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
        FUZZ_CHECK(length <= 1024 - 14 && got.size() - at - 14 >= length);
        std::string payload = got.substr(at + 14, length);
        if (bluetooth) {
            FUZZ_CHECK(payload.compare(0, 4, "#pcc") == 0);
            payload.erase(0, 4);
        }
        FUZZ_CHECK(!nlohmann::json::parse(payload, nullptr, false).is_discarded());
        at += 14 + length;
    }
}

template <typename Channel>
int run(const std::uint8_t* data, std::size_t size, bool bluetooth) {
    // The channel's waits would be on this clock; nothing here sleeps on the real one.
    static platform::testing::ManualClock clock;
    static FuzzPlatform platform({}, [](platform::PlatformHost& h) { h.useClock(clock); });
    static const bool account = [] {
        DatabaseContent::getInstance()->modify([](DatabaseContent::Record& r) {
            r.account = "acc";
            r.openId = "pc-open-id";
        });
        return true;
    }();
    (void)account;
    // One channel for the whole run, as a channel lives through many connections.
    static Channel& channel = [] () -> Channel& {
        WlanFarawayDevice record;
        record.setAllInfo(listEntry());
        static Channel made(record);
        return made;
    }();

    // The handshake's reader: any text is a verdict, never a crash.
    channel.DeviceInfoDataParser(std::string(reinterpret_cast<const char*>(data), size));

    // A connection whose session this thread runs turn by turn: no thread is started for it.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    auto client = std::make_shared<TcpSocketBase>();
    FUZZ_CHECK(client->adopt(fds[0]));
    FUZZ_CHECK(channel.adoptConnection(client, false));
    // The phone sends the input, then closes its side: the channel ends by itself. Every turn
    // takes what has arrived (the phone's bytes or the end), so no turn waits.
    std::size_t sent = 0;
    bool closed = false;
    std::string pcSent;
    for (int turn = 0; turn < 100000; ++turn) {
        sent += sendSome(fds[1], data + sent, size - sent);
        if (sent == size && !closed) {
            ::shutdown(fds[1], SHUT_WR);
            closed = true;
        }
        const bool going = channel.pumpSession(1);
        readSome(fds[1], pcSent);
        if (!going) break;
    }
    FUZZ_CHECK(closed);
    FUZZ_CHECK(!channel.isConnected());
    channel.disconnect();
    readSome(fds[1], pcSent);
    checkPcFrames(pcSent, bluetooth);
    ::close(fds[1]);
    return 0;
}

}  // namespace farawayfuzz
