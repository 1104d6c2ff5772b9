/*
 * Sends usage texts through EventTracking over UDP and compares them with what a local collector
 * socket receives. The platform settings direct the sender to the collector's port, so both ends
 * run inside the test process.
 */
#include <gtest/gtest.h>

#include <Poco/Net/DatagramSocket.h>

#include "EventTracking.h"
#include "LocalHttpSupport.h"

using localhttp::LocalPlatform;

namespace {

// A usage collector on an ephemeral UDP port of 127.0.0.1.
struct UsageCollector : ::testing::Test {
    // Port 0 lets the system choose a free port. The collector comes before platform because the
    // settings callback reads the port already bound here.
    Poco::Net::DatagramSocket collector{Poco::Net::SocketAddress("127.0.0.1", 0)};
    LocalPlatform platform{[this](platform::Settings& s) { s.portUsage = collector.address().port(); }};

    std::string receive() {
        // Bounds the wait, so a lost datagram cannot hang the test.
        collector.setReceiveTimeout(Poco::Timespan(10, 0));
        // Larger than any UDP payload over IPv4 (65507 bytes), so a datagram is never cut short.
        std::string buf(65536, '\0');
        Poco::Net::SocketAddress from;
        const int n = collector.receiveFrom(buf.data(), static_cast<int>(buf.size()), from);
        buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return buf;
    }
};

}  // namespace

TEST_F(UsageCollector, OneEventIsOneDatagramByteForByte) {
    const std::string event =
        R"({"createTime":1700000000123,"eventID":"R688|10249","isDayReport":0,"pType":0,"value":{"finish":1}})";
    EventTracking tracking;
    EXPECT_TRUE(tracking.Send(event));
    EXPECT_EQ(receive(), event);

    std::string large(1000, 'x');
    large.front() = '{';
    large.back() = '}';
    EXPECT_TRUE(tracking.Send(large));
    EXPECT_EQ(receive(), large);  // exactly 1000 bytes, no terminator
}

TEST_F(UsageCollector, EmptyTextIsNotSent) {
    EventTracking tracking;
    EXPECT_FALSE(tracking.Send(""));
    // A second send gives receive() something to find; had the empty text gone out, it would have
    // arrived first.
    EXPECT_TRUE(tracking.Send("after"));
    EXPECT_EQ(receive(), "after");  // the first datagram to arrive is the second send
}

TEST(UsageWithoutCollector, SendStillSucceeds) {
    LocalPlatform platform([](platform::Settings& s) { s.portUsage = localhttp::unusedPort(); });
    EXPECT_TRUE(EventTracking().Send(R"({"pType":0})"));
    // A text too long for one datagram fails and is logged.
    EXPECT_FALSE(EventTracking().Send(std::string(70000, 'x')));
    EXPECT_TRUE(platform.debugOutput().contains("UDP client send data's error:"));
}
