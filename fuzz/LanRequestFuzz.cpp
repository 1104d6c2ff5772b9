// A phone's connect request on the LAN port, as the Worker reads it from an accepted connection:
// the bytes arrive on one end of a socket pair whose other end the Worker's request handler owns.
// Requests it accepts go on to the PC suite's busy query, the consent prompt and the hand-off;
// here the suite's port refuses, no consent program is installed and the waits are cut short.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzPlatform.h"
#include "PayloadFrame.h"
#include "Worker.h"

namespace {

struct Setup {
    FuzzPlatform platform;
    osko::Worker worker;
    Setup() {
        worker.setDeviceName("FUZZ-PC");
        worker.setDeviceId("Pc1234");
        osko::Worker::LanTimings t;
        t.requestReceive = std::chrono::seconds(1);
        t.promptAnswer = std::chrono::milliseconds(1);
        t.clientResult = std::chrono::milliseconds(1);
        t.sharePromptDelay = std::chrono::milliseconds(0);
        worker.setLanTimings(t);
    }
};

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Each frame the PC answered with: a PayloadFrame whose payload is a JSON object.
void checkReplies(const std::string& received) {
    std::size_t at = 0;
    while (at < received.size()) {
        FUZZ_CHECK(received.size() - at >= PayloadFrame::kHeaderSize);
        FUZZ_CHECK(received.compare(at, PayloadFrame::kMagic.size(), PayloadFrame::kMagic) == 0);
        std::size_t length = 0;
        for (std::size_t i = 10; i < 14; ++i) length = (length << 8) | static_cast<unsigned char>(received[at + i]);
        FUZZ_CHECK(PayloadFrame::kHeaderSize + length <= PayloadFrame::kLanFrameSize);
        FUZZ_CHECK(received.size() - at - PayloadFrame::kHeaderSize >= length);
        const auto reply = nlohmann::json::parse(received.substr(at + PayloadFrame::kHeaderSize, length), nullptr, false);
        FUZZ_CHECK(reply.is_object() && reply.contains("bytes"));
        at += PayloadFrame::kHeaderSize + length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup setup;
    // The Worker reads one buffer of a frame's size; what lies beyond never reaches it.
    if (size > 4 * PayloadFrame::kLanFrameSize) return -1;
    int pair[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    const int phone = pair[1];
    FUZZ_CHECK(writeAll(phone, data, size));
    ::shutdown(phone, SHUT_WR);
    setup.worker.recvTcp("127.0.0.1", pair[0]);  // owns and closes pair[0]
    std::string received;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(phone, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(phone);
    checkReplies(received);
    // The Worker is free for the next request.
    FUZZ_CHECK(setup.worker.m_isCanConnectDevice.load());
    return 0;
}
