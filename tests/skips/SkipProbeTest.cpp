// A stand-in suite for the check of how a run reads skips (skip-reading-test.sh): SKIP_PROBE says
// which of its tests skip for want of something the test machine should give: "all", "some" (one
// skips, one passes), "fail" (one skips, one fails) or "none"; a test that is not the run's to
// run skips with "all" too, and alone with "elsewhere".
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "RequiredSkip.h"

namespace {

std::string mode() {
    const char* m = std::getenv("SKIP_PROBE");
    return m ? m : "none";
}

}  // namespace

TEST(SkipProbe, WantsRoot) {
    if (mode() != "none" && mode() != "elsewhere") HARBO_SKIP_NEEDING("root", "the probe was told to skip");
}

TEST(SkipProbe, WantsUmockdev) {
    if (mode() == "all") HARBO_SKIP_NEEDING("umockdev", "the probe was told to skip");
    EXPECT_NE(mode(), "fail") << "the probe was told to fail";
}

TEST(SkipProbe, NotMeantHere) {
    if (mode() == "all" || mode() == "elsewhere") HARBO_SKIP_NOT_HERE("the probe was told it is elsewhere");
}
