#pragma once

#include <gtest/gtest.h>

#include <string>

#include "NetNamespace.h"

// The gtest filter that selects the running test alone.
inline std::string currentTestFilter() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// First statement of a test that runs in a network namespace of its own: in the test's process it
// runs the test again inside a new namespace and takes over its outcome; inside the namespace it
// sets the loopback interface up with the given addresses and lets the body run.
#define RUN_IN_OWN_NETWORK_NAMESPACE(...)                                                                      \
    do {                                                                                                       \
        const auto harboNamespaceRun =                                                                         \
            ::platform::testing::runInOwnNetworkNamespace(currentTestFilter(), {__VA_ARGS__});                 \
        ASSERT_TRUE(harboNamespaceRun.passed) << harboNamespaceRun.failure;                                    \
        if (!harboNamespaceRun.inChild) return;                                                                \
    } while (0)
