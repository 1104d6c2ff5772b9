// The service as a user installs it, following docs/REAL-PC.md, inside the test guest (whose PID 1
// is systemd): this build's Debian package installed with apt, the units `harboService -Service`
// writes, systemd starting, restarting and stopping it while its socket unit keeps the command port
// from a program of another account, and the package removed and purged again, leaving the guest
// as it found it, whatever the road's verdict (LeavesNothing). Outside the guest it skips.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <set>

#include "AnotherAccount.h"
#include "GuestRoadSupport.h"
#include "platform/local_peer.h"

using namespace guestroads;

namespace {

constexpr const char* kUnit = "/etc/systemd/system/harboService.service";
constexpr const char* kWantsLink = "/etc/systemd/system/multi-user.target.wants/harboService.service";
constexpr const char* kSocketUnit = "/etc/systemd/system/harboService.socket";
constexpr const char* kSocketLink = "/etc/systemd/system/sockets.target.wants/harboService.socket";
constexpr std::uint16_t kCommandPort = 9197;

// A PC client's heartBeat on the command port, waiting as long as a service (re)starting under
// emulation may take: whether the service answered it.
bool heartBeatAnswered() {
    return longCall(kCommandPort, {{"event", "heartBeat"}, {"args", {0}}}, kLong).value("error_message", "") == "http Alive";
}
constexpr const char* kDocs = "/usr/share/doc/harbo";

// One of systemd's properties of the service ("ActiveState", "MainPID", "NRestarts", "Result").
std::string unitProperty(const std::string& name) {
    return answer(shell("systemctl show harboService.service --value -p " + name));
}

// The unit's journal lines of this boot (with their times), at most the last `lines`.
std::string journal(std::size_t lines = 200) {
    return shell("journalctl -b -u harboService.service --no-pager -o short-monotonic -n " + std::to_string(lines)).out;
}

std::size_t lineCount(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// The package's links between its docs: every relative Markdown link of an installed doc names a
// file the package installed.
std::vector<std::string> deadDocLinks(const std::set<std::string>& files) {
    std::vector<std::string> dead;
    const std::regex link(R"(\]\(([^)#\s]+)(#[^)]*)?\))");
    for (const auto& file : files) {
        if (file.rfind(std::string(kDocs) + "/", 0) != 0 || fs::path(file).extension() != ".md") continue;
        const std::string text = readFile(file);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it) {
            const std::string target = (*it)[1].str();
            if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) continue;
            const fs::path resolved = (fs::path(file).parent_path() / target).lexically_normal();
            if (!fs::exists(resolved)) dead.push_back(file + " -> " + target);
        }
    }
    return dead;
}

// The apt-get the road runs: HARBO_GUEST_APT names a stand-in (apt-refusing-removal.sh, an apt
// that refuses to remove the package, shows what the road leaves when it fails).
std::string aptGet() {
    const char* named = std::getenv("HARBO_GUEST_APT");
    return named && *named ? named : "apt-get";
}

// The processes of the package's programs (programs: their paths) and of the service's units,
// "<pid> <program>" a line.
std::string packageProcesses(const std::vector<std::string>& programs) {
    std::string list;
    for (const auto& program : programs) list += " '" + program + "' '" + program + " (deleted)'";
    return shell("for p in /proc/[0-9]*; do e=$(readlink \"$p/exe\" 2>/dev/null) || continue;"
                 " for q in" + list + "; do [ \"$e\" = \"$q\" ] && echo \"${p#/proc/} $e\"; done; done;"
                 " for u in harboService.service harboService.socket; do"
                 "  for p in $(cat \"/sys/fs/cgroup/system.slice/$u/cgroup.procs\" 2>/dev/null); do"
                 "   echo \"$p $(readlink /proc/$p/exe 2>/dev/null) (in $u)\"; done; done")
        .out;
}

// Whatever the road comes to, it leaves the guest as it found it for the roads after it. A service
// of the package left running holds the PC's Bluetooth profiles (BlueZ refuses the next service's
// registration: "UUID already registered") and its command port, and each road after it would
// fail for that rather than for itself. So at the road's end, passed or failed: the service's
// socket and unit stopped; the package purged, with apt as a user would, or, where apt refuses,
// with dpkg, which purges this one package whatever else it finds unmet (the guest reads the
// host's root live, and a host that installs packages meanwhile may show apt an unmet dependency);
// its maintainer scripts unregister the service. A unit they left is removed, and a process of the
// package's programs or of the units that still runs is killed and fails the road, named.
class LeavesNothing {
public:
    explicit LeavesNothing(std::string apt) : apt_(std::move(apt)) {}
    LeavesNothing(const LeavesNothing&) = delete;
    LeavesNothing& operator=(const LeavesNothing&) = delete;
    ~LeavesNothing() {
        shell("systemctl stop harboService.socket harboService.service", std::chrono::seconds(180));
        std::vector<std::string> programs{"/usr/bin/harboService"};
        {
            std::istringstream in(shell("dpkg -L harbo 2>/dev/null").out);
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("/usr/bin/", 0) == 0 && line != programs.front()) programs.push_back(line);
            }
        }
        if (shell("dpkg -s harbo >/dev/null 2>&1").exitCode == 0) {
            const auto purged = shell(apt_ + "purge harbo 2>&1", std::chrono::seconds(600));
            if (purged.exitCode != 0) {
                const auto forced = shell("dpkg --purge --force-depends harbo 2>&1", std::chrono::seconds(600));
                std::cout << "the road's end: apt refused to purge the package (exit " << purged.exitCode << "):\n"
                          << purged.out << "dpkg --purge --force-depends harbo: exit " << forced.exitCode << "\n"
                          << forced.out;
                EXPECT_EQ(forced.exitCode, 0) << "the package could not be purged at the road's end:\n" << forced.out;
            }
        }
        bool unitLeft = false;
        for (const char* file : {kUnit, kWantsLink, kSocketUnit, kSocketLink, "/etc/systemd/system/harboService.env"}) {
            if (!fs::exists(fs::symlink_status(file))) continue;
            unitLeft = true;
            fs::remove(file);
        }
        if (unitLeft) {
            std::cout << "the road's end: the service's unit was left after the package; removed\n";
            shell("systemctl daemon-reload");
        }
        const std::string running = packageProcesses(programs);
        if (!running.empty()) {
            std::istringstream lines(running);
            for (std::string line; std::getline(lines, line);) {
                if (const int pid = std::atoi(line.c_str()); pid > 1) ::kill(pid, SIGKILL);
            }
            ADD_FAILURE() << "still running at the road's end, after the package's purge (killed now):\n" << running;
        }
        shell("systemctl reset-failed harboService.service harboService.socket 2>/dev/null");
    }

private:
    std::string apt_;
};

}  // namespace

TEST(GuestInstalledService, ThePackageInstallsAServiceSystemdRunsAndRemovingItLeavesNothingBehind) {
    if (!inGuest()) HARBO_SKIP_NOT_HERE("runs inside the test guest (GuestSuite boots it)");
    const char* package = std::getenv("HARBO_GUEST_PACKAGE");
    ASSERT_TRUE(package && *package) << "no package of this build was made for the guest";
    const std::string apt = "DEBIAN_FRONTEND=noninteractive " + aptGet() + " -q -y -o Dpkg::Use-Pty=0 ";
    // The guest as the road found it at the end: apt starts no daemon that stays (polkitd).
    const bool polkitBefore = onTheBus("org.freedesktop.PolicyKit1");
    // Whatever the road stops at (an install that went half way too), nothing of it stays.
    const LeavesNothing leavesNothing(apt);

    // As docs/REAL-PC.md tells a user: the package with apt, then -Service from the installed program.
    const auto installed = shell(apt + "install --no-install-recommends " + package, std::chrono::seconds(600));
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;

    // What the package holds: a copyright file, each file (each library) once, docs whose links work.
    std::set<std::string> files;
    std::map<std::string, int> named;
    {
        std::istringstream in(shell("dpkg -L harbo").out);
        for (std::string line; std::getline(in, line);) {
            if (!fs::is_regular_file(line)) continue;
            files.insert(line);
            ++named[fs::path(line).filename().string()];
        }
    }
    EXPECT_TRUE(files.count(std::string(kDocs) + "/copyright")) << "no copyright file";
    for (const auto& [name, times] : named) {
        if (name.find(".so") == std::string::npos) continue;
        EXPECT_EQ(times, 1) << name << " is in the package " << times << " times";
    }
    const auto dead = deadDocLinks(files);
    EXPECT_TRUE(dead.empty()) << "dead links in the installed docs: " << testing::PrintToString(dead);

    const auto registered = shell("env HARBO_STATE_DIR=/var/lib/harbo harboService -Service");
    ASSERT_EQ(registered.exitCode, 0) << registered.out << registered.err;
    std::cout << "harboService -Service said:\n" << registered.out;
    // systemd's own check of the unit and of the socket that holds its port: no setting it would ignore.
    const auto verify = shell("systemd-analyze verify " + std::string(kUnit) + " " + kSocketUnit + " 2>&1");
    EXPECT_EQ(verify.exitCode, 0) << verify.out;
    EXPECT_EQ(verify.out.find("harboService"), std::string::npos) << "systemd-analyze verify: " << verify.out;
    EXPECT_EQ(unitProperty("UnitFileState"), "enabled");
    // From the install on the command port is held by the service manager (root), not only from
    // the service's first start; a program of another account tries to take it all along.
    EXPECT_EQ(answer(shell("systemctl show harboService.socket --value -p ActiveState")), "active");
    EXPECT_EQ(answer(shell("systemctl show harboService.socket --value -p UnitFileState")), "enabled");
    EXPECT_EQ(platform::localTcpListenerOwner("127.0.0.1", kCommandPort), std::optional<std::uint32_t>(0));
    auto squatter = std::make_unique<anotheraccount::AccountChild>(
        anotheraccount::takePort(anotheraccount::kNobody, anotheraccount::kNobody, kCommandPort, 20));
    ASSERT_EQ(squatter->readReport(std::chrono::seconds(30)), 'R');

    // Started by systemd: running, its start in the journal (what a user reads first).
    ASSERT_EQ(shell("systemctl start harboService").exitCode, 0) << journal();
    // (A service that cannot start is restarted again and again: running for a few seconds is the sign.)
    ASSERT_TRUE(eventually([] {
        if (unitProperty("ActiveState") != "active" || unitProperty("SubState") != "running") return false;
        std::this_thread::sleep_for(std::chrono::seconds(5));
        return unitProperty("ActiveState") == "active" && unitProperty("NRestarts") == "0";
    })) << shell("systemctl status harboService --no-pager 2>&1").out;
    EXPECT_TRUE(eventually([] { return journal().find("system service for user sessions: logind") != std::string::npos; }))
        << journal();
    const auto status = shell("systemctl status harboService --no-pager -n 0 2>&1");
    std::cout << "systemctl status after the start:\n" << status.out;
    EXPECT_NE(status.out.find("Loaded: loaded (/etc/systemd/system/harboService.service; enabled"), std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("Active: active (running)"), std::string::npos) << status.out;
    EXPECT_TRUE(heartBeatAnswered()) << journal();

    // Restarted by systemctl: a new process, running again. The PC clients' heartBeat sent while
    // the new process starts waits on the held port and is answered by it.
    const std::string first = unitProperty("MainPID");
    ASSERT_EQ(shell("systemctl restart harboService", std::chrono::seconds(180)).exitCode, 0) << journal();
    EXPECT_TRUE(heartBeatAnswered()) << journal();
    EXPECT_TRUE(eventually([&] { return unitProperty("ActiveState") == "active" && unitProperty("MainPID") != first; }))
        << journal();
    // An unexpected end: systemd starts it again, and a heartBeat sent before it did is answered.
    const std::string second = unitProperty("MainPID");
    ASSERT_GT(std::atoi(second.c_str()), 1) << journal();
    ASSERT_EQ(shell("kill -KILL " + second).exitCode, 0);
    EXPECT_TRUE(heartBeatAnswered()) << journal();
    EXPECT_TRUE(eventually([&] {
        const std::string now = unitProperty("MainPID");
        return unitProperty("ActiveState") == "active" && now != second && now != "0";
    })) << journal();
    EXPECT_EQ(unitProperty("NRestarts"), "1") << journal();
    EXPECT_EQ(platform::localTcpListenerOwner("127.0.0.1", kCommandPort), std::optional<std::uint32_t>(0));

    // Idle, it writes next to nothing: the journal's lines over 15 s once it has settled (the
    // probes of the radios and the Wi-Fi run every few seconds). Settled: its start's last steps
    // (the advertisement, its first worker round some seconds in) are written, and then nothing
    // for a few seconds.
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        std::size_t seen = lineCount(journal(100000));
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::seconds(6));
            const std::size_t now = lineCount(journal(100000));
            if (now == seen) break;
            seen = now;
        }
    }
    const std::size_t before = lineCount(journal(100000));
    std::this_thread::sleep_for(std::chrono::seconds(15));
    const std::size_t idle = lineCount(journal(100000)) - before;
    std::cout << "journal lines of the idle service in 15 s: " << idle << "\n";
    EXPECT_LE(idle, 3u) << journal(40);
    EXPECT_EQ(journal(100000).find("WlanOpenHandle failed"), std::string::npos) << journal(40);

    // Stopped by systemctl within the unit's bound, ending in order (no time-out, no kill).
    const auto stopStarted = std::chrono::steady_clock::now();
    ASSERT_EQ(shell("systemctl stop harboService", std::chrono::seconds(180)).exitCode, 0) << journal();
    const auto stopTook = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopStarted);
    std::cout << "systemctl stop took " << stopTook.count() << " ms (bound " << unitProperty("TimeoutStopUSec") << ")\n";
    EXPECT_EQ(unitProperty("ActiveState"), "inactive");
    EXPECT_EQ(unitProperty("Result"), "success") << journal();
    EXPECT_EQ(unitProperty("ExecMainStatus"), "0") << journal();

    // Stopped, the service's port is still the service manager's.
    EXPECT_EQ(platform::localTcpListenerOwner("127.0.0.1", kCommandPort), std::optional<std::uint32_t>(0));

    // The other account's program never had the port while the package was configured ('R' was
    // read when it started: no report since, no 'T'). A deconfigure lets the port go.
    EXPECT_EQ(squatter->finish(), -1) << "a program of another account took the command port";
    squatter.reset();

    // dpkg deconfiguring the package for a while (to make way for another package's Breaks): its
    // maintainer scripts stop the service and the socket that holds its port, which would start it
    // again at the PC clients' next heartBeat, and leave both registered; configured again, both
    // run again and the port is the service manager's.
    ASSERT_EQ(shell("systemctl start harboService").exitCode, 0) << journal();
    ASSERT_TRUE(eventually([] { return unitProperty("ActiveState") == "active"; })) << journal();
    const auto deconfigured = shell("/var/lib/dpkg/info/harbo.prerm deconfigure in-favour harbo-other 1.0 2>&1");
    EXPECT_EQ(deconfigured.exitCode, 0) << deconfigured.out;
    EXPECT_EQ(unitProperty("ActiveState"), "inactive") << journal();
    EXPECT_EQ(answer(shell("systemctl show harboService.socket --value -p ActiveState")), "inactive");
    EXPECT_EQ(platform::localTcpListenerOwner("127.0.0.1", kCommandPort), std::nullopt);
    EXPECT_EQ(unitProperty("UnitFileState"), "enabled");
    EXPECT_EQ(answer(shell("systemctl show harboService.socket --value -p UnitFileState")), "enabled");
    EXPECT_TRUE(fs::exists(kUnit));
    EXPECT_TRUE(fs::exists(kSocketUnit));
    const auto configured = shell("/var/lib/dpkg/info/harbo.postinst configure 3.5.0 2>&1");
    EXPECT_EQ(configured.exitCode, 0) << configured.out;
    EXPECT_TRUE(eventually([] { return unitProperty("ActiveState") == "active"; })) << journal();
    EXPECT_EQ(answer(shell("systemctl show harboService.socket --value -p ActiveState")), "active");
    EXPECT_EQ(platform::localTcpListenerOwner("127.0.0.1", kCommandPort), std::optional<std::uint32_t>(0));
    EXPECT_TRUE(heartBeatAnswered()) << journal();

    // Removing the package, the service running: stopped, and no unit, socket, link or
    // registration left. Once the package is gone the port is nobody's to hold.
    ASSERT_EQ(shell("systemctl start harboService").exitCode, 0) << journal();
    ASSERT_TRUE(eventually([] { return unitProperty("ActiveState") == "active"; })) << journal();
    const auto removed = shell(apt + "remove harbo", std::chrono::seconds(600));
    ASSERT_EQ(removed.exitCode, 0) << removed.out << removed.err;
    EXPECT_NE(unitProperty("ActiveState"), "active") << journal();
    EXPECT_FALSE(fs::exists(kUnit));
    EXPECT_FALSE(fs::exists(fs::symlink_status(kWantsLink)));
    EXPECT_FALSE(fs::exists("/etc/systemd/system/harboService.env"));
    EXPECT_FALSE(fs::exists(kSocketUnit));
    EXPECT_FALSE(fs::exists(fs::symlink_status(kSocketLink)));
    EXPECT_EQ(shell("systemctl cat harboService.service 2>/dev/null").out, "");
    EXPECT_EQ(shell("systemctl cat harboService.socket 2>/dev/null").out, "");
    EXPECT_NE(answer(shell("systemctl show harboService.socket --value -p ActiveState")), "active");
    EXPECT_EQ(platform::localTcpListenerOwner("127.0.0.1", kCommandPort), std::nullopt);
    const auto purged = shell(apt + "purge harbo", std::chrono::seconds(600));
    ASSERT_EQ(purged.exitCode, 0) << purged.out << purged.err;
    EXPECT_NE(shell("dpkg -s harbo").exitCode, 0);
    EXPECT_EQ(shell("grep -rl LocalService /var/lib/harbo 2>/dev/null").out, "") << "the registration is left";
    EXPECT_FALSE(fs::exists("/usr/bin/harboService"));
    EXPECT_EQ(onTheBus("org.freedesktop.PolicyKit1"), polkitBefore) << "polkitd started by the install";
}
