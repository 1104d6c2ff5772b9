/*
 * Runs the RFCOMM socket client against a simulated phone and checks the bytes, the closed state
 * and the log. connected() opens the client's end with init() and fetches the phone's end of the
 * same link, so a test can act on either side. A failed send closes the client's stream, whereas a
 * failed receive leaves it open. The retry table builds a platform per row, because its rows
 * change how the radio and the phone behave.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "SocketBase/BluetoothClassicBase.h"
#include "TestPlatform.h"
#include "platform/sim_world.h"

using platform::RfcommStatus;
using platform::sim::SimRfcommLink;
using platform::testing::waitUntil;

namespace {

constexpr platform::BluetoothAddress kPhone = 0xA1B2C3D4E5F6;
// Parsed during compilation, as constexpr demands.
constexpr platform::Guid kPhoneService = *platform::Guid::parse("{8FA9C715-BD1F-596C-A1B0-13162B15C892}");

// Holds an unconnected client and a phone that already offers its service. The member order
// matters: the rfcomm reference needs the platform, and phoneService is registered through that
// reference.
struct BluetoothSocket : ::testing::Test {
    platform::testing::TestPlatform tp;
    platform::sim::SimRfcomm& rfcomm = tp.host().simWorld().rfcomm();
    BluetoothClassicBase client;

    // Also runs after tests that closed the client themselves, so it relies on a repeated close
    // being harmless.
    void TearDown() override { client.close(); }
    bool logged(const std::string& text) { return tp.debugOutput().contains(text); }
    int count(const std::string& text) {
        int n = 0;
        // The comparison adds 0 or 1, so a line counts once however often it contains the text.
        for (const auto& l : tp.debugOutput().lines()) n += l.find(text) != std::string::npos;
        return n;
    }

    std::shared_ptr<platform::sim::SimRfcommService> phoneService = rfcomm.addService(kPhone, kPhoneService, 6);

    // Connects the client to the phone's service and returns the phone's end.
    SimRfcommLink connected() {
        // Connecting comes first, since the phone's end exists only once the client has reached
        // the service.
        EXPECT_TRUE(client.init(kPhone, kPhoneService));
        auto link = phoneService->waitForLink();
        EXPECT_TRUE(link.has_value());
        // Gives an unopened link when none arrived, so an empty result is not dereferenced.
        // Callers can tell by isOpen().
        return link ? std::move(*link) : SimRfcommLink();
    }
};

}  // namespace

TEST_F(BluetoothSocket, ConnectsToAPhonesServiceAndCarriesBytesBothWays) {
    SimRfcommLink phone = connected();
    ASSERT_TRUE(phone.isOpen());
    EXPECT_FALSE(client.isClosed());
    EXPECT_EQ(client.typeName(), "bt");
    // The log prints the lower 32 bits as a signed int. For this address 0xC3D4E5F6 comes out as
    // -1009457674.
    EXPECT_TRUE(logged("connect " + std::to_string(static_cast<int>(kPhone & 0xFFFFFFFF)) + " success!"));

    // Zero bytes inside the frame show that sendMsg() goes by the length and not by a terminator.
    // The 22 bytes are 10 + 4 + 6 + 2: the name, four binary bytes, "#pcc{}", then a zero and 'x'.
    const std::string frame("PAY_LOAD_1\0\0\0\x08#pcc{}\0x", 22);
    ASSERT_TRUE(client.sendMsg(frame.data(), static_cast<int>(frame.size())));
    EXPECT_EQ(phone.readUpTo(frame.size(), std::chrono::seconds(10)), frame);

    ASSERT_TRUE(phone.write("answer"));
    std::vector<char> buffer(16, '#');
    int flag = 0;
    // The length leaves out the closing zero: six bytes of text go to 0 to 5 and the zero to index
    // 6. A buffer must be at least one byte larger than the length passed, hence 63 for 64
    // elsewhere.
    ASSERT_TRUE(client.recvMsg(5, buffer.data(), 6, flag));
    EXPECT_EQ(std::string(buffer.data(), 7), std::string("answer\0", 7));
    EXPECT_EQ(buffer[7], '#');
    EXPECT_TRUE(logged("Received data: answer"));
}

// Each case runs over a world of its own.
TEST(BluetoothClassicBase, FailedConnectsAreRetriedOnceThenGivenUp) {
    struct Case {
        const char* name;
        std::function<void(platform::sim::SimRfcomm&)> arrange;
        bool connects;
        // Counts the " try again." lines. One follows each failed attempt, the last included, so
        // giving up after two attempts gives 2 and success on the second gives 1. Without an
        // adapter no attempt is made.
        int retries;
        const char* finalLog;
    };
    const std::vector<Case> cases = {
        {"unknown address", [](auto&) {}, false, 2, "Error: Failed to connect to server."},
        {"phone without the service",
         [](auto& r) { r.addService(kPhone, *platform::Guid::parse("00001101-0000-1000-8000-00805F9B34FB"), 1); },
         false, 2, "Error: Failed to connect to server."},
        {"first page unanswered",
         [](auto& r) {
             r.addService(kPhone, kPhoneService, 6);
             // One failure uses up the first attempt and the second connects. With a count of 2,
             // as in the next row, both are used up.
             r.failNextConnects(kPhone, RfcommStatus::HostDown, 1);
         },
         true, 1, " success!"},
        {"refused twice",
         [](auto& r) {
             r.addService(kPhone, kPhoneService, 6);
             r.failNextConnects(kPhone, RfcommStatus::Refused, 2);
         },
         false, 2, "Error: Failed to connect to server."},
        {"no radio", [](auto& r) { r.setAdapterPresent(false); }, false, 0, "Error: Failed to create socket."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::testing::TestPlatform local;
        auto& world = local.host().simWorld().rfcomm();
        c.arrange(world);
        BluetoothClassicBase bt;
        EXPECT_EQ(bt.init(kPhone, kPhoneService), c.connects);
        // After a failed init() the client must not be left holding a stream.
        EXPECT_EQ(bt.isClosed(), !c.connects);
        int retries = 0;
        for (const auto& l : local.debugOutput().lines()) retries += l.find(" try again.") != std::string::npos;
        EXPECT_EQ(retries, c.retries);
        EXPECT_TRUE(local.debugOutput().contains(c.finalLog));
        bt.close();
    }
}

TEST_F(BluetoothSocket, ReceiveTimesOutOnASilentPhoneAndSeesItsClose) {
    SimRfcommLink phone = connected();
    char buffer[32];
    int flag = 0;
    EXPECT_FALSE(client.recvMsg(1, buffer, 31, flag));
    EXPECT_TRUE(logged("Error: timeout or failed to receive data."));

    phone.close();
    EXPECT_FALSE(client.recvMsg(5, buffer, 31, flag));
    // Counted because the time-out above already logged this line; a plain search would succeed
    // without a second one.
    EXPECT_EQ(count("Error: timeout or failed to receive data."), 2);
    EXPECT_FALSE(client.isClosed());  // a failed receive leaves closing to the owner
}

TEST_F(BluetoothSocket, DiscardFlagDropsWaitingInputFirst) {
    SimRfcommLink phone = connected();
    char buffer[64];
    int keep = 0;
    int discard = 1;

    ASSERT_TRUE(phone.write("stale"));
    // The receive itself is the condition polled, so the call that ends the wait has also consumed
    // "stale".
    ASSERT_TRUE(waitUntil([&] { return client.recvMsg(1, buffer, 63, keep); }));
    EXPECT_STREQ(buffer, "stale");

    // Far more than the 63 bytes one receive can take. Dropping a single bufferful would leave
    // data behind and the next receive would succeed.
    ASSERT_TRUE(phone.write(std::string(3000, 'o')));
    EXPECT_FALSE(client.recvMsg(1, buffer, 63, discard));  // the 3000 bytes are gone, nothing new came
    ASSERT_TRUE(phone.write("fresh"));
    ASSERT_TRUE(client.recvMsg(5, buffer, 63, keep));
    EXPECT_STREQ(buffer, "fresh");
}

TEST_F(BluetoothSocket, SendFailureClosesTheStream) {
    SimRfcommLink phone = connected();
    phone.close();
    EXPECT_FALSE(client.sendMsg("ping", 4));
    EXPECT_TRUE(logged("Error: Failed to send data."));
    EXPECT_TRUE(client.isClosed());
    // Connecting again works on the same object.
    SimRfcommLink again = connected();
    EXPECT_FALSE(client.isClosed());
}

TEST_F(BluetoothSocket, CloseFromAnotherThreadWakesABlockedReceive) {
    SimRfcommLink phone = connected();
    std::atomic<pid_t> receiving{0};
    // result starts as true, so reading false later proves that the receive returned and failed.
    std::atomic<bool> done{false}, result{true};
    std::thread receiver([&] {
        char buffer[64];
        int flag = 0;
        // Published just before the receive. The main thread closes only once this thread is seen
        // waiting on a descriptor; an earlier close would not test waking a blocked call.
        receiving = ::gettid();
        result = client.recvMsg(0, buffer, 63, flag);  // no time-out
        done = true;
    });
    EXPECT_TRUE(waitUntil([&] { return receiving != 0 && platform::testing::waitsOnADescriptor(receiving); },
                          std::chrono::seconds(30)));
    EXPECT_TRUE(client.close());
    const bool woke = waitUntil([&] { return done.load(); });
    if (!woke) phone.close();  // unblock it so the test can end
    receiver.join();
    EXPECT_TRUE(woke);
    EXPECT_FALSE(result.load());
    EXPECT_TRUE(client.isClosed());
    // The phone sees the link end.
    EXPECT_EQ(phone.read(std::chrono::seconds(10)).value_or("?"), "");
}

TEST_F(BluetoothSocket, CallsWithoutAStreamFailAndCloseIsHarmless) {
    char buffer[8];
    int flag = 0;
    EXPECT_FALSE(client.sendMsg("x", 1));
    EXPECT_FALSE(client.recvMsg(1, buffer, 7, flag));
    EXPECT_TRUE(client.close());
    EXPECT_TRUE(client.close());
    EXPECT_TRUE(client.isClosed());
    // This overload returns true without opening a stream, so its result does not mean connected.
    EXPECT_TRUE(client.init("127.0.0.1", 1, 1));
    EXPECT_TRUE(client.isClosed());
}
