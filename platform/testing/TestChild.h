#pragma once

// A part of a test played in a child process of its own: for what ends a process (an exit that
// runs no destructors, a crash), which the test program's own process must survive.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ChildProcess.h"

namespace platform::testing {

inline constexpr const char* kTestChildVariable = "HARBO_TEST_CHILD";

// The part this process plays for runTestChild; empty in the test program's own run.
inline std::string testChildPart() {
    const char* part = std::getenv(kTestChildVariable);
    return part ? part : "";
}

// Runs the current test again in a child process (this program, filtered to the test, in one
// shard) in which testChildPart() is `part`: what it printed and how it ended. Its temporary
// folders go below tempRoot, which the caller removes: a child that ends without destructors
// cannot remove its own. readPause: as runProgram's.
inline RunResult runTestChild(const std::string& part, const std::filesystem::path& tempRoot,
                              std::chrono::milliseconds readPause = std::chrono::milliseconds(0),
                              std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    return runProgram({self.string(), "--gtest_filter=" + filter},
                      {{kTestChildVariable, part},
                       {"GTEST_TOTAL_SHARDS", "1"},
                       {"GTEST_SHARD_INDEX", "0"},
                       {"TMPDIR", tempRoot.string()}},
                      {}, timeout, readPause);
}

}  // namespace platform::testing
