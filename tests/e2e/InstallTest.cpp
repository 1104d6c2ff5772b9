// The install of docs/REAL-PC.md, into temporary folders: `cmake --install` of this build under a
// prefix and a root of the test's own, and the Debian package CPack makes of it; then the
// installed harboService installs its service unit, which names the installed program, and
// removes it again. Nothing reaches the machine's own folders or its service manager.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <signal.h>
#include <sys/wait.h>

#include "ChildProcess.h"
#include "RequiredSkip.h"
#include "ServiceRunSupport.h"
#include "TestPlatform.h"

using namespace platform::testing;
namespace fs = std::filesystem;

namespace {

// A stand-in for systemctl in the folder: notes each call that changes what runs in
// systemctl.calls (not the is-active questions), and keeps which units run as files of
// systemctl.active for is-active, start and stop.
fs::path systemctlStandIn(const fs::path& folder) {
    const fs::path program = folder / "systemctl";
    fs::create_directories(folder / "systemctl.active");
    std::ofstream(program) << "#!/bin/sh\nactive='" << (folder / "systemctl.active").string() << "'\n"
                           << "[ \"$1\" = is-active ] || echo \"$*\" >> '" << (folder / "systemctl.calls").string() << "'\n"
                           << "command=$1; shift\n"
                           << "case $command in\n"
                           << "  is-active) [ \"$1\" != --quiet ] || shift; [ -e \"$active/$1\" ] ;;\n"
                           << "  start) for u; do : > \"$active/$u\"; done ;;\n"
                           << "  stop) for u; do rm -f \"$active/$u\"; done ;;\n"
                           << "esac\n";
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
          "  wrote " + (units / "harboService.env").string() + " (its settings, readable by its owner only):",
          std::string("    HARBO_ADAPTERS=none\n"), "    HARBO_STATE_DIR=" + state.string() + "\n",
          "  linked " + (units / "multi-user.target.wants" / "harboService.service").string() + " (starts it at boot)",
          "  wrote " + (units / "harboService.socket").string() + " (holds 127.0.0.1:9197 for it between its runs)",
          "  linked " + (units / "sockets.target.wants" / "harboService.socket").string() + " (holds its port from boot)",
          "  ran " + (root / "systemctl").string() + " daemon-reload",
          "  ran " + (root / "systemctl").string() + " start harboService.socket",
          std::string("systemctl start harboService")}) {
        EXPECT_NE(installed.out.find(said), std::string::npos) << said << "\n" << installed.out;
    }

    const auto removed = runProgram({program.string(), "-UnregServer"}, env);
    ASSERT_EQ(removed.exitCode, 0) << removed.out << removed.err;
    EXPECT_FALSE(fs::exists(unit));
    for (const std::string& said : {std::string("harboService: removed the service harboService"),
                                    "  ran " + (root / "systemctl").string() + " stop harboService.socket harboService.service",
                                    "  removed " + unit.string(), "  removed " + (units / "harboService.env").string(),
                                    "  removed " + (units / "harboService.socket").string()}) {
        EXPECT_NE(removed.out.find(said), std::string::npos) << said << "\n" << removed.out;
    }
    EXPECT_EQ(readFile(root / "systemctl.calls"),
              "daemon-reload\nstart harboService.socket\nstop harboService.socket harboService.service\ndaemon-reload\n");
}

// No program or library below the folder has an empty or relative run path entry: installed
// programs find their libraries beside themselves, never through the working folder.
void runPathsAreAbsoluteOrTheirOwnBelow(const fs::path& folder) {
    const auto r = runProgram({HARBO_RUN_PATHS_SCRIPT, folder.string()}, {}, {}, std::chrono::seconds(120));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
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
                             "lib/dropwell/package.json", "share/doc/harbo/README.md",
                             "share/doc/harbo/docs/REAL-PC.md", "share/doc/harbo/copyright"}) {
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    }
    EXPECT_FALSE(fs::exists(prefix / "lib" / "dropwell" / "libharbo_platform.so")) << "the platform library twice";
    runPathsAreAbsoluteOrTheirOwnBelow(prefix);
    installsItsServiceFor(root.path(), prefix / "bin" / "harboService");
}

// The package step (docs/REAL-PC.md) builds the programs, libraries and add-on the package holds,
// and none of the test programs, benchmarks or fuzz targets the tree also builds.
TEST(Install, ThePackageStepBuildsOnlyWhatThePackageHolds) {
    if (std::string(HARBO_BUILD_GENERATOR) != "Ninja") {
        HARBO_SKIP_NEEDING("a tree built with Ninja", std::string("this one is built with ") + HARBO_BUILD_GENERATOR);
    }
    const auto inputs = runProgram({HARBO_MAKE_PROGRAM, "-C", HARBO_BUILD_DIR, "-t", "inputs", "harbo_package"});
    ASSERT_EQ(inputs.exitCode, 0) << inputs.out << inputs.err;
    std::set<std::string> built;
    std::istringstream in(inputs.out);
    for (std::string line; std::getline(in, line);) built.insert(fs::path(line).filename().string());
    for (const char* held : {"harboService", "harboServiceWin7", "LinkGlance", "harbo-reg", "libharbo_platform.so",
                             "libOskoMtpUtil.so", "dropwell.node"}) {
        EXPECT_TRUE(built.count(held)) << held;
    }
    for (const auto& name : built) {
        const bool test = name.size() > 6 && name.compare(name.size() - 6, 6, "_tests") == 0;
        EXPECT_FALSE(test || name.rfind("bench_", 0) == 0 || name.rfind("fuzz_", 0) == 0) << name;
    }
}

// The Debian package CPack makes of this build, made once for the tests below.
class DebianPackage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        out_ = new TempDir;
        const auto made = runProgram({HARBO_CPACK_COMMAND, "--config", std::string(HARBO_BUILD_DIR) + "/CPackConfig.cmake",
                                      "-B", out_->path().string()},
                                     {}, {}, std::chrono::seconds(300));
        madeLog_ = made.out + made.err;
        if (made.exitCode != 0) madeLog_ = "cpack failed: " + madeLog_;
    }
    static void TearDownTestSuite() {
        delete out_;
        out_ = nullptr;
    }
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        HARBO_SKIP_NOT_HERE("the package is made of the normal build");
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
        HARBO_SKIP_NOT_HERE("the package is made of the normal build");
#endif
#endif
        ASSERT_TRUE(fs::exists(package())) << madeLog_;
    }
    static fs::path package() { return out_->path() / "harbo_3.5.0_amd64.deb"; }
    // Unpacked into a root of the test's own, it is the install.
    static void unpack(const fs::path& root) {
        ASSERT_EQ(runProgram({"/usr/bin/dpkg-deb", "-x", package().string(), root.string()}).exitCode, 0);
    }

    static TempDir* out_;
    static std::string madeLog_;
};
TempDir* DebianPackage::out_ = nullptr;
std::string DebianPackage::madeLog_;

TEST_F(DebianPackage, ListsItsDependenciesAndItsServiceInstallsForTheUnpackedProgram) {
    // Its dependencies come from what the programs link, and the Qt plug-ins the prompt loads: SVG
    // for its pictures, Wayland for its window on a Wayland desktop.
    const auto info = runProgram({"/usr/bin/dpkg-deb", "--info", package().string()});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    std::smatch depends;
    ASSERT_TRUE(std::regex_search(info.out, depends, std::regex(R"(\n Depends: ([^\n]+))"))) << info.out;
    for (const char* needed : {"libc6", "libpoconet", "libqt5widgets5", "libqt5svg5", "qtwayland5", "libsdbus-c++",
                               "libusb-1.0-0", "libudev1", "libsqlite3-0", "libssl3", "libspdlog", "libcurl"}) {
        EXPECT_NE(depends[1].str().find(needed), std::string::npos) << needed << ": " << depends[1];
    }
    EXPECT_NE(info.out.find(" Recommends: dbus, bluez, network-manager"), std::string::npos) << info.out;
    // What the programs need beyond what they link: dnsmasq for the addresses of the Wi-Fi Direct
    // group and the hotspot, a CJK font for the prompt's Chinese texts.
    std::smatch recommends;
    ASSERT_TRUE(std::regex_search(info.out, recommends, std::regex(R"(\n Recommends: ([^\n]+))"))) << info.out;
    for (const char* wanted : {"dnsmasq-base", "fonts-noto-cjk | fonts-wqy-microhei"}) {
        EXPECT_NE(recommends[1].str().find(wanted), std::string::npos) << wanted << ": " << recommends[1];
    }

    TempDir root;
    unpack(root.path());
    EXPECT_TRUE(fs::is_regular_file(root.path() / "usr" / "lib" / "dropwell" / "dropwell.node"));
    runPathsAreAbsoluteOrTheirOwnBelow(root.path());
    installsItsServiceFor(root.path(), root.path() / "usr" / "bin" / "harboService");
}

// Each library once, a copyright file where Debian looks for it, and notes whose links lead to
// notes of the package.
TEST_F(DebianPackage, HoldsEachLibraryOnceItsCopyrightAndNotesWhoseLinksWork) {
    const auto listing = runProgram({"/usr/bin/dpkg-deb", "-c", package().string()});
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    std::map<std::string, int> libraries;
    const std::regex library(R"(/([^/\s]+\.so(\.[0-9.]+)?)(\s|$))");
    for (auto it = std::sregex_iterator(listing.out.begin(), listing.out.end(), library); it != std::sregex_iterator(); ++it) {
        ++libraries[(*it)[1].str()];
    }
    EXPECT_EQ(libraries["libharbo_platform.so"], 1) << listing.out;
    EXPECT_EQ(libraries["libOskoMtpUtil.so"], 1) << listing.out;
    for (const auto& [name, count] : libraries) EXPECT_EQ(count, 1) << name << "\n" << listing.out;

    TempDir root;
    unpack(root.path());
    const fs::path docs = root.path() / "usr" / "share" / "doc" / "harbo";
    const std::string copyright = readFile(docs / "copyright");
    EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u)
        << copyright;
    EXPECT_NE(copyright.find("\nFiles: *\n"), std::string::npos) << copyright;
    EXPECT_TRUE(fs::is_regular_file(docs / "docs" / "REAL-PC.md"));
    // A native package's changelog, as Debian's tools read it (newest entry first, this version).
    const auto changelog = runProgram({"/usr/bin/dpkg-parsechangelog", "-l", (docs / "changelog.gz").string(),
                                       "--show-field", "Version"});
    EXPECT_EQ(changelog.exitCode, 0) << changelog.err;
    EXPECT_EQ(changelog.out, "3.5.0\n") << changelog.err;
    // The dropwell module loads the one platform library (from lib/harbo/).
    const auto ldd = runProgram({"/usr/bin/ldd", (root.path() / "usr" / "lib" / "dropwell" / "dropwell.node").string()});
    EXPECT_NE(ldd.out.find((root.path() / "usr" / "lib" / "dropwell" / ".." / "harbo" / "libharbo_platform.so").string()),
              std::string::npos)
        << ldd.out;

    // Every relative link of every note names a file of the package.
    const std::regex link(R"(\]\(([^)#\s]+)(#[^)]*)?\))");
    int checked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(docs)) {
        if (entry.path().extension() != ".md") continue;
        const std::string text = readFile(entry.path());
        for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it) {
            const std::string target = (*it)[1].str();
            if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) continue;
            ++checked;
            EXPECT_TRUE(fs::exists(entry.path().parent_path() / target))
                << entry.path().lexically_relative(docs) << " links to " << target << ", not in the package";
        }
    }
    EXPECT_GT(checked, 10);
}

// Built as Debian builds its packages (cmake/HarboTargets.cmake): lintian finds every program and
// library hardened, no hardening-* tag (calls _FORTIFY_SOURCE left unchecked, relocations bound
// lazily or left writable, a program that is no PIE), and no error.
TEST_F(DebianPackage, LintianFindsItsProgramsAndLibrariesHardened) {
    if (!fs::exists("/usr/bin/lintian")) {
        HARBO_SKIP_NEEDING("lintian", "no /usr/bin/lintian (scripts/install-deps.sh --tests installs it)");
    }
    const auto r = runProgram({"/usr/bin/lintian", "--no-cfg", "--display-info", "--pedantic", package().string()}, {}, {},
                              std::chrono::seconds(600));
    ASSERT_TRUE(r.exited) << "lintian did not end: " << r.out << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::string hardening;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line.find(": hardening-") != std::string::npos) hardening += line + "\n";
    }
    EXPECT_EQ(hardening, "") << r.out;
    // (A tag's line: "I: harbo: hardening-no-bindnow [usr/bin/harboService]".)
    EXPECT_NE(r.out.find("I: harbo: "), std::string::npos) << "no tag shown at all: " << r.out << r.err;
}

// The maintainer scripts, run on a root of the test's own (dpkg --root's DPKG_ROOT), never on this
// machine's: removing the package removes the service its program registered, a purge also the
// state folder; an upgrade keeps both.
TEST_F(DebianPackage, RemovingItRemovesTheServiceItsProgramRegistered) {
    TempDir control;
    ASSERT_EQ(runProgram({"/usr/bin/dpkg-deb", "-e", package().string(), control.path().string()}).exitCode, 0);
    for (const char* script : {"prerm", "postrm", "postinst"}) {
        EXPECT_EQ(fs::status(control.path() / script).permissions() & fs::perms::all,
                  platform::testing::kOpen)
            << script;
    }
    TempDir root;
    unpack(root.path());
    const fs::path units = root.path() / "etc" / "systemd" / "system";
    const fs::path state = root.path() / "var" / "lib" / "harbo";
    const fs::path program = root.path() / "usr" / "bin" / "harboService";
    const std::map<std::string, std::string> env{{"HARBO_STATE_DIR", state.string()},
                                                 {"HARBO_SYSTEMD_DIR", units.string()},
                                                 {"HARBO_SYSTEMCTL", systemctlStandIn(root.path()).string()},
                                                 {"HARBO_ADAPTERS", "none"}};
    const auto registered = [&] {
        return runProgram({(root.path() / "usr" / "bin" / "harbo-reg").string(), "query",
                           "HKCR\\AppID\\{5811d225-c215-4015-8f23-ac64d9a518a6}", "/v", "LocalService"},
                          env)
                   .exitCode == 0;
    };
    const auto script = [&](const char* name, const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/bin/sh", (control.path() / name).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = runProgram(argv, {{"DPKG_ROOT", root.path().string()}});
        EXPECT_EQ(r.exitCode, 0) << name << ": " << r.out << r.err;
        return r;
    };
    const std::vector<fs::path> serviceFiles{units / "harboService.service", units / "harboService.env",
                                             units / "multi-user.target.wants" / "harboService.service",
                                             units / "harboService.socket",
                                             units / "sockets.target.wants" / "harboService.socket"};
    const auto install = [&] {
        const auto r = runProgram({program.string(), "-Service"}, env);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        for (const auto& f : serviceFiles) ASSERT_TRUE(fs::exists(fs::symlink_status(f))) << f;
        ASSERT_TRUE(registered());
    };
    const auto gone = [&] {
        for (const auto& f : serviceFiles) EXPECT_FALSE(fs::exists(fs::symlink_status(f))) << f;
    };

    install();
    // An upgrade keeps the service.
    script("prerm", {"upgrade", "3.5.1"});
    for (const auto& f : serviceFiles) EXPECT_TRUE(fs::exists(fs::symlink_status(f))) << f;
    EXPECT_TRUE(registered());
    // A deconfigure (dpkg lets go of the package for a while to satisfy another's Breaks or
    // Conflicts, then configures it again) keeps the service registered.
    script("prerm", {"deconfigure", "in-favour", "harbo-other", "1.0"});
    for (const auto& f : serviceFiles) EXPECT_TRUE(fs::exists(fs::symlink_status(f))) << f;
    EXPECT_TRUE(registered());
    script("postinst", {"configure", "3.5.0"});
    // A removal: the program removes its service and its registration (on the state folder it
    // was registered with), never touching the running system's service manager.
    script("prerm", {"remove"});
    gone();
    EXPECT_FALSE(registered());
    EXPECT_TRUE(fs::is_directory(state));
    script("postrm", {"remove"});

    // When the program could not remove it, the unit still goes once the programs went.
    install();
    fs::remove(program);
    script("prerm", {"remove"});
    script("postrm", {"remove"});
    gone();

    // A unit of another install's program is not this package's to remove.
    fs::create_directories(units);
    std::ofstream(units / "harboService.service") << "[Service]\nExecStart=\"/usr/local/bin/harboService\"\n";
    script("postrm", {"remove"});
    EXPECT_TRUE(fs::exists(units / "harboService.service"));
    fs::remove(units / "harboService.service");

    // A purge removes the state folder the notes give it, and nothing else.
    script("postrm", {"purge"});
    EXPECT_FALSE(fs::exists(state));
    EXPECT_TRUE(fs::is_directory(root.path() / "var" / "lib"));
    EXPECT_TRUE(fs::is_regular_file(root.path() / "usr" / "bin" / "harbo-reg"));
    EXPECT_TRUE(fs::is_directory(units));
}

// dpkg deconfiguring the package for a while (to satisfy another package's Breaks or Conflicts) on a
// machine booted with systemd: prerm stops the service and the socket unit that holds its port (left
// listening, the socket would start the service again at the PC clients' next heartBeat), and
// postinst starts again what ran once the package is configured again (or the deconfigure is called
// off). The scripts run in a mount namespace of their own, where /run says that systemd runs and
// /etc/systemd/system is a folder of the test's, with a stand-in for systemctl that keeps which
// units run; nothing reaches this machine's service manager.
TEST_F(DebianPackage, ADeconfigureStopsTheServiceAndItsSocketAndConfiguringStartsWhatRan) {
    TempDir control;
    ASSERT_EQ(runProgram({"/usr/bin/dpkg-deb", "-e", package().string(), control.path().string()}).exitCode, 0);
    const std::string service = "harboService.service", socket = "harboService.socket";
    struct Case {
        std::string what;
        bool socketUnit;                   // -Service wrote one (not for port 0)
        std::set<std::string> running;     // before the deconfigure
        std::string configure;             // how postinst is called after it
        std::string prermCalls, postinstCalls;
    };
    // The calls that change what runs. Both units are stopped in one call: between two, a client's
    // request would have the socket start the service.
    const std::vector<Case> cases{
        {"both running", true, {socket, service}, "configure", "stop harboService.socket harboService.service\n",
         "start harboService.socket harboService.service\n"},
        {"the deconfigure called off", true, {socket, service}, "abort-deconfigure",
         "stop harboService.socket harboService.service\n", "start harboService.socket harboService.service\n"},
        // The service not yet asked for: the socket alone listens, and listens again after.
        {"only the socket listening", true, {socket}, "configure", "stop harboService.socket harboService.service\n",
         "start harboService.socket\n"},
        {"a service without a socket unit", false, {service}, "configure", "stop harboService.service\n",
         "start harboService.service\n"},
        // Nothing stopped, nothing started: configuring it again is what it is after an upgrade.
        {"nothing running", true, {}, "configure", "", "try-restart harboService.service\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir units, run, manager;
        fs::create_directories(run.path() / "systemd" / "system");
        std::ofstream(units.path() / service) << "[Service]\nExecStart=\"/usr/bin/harboService\"\n";
        if (c.socketUnit) std::ofstream(units.path() / socket) << "[Socket]\nListenStream=127.0.0.1:9197\n";
        systemctlStandIn(manager.path());
        const fs::path active = manager.path() / "systemctl.active";
        for (const auto& unit : c.running) std::ofstream(active / unit).flush();
        const fs::path calls = manager.path() / "systemctl.calls";

        // The scripts find systemctl on their PATH.
        const std::map<std::string, std::string> env{{"PATH", manager.path().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}};
        const std::vector<FileOverlay> booted{{units.path().string(), "/etc/systemd/system"}, {run.path().string(), "/run"}};
        const auto script = [&](const std::vector<std::string>& args) {
            std::vector<std::string> argv{"/bin/sh"};
            argv.insert(argv.end(), args.begin(), args.end());
            std::unique_ptr<BackgroundProcess> p;
            try {
                p = std::make_unique<BackgroundProcess>(argv, env, (manager.path() / "out").string(), booted);
            } catch (const std::runtime_error& e) {
                HARBO_SKIP_NEEDING("a mount namespace of the test's own", e.what());
            }
            const auto ended = p->wait(std::chrono::seconds(60));
            ASSERT_TRUE(ended.has_value()) << args[0];
            EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << args[0] << ": " << p->out() << p->err();
        };
        const auto runningNow = [&] {
            std::set<std::string> now;
            for (const auto& e : fs::directory_iterator(active)) now.insert(e.path().filename().string());
            return now;
        };

        script({(control.path() / "prerm").string(), "deconfigure", "in-favour", "harbo-other", "1.0"});
        if (HasFatalFailure() || IsSkipped()) return;
        EXPECT_EQ(runningNow(), std::set<std::string>{}) << "still running after the deconfigure";
        EXPECT_EQ(readFile(calls), c.prermCalls);
        fs::remove(calls);
        EXPECT_TRUE(fs::is_regular_file(units.path() / service)) << "the registration stays";

        script({(control.path() / "postinst").string(), c.configure, "3.5.0"});
        if (HasFatalFailure()) return;
        EXPECT_EQ(runningNow(), c.running) << "after postinst " << c.configure;
        EXPECT_EQ(readFile(calls), c.postinstCalls);
        EXPECT_FALSE(fs::exists(run.path() / "harbo" / "harboService.deconfigured")) << "the mark stays";
    }
}

// On a machine without systemd as its service manager: `-Service` says that nothing will start the
// unit it wrote and how to run the service instead; the package's removal stops the service run in
// the console on /var/lib/harbo (its lock names the pid), and no process that is not the package's
// program running on that lock.
TEST_F(DebianPackage, WithoutSystemdTheServiceRunsInTheConsoleAndTheRemovalStopsIt) {
    TempDir control;
    ASSERT_EQ(runProgram({"/usr/bin/dpkg-deb", "-e", package().string(), control.path().string()}).exitCode, 0);
    TempDir root;
    unpack(root.path());
    const fs::path units = root.path() / "etc" / "systemd" / "system";
    const fs::path state = root.path() / "var" / "lib" / "harbo";
    const fs::path program = root.path() / "usr" / "bin" / "harboService";
    const std::map<std::string, std::string> env{{"HARBO_STATE_DIR", state.string()},
                                                 {"HARBO_SYSTEMD_DIR", units.string()},
                                                 {"HARBO_SYSTEMCTL", "none"},
                                                 {"HARBO_ADAPTERS", "none"}};
    const auto installed = runProgram({program.string(), "-Service"}, env);
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
    EXPECT_TRUE(fs::is_regular_file(units / "harboService.service"));
    for (const std::string& said :
         {"harboService: wrote the service harboService's unit (" + program.string() + ") on the state folder " +
              state.string() + ", but no service manager will start it",
          std::string("\"Without systemd: the console way\""), "env HARBO_STATE_DIR=" + state.string() + " " + program.string(),
          std::string("  not run: daemon-reload (HARBO_SYSTEMCTL=none)")}) {
        EXPECT_NE(installed.out.find(said), std::string::npos) << said << "\n" << installed.out;
    }
    EXPECT_EQ(installed.out.find("systemctl start"), std::string::npos) << installed.out;

    const auto prermRemove = [&] {
        const auto r = runProgram({"/bin/sh", (control.path() / "prerm").string(), "remove"},
                                  {{"DPKG_ROOT", root.path().string()}}, {}, std::chrono::seconds(90));
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        return r.err;
    };
    const auto stillRuns = [](BuiltServiceRun& run) { return !run.signalAndWait(0, std::chrono::milliseconds(0)); };
    const fs::path lock = state / "harboService.lock";

    // The package's program in the console on the package's state folder, and on another folder.
    BuiltServiceRun console(program.string(), (root.path() / "usr" / "bin" / "harbo-reg").string());
    console.env()["HARBO_STATE_DIR"] = state.string();
    ASSERT_TRUE(console.start(nlohmann::json::object())) << console.err();
    BuiltServiceRun elsewhere(program.string(), (root.path() / "usr" / "bin" / "harbo-reg").string());
    ASSERT_TRUE(elsewhere.start(nlohmann::json::object())) << elsewhere.err();
    ASSERT_TRUE(waitUntil([&] { return readFile(lock) == std::to_string(console.pid()) + "\n"; })) << readFile(lock);

    std::string said = prermRemove();
    EXPECT_NE(said.find("harbo: stopping harboService (pid " + std::to_string(console.pid()) + "), which runs in the console on " +
                        state.string()),
              std::string::npos)
        << said;
    const auto ended = console.stop(0, std::chrono::seconds(30));
    ASSERT_TRUE(ended.has_value()) << "the console run still runs: " << said;
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended;
    EXPECT_FALSE(fs::exists(units / "harboService.service"));
    EXPECT_TRUE(stillRuns(elsewhere)) << said;

    // A lock naming a process that is the package's program but runs on another folder, or one that
    // holds the lock but is another program: neither is signalled.
    std::ofstream(lock, std::ios::trunc) << elsewhere.pid() << "\n";
    said = prermRemove();
    EXPECT_TRUE(stillRuns(elsewhere)) << said;
    EXPECT_EQ(said.find("stopping"), std::string::npos) << said;
    BackgroundProcess other({"/bin/sh", "-c", "exec 9>>\"$0\"; flock 9; echo $$ > \"$0\"; exec sleep 300", lock.string()}, {},
                            (control.path() / "other").string());
    ASSERT_TRUE(waitUntil([&] { return readFile(lock) == std::to_string(other.pid()) + "\n"; })) << readFile(lock);
    said = prermRemove();
    EXPECT_FALSE(other.wait(std::chrono::milliseconds(0)).has_value()) << said;
    EXPECT_EQ(said.find("stopping"), std::string::npos) << said;
}
