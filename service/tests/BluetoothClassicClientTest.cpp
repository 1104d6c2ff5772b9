/*
 * Checks the text-level RFCOMM client: connecting, texts with recorded steps, raw chunks and
 * pending input. The connected fixture holds both ends of one link, so a test writes on the
 * phone's side and receives through the client, or the reverse. getConnectionState() reflects the
 * last receive and not the link: -1 before one and after a success, ETIMEDOUT after a time-out, 0
 * once the phone closed the stream. Tests that must not start connected build the world
 * themselves.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BluetoothConnect/BluetoothClassicClient.h"
#include "ConnectStateFlags.h"
#include "TestPlatform.h"
#include "platform/sim_world.h"

using namespace std::chrono_literals;
using platform::sim::SimRfcommLink;

namespace {

constexpr platform::BluetoothAddress kPhone = 0xA1B2C3D4E5F6;
constexpr platform::Guid kPhoneService = *platform::Guid::parse("{9FED64FD-E91A-499E-88DD-73DFE023FEEF}");

// A platform whose world has one phone offering an RFCOMM service, and the client under test.
struct RfcommWorld {
    platform::testing::TestPlatform tp;
    platform::sim::SimRfcomm& rfcomm = tp.host().simWorld().rfcomm();
    // The handle is kept so that a test can accept the phone's end of a link or withdraw the
    // service.
    std::shared_ptr<platform::sim::SimRfcommService> service = rfcomm.addService(kPhone, kPhoneService, 6);
    BluetoothClassicClient client;

    // The flag is process-wide. If it were still set from elsewhere, connect() would return false
    // although the stream opened.
    RfcommWorld() { ConnectStateFlags::getInstance().setCancelConnect(false); }
    ~RfcommWorld() { ConnectStateFlags::getInstance().setCancelConnect(false); }
    bool logged(const std::string& text) { return tp.debugOutput().contains(text); }
};

// Starts each test with an open link and with "_BC:0" already in steps, which is why the expected
// strings below begin with it.
struct RfcommPhone : ::testing::Test, RfcommWorld {
    std::string steps;
    SimRfcommLink link;

    // Fatal assertions work here because SetUp() returns void, and googletest then skips the test
    // body, which could not run without a link.
    void SetUp() override {
        ASSERT_TRUE(client.connect(kPhone, steps, kPhoneService));
        ASSERT_EQ(steps, "_BC:0");
        auto l = service->waitForLink();
        ASSERT_TRUE(l.has_value());
        link = std::move(*l);
    }
};

}  // namespace

TEST_F(RfcommPhone, SendsTextsAndReceivesRepliesWithTheirSteps) {
    EXPECT_EQ(client.getConnectionState(), -1);
    const std::string request = R"({"connect_mode":"ap","ssid":"osko_1"})";
    ASSERT_TRUE(client.sendWithSteps(request, steps));
    EXPECT_EQ(link.readUpTo(request.size(), 10s), request);

    std::string text;
    ASSERT_TRUE(link.write(R"({"response_code":0,"state":0})"));
    ASSERT_TRUE(client.recv(10, text, steps));
    EXPECT_EQ(text, R"({"response_code":0,"state":0})");
    // The length 18 covers 13 address characters, the zero and "junk". Without it the literal
    // would end at the zero and the cut would go untested.
    ASSERT_TRUE(link.write(std::string("192.168.137.5\0junk", 18)));
    ASSERT_TRUE(client.recv(10, text, steps));
    EXPECT_EQ(text, "192.168.137.5") << "the text ends at the first zero byte";
    ASSERT_TRUE(link.write("again"));
    ASSERT_TRUE(client.recv(10, text, steps));
    // Successful receives alternate between _TO and _NI, so the third is recorded as _TO again.
    EXPECT_EQ(steps, "_BC:0_PC:0_TO:0_NI:0_TO:0");
    EXPECT_EQ(client.getConnectionState(), -1);

    EXPECT_TRUE(client.notifyCancel());
    EXPECT_FALSE(link.read(200ms).has_value()) << "the RFCOMM kind has no cancel notice";
}

TEST_F(RfcommPhone, ChunksAreAtMost1024BytesAndNeverJoined) {
    // Long enough for two receives: 1024 bytes in the first and 1500 - 1024 = 476 in the second.
    const std::string message(1500, 'm');
    ASSERT_TRUE(link.write(message));
    // 1024 bytes of data, one for the closing zero and eight spare ones that reveal a write past
    // the end.
    std::vector<std::uint8_t> buffer(1025 + 8, '#');
    ASSERT_TRUE(client.recvRaw(10, buffer, false));
    EXPECT_EQ(buffer[1024], 0) << "the NUL goes after a full chunk";
    EXPECT_EQ(buffer[1025], '#');
    std::string text;
    ASSERT_TRUE(client.recv(10, text, steps));
    EXPECT_EQ(text, std::string(476, 'm'));
}

TEST_F(RfcommPhone, PendingInputCanBeDropped) {
    // The phone's bytes are in the stream once its write returned.
    ASSERT_TRUE(link.write("stale"));
    // Had this left anything behind, the receive below would return "stale" first.
    client.clearReceiveBuffer();
    ASSERT_TRUE(link.write("fresh"));
    std::string text;
    ASSERT_TRUE(client.recv(10, text, steps));
    EXPECT_EQ(text, "fresh");

    // Discarding drops what is there, then the receive waits for new bytes.

    ASSERT_TRUE(link.write("old"));
    // Room for a full chunk of 1024 bytes and its zero.
    std::vector<std::uint8_t> buffer(1025, 0);
    std::atomic<pid_t> receiving{0};
    std::atomic<bool> got{false};
    std::thread receiver([&] {
        receiving = ::gettid();
        got = client.recvRaw(10, buffer, true);
    });
    // The new bytes come once the receive waits, after it dropped the old ones.
    EXPECT_TRUE(platform::testing::waitUntil(
        [&] { return receiving != 0 && platform::testing::waitsOnADescriptor(receiving); }, 30s));
    // Written any earlier, these bytes could be dropped together with "old" and the receive would
    // find nothing.
    link.write("new");
    receiver.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data())), "new");
}

// A closed stream ends the receive with state 0, which sets it apart from a time-out, and leaves
// the caller's text as it was.
TEST_F(RfcommPhone, PhoneClosingTheStream) {
    link.close();
    std::string text = "kept";
    EXPECT_FALSE(client.recv(10, text, steps));
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(client.getConnectionState(), 0);
    EXPECT_TRUE(logged("Error: timeout or failed to receive data."));
    // A send to a stream the phone closed fails and closes the client's end too.
    EXPECT_FALSE(client.sendWithSteps("{}", steps));
    // The failed receive and the failed send each add an entry; the two close() calls below add
    // none to check.
    EXPECT_EQ(steps, "_BC:0_TO:-1_PC:-1");
    EXPECT_TRUE(logged("Error: Failed to send data."));
    EXPECT_TRUE(client.close());
    EXPECT_TRUE(client.close());
}

TEST_F(RfcommPhone, SilentPhoneEndsTheReceiveAtItsTimeOutAndKeepsTheStream) {
    std::string text;
    EXPECT_FALSE(client.recv(1, text, steps));
    EXPECT_EQ(client.getConnectionState(), ETIMEDOUT);
    EXPECT_EQ(steps, "_BC:0_TO:-1");
    ASSERT_TRUE(link.write("late"));
    ASSERT_TRUE(client.recv(10, text, steps));
    EXPECT_EQ(text, "late");
    // A successful receive clears the ETIMEDOUT left by the one before.
    EXPECT_EQ(client.getConnectionState(), -1);
    // The failed receive did not move the sequence on, so the next one is again a _TO step.
    EXPECT_EQ(steps, "_BC:0_TO:-1_TO:0");
}

// Each case runs over a world of its own.
TEST(BluetoothClassicClient, ConnectOutcomes) {
    // One connect with the result and step string it must give. A row has its own address so that
    // one of them can call a phone the world does not contain.
    struct Case {
        const char* name;
        std::function<void(RfcommWorld&)> arrange;
        std::uint64_t address;
        bool connects;
        const char* steps;
    };
    // The steps alone do not tell success. The cancelled row records _BC:0 because the stream did
    // open, yet connect() returns false. A first failure that the retry makes good leaves no entry
    // of its own.
    const std::vector<Case> cases = {
        {"unknown phone", [](RfcommWorld&) {}, 0x112233445566, false, "_BC:-1"},
        {"phone without the service", [](RfcommWorld& w) { w.rfcomm.removeService(w.service); }, kPhone, false,
         "_BC:-1"},
        {"no adapter", [](RfcommWorld& w) { w.rfcomm.setAdapterPresent(false); }, kPhone, false, "_BC:-1"},
        {"first attempt fails", [](RfcommWorld& w) { w.rfcomm.failNextConnects(kPhone, platform::RfcommStatus::HostDown); },
         kPhone, true, "_BC:0"},
        {"cancelled meanwhile", [](RfcommWorld&) { ConnectStateFlags::getInstance().setCancelConnect(true); }, kPhone,
         false, "_BC:0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created before arrange() because its constructor clears the cancel flag that a row may
        // then set; its destructor clears it again.
        RfcommWorld w;
        c.arrange(w);
        std::string steps;
        EXPECT_EQ(w.client.connect(c.address, steps, kPhoneService), c.connects);
        EXPECT_EQ(steps, c.steps);
        // Still -1 whatever the outcome, as nothing has been received yet.
        EXPECT_EQ(w.client.getConnectionState(), -1);
    }
}

// Calls made before connect(): sending and receiving fail but still record their steps, while the
// cancel notice and close() report true.
TEST(BluetoothClassicClient, UnconnectedClient) {
    RfcommWorld w;
    std::string steps;
    std::string text;
    EXPECT_FALSE(w.client.sendWithSteps("{}", steps));
    EXPECT_FALSE(w.client.recv(1, text, steps));
    EXPECT_EQ(steps, "_PC:-1_TO:-1");
    EXPECT_TRUE(w.client.notifyCancel());
    EXPECT_TRUE(w.client.close());
    std::vector<std::uint8_t> tiny(1);
    EXPECT_FALSE(w.client.recvRaw(1, tiny, false));
}
