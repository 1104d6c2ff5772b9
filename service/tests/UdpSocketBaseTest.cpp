/*
 * Exercises a UDP sender over loopback sockets: bytes go out from the socket under test, and a
 * separate endpoint reads them or answers. The fixture holds one receiving endpoint and one
 * sender, and closes the sender after the test even when an assertion ended it early. A send needs
 * a preceding init. The receiver learns the sender's local port from the first datagram, which is
 * what lets a test answer it. Log lines serve as a second witness beside the return values.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackSockets.h"
#include "SocketBase/UdpSocketBase.h"
#include "TestPlatform.h"

using platform::testing::UdpEndpoint;
using platform::testing::waitUntil;

namespace {

struct UdpSocket : ::testing::Test {
    platform::testing::TestPlatform tp;
    UdpEndpoint receiver = UdpEndpoint::open();
    UdpSocketBase sender;

    void TearDown() override { sender.close(); }
    bool logged(const std::string& text) { return tp.debugOutput().contains(text); }
};

}  // namespace

TEST_F(UdpSocket, DatagramsArriveByteExact) {
    ASSERT_TRUE(sender.init("127.0.0.1", receiver.port, 0));
    EXPECT_EQ(sender.typeName(), "udp");
    EXPECT_TRUE(logged("Udpsocket init ip is: 127.0.0.1, port is: " + std::to_string(receiver.port)));

    std::string binary;
    // Multiplying by 7 and cutting to a byte walks through the 256 values in mixed order, 16
    // rounds in 4096 steps; i = 37 gives 259, stored as 3.
    for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>(i * 7));
    const std::vector<std::string> payloads = {
        R"({"cmd":"QUERY_CLIENT_ID","openId":"abc"})",
        std::string("\0\x01\xff zero inside\0", 16),
        binary,
        std::string(),
    };
    for (const auto& payload : payloads) {
        // The length is passed separately, so a NUL must not end the payload: the 16-byte text
        // begins and ends with one.
        ASSERT_TRUE(sender.sendMsg(payload.data(), static_cast<int>(payload.size())));
        const auto got = receiver.receive();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->bytes, payload);
    }
}

TEST_F(UdpSocket, ReceivesOnlyThePeersDatagrams) {
    ASSERT_TRUE(sender.init("127.0.0.1", receiver.port, 0));
    ASSERT_TRUE(sender.sendMsg("hi", 2));
    const auto hello = receiver.receive();
    ASSERT_TRUE(hello.has_value());

    // A stranger's datagram reaches the sender's port first; only the peer's answer counts.
    const UdpEndpoint stranger = UdpEndpoint::open();
    ASSERT_TRUE(stranger.sendTo(hello->fromPort, "forged"));
    ASSERT_TRUE(receiver.sendTo(hello->fromPort, "answer"));
    char buffer[32];
    int unused = 0;
    // 31 of the 32 bytes are offered, which leaves room for the terminator EXPECT_STREQ relies on.
    ASSERT_TRUE(sender.recvMsg(5, buffer, 31, unused));
    EXPECT_STREQ(buffer, "answer");

    // An empty datagram is a success with an empty text.
    ASSERT_TRUE(receiver.sendTo(hello->fromPort, ""));
    buffer[0] = 'x';
    ASSERT_TRUE(sender.recvMsg(5, buffer, 31, unused));
    EXPECT_STREQ(buffer, "");

    // Nothing more comes: the receive gives up after its time-out.
    EXPECT_FALSE(sender.recvMsg(1, buffer, 31, unused));
    EXPECT_TRUE(logged("Udpsocket recvMsg failed, error code is: "));
}

TEST_F(UdpSocket, CloseFromAnotherThreadWakesAReceiveWithoutTimeOut) {
    ASSERT_TRUE(sender.init("127.0.0.1", receiver.port, 0));
    std::atomic<pid_t> receiving{0};
    // result starts as true, so the false expected at the end can only have come from recvMsg.
    std::atomic<bool> done{false}, result{true};
    std::thread waiter([&] {
        char buffer[16];
        int unused = 0;
        receiving = ::gettid();
        result = sender.recvMsg(0, buffer, 15, unused);
        done = true;
    });
    // Closing too early would test a receive on a closed socket; the thread id, 0 until the thread
    // runs, lets the test see it blocked first.
    EXPECT_TRUE(waitUntil([&] { return receiving != 0 && platform::testing::waitsOnADescriptor(receiving); },
                          std::chrono::seconds(30)));
    EXPECT_TRUE(sender.close());
    const bool woke = waitUntil([&] { return done.load(); });
    ASSERT_TRUE(woke) << "the receive stayed blocked after close";
    waiter.join();
    EXPECT_FALSE(result.load());
    EXPECT_TRUE(sender.isClosed());
    EXPECT_TRUE(logged("Udpsocket close =================! "));
}

TEST_F(UdpSocket, ASecondInitReplacesTheSocketAndCloseIsHarmless) {
    char buffer[4];
    int unused = 0;
    EXPECT_FALSE(sender.sendMsg("x", 1));
    EXPECT_FALSE(sender.recvMsg(1, buffer, 3, unused));
    EXPECT_TRUE(sender.close());
    // This has to come before the first init: closing an open socket does write this line.
    EXPECT_FALSE(logged("Udpsocket close"));

    const UdpEndpoint second = UdpEndpoint::open();
    ASSERT_TRUE(sender.init("127.0.0.1", receiver.port, 0));
    ASSERT_TRUE(sender.init("127.0.0.1", second.port, 0));
    ASSERT_TRUE(sender.sendMsg("to second", 9));
    const auto got = second.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, "to second");
    EXPECT_TRUE(sender.close());
    EXPECT_TRUE(sender.isClosed());
}
