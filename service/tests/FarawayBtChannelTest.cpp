#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConnectStateFlags.h"
#include "DeviceHandler/BtFarawayDevice.h"
#include "EventNotify/MsgPublisher.h"
#include "PreConnect/PreConnectionAbnormalPublisher.h"
#include "PreconnectWorld.h"
#include "TestPlatform.h"

using namespace std::chrono_literals;
using fakephone::BtPhone;
using fakephone::PhoneLink;
using nlohmann::json;
using namespace preconnecttest;

namespace {

struct BtChannel : ::testing::Test, PreconnectWorld {
    platform::sim::SimRfcomm& rfcomm = tp.host().simWorld().rfcomm();

    std::shared_ptr<BtFarawayDevice> channelFor(const std::string& bluetooth = kPhoneBluetoothText) {
        return std::make_shared<BtFarawayDevice>(*record(entry({"192.168.3.40"}, bluetooth)));
    }
    // Offers the service that the channel looks for, at the address the default record carries.
    // The script plays the phone's part for each link, and the service lasts as long as the
    // returned object.
    std::unique_ptr<BtPhone> phone(fakephone::Script script) {
        return std::make_unique<BtPhone>(rfcomm, kPhoneBluetooth, BtFarawayDevice::kPhoneServiceClass, std::move(script));
    }
    static std::string answer(const json& reply) { return fakephone::frame(reply.dump()); }

    // Members are destroyed in reverse order: the link is released first, then the channel, and
    // the phone with its service last.
    struct Connected {
        std::unique_ptr<BtPhone> phone;
        std::shared_ptr<BtFarawayDevice> channel;
        std::shared_ptr<PhoneLink> link;
    };
    // Completes a handshake with one accepted answer. ASSERT macros cannot be used in a function
    // that returns a value, so a failure is only noted here and callers have to check link before
    // using it.
    Connected connect() {
        Connected c;
        c.phone = phone(answering(true, {answer(btReply(1, kPcOpenId))}));
        c.channel = channelFor();
        EXPECT_TRUE(c.channel->preConnect());
        // The phone shelves a link only after its script has returned, so from here on the test
        // alone reads and writes the phone's side.
        c.link = c.phone->links().wait(0);
        EXPECT_TRUE(c.link);
        return c;
    }
};

}  // namespace

TEST_F(BtChannel, TheHandshakeRequestCarriesThePcAndTheUsersPick) {
    // Written on the phone's thread and declared before the phone, whose destructor joins that
    // thread. The reply goes out after the assignment, so once preConnect() has succeeded the
    // value is complete.
    json seen;
    auto p = phone([&](PhoneLink& link) {
        if (auto j = link.readJson(true)) seen = *j;
        link.writeJson(btReply(0, kPcOpenId));
    });
    auto channel = channelFor();
    channel->setConnectNow(true);
    ASSERT_TRUE(channel->preConnect());
    ASSERT_TRUE(seen.is_object());
    ASSERT_TRUE(seen["reqId"].is_string());
    EXPECT_FALSE(seen["reqId"].get<std::string>().empty());
    // The id differs from run to run, so it is checked for being a non-empty string and then
    // removed to let the rest be compared exactly.
    seen.erase("reqId");
    EXPECT_EQ(seen, json({{"cmd", "device_info"},
                          {"param",
                           {{"accountName", kPcAccount},
                            {"deviceId", kPcBusinessId},
                            {"deviceName", pcName()},
                            {"deviceType", "pc"},
                            {"isConnectNow", true},
                            {"openId", kPcOpenId}}},
                          {"version", "1"}}));
    EXPECT_TRUE(channel->isConnected());
    EXPECT_EQ(channel->getConnectIp(), "");
    EXPECT_EQ(channel->connectCount.load(), 0);
    EXPECT_TRUE(logged("$$[Statistical][preconnectionspeed][bt][node4][61626364]$$"));
    channel->disconnect();
}

TEST_F(BtChannel, HandshakeAnswersAcceptedAndRefused) {
    // Two variants of a good answer: one lacks the openId and is accepted, the other has it as a
    // number and is refused.
    json noOpenId = btReply(1, kPcOpenId);
    noOpenId["data"].erase("openId");
    json numericOpenId = btReply(1, kPcOpenId);
    numericOpenId["data"]["openId"] = 5;
    // pieces are the phone's successive answers and steps lists the step texts allowed afterwards.
    // The remaining fields are the state expected on the channel, whether or not the handshake was
    // accepted.
    const struct Case {
        const char* what;
        std::vector<std::string> pieces;
        bool connectNow;
        bool accepted;
        std::vector<std::string> steps;
        int connectCount;
        bool overRange;
        bool blocked;
    } cases[] = {
        {"one connection, the PC's open id", {answer(btReply(1, kPcOpenId))}, false, true, {""}, 1, false, false},
        {"no open id: accepted", {answer(noOpenId)}, false, true, {""}, 1, false, false},
        {"two connections, picked by the user", {answer(btReply(2, kPcOpenId))}, true, true, {""}, 2, true, false},
        {"two connections, not picked", {answer(btReply(2, kPcOpenId)), answer(btReply(2, kPcOpenId))}, false, false,
         {"BPD:-1"}, 2, true, true},
        {"three connections, picked", {answer(btReply(3, kPcOpenId)), answer(btReply(3, kPcOpenId))}, true, false,
         {"BPD:-1"}, 3, true, true},
        {"refused first, accepted second", {answer(btReply(2, kPcOpenId)), answer(btReply(0, kPcOpenId))}, false, true,
         {""}, 0, false, false},
        {"another open id, twice", {answer(btReply(1, "other")), answer(btReply(1, "other"))}, false, false, {"BPD:-1"},
         1, false, false},
        {"a numeric open id, twice", {answer(numericOpenId), answer(numericOpenId)}, false, false, {"BPD:-1"}, 1, false,
         false},
        {"a code other than 0000, twice", {answer({{"code", "0001"}}), answer({{"code", 0}})}, false, false, {"BPD:-1"}, 0,
         false, false},
        {"a refusal, twice", {fakephone::frame("#bri"), fakephone::frame("#bri{\"code\":\"0000\"}")}, false, false,
         {"BPD:-1"}, 0, false, false},
        {"a count of another type, twice", {answer({{"code", "0000"}, {"data", {{"connectCount", "1"}}}}),
                                             answer({{"code", "0000"}, {"data", {{"connectCount", 5e9}}}})},
         false, false, {"BPD:-1"}, 0, false, false},
        {"garbage, no frame", {"garbage without a frame"}, false, false, {"BRD:-1"}, 0, false, false},
        {"one refused answer and silence", {answer(btReply(1, "other"))}, false, false, {"BRD:-1"}, 1, false, false},
        {"silence", {}, false, false, {"BRD:-1"}, 0, false, false},
    };
    // Rows with two refused answers end in "BPD:-1"; rows where a usable frame fails to arrive end
    // in "BRD:-1". The count follows the last valid answer: in "refused first, accepted second" it
    // goes from 2 to 0, which leaves both the over-range and the blocked flag false. A count of 2
    // is accepted only with connectNow, and 3 is refused even then.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new phone and channel for each row keep counts and flags from leaking into the next.
        // The old phone withdraws its service when it is destroyed, before the next row registers
        // one at the same address.
        auto p = phone(answering(true, c.pieces));
        auto channel = channelFor();
        channel->setConnectNow(c.connectNow);
        EXPECT_EQ(channel->preConnect(), c.accepted);
        EXPECT_EQ(channel->isConnected(), c.accepted);
        EXPECT_NE(std::find(c.steps.begin(), c.steps.end(), channel->getConnectSteps()), c.steps.end())
            << channel->getConnectSteps();
        EXPECT_EQ(channel->connectCount.load(), c.connectCount);
        EXPECT_EQ(channel->isMobileBTConnectOverRange.load(), c.overRange);
        EXPECT_EQ(channel->isAutoPreconnectBlocked(), c.blocked);
        channel->disconnect();
    }
    EXPECT_TRUE(logged("the phone's device-info answer carries no openId: accepted"));
    EXPECT_FALSE(logged(kPcOpenId)) << "the open id never reaches the log";
    EXPECT_FALSE(logged(kPcAccount));
}

TEST_F(BtChannel, APhoneThatClosesAtOnceOrIsNotThereFails) {
    {
        auto p = phone([](PhoneLink& link) { link.close(); });
        auto channel = channelFor();
        EXPECT_FALSE(channel->preConnect());
        const std::string steps = channel->getConnectSteps();
        // Both texts are possible because the phone's close races with the PC's first write:
        // either the write fails or the read after it does.
        EXPECT_TRUE(steps == "BRD:-1" || steps == "BSD:-1") << steps;
    }
    // The phone above has left its scope and taken its service with it, so the connection itself
    // fails.
    auto nowhere = channelFor();
    EXPECT_FALSE(nowhere->preConnect()) << "no phone offers the service";
    EXPECT_EQ(nowhere->getConnectSteps(), "BCB:-1");

    // An empty address gives the same step text as an absent phone; the log line below tells the
    // two apart.
    auto noAddress = channelFor("");
    EXPECT_FALSE(noAddress->hasAddress());
    EXPECT_FALSE(noAddress->canPreConnect());
    EXPECT_FALSE(noAddress->preConnect());
    EXPECT_EQ(noAddress->getConnectSteps(), "BCB:-1");
    EXPECT_TRUE(logged("bluetooth is empty."));
}

TEST_F(BtChannel, CanPreConnectNeedsAWlanInterfaceAndUsableBluetooth) {
    auto channel = channelFor();
    EXPECT_TRUE(channel->canPreConnect());
    ConnectStateFlags::getInstance().setBluetoothAvailable(false);
    EXPECT_FALSE(channel->canPreConnect());
    // Switched back on so that the next check fails for the missing interface alone. The flags
    // object is shared by the whole process, so a value left false would also reach later tests.
    ConnectStateFlags::getInstance().setBluetoothAvailable(true);
    tp.host().simWorld().wlan().removeInterface("{w}");
    EXPECT_FALSE(channel->canPreConnect());
}

TEST_F(BtChannel, APhoneAskingToConnectReachesThePcSuiteWithItsRequestId) {
    Connected c = connect();
    ASSERT_TRUE(c.link);
    // The request id has to come back with its JSON type intact: "r-1" stays a string and 42 a
    // number, both in the posted body and in the reply. In the second row the suite's unfamiliar
    // code appears as retCode 20000 with "UNKNOWN", while the outer code remains "0000" because
    // the command itself was handled.
    const struct Case {
        const char* what;
        json request;
        json suiteAnswer;
        std::string body;
        json reply;
    } cases[] = {
        {"the command",
         {{"cmd", "mobile_ask_connect_pc"}, {"reqId", "r-1"}},
         suiteAccepts(),
         R"({"deviceId":"61626364","eventId":"r-1","requestSource":"preconnect"})",
         {{"cmd", "mobile_ask_connect_pc"}, {"code", "0000"}, {"data", {{"retCode", 0}, {"retMsg", "OK"}}}, {"reqId", "r-1"}}},
        {"kind 24 under another command, a numeric request id",
         {{"cmd", "other"}, {"bytes", {24}}, {"reqId", 42}},
         {{"code", "200000"}},
         R"({"deviceId":"61626364","eventId":42,"requestSource":"preconnect"})",
         {{"cmd", "other"}, {"code", "0000"}, {"data", {{"retCode", 20000}, {"retMsg", "UNKNOWN"}}}, {"reqId", 42}}},
    };
    // The suite keeps its requests across rows, so the expected total rises by one per row.
    std::size_t posts = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        answerWith(k.suiteAnswer);
        ASSERT_TRUE(c.link->writeJson(k.request));
        // The reply carries the suite's result, so the post has been made by the time it arrives
        // and the suite's record can be read without waiting.
        const auto reply = c.link->readJson(true);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, k.reply);
        const auto seen = suite.seen();
        ASSERT_EQ(seen.size(), ++posts);
        EXPECT_EQ(seen.back().uri, "/connectDevice");
        EXPECT_EQ(seen.back().body, k.body);
    }
    // Without a request id it is malformed: dropped, nothing posted.
    ASSERT_TRUE(c.link->writeJson({{"cmd", "mobile_ask_connect_pc"}}));
    // Proving that nothing is sent takes a bounded wait; the suite's count is compared afterwards,
    // when a wrong post would have had time to arrive.
    EXPECT_TRUE(c.link->staysQuiet(1500ms));
    EXPECT_EQ(suite.seen().size(), posts);
    c.channel->disconnect();
}

TEST_F(BtChannel, APhonesDisconnectIsAnsweredAndBlocksTheAutomaticPreConnect) {
    Connected c = connect();
    ASSERT_TRUE(c.link);
    // The count of 3 arrives in the phone's request rather than in a handshake answer, yet it sets
    // the over-range flag and the block in the same way.
    ASSERT_TRUE(c.link->writeJson({{"cmd", "disconnect"}, {"reqId", "d-9"}, {"param", {{"connectCount", 3}}}}));
    const auto reply = c.link->readJson(true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, json({{"cmd", "disconnect"}, {"code", "0000"}, {"data", {{"deviceId", kPcBusinessId}}}, {"reqId", "d-9"}}));
    EXPECT_EQ(c.channel->connectCount.load(), 3);
    EXPECT_TRUE(c.channel->isMobileBTConnectOverRange.load());
    EXPECT_TRUE(c.channel->isAutoPreconnectBlocked());
    EXPECT_TRUE(c.channel->isConnected()) << "the phone ends the link itself";
    // Malformed ones change nothing and get no answer.
    ASSERT_TRUE(c.link->writeJson({{"cmd", "disconnect"}, {"reqId", 5}}));
    // Here the id is a valid string and only the count has the wrong type; the stored count must
    // stay at 3.
    ASSERT_TRUE(c.link->writeJson({{"cmd", "disconnect"}, {"reqId", "d-10"}, {"param", {{"connectCount", "many"}}}}));
    EXPECT_TRUE(c.link->staysQuiet(1500ms));
    EXPECT_EQ(c.channel->connectCount.load(), 3);
    c.link->close();
    // The channel notices the closed link on its own time, so the state is polled instead of read
    // once.
    ASSERT_TRUE(platform::testing::waitUntil([&] { return !c.channel->isConnected(); }));
    c.channel->disconnect();
}

TEST_F(BtChannel, ConnectPrimaryRepliesGoToTheSubscriberOthersAreDropped) {
    Connected c = connect();
    ASSERT_TRUE(c.link);
    MsgSubscriber subscriber;
    c.channel->getMsgPublisher()->addSubscriber(&subscriber);
    ASSERT_TRUE(c.link->writeJson(json::array({1, 2})));
    ASSERT_TRUE(c.link->writeJson({{"cmd", 7}}));
    ASSERT_TRUE(c.link->writeJson({{"cmd", "something_else"}}));
    // Kept as text and sent with writeFrame(), because the subscriber is expected to receive the
    // payload unchanged and a trip through json could alter it.
    const std::string primary = R"({"cmd":"connect_primary","code":"0000","data":{"ip":"192.168.49.7"}})";
    ASSERT_TRUE(c.link->writeFrame(primary));
    // The array, the numeric cmd and the unknown command were sent earlier on the same link, so
    // they are handled before this message and must not be what the subscriber ends up holding.
    ASSERT_TRUE(subscriber.waitMsg(10s));
    EXPECT_EQ(subscriber.getMsg(), primary);
    // The publisher holds a raw pointer and the subscriber is destroyed before the channel, so it
    // has to be removed first.
    c.channel->getMsgPublisher()->removeAllSubscribers();
    c.channel->disconnect();
}

TEST_F(BtChannel, APhoneThatVanishesEndsTheChannelAndIsReportedOnce) {
    Connected c = connect();
    ASSERT_TRUE(c.link);
    expectEndedByPhone(*c.channel, *c.link, EConnectType::Bluetooth);
}
