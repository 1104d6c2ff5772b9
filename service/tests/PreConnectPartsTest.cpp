/*
 * Checks the small building blocks of the pre-connect feature on their own: cutting a byte stream
 * into framed payloads, a bounded message queue, handing messages to waiting subscribers, masking
 * identity values in logs, and posting the device list event at most once per gap. Log text is
 * read back through TestPlatform's debug output. The event tests share a fixture with a fake HTTP
 * peer and a clock moved by hand.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeviceHandler/IFarawayDevice.h"
#include "EventNotify/MsgPublisher.h"
#include "LocalHttpSupport.h"
#include "PreConnect/DeviceListBuryPoint.h"
#include "PreConnect/FrameAssembler.h"
#include "PreConnect/PreConnectLog.h"
#include "TestPlatform.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Builds one frame as the assembler expects it: a 10-byte magic, the payload length as four bytes
// with the highest first, then the payload. For "ok" the length bytes are 0, 0, 0, 2 and the whole
// frame is 16 bytes.
std::string frame(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out = "PAY_LOAD_1";
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    out.append(payload);
    return out;
}

}  // namespace

TEST(FrameAssembler, FramesComeWholeHoweverTheBytesArrive) {
    const std::string a = frame(R"({"bytes":[1]})");
    // The explicit length of 9 keeps the zero byte and what follows; a plain literal would stop at
    // "with".
    const std::string b = frame(std::string("with\0zero", 9));
    const std::string empty = frame("");
    const std::string stream = a + b + empty + a;
    // Every way of cutting the stream in two, and byte by byte.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        FrameAssembler assembler(1010);
        auto first = assembler.feed(std::string_view(stream).substr(0, cut));
        auto second = assembler.feed(std::string_view(stream).substr(cut));
        std::vector<std::string> got = first.payloads;
        got.insert(got.end(), second.payloads.begin(), second.payloads.end());
        ASSERT_EQ(got, (std::vector<std::string>{R"({"bytes":[1]})", std::string("with\0zero", 9), "", R"({"bytes":[1]})"}))
            << "cut at " << cut;
        EXPECT_EQ(assembler.pendingBytes(), 0u);
    }
    FrameAssembler oneByOne(1010);
    std::size_t n = 0;
    // The view points at the loop's own variable, so the assembler has to copy what it still
    // needs; the byte is gone by the next turn.
    for (char c : stream) n += oneByOne.feed(std::string_view(&c, 1)).payloads.size();
    EXPECT_EQ(n, 4u);
}

TEST(FrameAssembler, OversizeFramesAndStrayBytesAreSkippedWithinTheBound) {
    // The bound of 10 counts payload bytes alone. An oversize frame counts once under oversize and
    // adds nothing to the skipped bytes, while junk or a broken magic counts byte by byte:
    // "PAY_LOAX" gives 8. "PAY_LO" gives 0, as it may still grow into a magic.
    const struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> payloads;
        std::size_t oversize;
        std::size_t skipped;
    } cases[] = {
        {"one byte over the bound, then a frame", frame(std::string(11, 'x')) + frame("ok"), {"ok"}, 1, 0},
        {"exactly the bound", frame(std::string(10, 'y')), {std::string(10, 'y')}, 0, 0},
        {"a length of 4 GiB announced", std::string("PAY_LOAD_1\xFF\xFF\xFF\xFF", 14) + "abc", {}, 1, 0},
        {"stray bytes before a frame", "junk" + frame("ok"), {"ok"}, 0, 4},
        {"a broken magic", "PAY_LOAX" + frame("ok"), {"ok"}, 0, 8},
        {"a magic's start at the end", "PAY_LO", {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FrameAssembler assembler(10);
        const auto r = assembler.feed(c.bytes);
        EXPECT_EQ(r.payloads, c.payloads);
        EXPECT_EQ(r.oversizeFrames, c.oversize);
        EXPECT_EQ(r.skippedBytes, c.skipped);
        // At most one header, 10 bytes of magic and 4 of length, plus one payload at the bound may
        // stay buffered, even after 4 GiB were announced.
        EXPECT_LE(assembler.pendingBytes(), 14u + 10u);
    }
}

TEST(SafeMessageQueue, FirstInFirstOutWithinItsBound) {
    SafeMessageQueue q;
    std::string out = "untouched";
    EXPECT_FALSE(q.pop(out));
    EXPECT_EQ(out, "untouched");
    for (std::size_t i = 0; i < SafeMessageQueue::kMaxMessages; ++i) EXPECT_TRUE(q.push(std::to_string(i)));
    EXPECT_FALSE(q.push("one too many"));
    EXPECT_EQ(q.size(), SafeMessageQueue::kMaxMessages);
    ASSERT_TRUE(q.pop(out));
    EXPECT_EQ(out, "0");
    q.clear();
    EXPECT_TRUE(q.empty());
}

TEST(MsgPublisher, SubscribersGetTheLastMessageUntilRemoved) {
    platform::testing::TestPlatform tp;
    MsgPublisher publisher;
    publisher.notifySubscribers("nobody listens");
    // Text that does not parse is logged by its size alone: "nobody listens" has 14 characters.
    EXPECT_TRUE(tp.debugOutput().contains("notifySubscribers msg is: (14 bytes, not JSON)"));

    MsgSubscriber s;
    EXPECT_FALSE(s.hasMsg());
    EXPECT_EQ(s.getMsg(), "");
    EXPECT_FALSE(s.waitMsg(10ms));
    publisher.addSubscriber(&s);
    publisher.addSubscriber(&s);  // twice: gets each message twice, holds it once
    publisher.notifySubscribers(R"({"bytes":[1]})");
    // Replaces the first message, as a subscriber holds one at a time. The subscriber gets the
    // real id, the log line the mask.
    publisher.notifySubscribers(R"({"bytes":[2],"open_Id":"secret-open-id"})");
    EXPECT_TRUE(s.hasMsg());
    EXPECT_TRUE(s.waitMsg(0ms));
    EXPECT_EQ(s.getMsg(), R"({"bytes":[2],"open_Id":"secret-open-id"})");
    EXPECT_FALSE(tp.debugOutput().contains("secret-open-id"));
    EXPECT_TRUE(tp.debugOutput().contains(R"(notifySubscribers msg is: {"bytes":[2],"open_Id":"****"})"));

    // One removal drops both entries made by the double subscription.
    publisher.removeSubscriber(&s);
    EXPECT_EQ(publisher.subscriberCount(), 0u);
    publisher.notifySubscribers(R"({"bytes":[3]})");
    EXPECT_EQ(s.getMsg(), R"({"bytes":[2],"open_Id":"secret-open-id"})");
    publisher.removeAllSubscribers();
    EXPECT_EQ(publisher.subscriberCount(), 0u);
}

TEST(MsgPublisher, AWaitingSubscriberWakesWhenTheAnswerArrives) {
    platform::testing::TestPlatform tp;
    MsgPublisher publisher;
    MsgSubscriber s;
    publisher.addSubscriber(&s);
    // The notification may come before or during the wait; both must pass, because a message
    // already held ends the wait at once.
    std::thread t([&] { publisher.notifySubscribers(R"({"bytes":[1]})"); });
    EXPECT_TRUE(s.waitMsg(10s));
    t.join();
    publisher.removeAllSubscribers();
}

TEST(PreConnectLog, IdentityValuesAreMaskedAtAnyDepth) {
    // The parsed object is written back with sorted keys, so account moves ahead of list. An empty
    // value stays empty and deviceId is left readable.
    EXPECT_EQ(preconnectlog::masked(std::string(R"({"a":1,"param":{"openId":"x","accountName":"y","deviceId":"z"},"list":[{"token":"t"}],"account":""})")),
              R"({"a":1,"account":"","list":[{"token":"****"}],"param":{"accountName":"****","deviceId":"z","openId":"****"}})");
    EXPECT_EQ(preconnectlog::masked(std::string("{\"open_Id\":\"cut")), "(15 bytes, not JSON)");
}

namespace {

// Member order matters: the peer's handler reads m, status and body, and the platform's setup
// needs the peer's port and the clock, so each is built before its user and destroyed after it.
struct BuryPointGate : ::testing::Test {
    std::mutex m;
    int status = 200;
    std::string body = R"({"code":"000000"})";
    localhttp::FakeHttpPeer suite{[this](const localhttp::FakeHttpPeer::Seen&) {
        std::lock_guard lock(m);
        return localhttp::FakeHttpPeer::Answer{status, body};
    }};
    platform::testing::ManualClock clock;
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) {
        h.useClock(clock);
        h.editSettings().portTarnbox = suite.port();
    }};
    DeviceListBuryPoint gate;

    void answer(std::string b) {
        std::lock_guard lock(m);
        body = std::move(b);
    }
    std::size_t posts() { return suite.seen().size(); }
};

const json kReply = {{"code", 0},
                     {"msg", "ok"},
                     {"data", {{{"type", 1}, {"model", "A"}}, {{"type", 2}, {"model", "B"}}, {{"type", 3}, {"model", "C"}}}}};

}  // namespace

TEST_F(BuryPointGate, TheDeviceListEventIsExact) {
    // Each model and each known type is followed by a #, the last one too; types 1, 2 and 3 become
    // phone, pad and pc.
    EXPECT_EQ(DeviceListBuryPoint::buildEvent(kReply, 321).dump(),
              R"([{"eventId":"R688|10269","params":{"device_model":"A#B#C#","duration":321,"num":3,"type":"phone#pad#pc#"},"type":1}])");
    EXPECT_EQ(DeviceListBuryPoint::buildEvent(json::object(), 5).dump(),
              R"([{"eventId":"R688|10269","params":{"device_model":"","duration":5,"num":0,"type":""},"type":1}])");
    // num counts all three entries, even the bare 7. Type 9 has no name, and "1" as text is not
    // taken for the number 1, so the type list stays empty.
    const json odd = {{"data", {{{"type", 9}, {"model", "D"}}, {{"type", "1"}}, 7}}};
    EXPECT_EQ(DeviceListBuryPoint::buildEvent(odd, 1)[0]["params"],
              json({{"device_model", "D#"}, {"duration", 1}, {"num", 3}, {"type", ""}}));
}

TEST_F(BuryPointGate, PostedAtMostOnceADayAndAgainAfterARefusal) {
    answer(R"({"code":"100001","data":"not now"})");
    EXPECT_FALSE(gate.sendDeviceListBuryPoint(kReply, 10));
    answer(R"({"code":"000000"})");
    EXPECT_TRUE(gate.sendDeviceListBuryPoint(kReply, 10)) << "the refusal left the gate open";
    ASSERT_EQ(posts(), 2u);
    EXPECT_EQ(suite.seen().back().uri, "/buryPoint");
    EXPECT_EQ(suite.seen().back().body, DeviceListBuryPoint::buildEvent(kReply, 10).dump());

    clock.advanceMs(3600 * 1000);
    EXPECT_FALSE(gate.sendDeviceListBuryPoint(kReply, 10)) << "an hour later";
    // Brings the time since the accepted post to kGapMs - 1, which is still refused; the further 1
    // ms below reaches kGapMs, where the gate opens.
    clock.advanceMs(DeviceListBuryPoint::kGapMs - 3600 * 1000 - 1);
    EXPECT_FALSE(gate.sendDeviceListBuryPoint(kReply, 10)) << "a day later, to the millisecond";
    EXPECT_EQ(posts(), 2u);
    clock.advanceMs(1);
    EXPECT_TRUE(gate.sendDeviceListBuryPoint(kReply, 10)) << "a day and a millisecond later";
    EXPECT_EQ(posts(), 3u);
    EXPECT_FALSE(gate.sendDeviceListBuryPoint(kReply, 10));
    EXPECT_EQ(posts(), 3u);
}
