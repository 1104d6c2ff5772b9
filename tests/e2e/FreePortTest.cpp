#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <vector>

#include "LoopbackSockets.h"
#include "NetNamespaceSupport.h"
#include "RequiredSkip.h"
#include "ServiceRunSupport.h"

using platform::testing::ephemeralPorts;
using platform::testing::freeLoopbackPort;
using platform::testing::loopbackPortFree;
using platform::testing::portsOutsideEphemeralRange;
using platform::testing::TcpListener;

// A port chosen for a program the test starts later (the service's command port) must stay free
// until that program binds it. The test's own peers bind port 0 in between, and the kernel may
// hand one of them a port of its ephemeral range that was free a moment ago: the service then
// found its command port held by the test's stand-in connection center and never listened.
TEST(FreeLoopbackPort, APortGivenIsNoneTheKernelHandsOutAndOneProcessIsNeverGivenOneTwice) {
    // A machine whose range takes (nearly) every port has no such port to give.
    std::string why;
    if (!portsOutsideEphemeralRange(&why)) HARBO_SKIP_NOT_HERE(why);
    const auto [low, high] = ephemeralPorts();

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

// Where the ephemeral range leaves no room (here: the range of a network namespace of the test's
// own, set to every port above the privileged ones), the chooser still gives free ports at once,
// and says once that they are the kernel's own, naming the range.
TEST(FreeLoopbackPort, AMachineWhoseEphemeralRangeLeavesNoRoomGetsTheKernelsPortsAndIsToldSo) {
    RUN_IN_OWN_NETWORK_NAMESPACE();
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "1024 65535\n";
    ASSERT_EQ(ephemeralPorts(), (std::pair<unsigned, unsigned>{1024, 65535}));
    std::string why;
    EXPECT_FALSE(portsOutsideEphemeralRange(&why));
    EXPECT_NE(why.find("1024-65535"), std::string::npos) << why;

    ::testing::internal::CaptureStderr();
    std::vector<std::uint16_t> given;
    for (int i = 0; i < 3; ++i) given.push_back(freeLoopbackPort());
    const std::string told = ::testing::internal::GetCapturedStderr();
    for (const auto port : given) EXPECT_TRUE(port >= 1024 && loopbackPortFree(port)) << port;
    EXPECT_EQ(told, "freeLoopbackPort: " + why +
                        ", so the ports given are the kernel's own, which a peer binding port 0 may take first\n");
}
