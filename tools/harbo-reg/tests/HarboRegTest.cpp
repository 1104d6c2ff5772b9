/*
 * Runs the built harbo-reg program as a child process and checks its exit codes, its output and
 * what it leaves in the registry. The runs of one test share a temporary state folder, so a later
 * run sees only what an earlier one saved there. One test also opens that folder through
 * PlatformHost, to show that tool and library agree on the stored form. The others cover the
 * prompts, answered through standard input, and the command lines that must fail before they
 * change anything.
 */
#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TestPlatform.h"
#include "platform/PlatformHost.h"

using namespace platform;
using platform::testing::runProgram;

namespace {

struct HarboReg : ::testing::Test {
    platform::testing::TempDir state;
    // Puts the program's path in front of args and runs it to its end. The fixed user decides
    // which hive HKCU stands for; input is what a prompt reads, and by default there is none.
    platform::testing::RunResult reg(std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), HARBO_REG_PATH);
        return runProgram(args, {{"HARBO_STATE_DIR", state.path().string()}, {"HARBO_USER", "alice"}}, input);
    }
};

}  // namespace

TEST_F(HarboReg, AddQueryDeleteRoundTrip) {
    auto r = reg({"add", "HKLM\\SOFTWARE\\tarnbox", "/v", "AppData", "/t", "REG_SZ", "/d", "/srv/tarnbox data", "/reg:32", "/f"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(reg({"add", "HKLM\\SOFTWARE\\osko\\kapo", "/v", "isEnableWiFiP2P", "/t", "REG_DWORD", "/d", "0x1", "/f"}).exitCode, 0);
    ASSERT_EQ(reg({"add", "HKLM\\SOFTWARE\\osko\\kapo", "/v", "blob", "/t", "REG_BINARY", "/d", "00ff10", "/f"}).exitCode, 0);
    ASSERT_EQ(reg({"add", "HKCU\\SOFTWARE\\osko\\kapo", "/v", "isUsbAutoStart", "/t", "REG_DWORD", "/d", "1", "/f"}).exitCode, 0);

    // What the tool wrote is what the service's registry reads.
    {
        // The host lives only in this block, so it is gone before the tool runs again on the same
        // folder.
        PlatformHost host(Settings::withStateDir(state.path()));
        auto& registry = host.install().registry;
        RegValue v;
        // The value was added under SOFTWARE\tarnbox with /reg:32; spelling out WOW6432Node here
        // proves that the view redirected the write.
        ASSERT_EQ(registry.queryValue({RegHive::LocalMachine, "SOFTWARE\\WOW6432Node\\tarnbox"}, "AppData", 128, v), RegStatus::Ok);
        EXPECT_EQ(v.type, RegType::String);
        EXPECT_EQ(regStringFromBytes(v.data), "/srv/tarnbox data");
        ASSERT_EQ(registry.queryValue({RegHive::LocalMachine, "SOFTWARE\\osko\\kapo"}, "blob", 16, v), RegStatus::Ok);
        EXPECT_EQ(v.data, (std::vector<std::uint8_t>{0x00, 0xff, 0x10}));
        // HKCU was written by the tool as alice, so the same value must appear under her name in
        // HKEY_USERS.
        ASSERT_EQ(registry.queryValue({RegHive::Users, "alice\\SOFTWARE\\osko\\kapo"}, "isUsbAutoStart", 4, v), RegStatus::Ok);
    }

    r = reg({"query", "HKLM\\SOFTWARE\\tarnbox", "/v", "AppData", "/reg:32"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\tarnbox\n    AppData    REG_SZ    /srv/tarnbox data\n\n");
    r = reg({"query", "HKLM\\SOFTWARE\\osko\\kapo"});
    EXPECT_NE(r.out.find("    isEnableWiFiP2P    REG_DWORD    0x1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    blob    REG_BINARY    00FF10\n"), std::string::npos) << r.out;
    r = reg({"query", "HKLM\\SOFTWARE\\osko"});
    EXPECT_NE(r.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\osko\\kapo\n"), std::string::npos) << r.out;

    EXPECT_EQ(reg({"delete", "HKLM\\SOFTWARE\\tarnbox", "/v", "AppData", "/reg:32", "/f"}).exitCode, 0);
    r = reg({"query", "HKLM\\SOFTWARE\\tarnbox", "/v", "AppData", "/reg:32"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("unable to find"), std::string::npos);
    // Deleting the parent must take its subkey along, which the next query for kapo confirms.
    EXPECT_EQ(reg({"delete", "HKLM\\SOFTWARE\\osko", "/f"}).exitCode, 0);
    EXPECT_EQ(reg({"query", "HKLM\\SOFTWARE\\osko\\kapo"}).exitCode, 1);
}

TEST_F(HarboReg, OverwriteAndDeleteAskWithoutForce) {
    // No /f and no input: a value that does not exist yet is added without a prompt. Without /t it
    // becomes a REG_SZ.
    ASSERT_EQ(reg({"add", "HKLM\\SOFTWARE\\x", "/v", "v", "/d", "one"}).exitCode, 0);
    auto r = reg({"add", "HKLM\\SOFTWARE\\x", "/v", "v", "/d", "two"}, "no\n");
    EXPECT_EQ(r.exitCode, 1);
    // The exit code alone would not show that the old data survived the declined overwrite.
    EXPECT_NE(reg({"query", "HKLM\\SOFTWARE\\x", "/v", "v"}).out.find("one"), std::string::npos);
    r = reg({"add", "HKLM\\SOFTWARE\\x", "/v", "v", "/d", "two"}, "yes\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(reg({"query", "HKLM\\SOFTWARE\\x", "/v", "v"}).out.find("two"), std::string::npos);
    EXPECT_EQ(reg({"delete", "HKLM\\SOFTWARE\\x"}, "").exitCode, 1);  // no answer: nothing deleted
    EXPECT_EQ(reg({"query", "HKLM\\SOFTWARE\\x"}).exitCode, 0);
}

TEST_F(HarboReg, BadArgumentsAreRefused) {
    // One case for each kind of refusal: too few arguments, an unknown verb, hive, type or option,
    // numbers and hex digits that do not parse, and /d on a query. 4294967296 is 2^32, the first
    // number too large for a REG_DWORD; abc has an odd number of digits.
    const std::vector<std::vector<std::string>> bad = {
        {"add"},
        {"frob", "HKLM\\SOFTWARE"},
        {"add", "HKXX\\SOFTWARE", "/v", "a", "/d", "b"},
        {"add", "HKLM\\SOFTWARE\\x", "/v", "a", "/t", "REG_WHAT", "/d", "b"},
        {"add", "HKLM\\SOFTWARE\\x", "/v", "a", "/t", "REG_DWORD", "/d", "4294967296"},
        {"add", "HKLM\\SOFTWARE\\x", "/v", "a", "/t", "REG_DWORD", "/d", "12z"},
        {"add", "HKLM\\SOFTWARE\\x", "/v", "a", "/t", "REG_BINARY", "/d", "abc"},
        {"add", "HKLM\\SOFTWARE\\x", "/v", "a", "/t", "REG_BINARY", "/d", "zz"},
        {"query", "HKLM\\SOFTWARE", "/d", "x"},
        {"add", "HKLM\\SOFTWARE\\x", "/bogus"},
    };
    for (const auto& args : bad) {
        const auto r = reg(args);
        EXPECT_EQ(r.exitCode, 2) << ::testing::PrintToString(args);
        EXPECT_NE(r.err.find("ERROR"), std::string::npos);
    }
    // Several cases name this key with bad data, so its absence shows that add checks the data
    // before it creates the key.
    EXPECT_EQ(reg({"query", "HKLM\\SOFTWARE\\x"}).exitCode, 1);  // nothing was created
}
