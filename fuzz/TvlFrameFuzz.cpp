// The frames a phone sends over the PC's RFCOMM service, as the connection's flow reads them: the
// bytes wait in one end of a socket pair whose other end the flow's channel owns, and the phone's
// end then stops sending, so every read ends at once. Each read must agree with a plain decoding
// of the same bytes, and each frame read must go back out byte for byte.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "BluetoothRfcommConnect/BluetoothClassicConnectFlow.h"
#include "FuzzPlatform.h"
#include "Utils/Utf8Validator.h"

namespace {

std::uint32_t bigEndian(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

bool isUtf8(const std::uint8_t* p, std::size_t n) {
    const char* message = nullptr;
    int kind = 0;
    validateUtf8(p, n, message, kind);
    return message == nullptr;
}

// Sends what fits into the socket without waiting; the count sent.
std::size_t sendSome(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

// What the PC sent, read from the phone's end: exactly count bytes, or fewer when no more come.
std::string receive(int fd, std::size_t count) {
    std::string got;
    char buffer[4096];
    while (got.size() < count) {
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - got.size()), MSG_DONTWAIT);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzPlatform platform;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    const std::size_t n = sendSome(fds[1], data, size);
    ::shutdown(fds[1], SHUT_WR);

    std::atomic<bool> canConnect{true};
    std::atomic<int> deviceType{0};
    BluetoothClassicConnectFlow flow(fds[0], 0xA1B2C3D4E5F6, &canConnect, &deviceType, std::chrono::seconds(5));
    std::size_t at = 0;  // where the next frame starts in the bytes sent
    for (;;) {
        IWriteReadChannel::TVL tvl;
        const bool ok = flow.getTvlMessage(tvl);
        if (at >= n) {
            FUZZ_CHECK(!ok && tvl.tagLoadCount == 0);
            break;
        }
        FUZZ_CHECK(tvl.tagLoadCount == 1 && tvl.tag == data[at]);
        const std::size_t left = n - at - 1;
        if (left < 4) {
            FUZZ_CHECK(!ok && tvl.lengthLoadCount == left);
            break;
        }
        FUZZ_CHECK(tvl.lengthLoadCount == 4 && tvl.length == bigEndian(data + at + 1));
        if (tvl.length == 0) {
            // A notice: the stream stays in step.
            FUZZ_CHECK(!ok && tvl.valueLoadCount == 0 && tvl.value.empty());
            at += 5;
            continue;
        }
        if (tvl.length > kTvlMaxValueLength) {
            FUZZ_CHECK(!ok && tvl.valueLoadCount == 0 && tvl.value.empty());
            break;
        }
        const std::size_t available = n - at - 5;
        if (available < tvl.length) {
            FUZZ_CHECK(!ok && tvl.valueLoadCount == available && tvl.value.empty());
            break;
        }
        FUZZ_CHECK(tvl.valueLoadCount == tvl.length);
        const std::uint8_t* value = data + at + 5;
        if (!isUtf8(value, tvl.length)) {
            FUZZ_CHECK(!ok && tvl.value.empty());
        } else {
            FUZZ_CHECK(ok && tvl.value == std::string(reinterpret_cast<const char*>(value), tvl.length));
            FUZZ_CHECK(flow.NotifyRemoteDevice(tvl.tag, tvl.length, tvl.value));
            FUZZ_CHECK(receive(fds[1], 5 + tvl.length) ==
                       std::string(reinterpret_cast<const char*>(data + at), 5 + tvl.length));
        }
        at += 5 + tvl.length;
    }
    flow.DisconnectCommunication();
    ::close(fds[1]);
    return 0;
}
