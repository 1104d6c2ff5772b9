/*
 * Checks the version that the platform reports from its emulated registry, and its host name
 * against the kernel's. Every version case gets a fresh TestPlatform, fills one key and only then
 * asks, so no value carries over between cases. The host name is compared with what gethostname
 * gives, so the test holds on whatever machine runs it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "TestPlatform.h"

using platform::OsVersionInfo;
using platform::RegKey;
using platform::RegType;

TEST(SystemInfo, OsVersionFromTheEmulatedRegistry) {
    const RegKey key{platform::RegHive::LocalMachine, platform::kOsVersionKey};
    struct Value {
        const char* name;
        RegType type;
        std::vector<std::uint8_t> data;
    };
    // An absent value falls back on its own: build 22000 and revision 739 still come with major 10
    // and minor 0. A value that is present but has the wrong type, or a build text that is empty
    // or has a stray letter, fails the whole query instead of falling back.
    const struct Case {
        std::vector<Value> values;
        bool ok;
        OsVersionInfo expected;
    } cases[] = {
        {{}, true, {10, 0, 19045, 0}},  // nothing stated: the documented default
        {{{"CurrentBuildNumber", RegType::String, platform::regStringBytes("22000")},
          {"UBR", RegType::Dword, platform::regDwordBytes(739)}},
         true,
         {10, 0, 22000, 739}},
        {{{"CurrentMajorVersionNumber", RegType::Dword, platform::regDwordBytes(6)},
          {"CurrentMinorVersionNumber", RegType::Dword, platform::regDwordBytes(3)},
          {"CurrentBuildNumber", RegType::String, platform::regStringBytes("9600")}},
         true,
         {6, 3, 9600, 0}},
        {{{"CurrentBuildNumber", RegType::String, platform::regStringBytes("19045a")}}, false, {}},
        {{{"CurrentBuildNumber", RegType::String, platform::regStringBytes("")}}, false, {}},
        {{{"CurrentBuildNumber", RegType::Dword, platform::regDwordBytes(19045)}}, false, {}},
        {{{"UBR", RegType::String, platform::regStringBytes("1")}}, false, {}},
    };
    for (const auto& c : cases) {
        platform::testing::TestPlatform tp;
        auto& reg = tp.platform().registry;
        ASSERT_EQ(reg.createKey(key), platform::RegStatus::Ok);
        for (const auto& v : c.values) ASSERT_EQ(reg.setValue(key, v.name, v.type, v.data), platform::RegStatus::Ok);
        OsVersionInfo got;
        const auto r = tp.platform().systemInfo.osVersion(got);
        ASSERT_EQ(r.ok(), c.ok) << r.message;
        if (!c.ok) continue;
        EXPECT_EQ(got.major, c.expected.major);
        EXPECT_EQ(got.minor, c.expected.minor);
        EXPECT_EQ(got.build, c.expected.build);
        EXPECT_EQ(got.revision, c.expected.revision);
    }
}

TEST(SystemInfo, HostNameIsTheKernelsFirstLabel) {
    platform::testing::TestPlatform tp;
    // The size passed is one less than the buffer, so the last zero byte always ends the string.
    char name[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    std::string expected(name);
    // Without a dot, find gives npos and the whole name stays; "box.lan" becomes "box".
    expected = expected.substr(0, expected.find('.'));
    std::string got;
    ASSERT_TRUE(tp.platform().systemInfo.hostName(got));
    EXPECT_EQ(got, expected);
}
