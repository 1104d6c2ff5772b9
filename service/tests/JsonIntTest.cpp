/*
 * Checks that JSON numbers outside the range of int end in an error instead of a wrapped value.
 * The conversion is tested first by itself, then through the two ways a request comes in: the
 * command handler, called directly, and the Worker's LAN receive, fed over a local socket pair. In
 * both, a bad number must yield no reply and leave nothing marked busy, so the next request can
 * still be served.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "MsgHandler/MsgHandler.h"
#include "OwnAccount.h"
#include "PayloadFrame.h"
#include "TestPlatform.h"
#include "Utils/JsonInt.h"
#include "Worker.h"

using nlohmann::json;

TEST(JsonInt, ReadsWhatAnIntHoldsAndRefusesTheRest) {
    struct Case {
        const char* text;
        std::optional<int> expected;  // nullopt: a JSON error
    };
    // The fraction is cut toward zero before the range counts: 2147483647.9 still gives
    // 2147483647, while 2147483648.0 is refused. 18446744073709551615 is the largest unsigned
    // 64-bit value, which a plain cast would turn into -1.
    const Case cases[] = {
        {"7", 7},
        {"-7", -7},
        {"2147483647", 2147483647},
        {"-2147483648", INT_MIN},
        {"1.9", 1},
        {"-1.9", -1},
        {"2147483647.9", 2147483647},
        {"-2147483648.9", INT_MIN},
        {"true", 1},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"5e9", std::nullopt},
        {"-1e300", std::nullopt},
        {"2147483648.0", std::nullopt},
        {"\"7\"", std::nullopt},
        {"null", std::nullopt},
        {"[7]", std::nullopt},
    };
    for (const auto& c : cases) {
        const json value = json::parse(c.text);
        if (c.expected) {
            EXPECT_EQ(osko::jsonint::toInt(value), *c.expected) << c.text;
        } else {
            // The library's base exception is expected, so a wrong type and a number out of range
            // may throw different classes derived from it.
            EXPECT_THROW(osko::jsonint::toInt(value), json::exception) << c.text;
        }
    }
    EXPECT_EQ(osko::jsonint::toIntList(json::parse("[0, 3.5, -2]")), (std::vector<int>{0, 3, -2}));
    // One bad element fails the whole list; the valid 0 before it is not returned.
    EXPECT_THROW(osko::jsonint::toIntList(json::parse("[0, 5e9]")), json::exception);
    EXPECT_THROW(osko::jsonint::toIntList(json::parse("{\"a\":0}")), json::exception);
}

TEST(JsonInt, AHandOffResultOutOfRangeEndsTheRequestWithoutAReply) {
    platform::testing::TestPlatform tp;
    osko::Worker worker;
    MsgHandler handler;
    handler.setWorker(&worker);
    std::string reply;
    // Each of the two arguments is put out of range in turn, the other staying valid, so both
    // conversions are covered.
    EXPECT_EQ(handler.Start(R"({"event":"reportNFCConnectResult","args":[5e9,1]})", reply, ownaccount::caller()), DispatchResult::NoReply);
    EXPECT_EQ(handler.Start(R"({"event":"reportNFCConnectResult","args":[0,-1e300]})", reply, ownaccount::caller()), DispatchResult::NoReply);
    // The busy mark went with the failed request.
    ASSERT_EQ(handler.Start(R"({"event":"reportNFCConnectResult","args":[0,1]})", reply, ownaccount::caller()), DispatchResult::Reply);
    EXPECT_NE(reply.find(R"("error":0)"), std::string::npos) << reply;
}

TEST(JsonInt, ALanRequestWithNumbersOutOfRangeIsDroppedAndLeavesTheWorkerFree) {
    platform::testing::TestPlatform tp;
    osko::Worker worker;
    // The bad number sits in a different place each time: in the bytes list, in the JSON text
    // nested inside extra_info, and in the top-level type.
    const std::string requests[] = {
        R"({"service_id":"com.osko.share.CONNECT_PC","bytes":[5e9]})",
        R"({"service_id":"com.osko.tarnbox.SERVICE","bytes":[0],"target_id":"ABCDEFGH","deviceName":"x",)"
        R"("open_Id":"","account":"","extra_info":"{\"deviceType\":1e300}"})",
        R"({"service_id":"com.osko.share.CONNECT_PC","bytes":[0],"target_id":"ABCDEFGH","deviceName":"x",)"
        R"("open_Id":"","account":"","type":-4e12})",
    };
    for (const auto& request : requests) {
        std::string frame;
        ASSERT_TRUE(PayloadFrame::build(request, PayloadFrame::kLanFrameSize, frame));
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        // The frame is sent before the receive call because both run on this thread; the socket
        // buffer holds it until then.
        ASSERT_EQ(::send(pair[1], frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
        worker.recvTcp("127.0.0.1", pair[0]);
        char buffer[64];
        // Zero means end of stream. A socket still open but silent would give -1 under
        // MSG_DONTWAIT, and a reply a positive count.
        EXPECT_EQ(::recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT), 0) << "a reply to " << request;  // closed, nothing sent
        ::close(pair[1]);
        EXPECT_TRUE(worker.m_isCanConnectDevice.load());
    }
}
