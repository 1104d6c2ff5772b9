#pragma once

// A test that cannot run on this machine for want of what the test machine is meant to give (root,
// the QEMU guest's packages, umockdev, an X server, the D-Bus mocks) skips with the reason, so a
// developer's run without them stays usable. Where the whole suite must run (CI sets
// HARBO_REQUIRE_ALL_TESTS=1, see .ci/run) such a test fails instead: a run that quietly lost a
// suite is red, not green. A test that is not this run's to run at all skips through
// HARBO_SKIP_NOT_HERE instead. No test skips with a bare GTEST_SKIP: `bare_skips` (tests/skips/)
// finds any in the tree's sources.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace platform::testing {

inline constexpr const char* kRequireAllTests = "HARBO_REQUIRE_ALL_TESTS";

// Read at each skip: a test that sets or clears it for a child process leaves this one alone.
inline bool allTestsRequired() {
    const char* v = std::getenv(kRequireAllTests);
    return v && std::string_view(v) == "1";
}

}  // namespace platform::testing

// HARBO_SKIP_NEEDING("root", reason): skips the running test (from a test body or SetUp) with
// "needs <what>: <reason>", or fails it the same way under HARBO_REQUIRE_ALL_TESTS=1.
#define HARBO_SKIP_NEEDING(what, reason)                                                                 \
    do {                                                                                                \
        if (::platform::testing::allTestsRequired())                                                    \
            GTEST_FAIL() << "needs " << (what) << ", and HARBO_REQUIRE_ALL_TESTS=1 forbids skipping: " \
                         << reason;                                                                     \
        GTEST_SKIP() << "needs " << (what) << ": " << reason;                                          \
    } while (0)

// HARBO_SKIP_NOT_HERE(reason): skips the running test with "not here: <reason>", also under
// HARBO_REQUIRE_ALL_TESTS=1, where the test is not this run's to run rather than wanting what the
// test machine gives: a guest road outside the guest (GuestSuite runs it inside), the package's
// test in a sanitizer flavour (the package is made of the normal build), an IPv6 listener's case
// on a kernel without IPv6 sockets (where no such listener can exist, so nothing is lost).
#define HARBO_SKIP_NOT_HERE(reason) GTEST_SKIP() << "not here: " << reason
