#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "DeviceHandler/WlanFarawayDevice.h"
#include "DrippingPeer.h"
#include "EventNotify/MsgPublisher.h"
#include "NetNamespaceSupport.h"
#include "PreConnect/PreConnectionAbnormalPublisher.h"
#include "PreconnectWorld.h"
#include "SocketBase/ISocketBase.h"
#include "SocketBase/TcpSocketBase.h"
#include "TestPlatform.h"

using namespace std::chrono_literals;
using fakephone::LanPhone;
using fakephone::PhoneLink;
using nlohmann::json;
using namespace preconnecttest;

namespace {

struct WlanChannel : ::testing::Test, PreconnectWorld {
    WlanChannel() { lanOnLoopback(); }
    // The record of a phone at the given addresses, and its channel.
    std::shared_ptr<WlanFarawayDevice> channelFor(const std::vector<std::string>& addresses) {
        return std::make_shared<WlanFarawayDevice>(*record(entry(addresses)));
    }
    // What the PC sends: the record of a kind, as the phone reads it.
    json pcRecord(int kind) {
        return {{"account", kPcAccount}, {"bytes", {kind}},          {"channel", 0},
                {"deviceName", pcName()}, {"id", 50629384},           {"open_Id", kPcOpenId},
                {"service_id", "com.osko.tarnbox.SERVICE"}, {"target_id", kPcBusinessId}, {"type", 1}};
    }
    // A phone that accepts the handshake, and its connected channel.
    struct Connected {
        std::unique_ptr<LanPhone> phone;
        std::shared_ptr<WlanFarawayDevice> channel;
        std::shared_ptr<PhoneLink> link;
    };
    Connected connect() {
        Connected c;
        c.phone = std::make_unique<LanPhone>(lanPort(), answering(false, {fakephone::frame(lanReply(23, kPcOpenId).dump())}));
        EXPECT_TRUE(c.phone->ok());
        c.channel = channelFor({c.phone->address()});
        EXPECT_TRUE(c.channel->preConnect());
        c.link = c.phone->links().wait(0);
        EXPECT_TRUE(c.link);
        return c;
    }
};

}  // namespace

TEST_F(WlanChannel, TheHandshakeRequestIsTheExactKind22Record) {
    json seen;
    LanPhone phone(lanPort(), [&](PhoneLink& link) {
        const auto payload = link.readFrame();
        if (payload) seen = json::parse(*payload, nullptr, false);
        link.writeJson(lanReply(23, kPcOpenId));
    });
    ASSERT_TRUE(phone.ok());
    auto channel = channelFor({phone.address()});
    ASSERT_TRUE(channel->preConnect());
    EXPECT_EQ(seen, pcRecord(22));
    EXPECT_TRUE(channel->isConnected());
    EXPECT_EQ(channel->getConnectIp(), phone.address());
    EXPECT_EQ(channel->getConnectSteps(), "");
    EXPECT_FALSE(channel->getConnectUniqueId().empty());
    EXPECT_TRUE(logged("$$[Statistical][preconnectionspeed][wlan][node4][61626364]$$"));
    channel->disconnect();
    EXPECT_FALSE(channel->isConnected());
    EXPECT_EQ(channel->getConnectIp(), phone.address()) << "the last address stays";
}

TEST_F(WlanChannel, HandshakeAnswersAcceptedAndRefused) {
    const std::string good = fakephone::frame(lanReply(23, kPcOpenId).dump());
    const std::string wrongKind = fakephone::frame(lanReply(1, kPcOpenId).dump());
    const std::string wrongId = fakephone::frame(lanReply(23, "someone-else").dump());
    json noId = lanReply(23, kPcOpenId);
    noId.erase("open_Id");
    const struct Case {
        const char* what;
        fakephone::Script script;
        bool accepted;
        std::vector<std::string> steps;  // any of these
    } cases[] = {
        {"the PC's open id", answering(false, {good}), true, {""}},
        {"split over three writes", answering(false, {good.substr(0, 5), good.substr(5, 20), good.substr(25)}), true, {""}},
        {"a refused answer, then a good one", answering(false, {wrongKind, good}), true, {""}},
        {"another kind, once", answering(false, {wrongKind}), false, {"WRD:-1"}},
        {"another kind, twice", answering(false, {wrongKind, wrongKind}), false, {"WPD:-1"}},
        {"another open id, twice", answering(false, {wrongId, wrongId}), false, {"WPD:-1"}},
        {"no open id, twice", answering(false, {fakephone::frame(noId.dump()), fakephone::frame(noId.dump())}), false, {"WPD:-1"}},
        {"a refusal, twice",
         answering(false, {fakephone::frame("#bri" + lanReply(23, kPcOpenId).dump()), fakephone::frame("#bri")}), false,
         {"WPD:-1"}},
        {"JSON garbage in frames, twice", answering(false, {fakephone::frame("{\"bytes\":[23"), fakephone::frame("[]")}),
         false, {"WPD:-1"}},
        {"bytes that are no frame", answering(false, {std::string("HELLO\0\0\0\x05world", 15)}), false, {"WRD:-1"}},
        {"silence", answering(false, {}), false, {"WRD:-1"}},
        {"closes at once", [](PhoneLink& link) { link.close(); }, false, {"WRD:-1", "WSD:-1"}},
        {"closes after the request", answering(false, {}, true), false, {"WRD:-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LanPhone phone(lanPort(), c.script);
        ASSERT_TRUE(phone.ok());
        auto channel = channelFor({phone.address()});
        EXPECT_EQ(channel->preConnect(), c.accepted);
        EXPECT_EQ(channel->isConnected(), c.accepted);
        EXPECT_NE(std::find(c.steps.begin(), c.steps.end(), channel->getConnectSteps()), c.steps.end())
            << channel->getConnectSteps();
        if (!c.accepted) {
            EXPECT_EQ(channel->getClient(), nullptr);
        }
        channel->disconnect();
    }
    EXPECT_FALSE(logged(kPcOpenId)) << "the open id never reaches the log";
    EXPECT_FALSE(logged(kPcAccount));
}

TEST_F(WlanChannel, AnAddressThatRefusesIsSkippedForTheNext) {
    std::string goneAddress;
    {
        LanPhone gone(lanPort(), nullptr);
        ASSERT_TRUE(gone.ok());
        goneAddress = gone.address();
    }  // nothing listens there from here on
    LanPhone phone(lanPort(), answering(false, {fakephone::frame(lanReply(23, kPcOpenId).dump())}));
    ASSERT_TRUE(phone.ok());
    auto channel = channelFor({"", "not-an-address", goneAddress, phone.address()});
    ASSERT_TRUE(channel->preConnect());
    EXPECT_EQ(channel->getConnectIp(), phone.address());
    channel->disconnect();

    auto nowhere = channelFor({goneAddress});
    EXPECT_FALSE(nowhere->preConnect());
    EXPECT_EQ(nowhere->getConnectSteps(), "WCA:-1");
    EXPECT_TRUE(logged("tcpSocketBase init failed, id is 61626364"));
    EXPECT_FALSE(channelFor({""})->canPreConnect()) << "no address";
}

TEST_F(WlanChannel, APhoneAskingToConnectReachesThePcSuiteAndGetsBothReplies) {
    Connected c = connect();
    ASSERT_TRUE(c.link);
    const struct Case {
        const char* what;
        json request;
        json suiteAnswer;
        json result;
    } cases[] = {
        {"kind 24, the suite accepts", lanReply(24, kPcOpenId), suiteAccepts(), {{"retCode", 0}, {"retMsg", "OK"}}},
        {"the command alone", {{"cmd", "mobile_ask_connect_pc"}}, {{"code", "000000"}, {"data", {{"code", 7}, {"reason", "later"}}}},
         {{"retCode", 7}, {"retMsg", "later"}}},
        {"the suite refuses", lanReply(24, kPcOpenId), {{"code", "100001"}, {"data", "busy"}},
         {{"retCode", 20000}, {"retMsg", "UNKNOWN"}}},
    };
    std::size_t posts = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        answerWith(k.suiteAnswer);
        ASSERT_TRUE(c.link->writeJson(k.request));
        const auto ack = c.link->readJson(false);
        ASSERT_TRUE(ack);
        EXPECT_EQ(*ack, pcRecord(25));
        const auto result = c.link->readJson(false);
        ASSERT_TRUE(result);
        json expected = pcRecord(27);
        expected["extra_info"] = k.result.dump();
        EXPECT_EQ(*result, expected);
        const auto seen = suite.seen();
        ASSERT_EQ(seen.size(), ++posts);
        EXPECT_EQ(seen.back().uri, "/connectDevice");
        EXPECT_EQ(seen.back().body, R"({"deviceId":"61626364","eventId":"90817263","requestSource":"preconnect"})");
    }
    EXPECT_FALSE(logged(kPcOpenId));
    EXPECT_FALSE(logged(kPcAccount));
    c.channel->disconnect();
}

TEST_F(WlanChannel, AnswersOfThePhoneReachTheWaitingSubscriberAndMalformedOnesAreDropped) {
    Connected c = connect();
    ASSERT_TRUE(c.link);
    MsgSubscriber subscriber;
    c.channel->getMsgPublisher()->addSubscriber(&subscriber);
    // Dropped: no JSON, a type error, no "bytes", a frame too long for the channel.
    std::string tooLong = "PAY_LOAD_1";
    tooLong += std::string("\x00\x00\x13\x88", 4) + std::string(5000, 'x');
    ASSERT_TRUE(c.link->writeFrame("{not json"));
    ASSERT_TRUE(c.link->writeJson({{"bytes", "24"}}));
    ASSERT_TRUE(c.link->writeJson({{"cmd", 5}}));
    ASSERT_TRUE(c.link->writeRaw(tooLong));
    // Two answers in one write: both reach the subscriber, the later one stays.
    const std::string accepted = lanReply(1, kPcOpenId).dump();
    const std::string busy = lanReply(11, kPcOpenId).dump();
    ASSERT_TRUE(c.link->writeRaw(fakephone::frame(accepted) + fakephone::frame(busy)));
    ASSERT_TRUE(platform::testing::waitUntil([&] { return subscriber.getMsg() == busy; }));
    EXPECT_TRUE(logged("frame(s) longer than 1010 bytes dropped"));
    EXPECT_TRUE(logged("json parse_error"));
    EXPECT_TRUE(c.channel->isConnected()) << "bad messages do not end the channel";
    EXPECT_TRUE(c.link->staysQuiet(300ms)) << "nothing was taken for a request";
    c.channel->getMsgPublisher()->removeAllSubscribers();
    c.channel->disconnect();
}

// A phone that floods its channel with frames: each one is logged as a short excerpt at most, and
// beyond a few lines a second the rest of a channel's lines are only counted, so 50 MB of frames
// leave a log of a few kilobytes (the log line goes to the file and to standard error alike).
TEST_F(WlanChannel, AFloodOfFramesLeavesABoundedLog) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto pcEnd = std::make_shared<TcpSocketBase>();
    ASSERT_TRUE(pcEnd->adopt(fds[0]));
    auto channel = channelFor({"192.168.3.40"});
    MsgSubscriber last([](const std::string& m) { return m.find("the-last-frame") != std::string::npos; });
    channel->getMsgPublisher()->addSubscriber(&last);
    ASSERT_TRUE(channel->adoptConnection(pcEnd));
    const auto loggedBytes = [this] {
        const auto lines = tp.debugOutput().lines();
        return std::accumulate(lines.begin(), lines.end(), std::size_t{0},
                               [](std::size_t n, const std::string& l) { return n + l.size(); });
    };
    const std::size_t before = loggedBytes();

    json message = lanReply(1, kPcOpenId);
    message["padding"] = std::string(800, 'p');  // a whole frame of the channel, logged as it comes
    const std::string one = fakephone::frame(message.dump());
    std::string chunk;
    while (chunk.size() < (1u << 20)) chunk += one;
    constexpr std::size_t kFlood = 50u << 20;
    for (std::size_t sent = 0; sent < kFlood; sent += chunk.size()) {
        ASSERT_TRUE(platform::testing::sendAll(fds[1], chunk));
    }
    // The last frame, again until it is through (a full queue of the channel drops what comes).
    json end = lanReply(2, kPcOpenId);
    end["note"] = "the-last-frame";
    bool through = false;
    for (int i = 0; i < 120 && !through; ++i) {
        ASSERT_TRUE(platform::testing::sendAll(fds[1], fakephone::frame(end.dump())));
        through = last.waitMsg(1s);
    }
    ASSERT_TRUE(through) << "the channel did not take the whole flood";
    const std::size_t grown = loggedBytes() - before;
    EXPECT_LT(grown, 256u * 1024) << "50 MB of frames made " << grown << " bytes of log";
    EXPECT_FALSE(logged(std::string(600, 'p'))) << "a frame is logged as an excerpt";
    EXPECT_FALSE(logged(kPcOpenId));
    channel->getMsgPublisher()->removeAllSubscribers();
    channel->disconnect();
    ::close(fds[1]);
}

TEST_F(WlanChannel, APhoneThatVanishesEndsTheChannelAndIsReportedOnce) {
    Connected c = connect();
    ASSERT_TRUE(c.link);
    expectEndedByPhone(*c.channel, *c.link, EConnectType::WLAN);
    // The phone is back: a new attempt connects again.
    LanPhone again(lanPort(), answering(false, {fakephone::frame(lanReply(23, kPcOpenId).dump())}));
    auto channel = channelFor({again.address()});
    EXPECT_TRUE(channel->preConnect());
    channel->disconnect();
}

TEST_F(WlanChannel, ADisconnectOfThePcClosesTheLinkWithoutAReport) {
    Connected c = connect();
    ASSERT_TRUE(c.link);
    c.channel->disconnect();
    EXPECT_FALSE(c.channel->isConnected());
    EXPECT_EQ(c.channel->getClient(), nullptr);
    EXPECT_TRUE(c.link->waitClosed());
    EXPECT_FALSE(logged("Connection appear abnormal"));
    EXPECT_FALSE(PreConnectionAbnormalPublisher::getInstance().isRegistered(kPhoneId, EConnectType::WLAN));
    EXPECT_FALSE(c.channel->sendFrameData("{}"));
    EXPECT_TRUE(logged("client == null"));
}

// The connection center names the phone's LAN addresses, and the channel sends the account's open
// id to whatever it reaches: only an address a phone on one of the PC's own networks can have is
// dialled. Never the PC itself (its own addresses, loopback, the unspecified address), a
// broadcast or multicast address, nor one outside the PC's networks; the refusal is logged once.
TEST_F(WlanChannel, OnlyAddressesOnThePcsOwnNetworksAreDialled) {
    RUN_IN_OWN_NETWORK_NAMESPACE("10.77.0.2/24", "10.77.0.3/24");
    addLan("sim-eth", "10.77.0.2/24");

    // Where a dial must never arrive: the PC itself, on its LAN address and on loopback.
    const auto listen = [this](const char* address) {
        platform::testing::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(lanPort());
        ::inet_pton(AF_INET, address, &a.sin_addr);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address;
        EXPECT_EQ(::listen(fd.get(), 16), 0);
        return fd;
    };
    const platform::testing::Fd self = listen("10.77.0.2");
    const platform::testing::Fd loopback = listen("127.0.0.1");
    LanPhone phone("10.77.0.3", lanPort(), answering(false, {fakephone::frame(lanReply(23, kPcOpenId).dump())}));
    ASSERT_TRUE(phone.ok());

    auto channel = channelFor({"0.0.0.0", "127.0.0.1", "10.77.0.2", "10.77.0.0", "10.77.0.255", "255.255.255.255",
                               "224.0.0.251", "192.0.2.7", "10.77.1.3", "10.77.0.3"});
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(channel->preConnect()) << "round " << round;
        EXPECT_EQ(channel->getConnectIp(), "10.77.0.3");
        channel->disconnect();
    }
    EXPECT_EQ(phone.accepted(), 2);
    for (const int fd : {self.get(), loopback.get()}) {
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "a dial reached the PC itself";
    }
    EXPECT_EQ(loggedCount("not on one of this PC's networks"), 1u);
    EXPECT_FALSE(logged(kPcOpenId));
}

// The phone asks to connect and the PC suite drips its answer: the channel's disconnect (and so
// the service's stop) does not wait for that answer.
TEST_F(WlanChannel, ADisconnectEndsAPcSuiteRequestUnderWayAtOnce) {
    dripping::DrippingPeer drip;
    tp.host().editSettings().portTarnbox = drip.port();
    Connected c = connect();
    ASSERT_TRUE(c.link);
    ASSERT_TRUE(c.link->writeJson({{"cmd", "mobile_ask_connect_pc"}}));
    ASSERT_TRUE(platform::testing::waitUntil([&] { return drip.requests() >= 1; }, 10s));
    auto done = std::async(std::launch::async, [&c] { c.channel->disconnect(); });
    // A disconnect that waited for the answer would end only at the request's 30 s time-out.
    const bool quick = done.wait_for(15s) == std::future_status::ready;
    drip.stop();  // lets a disconnect that waits for the answer end, so the test ends
    done.wait();
    EXPECT_TRUE(quick) << "the disconnect waited for the PC suite";
}

namespace {

// Keeps the channel's record busy: a list refresh copying a large record into it over and over, as
// the remembered-device merges do while attempts run. Between the copies it pauses as long as a copy
// took: it takes half a processor at most, and leaves the attempt's own threads theirs on a busy
// machine (without the pause, the attempt could miss its handshake bound there).
struct RecordRefresher {
    explicit RecordRefresher(const std::shared_ptr<WlanFarawayDevice>& channel) {
        FarawayDeviceBase::Record big = channel->record();
        big.ext = json::array();
        for (int i = 0; i < 200000; ++i) big.ext.push_back(i);
        thread = std::thread([this, channel, big] {
            while (!stop.load()) {
                const auto began = std::chrono::steady_clock::now();
                channel->copyInfo(big);
                std::this_thread::sleep_for(std::chrono::steady_clock::now() - began);
            }
        });
    }
    ~RecordRefresher() {
        stop = true;
        thread.join();
    }
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Looks until the channel shows connected or the attempt is over. It yields between its looks, so
// that on a busy machine it never keeps the attempt from a processor.
void watchForConnected(const std::atomic<bool>& attemptOver, WlanFarawayDevice& channel) {
    while (!attemptOver.load() && !channel.isConnected()) std::this_thread::yield();
}

}  // namespace

TEST_F(WlanChannel, AChannelCountsAsConnectedOnlyOnceItsEndWouldBeReported) {
    LanPhone phone(lanPort(), answering(false, {fakephone::frame(lanReply(23, kPcOpenId).dump())}));
    ASSERT_TRUE(phone.ok());
    auto channel = channelFor({phone.address()});
    RecordRefresher refresher(channel);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> attemptOver{false};
        std::atomic<int> seenUnregistered{0};
        std::thread observer([&] {
            watchForConnected(attemptOver, *channel);
            if (channel->isConnected() &&
                !PreConnectionAbnormalPublisher::getInstance().isRegistered(kPhoneId, EConnectType::WLAN)) {
                ++seenUnregistered;
            }
        });
        const bool connected = channel->preConnect();
        attemptOver = true;
        observer.join();
        ASSERT_TRUE(connected);
        EXPECT_EQ(seenUnregistered.load(), 0) << "connected before the end of the channel would be reported";
        channel->disconnect();
    }
}

TEST_F(WlanChannel, ADisconnectWhileTheChannelOpensLeavesNothingBehind) {
    LanPhone phone(lanPort(), answering(false, {fakephone::frame(lanReply(23, kPcOpenId).dump())}));
    ASSERT_TRUE(phone.ok());
    auto channel = channelFor({phone.address()});
    RecordRefresher refresher(channel);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> attemptOver{false};
        std::thread caller([&] {
            // Disconnects as soon as the channel shows connected (or once the attempt is over).
            watchForConnected(attemptOver, *channel);
            channel->disconnect();
        });
        const bool connected = channel->preConnect();
        attemptOver = true;
        caller.join();
        // Whichever came first, the disconnect is the last word: nothing is left open or registered.
        EXPECT_FALSE(channel->isConnected()) << "preConnect answered " << connected;
        EXPECT_EQ(channel->getClient(), nullptr);
        EXPECT_FALSE(PreConnectionAbnormalPublisher::getInstance().isRegistered(kPhoneId, EConnectType::WLAN));
    }
    // The channel still opens afterwards.
    EXPECT_TRUE(channel->preConnect());
    channel->disconnect();
}

TEST_F(WlanChannel, IsSameWifiComparesThePcsNetworkWithThePhonesNetworks) {
    auto& world = tp.host().simWorld();
    world.adapters().addAdapter([] {
        platform::AdapterInfo a;
        a.name = "{wifi}";
        a.description = "Demo Wi-Fi 6E Adapter 160MHz";
        a.type = platform::AdapterType::Wifi;
        a.mac = {0x70, 0x1A, 0xB8, 0x0A, 0x0B, 0x0C};
        platform::Ipv4Address ip;
        platform::parseIpv4("192.168.3.25/24", ip);
        a.ipv4.push_back(ip);
        a.status = platform::AdapterStatus::Up;
        return a;
    }());
    auto phoneOnHome = std::make_shared<WlanFarawayDevice>(*record(entry({"192.168.3.40"}, kPhoneBluetoothText, "HomeNet")));
    auto phoneElsewhere = std::make_shared<WlanFarawayDevice>(*record(entry({"10.1.1.4"}, kPhoneBluetoothText, "Office")));
    EXPECT_FALSE(phoneOnHome->isSameWifi()) << "the PC is not joined to any network";
    ASSERT_TRUE(world.wlan().connect("{w}", {"HomeNet", "HomeNet"}, 6));
    EXPECT_TRUE(phoneOnHome->isSameWifi());
    EXPECT_FALSE(phoneElsewhere->isSameWifi());
}
