#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace platform::testing {

// Tests that need real multicast, or fixed ports such as the discovery port, run in a network
// namespace of their own, so nothing they send leaves it and nothing on this machine disturbs them.
//
// The test calls runInOwnNetworkNamespace first thing. In the test's own process it starts the
// test program again (this test only, through the gtest filter) in a child process inside a new
// network namespace, waits for it and reports its outcome: inChild false, passed true when the
// child passed. A kernel that refuses the namespace makes it fail with the reason; nothing passes
// quietly. In the child it brings the namespace's loopback interface up with multicast on, gives it
// the extra addresses ("10.77.0.2/24", labels lo:1, lo:2 ...) and answers inChild true, passed true
// (false with the reason when the set-up failed); the test body then runs there.
struct NamespaceRun {
    bool inChild = false;
    bool passed = false;
    std::string failure;
};

NamespaceRun runInOwnNetworkNamespace(const std::string& gtestFilter, const std::vector<std::string>& loopbackAddresses,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(90));

// The same for a program that is no test (a benchmark): it runs again with the given arguments.
NamespaceRun runProgramInOwnNetworkNamespace(const std::vector<std::string>& arguments,
                                             const std::vector<std::string>& loopbackAddresses,
                                             std::chrono::milliseconds timeout);

// True in the child process started by runInOwnNetworkNamespace.
bool inOwnNetworkNamespace();

}  // namespace platform::testing
