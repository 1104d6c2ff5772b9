// The classic Bluetooth channel and its frames, over real socket pairs: the PC's end goes to the
// connection's flow, the test plays the phone on the other end.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BluetoothRfcommConnect/BluetoothClassicConnectFlow.h"
#include "BluetoothRfcommConnect/ShareNetworkInfo.h"
#include "TestPlatform.h"
#include "Utils/SocketStreamUtils/ReadWriteChannel.h"
#include "Utils/SocketStreamUtils/SocketDataReader.h"
#include "Utils/SocketStreamUtils/TvlTag.h"
#include "platform/sim_rfcomm.h"

using namespace std::chrono_literals;
using platform::sim::SimRfcommLink;
using TVL = IWriteReadChannel::TVL;

namespace {

std::string frame(std::uint8_t tag, const std::string& value) {
    const auto n = static_cast<std::uint32_t>(value.size());
    std::string out(1, static_cast<char>(tag));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    return out + value;
}

std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

// The PC's end of one RFCOMM link in its flow, the phone's end in the test's hands.
struct Link {
    std::atomic<bool> canConnect{true};
    std::atomic<int> deviceType{0};
    std::shared_ptr<BluetoothClassicConnectFlow> flow;
    SimRfcommLink phone;

    explicit Link(std::chrono::milliseconds readTimeout = 10s) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        flow = std::make_shared<BluetoothClassicConnectFlow>(fds[0], 0xA1B2C3D4E5F6, &canConnect, &deviceType,
                                                             readTimeout);
        phone = SimRfcommLink(fds[1]);
    }
    // Everything the PC sent until it closed its end (or nothing more came for a while).
    std::string phoneReads(std::size_t count) { return phone.readUpTo(count, 5s); }
};

struct TvlChannel : ::testing::Test {
    platform::testing::TestPlatform tp;
    bool logged(const std::string& text) { return tp.debugOutput().contains(text); }
    // Whether a line written after the first `from` lines holds text.
    bool loggedSince(std::size_t from, const std::string& text) {
        const auto lines = tp.debugOutput().lines();
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) return true;
        }
        return false;
    }
};

}  // namespace

TEST_F(TvlChannel, EveryTagRoundTripsBothWays) {
    const std::string version = "{\"appsource\":3,\"max\":15,\"min\":1,\"version\":1}";
    const std::string netMode =
        "{\"connect_from\":\"phone\",\"hostname\":\"caf\xC3\xA9\",\"phone_ip\":\"192.168.137.20\",\"token\":0}";
    struct Case {
        std::uint8_t tag;
        std::string value;
        std::uint32_t length;
    };
    const std::vector<Case> cases = {
        {TAG_DISCONNECT_BLUETOOTH, "{}", 2},
        {TAG_VERSION, version, 44},
        {TAG_NET_MODE, netMode, static_cast<std::uint32_t>(netMode.size())},  // é counts its two bytes
        {TAG_COMPUTER_REFUSE, std::string(1, '\x01'), 1},
        {TAG_PHONE_CANCEL, "{\"why\":\"user\"}", 14},
        {TAG_PHONE_CONNECT_AP_FAIL, "{\"reason\":1}", 12},
        {TAG_CREATE_P2P_FAILE, "x", 1},
        {TAG_CREATE_AP_FAILE, "\xE7\x94\xB5", 3},
        {TAG_NOT_SUPPORT_VERSION, "{\"v\":16}", 8},
    };
    Link link;
    for (const auto& c : cases) {
        // Phone to PC.
        ASSERT_TRUE(link.phone.write(frame(c.tag, c.value)));
        TVL tvl;
        ASSERT_TRUE(link.flow->getTvlMessage(tvl)) << int(c.tag);
        EXPECT_EQ(tvl.tagLoadCount, 1);
        EXPECT_EQ(tvl.tag, c.tag);
        EXPECT_EQ(tvl.lengthLoadCount, 4u);
        EXPECT_EQ(tvl.length, c.length);
        EXPECT_EQ(tvl.valueLoadCount, c.length);
        EXPECT_EQ(tvl.value, c.value);

        // PC to phone: the same bytes.
        ASSERT_TRUE(link.flow->NotifyRemoteDevice(c.tag, static_cast<std::uint32_t>(c.value.size()), c.value));
        EXPECT_EQ(link.phoneReads(5 + c.value.size()), frame(c.tag, c.value)) << int(c.tag);
    }
    EXPECT_EQ(cases[1].value.size(), 44u);
}

TEST_F(TvlChannel, FramesArriveWholeWhateverPiecesTheyComeIn) {
    const std::vector<std::string> values = {"{\"appsource\":1,\"max\":15,\"min\":1,\"version\":2}",
                                             "{\"ssid\":\"osko_123456_AB\",\"host_id\":\"a1b2c3d4e5f6\"}",
                                             std::string(3000, 'v')};
    std::string stream;
    for (const auto& v : values) stream += frame(TAG_NET_MODE, v);

    Link link;
    // Back to back, one byte per write, while the PC is already reading.
    std::thread phone([&] {
        for (char c : stream) {
            if (!link.phone.write(std::string(1, c))) return;
            if (c == '{') std::this_thread::sleep_for(1ms);  // let some pieces arrive on their own
        }
    });
    for (const auto& v : values) {
        TVL tvl;
        EXPECT_TRUE(link.flow->getTvlMessage(tvl));
        EXPECT_EQ(tvl.tag, TAG_NET_MODE);
        EXPECT_EQ(tvl.value, v);
    }
    phone.join();
}

TEST_F(TvlChannel, NoticesAndCutFramesFailTheRead) {
    struct Case {
        const char* what;
        std::string sent;  // then the phone closes its end
        TVL expected;
        const char* logLine;  // nullptr: none of the frame reader's lines
    };
    const std::vector<Case> cases = {
        {"disconnect notice", bytes({0, 0, 0, 0, 0}), {1, 0, 4, 0, 0, ""}, "phone tell computer disconnect buletooth"},
        {"cancel notice", bytes({4, 0, 0, 0, 0}), {1, 4, 4, 0, 0, ""}, "phone cancel connect"},
        {"version without value", bytes({1, 0, 0, 0, 0}), {1, 1, 4, 0, 0, ""}, nullptr},
        {"link closed before anything", "", {0, 0, 0, 0, 0, ""}, "read Tag is fail from stream"},
        {"half a length", bytes({2, 0, 0}), {1, 2, 2, 0, 0, ""}, "read Length is fail from stream"},
        {"part of the value", bytes({2, 0, 0, 0, 10}) + "{\"a\"", {1, 2, 4, 10, 4, ""}, nullptr},
    };
    for (const auto& c : cases) {
        const std::size_t before = tp.debugOutput().lines().size();
        Link link;
        ASSERT_TRUE(c.sent.empty() || link.phone.write(c.sent));
        link.phone.close();
        TVL tvl;
        EXPECT_FALSE(link.flow->getTvlMessage(tvl)) << c.what;
        EXPECT_EQ(tvl.tagLoadCount, c.expected.tagLoadCount) << c.what;
        EXPECT_EQ(tvl.tag, c.expected.tag) << c.what;
        EXPECT_EQ(tvl.lengthLoadCount, c.expected.lengthLoadCount) << c.what;
        EXPECT_EQ(tvl.length, c.expected.length) << c.what;
        EXPECT_EQ(tvl.valueLoadCount, c.expected.valueLoadCount) << c.what;
        EXPECT_EQ(tvl.value, "") << c.what;
        for (const char* line : {"phone tell computer disconnect buletooth", "phone cancel connect",
                                 "read Tag is fail from stream", "read Length is fail from stream"}) {
            const bool expected = c.logLine && std::string(c.logLine) == line;
            EXPECT_EQ(loggedSince(before, line), expected) << c.what << ": " << line;
        }
    }
}

TEST_F(TvlChannel, ALengthAboveTheLimitIsRefusedWithoutWaitingForTheValue) {
    // The phone stays connected and silent after the header: the reader must not wait for a value
    // it would never accept.
    for (const std::uint32_t length : {kTvlMaxValueLength + 1, 0xFFFFFFFFu}) {
        Link link(60s);
        std::string header(1, static_cast<char>(TAG_NET_MODE));
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>((length >> shift) & 0xFF));
        ASSERT_TRUE(link.phone.write(header));
        TVL tvl;
        EXPECT_FALSE(link.flow->getTvlMessage(tvl));
        EXPECT_EQ(tvl.length, length);
        EXPECT_EQ(tvl.valueLoadCount, 0u);
        EXPECT_TRUE(logged("is more than the 65536 bytes a value may have"));
    }
    // The limit itself is still a frame.
    Link link;
    const std::string value = "\"" + std::string(kTvlMaxValueLength - 2, 'x') + "\"";
    std::thread phone([&] { link.phone.write(frame(TAG_NET_MODE, value)); });
    TVL tvl;
    EXPECT_TRUE(link.flow->getTvlMessage(tvl));
    EXPECT_EQ(tvl.valueLoadCount, kTvlMaxValueLength);
    EXPECT_EQ(tvl.value, value);
    phone.join();
}

TEST_F(TvlChannel, ASilentPhoneEndsTheReadAtTheTimeOut) {
    struct Case {
        const char* what;
        std::string sent;  // the phone then keeps the link open and says nothing more
        std::uint8_t tagLoadCount;
        std::uint32_t lengthLoadCount;
        std::uint32_t valueLoadCount;
    };
    const std::vector<Case> cases = {
        {"nothing at all", "", 0, 0, 0},
        {"a tag", bytes({1}), 1, 0, 0},
        {"half the value", bytes({1, 0, 0, 0, 6}) + "{\"a\"", 1, 4, 4},
    };
    for (const auto& c : cases) {
        Link link(150ms);
        ASSERT_TRUE(c.sent.empty() || link.phone.write(c.sent));
        TVL tvl;
        EXPECT_FALSE(link.flow->getTvlMessage(tvl)) << c.what;
        EXPECT_EQ(tvl.tagLoadCount, c.tagLoadCount) << c.what;
        EXPECT_EQ(tvl.lengthLoadCount, c.lengthLoadCount) << c.what;
        EXPECT_EQ(tvl.valueLoadCount, c.valueLoadCount) << c.what;
        EXPECT_TRUE(link.phone.isOpen());
    }
    EXPECT_TRUE(logged("hresult_error 0x800705b4 message This operation returned because the timeout period expired."));
}

TEST_F(TvlChannel, AValueThatIsNotUtf8IsNoFrame) {
    Link link;
    ASSERT_TRUE(link.phone.write(frame(TAG_NET_MODE, "{\"ssid\":\"\xFF\xFE\"}") + frame(TAG_VERSION, "{}")));
    TVL tvl;
    EXPECT_FALSE(link.flow->getTvlMessage(tvl));
    EXPECT_EQ(tvl.valueLoadCount, tvl.length);
    EXPECT_EQ(tvl.value, "");
    EXPECT_TRUE(logged("error during reader's readString Operation::hresult_error 0x80070459"));
    // Its bytes are gone with it: the stream stays in step.
    TVL next;
    EXPECT_TRUE(link.flow->getTvlMessage(next));
    EXPECT_EQ(next.tag, TAG_VERSION);
    EXPECT_EQ(next.value, "{}");
}

TEST_F(TvlChannel, NoticesGoOutByteForByte) {
    struct Case {
        const char* what;
        std::function<bool(BluetoothClassicConnectFlow&)> send;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"busy, same type", [](auto& f) { return f.NotifyRemoteBusy(); }, bytes({3, 0, 0, 0, 1, 0x01})},
        {"busy, other type", [](auto& f) { return f.NotifyRemoteDiffDeviceBusy(); }, bytes({3, 0, 0, 0, 1, 0x0A})},
        {"disconnect", [](auto& f) { return f.NotifyRemoteDevice(TAG_DISCONNECT_BLUETOOTH, 0, ""); },
         bytes({0, 0, 0, 0, 0})},
        {"refuse", [](auto& f) { return f.NotifyRemoteDevice(TAG_COMPUTER_REFUSE, 0, ""); }, bytes({3, 0, 0, 0, 0})},
        {"version not supported", [](auto& f) { return f.NotifyRemoteDevice(TAG_NOT_SUPPORT_VERSION, 0, ""); },
         bytes({0xFF, 0, 0, 0, 0})},
    };
    Link link;
    for (const auto& c : cases) {
        EXPECT_TRUE(c.send(*link.flow)) << c.what;
        EXPECT_EQ(link.phoneReads(c.bytes.size()), c.bytes) << c.what;
    }
    EXPECT_TRUE(logged("tag is TAG_NOT_SUPPORT_VERSION"));
}

TEST_F(TvlChannel, AFrameThatWouldLieAboutItsValueIsNotSent) {
    Link link;
    EXPECT_FALSE(link.flow->NotifyRemoteDevice(TAG_NET_MODE, 3, "{\"a\":1}"));
    EXPECT_TRUE(logged("Notify Remote Device failed! as iBodySize 3 is not the 7 bytes of strBody"));
    EXPECT_FALSE(link.flow->NotifyRemoteDevice(TAG_NET_MODE, 4, "\"\xC3\x28\""));
    EXPECT_TRUE(logged("Notify Remote Device failed! as strBody is not UTF-8"));
    // Nothing of either reached the phone: the next frame is the first it sees.
    ASSERT_TRUE(link.flow->NotifyRemoteDevice(TAG_VERSION, 2, "{}"));
    EXPECT_EQ(link.phoneReads(7), frame(TAG_VERSION, "{}"));
}

TEST_F(TvlChannel, ThePassphraseOfASentNetworkNeverReachesTheLog) {
    ShareNetworkInfo answer;
    answer.ssid = "osko_313233_QK";
    answer.psk = "Sup3r-secret-pass";
    answer.connect_mode = "ap";
    std::string text, error;
    ASSERT_TRUE(answer.toJsonText(text, error));
    Link link;
    ASSERT_TRUE(link.flow->NotifyRemoteDevice(TAG_NET_MODE, static_cast<std::uint32_t>(text.size()), text));
    EXPECT_EQ(link.phoneReads(5 + text.size()), frame(TAG_NET_MODE, text));
    EXPECT_TRUE(logged("osko_313233_QK"));
    EXPECT_FALSE(logged("Sup3r-secret-pass"));
}

TEST_F(TvlChannel, WritingToAPhoneThatLeftFails) {
    Link link;
    link.phone.close();
    EXPECT_FALSE(link.flow->NotifyRemoteDevice(TAG_VERSION, 2, "{}"));
    EXPECT_TRUE(logged("Notify Remote Device failed! as excute writer's flush failed"));
    EXPECT_TRUE(logged("error during writer do flush::hresult_error 0x8007048f"));
    EXPECT_FALSE(link.flow->NotifyRemoteBusy());
    EXPECT_TRUE(logged("Notify Remote Device pc is busy failed! as excute writer's flush failed"));
}

TEST_F(TvlChannel, AClosedChannelAnswersItsFailureValues) {
    Link link;
    link.flow->DisconnectCommunication();
    EXPECT_TRUE(logged("close bluetooth!"));
    EXPECT_EQ(link.phone.read(5s), std::optional<std::string>(""));  // the phone sees the link end

    TVL tvl;
    EXPECT_FALSE(link.flow->getTvlMessage(tvl));
    EXPECT_EQ(tvl.tagLoadCount, 0);
    EXPECT_FALSE(link.flow->NotifyRemoteDevice(TAG_DISCONNECT_BLUETOOTH, 0, ""));
    EXPECT_TRUE(logged("The Writer is NULL, excute write operation failed!"));
    EXPECT_FALSE(link.flow->NotifyRemoteDiffDeviceBusy());
    link.flow->DisconnectCommunication();  // a second close does nothing
}

TEST_F(TvlChannel, ChannelReadsAndLoads) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    SimRfcommLink phone(fds[1]);
    osko::ReadWriteChannel channel(fds[0], 5s);
    EXPECT_TRUE(logged("socket stream is open!"));

    // Nothing loaded yet: each read fails without taking anything.
    EXPECT_EQ(channel.readUint8(), 255);
    EXPECT_TRUE(logged("error during reader's readUint8 Operation::hresult_error 0x8000000b"));

    // A load of 300 bytes reports its count cut to 8 bits in loadUint8, whole in loadUint32.
    ASSERT_TRUE(phone.write(bytes({0x12, 0x34, 0x56, 0x78, 0x9A}) + std::string(295, 'z') + "tail"));
    std::uint8_t small = 0;
    EXPECT_TRUE(channel.loadUint8(small, 300));
    EXPECT_EQ(small, 300 & 0xFF);
    EXPECT_TRUE(logged("the loaded uint8 data is 44"));
    EXPECT_EQ(channel.readUint32(), 0x12345678u);
    EXPECT_EQ(channel.readUint8(), 0x9A);
    EXPECT_EQ(channel.readString(295), std::string(295, 'z'));
    // The stream ends before the count: what arrived is delivered, without an error.
    phone.close();
    std::uint32_t big = 0;
    EXPECT_TRUE(channel.loadUint32(big, 10));
    EXPECT_EQ(big, 4u);
    EXPECT_EQ(channel.getReaderInstance()->lastLoadEnd(), osko::SocketDataReader::LoadEnd::EndOfStream);
    EXPECT_EQ(channel.readString(5), "");  // more than loaded
    EXPECT_EQ(channel.readString(4), "tail");
    EXPECT_FALSE(channel.loadUint32(big, 1));  // nothing more comes
    EXPECT_EQ(big, 0u);
    EXPECT_TRUE(channel.discardString("x"));
    EXPECT_TRUE(channel.noOperation());

    // After close: the failure values, each with its line; a reader handed out before is closed too.
    const auto reader = channel.getReaderInstance();
    channel.close();
    EXPECT_EQ(channel.readUint8(), 255);
    EXPECT_EQ(channel.readUint32(), 0xFFFFFFFFu);
    EXPECT_EQ(channel.readString(1), "");
    EXPECT_TRUE(logged("The Reader is NULL, excute read operation failed!"));
    EXPECT_TRUE(logged("The Reader is NULL, excute reader's string read operation failed!"));
    EXPECT_FALSE(channel.loadUint8(small, 1));
    EXPECT_TRUE(logged("The Reader is NULL, excute reader's load operation failed!"));
    EXPECT_EQ(channel.getReaderInstance(), nullptr);
    EXPECT_TRUE(logged("The Reader is NULL!"));
    platform::CallResult error;
    EXPECT_EQ(reader->load(1, error), 0u);
    EXPECT_EQ(error.code, 0x80000013u);
    EXPECT_FALSE(channel.WriteString("x"));
    EXPECT_FALSE(channel.flush());
    channel.close();
}

TEST_F(TvlChannel, WithoutABluetoothAddressTheFlowSaysNothingAndLetsTheLinkGo) {
    Link link;
    link.flow->setTimings({.linger = 200ms});
    ASSERT_TRUE(link.phone.write(frame(1, "{\"appsource\":3,\"max\":15,\"min\":1,\"version\":1}")));
    EXPECT_FALSE(link.flow->start());
    EXPECT_TRUE(logged("get rfcomm address error while"));
    EXPECT_EQ(link.phone.read(100ms), std::nullopt);
    link.flow->releaseLink();
    EXPECT_EQ(link.phone.read(5s), std::optional<std::string>(""));
}
