/*
 * Checks how Utils derives the Windows build and revision from the registry and what it decides
 * from them: whether the build is new enough, and whether BLE may be used. The fixture writes
 * version values into an emulated registry, and the tests then ask Utils. Two paths must be kept
 * apart: the cached build is settled once per process and takes the isEnableWiFiP2P override into
 * account, while getOsVersion reads the registry at each call. Tests that change the machine and
 * want a new cached build must reset the cache first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TestPlatform.h"
#include "Utils/Utils.h"

using osko::Utils;
using platform::RegKey;
using platform::RegStatus;
using platform::RegType;

namespace {

const RegKey kVersionKey{platform::RegHive::LocalMachine, platform::kOsVersionKey};
const RegKey kOskoKapo{platform::RegHive::LocalMachine, "SOFTWARE\\osko\\kapo"};

// A machine that states its Windows version, with the cache emptied for it.
struct WindowsVersion : ::testing::Test {
    platform::testing::TestPlatform tp;
    platform::IRegistry& reg = tp.platform().registry;

    // The cache belongs to the process and not to the fixture, so it is emptied on entry against
    // earlier tests and on exit for later ones.
    WindowsVersion() { Utils::resetWindowsBuildCacheForTest(); }
    ~WindowsVersion() override { Utils::resetWindowsBuildCacheForTest(); }

    // Creating a key that already exists must also return Ok, since os() comes through here
    // several times for the same key. A failed ASSERT ends this helper, not the test.
    void set(const RegKey& key, const char* name, RegType type, std::vector<std::uint8_t> data) {
        ASSERT_EQ(reg.createKey(key), RegStatus::Ok);
        ASSERT_EQ(reg.setValue(key, name, type, data), RegStatus::Ok);
    }
    // Without a ubr the value is left as it was, not removed. A test that needs it absent has to
    // delete the key first.
    void os(std::uint32_t major, const std::string& build, std::optional<std::uint32_t> ubr = std::nullopt) {
        set(kVersionKey, "CurrentMajorVersionNumber", RegType::Dword, platform::regDwordBytes(major));
        set(kVersionKey, "CurrentBuildNumber", RegType::String, platform::regStringBytes(build));
        if (ubr) set(kVersionKey, "UBR", RegType::Dword, platform::regDwordBytes(*ubr));
    }
};

}  // namespace

TEST_F(WindowsVersion, BuildTestAndTheWifiDirectOverride) {
    struct Override {
        RegType type;
        std::vector<std::uint8_t> data;
    };
    // The build is cached as a number from major version 10 on, and 8.1 (major 6) gives 0. An
    // override that is a Dword of exactly 1 gives 1000000, above the 18362 threshold whatever the
    // real build. Other values or registry types, even the same bytes stored as Binary, leave the
    // real build in force.
    const struct Case {
        const char* what;
        std::uint32_t major;
        const char* build;
        std::optional<Override> override;
        std::int32_t cached;
        bool newEnough;
    } cases[] = {
        {"threshold build", 10, "18362", std::nullopt, 18362, true},
        {"one below", 10, "18361", std::nullopt, 18361, false},
        {"Windows 11", 10, "22631", std::nullopt, 22631, true},
        {"Windows 8.1", 6, "9600", std::nullopt, 0, false},
        {"override on 8.1", 6, "9600", Override{RegType::Dword, platform::regDwordBytes(1)}, 1000000, true},
        {"override on an old 10", 10, "17763", Override{RegType::Dword, platform::regDwordBytes(1)}, 1000000, true},
        {"override 2", 10, "17763", Override{RegType::Dword, platform::regDwordBytes(2)}, 17763, false},
        {"override 0", 10, "19045", Override{RegType::Dword, platform::regDwordBytes(0)}, 19045, true},
        {"override as text", 10, "17763", Override{RegType::String, platform::regStringBytes("1")}, 17763, false},
        {"override as binary", 10, "17763", Override{RegType::Binary, {1, 0, 0, 0}}, 17763, false},
        {"override as qword", 10, "17763", Override{RegType::Qword, {1, 0, 0, 0, 0, 0, 0, 0}}, 17763, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the first row's 18362 would answer for all the others. The override key is
        // deleted for the same reason; its result is not checked because the key does not exist in
        // the first round.
        Utils::resetWindowsBuildCacheForTest();
        reg.deleteKey(kOskoKapo);
        os(c.major, c.build);
        if (c.override) set(kOskoKapo, "isEnableWiFiP2P", c.override->type, c.override->data);
        EXPECT_EQ(Utils::getWindowsVersion(), c.newEnough);
        EXPECT_EQ(Utils::getCachedWindowsBuild(), c.cached);
    }
}

TEST_F(WindowsVersion, AMachineThatStatesNothingIsTheDocumentedDefault) {
    // With no version values in the registry the build is taken as 19045, which passes the
    // threshold, and the revision as 0.
    EXPECT_EQ(Utils::getCachedWindowsBuild(), 19045);
    EXPECT_TRUE(Utils::getWindowsVersion());
    EXPECT_EQ(Utils::getOsVersion("large"), 19045);
    EXPECT_EQ(Utils::getOsVersion("inner"), 0);
}

TEST_F(WindowsVersion, TheCacheIsFilledOnceForTheLifeOfTheProcess) {
    os(10, "17763");
    Utils::primeWindowsBuild();
    EXPECT_EQ(Utils::getCachedWindowsBuild(), 17763);
    // A later change of the machine, even the override, counts only at the next start.
    set(kOskoKapo, "isEnableWiFiP2P", RegType::Dword, platform::regDwordBytes(1));
    os(10, "22631");
    // Has no effect, as the cache is already filled: 17763 stays although the registry now holds
    // both build 22631 and an override of 1.
    Utils::primeWindowsBuild();
    EXPECT_EQ(Utils::getCachedWindowsBuild(), 17763);
    EXPECT_FALSE(Utils::getWindowsVersion());
    // The OS version itself is read afresh every time.
    EXPECT_EQ(Utils::getOsVersion("large"), 22631);
}

TEST_F(WindowsVersion, FirstCallersOnManyThreadsAllSeeOneValue) {
    os(10, "22000");
    // Holds the threads back until all eight exist, so that their first reads of the empty cache
    // fall as close together as possible.
    std::atomic<bool> go{false};
    // Sized up front, so each thread writes its own element without a lock. The -2 would show up
    // if a thread had stored nothing.
    std::vector<std::int32_t> seen(8, -2);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop goes on changing i while the threads
        // run.
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            seen[i] = Utils::getCachedWindowsBuild();
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (auto v : seen) EXPECT_EQ(v, 22000);
}

TEST_F(WindowsVersion, BuildAndRevisionOfTheRunningOs) {
    // The two parts fail differently: an absent build falls back to 19045 and keeps the stated
    // revision 1766, but an unreadable build makes both 0, even with a revision of 5 present.
    const struct Case {
        std::optional<std::string> build;  // nullopt: CurrentBuildNumber absent
        std::optional<std::uint32_t> ubr;
        int large;
        int inner;
    } cases[] = {
        {"22000", 739, 22000, 739},
        {"19045", 3803, 19045, 3803},
        {"19042", std::nullopt, 19042, 0},   // no revision stated: 0, as a version of three numbers
        {"not-a-number", 5, 0, 0},            // an unreadable version: 0 for both
        {std::nullopt, 1766, 19045, 1766},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.build.value_or("(absent)"));
        // Clears the previous row's values; otherwise the 19042 row, which states no revision,
        // would still find 3803.
        reg.deleteKey(kVersionKey);
        ASSERT_EQ(reg.createKey(kVersionKey), RegStatus::Ok);
        if (c.build) set(kVersionKey, "CurrentBuildNumber", RegType::String, platform::regStringBytes(*c.build));
        if (c.ubr) set(kVersionKey, "UBR", RegType::Dword, platform::regDwordBytes(*c.ubr));
        EXPECT_EQ(Utils::getOsVersion("large"), c.large);
        EXPECT_EQ(Utils::getOsVersion("inner"), c.inner);
        EXPECT_EQ(Utils::getOsVersion("Inner"), c.large);  // only "inner" asks for the revision
        EXPECT_EQ(Utils::getOsVersion(""), c.large);
    }
    // "inner" logs the version line, "large" does not.
    reg.deleteKey(kVersionKey);
    os(10, "22000", 740);
    const auto before = tp.debugOutput().lines().size();
    Utils::getOsVersion("large");
    EXPECT_EQ(tp.debugOutput().lines().size(), before);
    Utils::getOsVersion("inner");
    EXPECT_TRUE(tp.debugOutput().contains("]:PC OS version is: Microsoft Windows [Version 10.0.22000.740] \n"));
}

TEST_F(WindowsVersion, BleIsKeptOffOnTheBuildsThatMisbehave) {
    // A denied build needs both numbers to match: 22000 with 739 or 740, or 19042 with 1766. The
    // neighbours 738, 741 and 1765 are allowed, and so are the same revisions on another build,
    // such as 19045.1766.
    const struct Case {
        int build;
        int revision;
        bool denied;
    } cases[] = {
        {22000, 739, true}, {22000, 740, true},   {22000, 738, false}, {22000, 741, false},
        {19042, 1766, true}, {19042, 1765, false}, {19045, 1766, false}, {22621, 739, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.build) + "." + std::to_string(c.revision));
        EXPECT_EQ(Utils::isBleDeniedOsBuild(c.build, c.revision), c.denied);
        reg.deleteKey(kVersionKey);
        os(10, std::to_string(c.build), static_cast<std::uint32_t>(c.revision));
        // The same verdict must come out when the pair is read from the registry. The cache is not
        // reset between rows, so this answer has to follow the current values and not the cached
        // build.
        EXPECT_EQ(Utils::isBleAllowedOnThisOs(), !c.denied);
    }
}
