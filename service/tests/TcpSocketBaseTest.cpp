/*
 * Runs TcpSocketBase as a client against real loopback sockets held by the test. Most tests start
 * with connected(), which connects the client and returns the server's end, and then send, close
 * or reset from that end to see what the client returns, logs and puts in its error argument. The
 * rest cover failed connects, calls without a socket, and use from two threads. A failed send or
 * receive leaves the client open; it is closed by close(), which TearDown calls after each test.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackSockets.h"
#include "SocketBase/TcpSocketBase.h"
#include "TestPlatform.h"

using platform::testing::ClosedTcpPort;
using platform::testing::Fd;
using platform::testing::TcpListener;
using platform::testing::waitUntil;

namespace {

// Members are destroyed in reverse order, so the platform that captures the log outlives the
// listener and the client.
struct TcpSocket : ::testing::Test {
    platform::testing::TestPlatform tp;
    TcpListener listener = TcpListener::open();
    TcpSocketBase client;

    void TearDown() override { client.close(); }

    // Connects the client to the listener and returns the server's end.
    Fd connected() {
        // The system completes the connect from the listener's queue, so init can return before
        // accept is called on this same thread.
        EXPECT_TRUE(client.init("127.0.0.1", listener.port, 5));
        auto server = listener.accept();
        EXPECT_TRUE(server.has_value());
        // ASSERT macros can't be used in a function that returns a value, so a failed accept is
        // recorded and an empty Fd returned.
        return server ? std::move(*server) : Fd();
    }
    bool logged(const std::string& text) { return tp.debugOutput().contains(text); }
};

}  // namespace

TEST_F(TcpSocket, CarriesBytesBothWaysAndEndsEachReceiveWithNul) {
    Fd server = connected();
    ASSERT_FALSE(client.isClosed());
    EXPECT_EQ(client.typeName(), "tcp");
    EXPECT_TRUE(logged("Tcpsocket init ip is: 127.0.0.1, port is: " + std::to_string(listener.port)));

    // The length is given because the frame holds NUL bytes that would end a C string: 10
    // characters, 3 NULs, the byte 5 and "hello" make 19.
    const std::string frame("PAY_LOAD_1\0\0\0\x05hello", 19);
    ASSERT_TRUE(client.sendMsg(frame.data(), static_cast<int>(frame.size())));
    EXPECT_EQ(platform::testing::receiveSome(server.get(), std::chrono::seconds(10)).value_or(""), frame);

    // A receive that fills the whole size writes the NUL at position size and leaves the rest for
    // the next receive.
    ASSERT_TRUE(platform::testing::sendAll(server.get(), "abcdefgh"));
    std::vector<char> buffer(8, '#');
    int error = -1;
    // With size 5 the bytes a to e fill positions 0 to 4 and the NUL goes to 5, so a caller's
    // buffer needs one byte more than the size it passes. Position 6 keeps its '#'.
    ASSERT_TRUE(client.recvMsg(5, buffer.data(), 5, error));
    EXPECT_EQ(std::string(buffer.data(), 6), std::string("abcde\0", 6));
    EXPECT_EQ(buffer[6], '#');
    // Only 3 bytes are left: a receive returns with what is there instead of waiting for the full
    // size.
    ASSERT_TRUE(client.recvMsg(5, buffer.data(), 5, error));
    EXPECT_STREQ(buffer.data(), "fgh");
    EXPECT_EQ(error, -1);  // written only when a receive fails
}

TEST_F(TcpSocket, InitOnAConnectedObjectKeepsItsConnection) {
    Fd server = connected();
    EXPECT_TRUE(client.init("127.0.0.1", listener.port, 5));
    EXPECT_TRUE(logged("clientSocket is already! "));

    // A connection made after that is the next one the listener sees: the client made no second one.
    Fd other = platform::testing::connectTcp(listener.port);
    ASSERT_TRUE(other.valid());
    auto next = listener.accept();
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(platform::testing::sendAll(other.get(), "x"));
    // Had the client connected twice, its second connection would have been accepted here and the
    // "x" would not arrive.
    EXPECT_EQ(platform::testing::receiveSome(next->get(), std::chrono::seconds(10)).value_or(""), "x");
}

TEST_F(TcpSocket, RefusedConnectFailsAndTheObjectCanConnectAfterwards) {
    const ClosedTcpPort closed = ClosedTcpPort::open();
    EXPECT_FALSE(client.init("127.0.0.1", closed.port, 5));
    EXPECT_TRUE(client.isClosed());
    EXPECT_TRUE(logged("connect server error: " + std::to_string(ECONNREFUSED)));

    // The failed init must leave no socket behind, or this one would take the path for an object
    // already connected.
    Fd server = connected();
    EXPECT_FALSE(client.isClosed());
}

TEST_F(TcpSocket, ConnectToAPortThatNeverAnswersGivesUpAfterTheTimeOut) {
    // backlog 0: the first connection fills the accept queue; the system then drops further SYNs.
    const TcpListener full = TcpListener::open(0);
    // Has to stay open during init below, as it holds the only place in the queue.
    Fd filler = platform::testing::connectTcp(full.port);
    ASSERT_TRUE(filler.valid());

    EXPECT_FALSE(client.init("127.0.0.1", full.port, 1));
    EXPECT_TRUE(client.isClosed());
    EXPECT_TRUE(logged("connect server error: " + std::to_string(ETIMEDOUT)));
}

TEST_F(TcpSocket, ReceiveReportsTimeOutAndPeerCloseApart) {
    Fd server = connected();
    char buffer[16];
    int error = -1;
    // The connection is up but silent, so the one-second limit runs out. The size is 15 of 16 to
    // leave room for the NUL.
    EXPECT_FALSE(client.recvMsg(1, buffer, 15, error));
    EXPECT_EQ(error, ETIMEDOUT);

    server.reset();
    // Set back to -1 so that the 0 below, the sign of an orderly close by the peer, must have been
    // written by the receive.
    error = -1;
    EXPECT_FALSE(client.recvMsg(5, buffer, 15, error));
    EXPECT_EQ(error, 0);
    EXPECT_FALSE(client.isClosed());  // the owner decides when to close
}

TEST_F(TcpSocket, SendFailureLeavesTheSocketOpen) {
    Fd server = connected();
    // The peer resets the connection.
    linger hard{1, 0};
    // Linger switched on with a time of 0 makes the close send a reset instead of an orderly end.
    ASSERT_EQ(::setsockopt(server.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    server.reset();
    char buffer[16];
    int error = -1;
    // Receiving first waits until the reset has arrived; a send before that could still succeed
    // into the local buffer.
    EXPECT_FALSE(client.recvMsg(5, buffer, 15, error));
    EXPECT_EQ(error, ECONNRESET);

    EXPECT_FALSE(client.sendMsg("ping", 4));
    EXPECT_TRUE(logged("Tcpsocket send data failed!"));
    EXPECT_FALSE(client.isClosed());
}

TEST_F(TcpSocket, CloseFromAnotherThreadWakesABlockedReceive) {
    Fd server = connected();
    std::atomic<pid_t> receiving{0};
    // The result starts as true, so the false expected at the end can only come from recvMsg.
    std::atomic<bool> done{false}, result{true};
    std::thread receiver([&] {
        char buffer[64];
        int error = -1;
        // Published before the blocking call, so the main thread can watch this thread and close
        // only once it waits on a descriptor.
        receiving = ::gettid();
        result = client.recvMsg(0, buffer, 63, error);  // no time-out
        done = true;
    });
    EXPECT_TRUE(waitUntil([&] { return receiving != 0 && platform::testing::waitsOnADescriptor(receiving); },
                          std::chrono::seconds(30)));
    EXPECT_TRUE(client.close());
    EXPECT_TRUE(client.isClosed());
    const bool woke = waitUntil([&] { return done.load(); });
    // Without this a receive that close did not wake would keep join below from returning.
    if (!woke) server.reset();  // unblock it so the test can end
    receiver.join();
    EXPECT_TRUE(woke);
    EXPECT_FALSE(result.load());
    EXPECT_TRUE(logged("Tcpsocket close =================! "));
}

TEST_F(TcpSocket, CallsWithoutASocketFailAndCloseIsHarmless) {
    char buffer[8];
    int error = 77;
    EXPECT_FALSE(client.sendMsg("x", 1));
    EXPECT_FALSE(client.recvMsg(1, buffer, 7, error));
    // Without a socket the error argument is left as it was, so a caller can't rely on it after
    // such a failure.
    EXPECT_EQ(error, 77);
    EXPECT_TRUE(logged("Tcpsocket is null "));
    EXPECT_TRUE(client.close());
    EXPECT_TRUE(client.close());
    // Closing with no socket succeeds but logs nothing.
    EXPECT_FALSE(logged("Tcpsocket close"));
    EXPECT_TRUE(client.isClosed());
    // The Bluetooth form of init reports success on a TCP object yet opens no socket.
    EXPECT_TRUE(client.init(platform::BluetoothAddress{0x112233445566}, platform::Guid{}));
    EXPECT_TRUE(client.isClosed());
}

TEST_F(TcpSocket, OneThreadReceivesWhileAnotherSends) {
    Fd server = connected();
    // The server echoes what it gets.
    std::thread echo([&] {
        std::size_t total = 0;
        // 100 sends of 10 bytes make 1000. TCP may split or merge them, so both ends count bytes,
        // not messages.
        while (total < 1000) {
            auto part = platform::testing::receiveSome(server.get(), std::chrono::seconds(10));
            if (!part || part->empty()) break;
            total += part->size();
            if (!platform::testing::sendAll(server.get(), *part)) break;
        }
    });
    std::string echoed;
    // Only this thread touches the string until it is joined. Appending the buffer as a C string
    // relies on the closing NUL and on a payload without zero bytes.
    std::thread receiver([&] {
        char buffer[128];
        int error = 0;
        while (echoed.size() < 1000 && client.recvMsg(10, buffer, 127, error)) echoed += buffer;
    });
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(client.sendMsg("0123456789", 10));
    receiver.join();
    echo.join();
    EXPECT_EQ(echoed.size(), 1000u);
    EXPECT_EQ(echoed.substr(990), "0123456789");
}
