// The install of docs/REAL-PC.md, into temporary folders: `cmake --install` of this build under a
// prefix and a root of the test's own, and the Debian package CPack makes of it; then the
// installed harboService installs its service unit, which names the installed program, and
// removes it again. Nothing reaches the machine's own folders or its service manager.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "ChildProcess.h"
#include "TestPlatform.h"

using namespace platform::testing;
namespace fs = std::filesystem;

namespace {

// A stand-in for systemctl that notes each call.
fs::path systemctlStandIn(const fs::path& folder) {
    const fs::path program = folder / "systemctl";
    std::ofstream(program) << "#!/bin/sh\necho \"$*\" >> '" << (folder / "systemctl.calls").string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

// The installed harboService registers its service on a state folder and a unit folder inside
// root, and removes it again; the unit names the installed program.
void installsItsServiceFor(const fs::path& root, const fs::path& program) {
    SCOPED_TRACE(program.string());
    const fs::path units = root / "etc" / "systemd" / "system";
    const fs::path state = root / "var" / "lib" / "harbo";
    const std::map<std::string, std::string> env{{"HARBO_STATE_DIR", state.string()},
                                                 {"HARBO_SYSTEMD_DIR", units.string()},
                                                 {"HARBO_SYSTEMCTL", systemctlStandIn(root).string()},
                                                 {"HARBO_ADAPTERS", "none"}};
    // It runs on the libraries installed beside it, not on the build's.
    const auto ldd = runProgram({"/usr/bin/ldd", program.string()});
    const std::regex platformLibrary(R"(libharbo_platform\.so => (\S+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ldd.out, m, platformLibrary)) << ldd.out << ldd.err;
    EXPECT_EQ(fs::canonical(m[1].str()), fs::canonical(program.parent_path() / ".." / "lib" / "harbo" / "libharbo_platform.so"))
        << ldd.out;
    EXPECT_EQ(ldd.out.find(HARBO_BUILD_DIR), std::string::npos) << ldd.out;

    const auto installed = runProgram({program.string(), "-Service"}, env);
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
    const fs::path unit = units / "harboService.service";
    const std::string text = readFile(unit);
    EXPECT_NE(text.find("ExecStart=\"" + program.string() + "\"\n"), std::string::npos) << text;
    EXPECT_NE(readFile(units / "harboService.env").find("HARBO_STATE_DIR=\"" + state.string() + "\""), std::string::npos);
    // It says what it wrote and where.
    for (const std::string& said :
         {"harboService: installed the service harboService (" + program.string() + ") on the state folder " + state.string(),
          "  wrote " + unit.string() + " (runs " + program.string() + ")",
          "  wrote " + (units / "harboService.env").string() + " (its HARBO_* settings, readable by its owner only)",
          "  linked " + (units / "multi-user.target.wants" / "harboService.service").string() + " (starts it at boot)",
          "  ran " + (root / "systemctl").string() + " daemon-reload",
          std::string("systemctl start harboService")}) {
        EXPECT_NE(installed.out.find(said), std::string::npos) << said << "\n" << installed.out;
    }

    const auto removed = runProgram({program.string(), "-UnregServer"}, env);
    ASSERT_EQ(removed.exitCode, 0) << removed.out << removed.err;
    EXPECT_FALSE(fs::exists(unit));
    for (const std::string& said : {std::string("harboService: removed the service harboService"),
                                    "  ran " + (root / "systemctl").string() + " stop harboService.service",
                                    "  removed " + unit.string(), "  removed " + (units / "harboService.env").string()}) {
        EXPECT_NE(removed.out.find(said), std::string::npos) << said << "\n" << removed.out;
    }
    EXPECT_EQ(readFile(root / "systemctl.calls"), "daemon-reload\nstop harboService.service\ndaemon-reload\n");
}

}  // namespace

TEST(Install, IntoAPrefixAndARootOfItsOwnThenTheInstalledServiceInstallsItsUnit) {
    TempDir root;
    const auto r = runProgram({HARBO_CMAKE_COMMAND, "--install", HARBO_BUILD_DIR, "--prefix", "/opt/harbo"},
                              {{"DESTDIR", root.path().string()}}, {}, std::chrono::seconds(120));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const fs::path prefix = root.path() / "opt" / "harbo";
    for (const char* file : {"bin/harboService", "bin/harboServiceWin7", "bin/LinkGlance", "bin/harbo-reg",
                             "lib/harbo/libharbo_platform.so", "lib/harbo/libOskoMtpUtil.so", "lib/dropwell/dropwell.node",
                             "lib/dropwell/package.json", "lib/dropwell/libharbo_platform.so",
                             "share/doc/harbo/REAL-PC.md"}) {
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    }
    installsItsServiceFor(root.path(), prefix / "bin" / "harboService");
}

TEST(Install, TheDebianPackageListsItsDependenciesAndItsServiceInstallsForTheUnpackedProgram) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the package is made of the normal build";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the package is made of the normal build";
#endif
#endif
    TempDir out;
    const auto made = runProgram({HARBO_CPACK_COMMAND, "--config", std::string(HARBO_BUILD_DIR) + "/CPackConfig.cmake", "-B",
                                  out.path().string()},
                                 {}, {}, std::chrono::seconds(300));
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    const fs::path package = out.path() / "harbo_3.5.0_amd64.deb";
    ASSERT_TRUE(fs::exists(package)) << made.out;

    // Its dependencies come from what the programs link (and Qt's SVG plug-in, which is loaded).
    const auto info = runProgram({"/usr/bin/dpkg-deb", "--info", package.string()});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    std::smatch depends;
    ASSERT_TRUE(std::regex_search(info.out, depends, std::regex(R"(\n Depends: ([^\n]+))"))) << info.out;
    for (const char* needed : {"libc6", "libpoconet", "libqt5widgets5", "libqt5svg5", "libsdbus-c++", "libusb-1.0-0",
                               "libudev1", "libsqlite3-0", "libssl3", "libspdlog", "libcurl"}) {
        EXPECT_NE(depends[1].str().find(needed), std::string::npos) << needed << ": " << depends[1];
    }
    EXPECT_NE(info.out.find(" Recommends: dbus, bluez, network-manager"), std::string::npos) << info.out;

    // Unpacked into a root of the test's own, it is the install: the service installs its unit for
    // the unpacked program.
    TempDir root;
    ASSERT_EQ(runProgram({"/usr/bin/dpkg-deb", "-x", package.string(), root.path().string()}).exitCode, 0);
    EXPECT_TRUE(fs::is_regular_file(root.path() / "usr" / "lib" / "dropwell" / "dropwell.node"));
    installsItsServiceFor(root.path(), root.path() / "usr" / "bin" / "harboService");
}
