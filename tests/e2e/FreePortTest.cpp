#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <vector>

#include "LoopbackSockets.h"
#include "ServiceRunSupport.h"

using platform::testing::freeLoopbackPort;
using platform::testing::TcpListener;

// A port chosen for a program the test starts later (the service's command port) must stay free
// until that program binds it. The test's own peers bind port 0 in between, and the kernel may
// hand one of them a port of its ephemeral range that was free a moment ago: the service then
// found its command port held by the test's stand-in connection center and never listened.
TEST(FreeLoopbackPort, APortGivenIsNoneTheKernelHandsOutAndOneProcessIsNeverGivenOneTwice) {
    unsigned low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;

    std::set<std::uint16_t> given;
    std::vector<TcpListener> peers;
    for (int i = 0; i < 64; ++i) {
        const std::uint16_t port = freeLoopbackPort();
        EXPECT_TRUE(port < low || port > high) << port << " lies in the ephemeral range " << low << "-" << high;
        EXPECT_TRUE(given.insert(port).second) << port << " was given twice";
        // A peer made after it, as the tests make them, gets a port of its own.
        peers.push_back(TcpListener::open());
        ASSERT_TRUE(peers.back().fd.valid());
        EXPECT_EQ(given.count(peers.back().port), 0u) << peers.back().port;
    }
}
