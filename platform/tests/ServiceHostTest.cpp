#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Acl.h"
#include "ChildProcess.h"
#include "EnvGuard.h"
#include "RequiredSkip.h"
#include "SystemdServiceManager.h"
#include "TestPlatform.h"
#include "platform/processes.h"
#include "platform/service_host.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <tuple>

using namespace platform;
namespace fs = std::filesystem;

TEST(SystemdServiceManager, InstallWritesAnEnabledRestartingUnitAndUninstallStopsAndRemovesIt) {
    platform::testing::TestPlatform tp;
    platform::testing::TempDir dir;
    // A stand-in for systemctl that notes each call.
    const fs::path calls = dir.path() / "calls.txt";
    const fs::path systemctl = dir.path() / "systemctl";
    std::ofstream(systemctl) << "#!/bin/sh\necho \"$*\" >> '" << calls.string() << "'\n";
    fs::permissions(systemctl, fs::perms::owner_all);
    SystemdServiceManager mgr(dir.path() / "units", systemctl, [&]() -> IProcesses& { return tp.platform().processes; });
    const auto takeCalls = [&] {
        std::string text = fs::exists(calls) ? platform::testing::readFile(calls) : std::string();
        fs::remove(calls);
        return text;
    };
    EXPECT_FALSE(mgr.isInstalled("harboService"));
    std::string err;
    ServiceSteps steps;
    EXPECT_EQ(mgr.uninstall("harboService", steps, err), ServiceResult::NotInstalled);
    EXPECT_TRUE(steps.empty());
    ServiceDefinition def{"harboService", "/opt/harbo dir/harboService", {}, true, 1000};
    def.environment = {{"HARBO_STATE_DIR", "/srv/state with \"quotes\""},
                       {"HARBO_HOTSPOT_PASSPHRASE", "secret-pass-1"},
                       {"HARBO_PORT_LAN", "10291"}};
    def.listenAddress = "127.0.0.1";
    def.listenPort = 9197;
    // The definition's settings are all the service gets: nothing of the installing environment.
    ::setenv("HARBO_PORT_KAPO", "1", 1);
    ASSERT_EQ(mgr.install(def, steps, err), ServiceResult::Ok) << err;
    ::unsetenv("HARBO_PORT_KAPO");
    // The port is held from the install on, not only from the service's first start.
    EXPECT_EQ(takeCalls(), "daemon-reload\nstart harboService.socket\n");
    // Each step is told: the files it wrote, the links, the service manager told.
    // Each setting is listed, the passphrase without its value.
    EXPECT_EQ(steps, (ServiceSteps{"wrote " + mgr.environmentPath("harboService").string() +
                                       " (its settings, readable by its owner only):",
                                   "  HARBO_HOTSPOT_PASSPHRASE=(set, not shown)", "  HARBO_PORT_LAN=10291",
                                   "  HARBO_STATE_DIR=/srv/state with \"quotes\"",
                                   "wrote " + mgr.socketPath("harboService").string() +
                                       " (holds 127.0.0.1:9197 for it between its runs)",
                                   "wrote " + mgr.unitPath("harboService").string() + " (runs /opt/harbo dir/harboService)",
                                   "linked " + mgr.wantsLink("harboService").string() + " (starts it at boot)",
                                   "linked " + mgr.socketWantsLink("harboService").string() + " (holds its port from boot)",
                                   "ran " + systemctl.string() + " daemon-reload",
                                   "ran " + systemctl.string() + " start harboService.socket"}));
    EXPECT_TRUE(mgr.isInstalled("harboService"));

    // The unit: world-readable, no setting in it.
    const std::string unit = platform::testing::readFile(mgr.unitPath("harboService"));
    EXPECT_EQ(fs::status(mgr.unitPath("harboService")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_NE(unit.find("ExecStart=\"/opt/harbo dir/harboService\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Restart=on-failure\nRestartSec=1000ms\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("EnvironmentFile=-" + mgr.environmentPath("harboService").string() + "\n"), std::string::npos)
        << unit;
    EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);
    EXPECT_NE(unit.find("Wants=harboService.socket\nAfter=harboService.socket\n"), std::string::npos) << unit;
    EXPECT_EQ(unit.find("HARBO_"), std::string::npos) << unit;
    // The socket that holds the command port between the service's runs: world-readable, enabled.
    const std::string socket = platform::testing::readFile(mgr.socketPath("harboService"));
    EXPECT_EQ(fs::status(mgr.socketPath("harboService")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_NE(socket.find("[Socket]\nListenStream=127.0.0.1:9197\n"), std::string::npos) << socket;
    EXPECT_NE(socket.find("WantedBy=sockets.target\n"), std::string::npos) << socket;
    EXPECT_EQ(fs::read_symlink(mgr.socketWantsLink("harboService")), mgr.socketPath("harboService"));
    EXPECT_EQ(unit.find("secret-pass-1"), std::string::npos);
    // The settings: readable by their owner only.
    const std::string env = platform::testing::readFile(mgr.environmentPath("harboService"));
    EXPECT_EQ(fs::status(mgr.environmentPath("harboService")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(env.find("HARBO_STATE_DIR=\"/srv/state with \\\"quotes\\\"\"\n"), std::string::npos) << env;
    EXPECT_NE(env.find("HARBO_HOTSPOT_PASSPHRASE=\"secret-pass-1\"\n"), std::string::npos) << env;
    EXPECT_NE(env.find("HARBO_PORT_LAN=\"10291\"\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("HARBO_PORT_KAPO"), std::string::npos) << env;
    // Enabled for the boot target.
    EXPECT_EQ(fs::read_symlink(mgr.wantsLink("harboService")), mgr.unitPath("harboService"));

    // Installing again replaces the definition.
    ASSERT_EQ(mgr.install(def, steps, err), ServiceResult::Ok);
    EXPECT_EQ(takeCalls(), "daemon-reload\nstart harboService.socket\n");
    // Removing stops a running instance and its socket first; nothing of the service is left, and
    // each step is told.
    steps.clear();
    EXPECT_EQ(mgr.uninstall("harboService", steps, err), ServiceResult::Ok);
    EXPECT_EQ(takeCalls(), "stop harboService.socket harboService.service\ndaemon-reload\n");
    EXPECT_EQ(steps, (ServiceSteps{"ran " + systemctl.string() + " stop harboService.socket harboService.service",
                                   "removed " + mgr.wantsLink("harboService").string(),
                                   "removed " + mgr.socketWantsLink("harboService").string(),
                                   "removed " + mgr.socketPath("harboService").string(),
                                   "removed " + mgr.environmentPath("harboService").string(),
                                   "removed " + mgr.unitPath("harboService").string(),
                                   "ran " + systemctl.string() + " daemon-reload"}));
    for (const auto& f : {mgr.unitPath("harboService"), mgr.environmentPath("harboService"), mgr.wantsLink("harboService"),
                          mgr.socketPath("harboService"), mgr.socketWantsLink("harboService")}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(f))) << f;
    }
    // Without a port, or with one on an address systemd cannot listen on (a name), no socket unit:
    // the service binds the port itself.
    for (const auto& [address, port, note] : std::vector<std::tuple<std::string, std::uint16_t, std::string>>{
             {"", 0, ""}, {"localhost", 9197, "no socket unit: localhost is no numeric address"}}) {
        SCOPED_TRACE(address);
        def.listenAddress = address;
        def.listenPort = port;
        steps.clear();
        ASSERT_EQ(mgr.install(def, steps, err), ServiceResult::Ok) << err;
        EXPECT_EQ(takeCalls(), "daemon-reload\n");
        EXPECT_FALSE(fs::exists(mgr.socketPath("harboService")));
        EXPECT_EQ(platform::testing::readFile(mgr.unitPath("harboService")).find(".socket"), std::string::npos);
        const std::string& expected = note;
        const bool told = std::any_of(steps.begin(), steps.end(), [&](const std::string& step) {
            return !expected.empty() && step.rfind(expected, 0) == 0;
        });
        EXPECT_EQ(told, !note.empty()) << ::testing::PrintToString(steps);
        ASSERT_EQ(mgr.uninstall("harboService", steps, err), ServiceResult::Ok) << err;
        EXPECT_EQ(takeCalls(), "stop harboService.service\ndaemon-reload\n");
    }
    def.listenPort = 0;
    for (const char* bad : {"", "../evil", "a/b", ".hidden"}) {
        def.name = bad;
        EXPECT_EQ(mgr.install(def, steps, err), ServiceResult::Failed) << bad;
    }
}

// What systemd's own check says of unit files: its exit code and what it printed.
platform::testing::RunResult verifyUnit(const std::vector<fs::path>& units) {
    std::vector<std::string> argv{"/usr/bin/systemd-analyze", "verify", "--man=no", "--generators=no",
                                  "--recursive-errors=no"};
    for (const auto& unit : units) argv.push_back(unit.string());
    return platform::testing::runProgram(argv);
}

// systemd reads the unit as written: the program and the settings' file wherever they lie (paths
// with spaces, quotes or a "%" in them), with nothing it ignores or complains about.
TEST(SystemdServiceManager, SystemdAcceptsTheUnitWhereverItsFilesLie) {
    if (!fs::exists("/usr/bin/systemd-analyze")) {
        HARBO_SKIP_NEEDING("systemd-analyze", "Debian's systemd package is not installed");
    }
    platform::testing::TestPlatform tp;
    for (const char* folder : {"units", "unit folder", "units \"quoted\"", "units 100%", "units%n"}) {
        for (const bool autoStart : {true, false}) {
            SCOPED_TRACE(std::string(folder) + (autoStart ? ", enabled" : ", not enabled"));
            platform::testing::TempDir dir;
            fs::create_directories(dir.path() / "bin 100%");
            const fs::path program = dir.path() / "bin 100%" / "harbo Service";
            fs::copy_file("/bin/true", program);
            SystemdServiceManager mgr(dir.path() / folder, fs::path("/bin/true"),
                                      [&]() -> IProcesses& { return tp.platform().processes; });
            std::string err;
            ServiceSteps steps;
            ServiceDefinition def{"harboService", program, {"-x \"y\" 5%"}, autoStart, 1000};
            def.listenAddress = "127.0.0.1";
            def.listenPort = 9197;
            ASSERT_EQ(mgr.install(def, steps, err), ServiceResult::Ok) << err;
            const std::string unit = platform::testing::readFile(mgr.unitPath("harboService"));
            const std::string socket = platform::testing::readFile(mgr.socketPath("harboService"));
            // The service and the socket that holds its port, as systemd reads them together.
            const auto verified = verifyUnit({mgr.unitPath("harboService"), mgr.socketPath("harboService")});
            EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err << unit << socket;
            EXPECT_EQ(verified.out + verified.err, "") << unit << socket;
        }
    }
    // What a unit cannot name is refused: a settings' file whose path would start a setting of its
    // own (a line break), a program systemd does not run (quotes,
    // backslashes and control characters in its path).
    platform::testing::TempDir dir;
    const struct {
        const char* units;
        const char* program;
        const char* why;
    } refused[] = {
        {"units\nExecStartPre=/bin/sh", "bin/harboService", "cannot be named in a unit"},
        {"units", "bin \"quoted\"/harboService", "systemd runs no program"},
        {"units", "bin\\/harboService", "systemd runs no program"},
        {"units", "bin\t/harboService", "systemd runs no program"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(std::string(r.units) + " " + r.program);
        fs::create_directories((dir.path() / r.program).parent_path());
        fs::copy_file("/bin/true", dir.path() / r.program, fs::copy_options::overwrite_existing);
        SystemdServiceManager mgr(dir.path() / r.units, fs::path("/bin/true"),
                                  [&]() -> IProcesses& { return tp.platform().processes; });
        std::string err;
        ServiceSteps steps;
        EXPECT_EQ(mgr.install({"harboService", dir.path() / r.program, {}, true, 1000}, steps, err), ServiceResult::Failed);
        EXPECT_NE(err.find(r.why), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(mgr.unitPath("harboService")));
        EXPECT_FALSE(fs::exists(mgr.environmentPath("harboService")));
    }
}

TEST(SystemdServiceManager, AServiceManagerThatFailsFailsTheChange) {
    platform::testing::TestPlatform tp;
    platform::testing::TempDir dir;
    SystemdServiceManager mgr(dir.path() / "units", fs::path("/bin/false"),
                              [&]() -> IProcesses& { return tp.platform().processes; });
    std::string err;
    ServiceSteps steps;
    EXPECT_EQ(mgr.install({"harboService", "/opt/harboService", {}, true, 1000}, steps, err), ServiceResult::Failed);
    EXPECT_NE(err.find("daemon-reload failed"), std::string::npos) << err;
    // A stop that fails leaves the unit in place.
    EXPECT_EQ(mgr.uninstall("harboService", steps, err), ServiceResult::Failed);
    EXPECT_NE(err.find("stop harboService.service failed"), std::string::npos) << err;
    EXPECT_TRUE(mgr.isInstalled("harboService"));
}

// The service runs as root: what it is registered with must be beyond other accounts' reach, and a
// link planted where the boot target's links go is never followed. The service manager's control
// program runs with the service's rights: one another account could change or choose is not run,
// the install writes nothing and a removal removes nothing, and the refusal names it and the
// account at fault in one line.
TEST(SystemdServiceManager, WhatAnotherAccountCouldChangeIsNotRegistered) {
    platform::testing::TestPlatform tp;
    struct Case {
        const char* what;
        // Prepares the folder: gives the program and the state folder to register.
        std::function<std::pair<fs::path, fs::path>(const fs::path& root)> prepare;
        const char* why;  // a part of the refusal
        bool needsRoot = false;
        // Prepares the service manager's control program (when given; else /bin/true), which
        // notes each run in the folder's "ran".
        std::function<fs::path(const fs::path& root)> systemctl = nullptr;
        bool needsAcls = false;
    };
    const auto program = [](const fs::path& folder) {
        fs::create_directories(folder);
        std::ofstream(folder / "harboService") << "#!/bin/sh\n";
        fs::permissions(folder / "harboService", fs::perms::owner_all);
        return folder / "harboService";
    };
    const auto noting = [](const fs::path& file, std::uint32_t owner) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "#!/bin/sh\necho \"$*\" >> '" << (file.parent_path() / "ran").string() << "'\n";
        fs::permissions(file, platform::testing::kOpen);
        EXPECT_EQ(::chown(file.c_str(), owner, owner), 0);
        return file;
    };
    // A folder of another account's, for what a program loads.
    const auto theirs = [](const fs::path& root) {
        return platform::testing::folderOf(root / "theirs", 65534,
                                           platform::testing::kOpen);
    };
    const auto registrable = [&](const fs::path& root) { return std::make_pair(program(root / "bin"), root / "state"); };
    const std::vector<Case> cases = {
        {"a link in place of the boot target's folder",
         [&](const fs::path& root) {
             fs::create_directories(root / "units");
             fs::create_directories(root / "elsewhere");
             fs::create_directory_symlink(root / "elsewhere", root / "units" / "multi-user.target.wants");
             return std::make_pair(program(root / "bin"), root / "state");
         },
         "is not a folder"},
        {"a program folder everyone may write",
         [&](const fs::path& root) {
             const auto p = program(root / "open bin");
             fs::permissions(root / "open bin", fs::perms::all);
             return std::make_pair(p, root / "state");
         },
         "every account can write it (mode 0777), and it is not sticky"},
        {"a program a group of other accounts may write",
         [&](const fs::path& root) {
             const auto p = program(root / "bin");
             fs::permissions(p, fs::perms::group_write, fs::perm_options::add);
             EXPECT_EQ(::chown(p.c_str(), ::geteuid(), 65534), 0);
             return std::make_pair(p, root / "state");
         },
         "its group (gid 65534) can write it and is not the private group of its owner", true},
        {"a program reached through a link into an open folder",
         [&](const fs::path& root) {
             const auto p = program(root / "open");
             fs::permissions(root / "open", fs::perms::all);
             fs::create_directory_symlink(root / "open", root / "bin");
             return std::make_pair(root / "bin" / "harboService", root / "state");
         },
         "open: every account can write it (mode 0777), and it is not sticky"},
        {"a program whose interpreter is in another account's folder",
         [&](const fs::path& root) {
             const auto p = program(root / "bin");
             std::ofstream(p) << "#!" << theirs(root).string() << "/sh\n";
             return std::make_pair(p, root / "state");
         },
         "theirs: it belongs to another account (uid 65534) (the interpreter of ", true},
        {"a program whose run path folder is another account's",
         [&](const fs::path& root) {
             const auto p = platform::testing::programLoading(root / "bin" / "harboService", theirs(root).string());
             return std::make_pair(p, root / "state");
         },
         "theirs: it belongs to another account (uid 65534) (in the run path of ", true},
        {"a state folder everyone may write",
         [&](const fs::path& root) {
             fs::create_directories(root / "state");
             fs::permissions(root / "state", fs::perms::all);
             return std::make_pair(program(root / "bin"), root / "state");
         },
         "state: every account can write it (mode 0777)"},
        {"a state folder to be made in a folder everyone may write (sticky as /tmp)",
         [&](const fs::path& root) {
             fs::create_directories(root / "shared");
             fs::permissions(root / "shared", fs::perms::all | fs::perms::sticky_bit);
             return std::make_pair(program(root / "bin"), root / "shared" / "state");
         },
         "shared: every account can write it (mode 1777)"},
        {"a program folder of another account",
         [&](const fs::path& root) {
             const auto p = program(root / "bin");
             EXPECT_EQ(::chown((root / "bin").c_str(), 65534, 65534), 0);
             return std::make_pair(p, root / "state");
         },
         "bin: it belongs to another account (uid 65534)", true},
        {"a control program whose interpreter is in another account's folder", registrable,
         "the service manager's control program {} is not run: {dir}/theirs: it belongs to another account (uid 65534) "
         "(the interpreter of {})",
         true,
         [&](const fs::path& root) {
             const fs::path file = noting(root / "sbin" / "systemctl", 0);
             std::ofstream(file) << "#!" << theirs(root).string() << "/sh\n";
             return file;
         }},
        {"a control program whose run path folder is another account's", registrable,
         "the service manager's control program {} is not run: {dir}/theirs: it belongs to another account (uid 65534) "
         "(in the run path of {})",
         true,
         [&](const fs::path& root) { return platform::testing::programLoading(root / "sbin" / "systemctl", theirs(root).string()); }},
        {"a control program of another account", registrable,
         "the service manager's control program {} is not run: {}: a file of another account (uid 65534)", true,
         [&](const fs::path& root) { return noting(root / "sbin" / "systemctl", 65534); }},
        {"root's control program through another account's link", registrable,
         "the service manager's control program {} is not run: {dir}/tmp/sbin: a link of another account (uid 65534)",
         true,
         [&](const fs::path& root) {
             noting(root / "sbin" / "systemctl", 0);
             fs::create_directory(root / "tmp");
             fs::permissions(root / "tmp", fs::perms::all | fs::perms::sticky_bit);
             fs::create_directory_symlink(root / "sbin", root / "tmp" / "sbin");
             EXPECT_EQ(::lchown((root / "tmp" / "sbin").c_str(), 65534, 65534), 0);
             return root / "tmp" / "sbin" / "systemctl";
         }},
        {"a control program another account may write through its ACL", registrable,
         "the service manager's control program {} is not run: {}: its ACL lets another account (uid 65534) write it",
         false,
         [&](const fs::path& root) {
             const fs::path file = noting(root / "sbin" / "systemctl", ::geteuid());
             EXPECT_EQ(platform::testing::setAcl(file, {{platform::testing::AclGrant::User, 65534, 7}}), "");
             return file;
         },
         true},
    };
    const std::string onlyUs = ::geteuid() == 0 ? "root" : "this account (uid " + std::to_string(::geteuid()) + ") and root";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) continue;
        platform::testing::TempDir dir;
        if (c.needsAcls && platform::testing::aclsMissingIn(dir.path())) continue;
        const auto [executable, state] = c.prepare(dir.path());
        const fs::path systemctl = c.systemctl ? c.systemctl(dir.path()) : fs::path("/bin/true");
        SystemdServiceManager mgr(dir.path() / "units", systemctl, [&]() -> IProcesses& { return tp.platform().processes; });
        ServiceDefinition def{"harboService", executable, {}, true, 1000};
        def.environment["HARBO_STATE_DIR"] = state.string();
        std::string err;
        ServiceSteps steps;
        EXPECT_EQ(mgr.install(def, steps, err), ServiceResult::Failed);
        EXPECT_FALSE(fs::exists(fs::symlink_status(mgr.wantsLink("harboService")))) << "enabled anyway";
        if (fs::exists(dir.path() / "elsewhere")) {
            EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
        }
        if (!c.systemctl) {
            EXPECT_NE(err.find(c.why), std::string::npos) << err;
            continue;
        }
        // One line, naming the program and the account at fault, and nothing written or run.
        std::string refused = c.why;
        for (std::size_t at; (at = refused.find("{}")) != std::string::npos;) refused.replace(at, 2, systemctl.string());
        for (std::size_t at; (at = refused.find("{dir}")) != std::string::npos;) refused.replace(at, 5, dir.path().string());
        refused += " (it must be a program that only " + onlyUs + " can change, its folders included)";
        EXPECT_EQ(err, "not installed: " + refused);
        EXPECT_FALSE(fs::exists(mgr.unitPath("harboService")));
        EXPECT_FALSE(fs::exists(mgr.environmentPath("harboService")));
        EXPECT_FALSE(fs::exists(dir.path() / "sbin" / "ran"));
        // Installed with a control program of the service's own, the service is not removed through
        // the other one: its unit stays.
        SystemdServiceManager installer(dir.path() / "units", fs::path("/bin/true"),
                                        [&]() -> IProcesses& { return tp.platform().processes; });
        ASSERT_EQ(installer.install(def, steps, err), ServiceResult::Ok) << err;
        EXPECT_EQ(mgr.uninstall("harboService", steps, err), ServiceResult::Failed);
        EXPECT_EQ(err, refused);
        EXPECT_TRUE(mgr.isInstalled("harboService"));
        EXPECT_FALSE(fs::exists(dir.path() / "sbin" / "ran"));
    }
    // The same, within reach of nobody else: registered. A sticky folder such as /tmp holding a
    // folder of the installer's own is fine.
    platform::testing::TempDir dir;
    fs::create_directories(dir.path() / "shared" / "mine");
    fs::permissions(dir.path() / "shared", fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(dir.path() / "shared" / "mine", fs::perms::owner_all);
    const auto executable = program(dir.path() / "shared" / "mine" / "bin");
    SystemdServiceManager mgr(dir.path() / "units", fs::path("/bin/true"),
                              [&]() -> IProcesses& { return tp.platform().processes; });
    ServiceDefinition def{"harboService", executable, {}, true, 1000};
    def.environment["HARBO_STATE_DIR"] = (dir.path() / "state").string();
    std::string err;
    ServiceSteps steps;
    EXPECT_EQ(mgr.install(def, steps, err), ServiceResult::Ok) << err;
    EXPECT_EQ(fs::read_symlink(mgr.wantsLink("harboService")), mgr.unitPath("harboService"));
}

// The installed service runs under systemd with systemd's PATH for system services and the
// variables of its environment file, not with the installer's environment, and its program is
// judged with what the unit gives it: a loader variable or a PATH folder of the unit's that another
// account could change refuses the install, the installer having no such thing, and nothing is
// written. One of the installer's own that the unit does not give refuses nothing of the service;
// the service manager's control program, which runs with the installer's environment, is judged
// with that.
TEST(SystemdServiceManager, TheProgramIsJudgedWithTheEnvironmentSystemdStartsItWith) {
    platform::testing::TestPlatform tp;
    platform::testing::TempDir dir;
    const fs::path open = platform::testing::folderOf(dir.path() / "open", ::geteuid(), fs::perms::all);
    fs::create_directories(dir.path() / "bin");
    // A program whose loader the environment steers, and a script whose interpreter env finds on the
    // PATH.
    const fs::path elf = dir.path() / "bin" / "harboService";
    fs::copy_file("/usr/bin/true", elf);
    const fs::path script = dir.path() / "bin" / "harboScript";
    std::ofstream(script) << "#!/usr/bin/env sh\n";
    fs::permissions(script, platform::testing::kOpen);
    const std::string fault = open.string() + ": every account can write it (mode 0777)";
    const struct {
        const char* variable;
        fs::path program;
        std::string value;
    } cases[] = {
        {"LD_LIBRARY_PATH", elf, open.string()},
        {"LD_PRELOAD", elf, (open / "libx.so").string()},
        {"PATH", script, open.string() + ":/usr/bin:/bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        SystemdServiceManager mgr(dir.path() / "units", fs::path("/bin/true"),
                                  [&]() -> IProcesses& { return tp.platform().processes; });
        ServiceDefinition def{"harboService", c.program, {}, true, 1000};
        def.environment = {{"HARBO_STATE_DIR", (dir.path() / "state").string()}, {c.variable, c.value}};
        std::string err;
        ServiceSteps steps;
        EXPECT_EQ(mgr.install(def, steps, err), ServiceResult::Failed);
        EXPECT_EQ(err.rfind("not installed: the program " + c.program.string() + " could be changed by another account (", 0), 0u)
            << err;
        EXPECT_NE(err.find(fault), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(mgr.unitPath("harboService")));
        EXPECT_FALSE(fs::exists(mgr.environmentPath("harboService")));

        // The same in the installer's environment only: the service is installed (no service
        // manager to tell), and the control program it would run with that environment is refused.
        platform::testing::EnvGuard env;
        env.set(c.variable, c.value.c_str());
        def.environment.erase(c.variable);
        SystemdServiceManager unmanaged(dir.path() / "units", fs::path(),
                                        [&]() -> IProcesses& { return tp.platform().processes; });
        EXPECT_EQ(unmanaged.install(def, steps, err), ServiceResult::Ok) << err;
        EXPECT_TRUE(unmanaged.isInstalled("harboService"));
        EXPECT_EQ(unmanaged.uninstall("harboService", steps, err), ServiceResult::Ok) << err;
        if (std::string(c.variable) != "PATH") {
            EXPECT_EQ(mgr.install(def, steps, err), ServiceResult::Failed);
            EXPECT_EQ(err.rfind("not installed: the service manager's control program /bin/true is not run: ", 0), 0u) << err;
            EXPECT_NE(err.find(fault), std::string::npos) << err;
        }
    }
}

namespace {

// The crash reporter set up on a folder in a child process that then raises sig: its wait status.
int crashIn(const fs::path& folder, int sig) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        installCrashReporter(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "harboService_x64");
        ::raise(sig);
        ::_exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

// The report's name of today: "harboService_x64-YYYYMMDD<suffix>.dmp".
std::string todaysReport(const std::string& suffix = "") {
    const std::tm tm = toLocalTime(std::chrono::system_clock::now());
    char day[16];
    std::strftime(day, sizeof day, "%Y%m%d", &tm);
    return std::string("harboService_x64-") + day + suffix + ".dmp";
}

}  // namespace

TEST(CrashReporter, WritesAReportAndEndsByTheSignal) {
    for (const int sig : {SIGSEGV, SIGABRT}) {
        platform::testing::TempDir dir;
        const int status = crashIn(dir.path(), sig);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
        const std::string report = platform::testing::readFile(dir.path() / todaysReport());
        EXPECT_NE(report.find("signal: " + std::to_string(sig)), std::string::npos) << report;
        EXPECT_NE(report.find("backtrace:"), std::string::npos);
    }
}

// The report is always a new file in the folder judged at set-up: a report of the day already
// there is kept (the next crash takes the next free name), and a link planted at the report's name
// is not written through, to a file that exists or to one it would make.
TEST(CrashReporter, AReportIsANewFileNeverOneThatStandsThereNorALinksTarget) {
    platform::testing::TempDir dir;
    platform::testing::TempDir elsewhere;
    const fs::path victim = elsewhere.path() / "victim";
    std::ofstream(victim) << "kept";
    std::ofstream(dir.path() / todaysReport()) << "the first crash of the day";
    fs::create_symlink(victim, dir.path() / todaysReport("-1"));
    fs::create_symlink(elsewhere.path() / "made", dir.path() / todaysReport("-2"));
    ASSERT_TRUE(WIFSIGNALED(crashIn(dir.path(), SIGSEGV)));
    EXPECT_EQ(platform::testing::readFile(dir.path() / todaysReport()), "the first crash of the day");
    EXPECT_EQ(platform::testing::readFile(victim), "kept");
    EXPECT_FALSE(fs::exists(elsewhere.path() / "made"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / todaysReport("-1")));
    EXPECT_NE(platform::testing::readFile(dir.path() / todaysReport("-3")).find("signal: 11"), std::string::npos);
    // And the next crash the next name.
    ASSERT_TRUE(WIFSIGNALED(crashIn(dir.path(), SIGABRT)));
    EXPECT_NE(platform::testing::readFile(dir.path() / todaysReport("-4")).find("signal: 6"), std::string::npos);
}

TEST(CrashReporter, NoFolderNoReport) {
    platform::testing::TempDir dir;
    const int status = crashIn(dir.path() / "missing", SIGSEGV);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}
