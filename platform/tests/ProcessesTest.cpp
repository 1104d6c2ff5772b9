#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "LinuxProcesses.h"
#include "RequiredSkip.h"
#include "StartRecord.h"
#include "TestPlatform.h"
#include "platform/processes.h"
#include "platform/safe_files.h"
#include "platform/sessions.h"
#include "platform/settings.h"

using platform::testing::readFile;
using platform::testing::startRecord;
using platform::testing::waitUntil;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The stand-in program copied into an install folder under a client's file name.
struct Processes : ::testing::Test {
    platform::testing::TestPlatform tp;
    platform::IProcesses& processes = tp.platform().processes;
    fs::path install = tp.stateDir() / "Program Files" / "kapo";
    fs::path out = tp.stateDir() / "record.json";
    fs::path release = tp.stateDir() / "release";

    fs::path installAs(const std::string& fileName) {
        fs::create_directories(install);
        const fs::path exe = install / fileName;
        fs::copy_file(ARGV_RECORDER_PATH, exe, fs::copy_options::overwrite_existing);
        return exe;
    }

    std::vector<std::string> env(bool hold, int exitCode = 0) {
        std::vector<std::string> e = {"ARGV_RECORDER_OUT=" + out.string(),
                                      "ARGV_RECORDER_EXIT=" + std::to_string(exitCode)};
        if (hold) e.push_back("ARGV_RECORDER_HOLD=" + release.string());
        return e;
    }

    nlohmann::json record() {
        const auto rec = startRecord(out);
        EXPECT_TRUE(rec.is_object()) << "no record of the start";
        return rec;
    }

    void letGo() { std::ofstream(release).put('x'); }

    std::optional<platform::ProcessEntry> find(std::uint32_t pid) {
        std::vector<platform::ProcessEntry> list;
        std::uint32_t error = 0;
        EXPECT_TRUE(processes.snapshot(list, error));
        for (const auto& e : list) {
            if (e.pid == pid) return e;
        }
        return std::nullopt;
    }
};

}  // namespace

TEST_F(Processes, StartsFromAnArgvWithItsOwnEnvironmentAndFolder) {
    const fs::path exe = installAs("kapo.exe");
    const fs::path work = tp.stateDir() / "work dir";
    fs::create_directories(work);
    const std::vector<std::string> argv = {exe.string(), R"(--n=evil" --fake=1 "x\)", "", "a b", "$(id)", "--fake=1"};
    platform::ProcessStart start{exe, argv, env(false), work, {}};
    std::uint32_t error = 1;
    auto child = processes.start(start, error);
    ASSERT_TRUE(child) << error;
    EXPECT_EQ(error, 0u);
    ASSERT_EQ(child->wait(30s), 0u);

    const auto rec = record();
    EXPECT_EQ(rec["argv"].get<std::vector<std::string>>(), argv);
    EXPECT_EQ(rec["exe"], exe.string());
    EXPECT_EQ(rec["cwd"], work.string());
    EXPECT_EQ(rec["pid"], child->pid());
    // Exactly the given environment: nothing of the starting process leaks in.
    EXPECT_EQ(rec["env"].size(), 2u) << rec["env"].dump();
    EXPECT_EQ(rec["env"]["ARGV_RECORDER_OUT"], out.string());
}

TEST_F(Processes, WaitsWithATimeOutAndReadsTheExitCode) {
    const fs::path exe = installAs("kapo.exe");
    std::uint32_t error = 0;
    auto child = processes.start({exe, {exe.string()}, env(true, 7), {}, {}}, error);
    ASSERT_TRUE(child);
    record();  // it runs and is held
    EXPECT_EQ(child->wait(20ms), std::nullopt);
    EXPECT_TRUE(child->running());
    letGo();
    EXPECT_EQ(child->wait(30s), 7u);
    EXPECT_FALSE(child->running());
    EXPECT_EQ(child->wait(0ms), 7u);
}

TEST_F(Processes, TerminateGivesTheRequestedExitCode) {
    const fs::path exe = installAs("relay-standin.exe");
    std::uint32_t error = 0;
    auto child = processes.start({exe, {}, env(true), {}, {}}, error);
    ASSERT_TRUE(child);
    record();
    EXPECT_TRUE(child->terminate(0));
    EXPECT_EQ(child->wait(30s), 0u);
    EXPECT_FALSE(child->terminate(0));

    // Ended by a signal from elsewhere: 128 + the signal.
    auto other = processes.start({exe, {}, env(true), {}, {}}, error);
    ASSERT_TRUE(other);
    ASSERT_EQ(::kill(static_cast<pid_t>(other->pid()), SIGTERM), 0);
    EXPECT_EQ(other->wait(30s), 128u + SIGTERM);
}

TEST_F(Processes, SnapshotNamesProgramsByTheirExactFileName) {
    const fs::path exe = installAs("kapo.exe");
    const fs::path longExe = installAs("a-rather-long-client-name.exe");
    std::uint32_t error = 0;
    auto child = processes.start({exe, {}, env(true), {}, {}}, error);
    ASSERT_TRUE(child);
    record();
    fs::remove(out);
    auto longChild = processes.start({longExe, {}, env(true), {}, {}}, error);
    ASSERT_TRUE(longChild);
    record();

    const auto entry = find(child->pid());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->exeName, "kapo.exe");
    EXPECT_EQ(entry->parentPid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(find(longChild->pid())->exeName, "a-rather-long-client-name.exe");
    letGo();
    EXPECT_TRUE(longChild->wait(30s));
    EXPECT_TRUE(child->wait(30s));
}

// Who runs a program and which file it runs: the account it runs under, and the very file (two
// copies of one program are two files; a link leads to the file it names).
TEST_F(Processes, SnapshotTellsTheAccountAndTheFileOfAProgram) {
    const fs::path exe = installAs("kapo.exe");
    const fs::path copy = installAs("copy-of-kapo.exe");
    const fs::path link = install / "link-to-kapo.exe";
    fs::create_symlink(exe, link);
    ASSERT_TRUE(platform::fileKeyOf(exe));
    EXPECT_EQ(platform::fileKeyOf(link), platform::fileKeyOf(exe));
    EXPECT_NE(platform::fileKeyOf(copy), platform::fileKeyOf(exe));
    EXPECT_EQ(platform::fileKeyOf(install / "none.exe"), std::nullopt);

    std::optional<platform::RunAs> nobody;
    if (::geteuid() == 0) {
        nobody.emplace();
        ASSERT_TRUE(platform::lookupAccount("nobody", *nobody));
        fs::permissions(tp.stateDir(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    const std::uint32_t account = nobody ? nobody->uid : static_cast<std::uint32_t>(::geteuid());
    std::uint32_t error = 0;
    // Held until the release file appears, which it looks for without writing anything.
    auto child = processes.start({link, {}, std::vector<std::string>{"ARGV_RECORDER_HOLD=" + release.string()}, {}, nobody},
                                 error);
    ASSERT_TRUE(child) << error;
    ASSERT_TRUE(waitUntil([&] {
        const auto entry = find(child->pid());
        return entry && entry->exeName == "kapo.exe";
    }, 30s));
    const auto entry = find(child->pid());
    EXPECT_EQ(entry->uid, account);
    EXPECT_EQ(entry->effectiveUid, account);
    EXPECT_EQ(entry->exePath, exe.string());
    EXPECT_EQ(entry->exeFile, platform::fileKeyOf(exe));
    letGo();
    EXPECT_TRUE(child->wait(30s));
}

// A program updated while it runs (a new file renamed over the one it was started from) is named
// by the path its file had, and told replaced; a file whose own name ends as the kernel marks a
// removed one is just that file, still there.
TEST_F(Processes, SnapshotTellsAProgramWhoseFileWasReplacedWhileItRuns) {
    const fs::path exe = installAs("kapo.exe");
    const fs::path odd = installAs("odd.exe (deleted)");
    std::uint32_t error = 0;
    auto child = processes.start({exe, {}, env(true), {}, {}}, error);
    ASSERT_TRUE(child);
    record();
    fs::remove(out);
    auto oddChild = processes.start({odd, {}, env(true), {}, {}}, error);
    ASSERT_TRUE(oddChild);
    record();
    const auto before = find(child->pid());
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->exeReplaced);

    const fs::path fresh = install / "kapo.exe.new";
    fs::copy_file(ARGV_RECORDER_PATH, fresh);
    fs::rename(fresh, exe);
    const auto after = find(child->pid());
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->exeReplaced);
    EXPECT_EQ(after->exePath, exe.string());
    EXPECT_EQ(after->exeName, "kapo.exe");
    EXPECT_EQ(after->exeFile, before->exeFile);  // still the file it runs, no longer the installed one
    EXPECT_NE(after->exeFile, platform::fileKeyOf(exe));

    const auto oddOne = find(oddChild->pid());
    ASSERT_TRUE(oddOne);
    EXPECT_FALSE(oddOne->exeReplaced);
    EXPECT_EQ(oddOne->exePath, odd.string());
    EXPECT_EQ(oddOne->exeName, "odd.exe (deleted)");
    letGo();
    EXPECT_TRUE(child->wait(30s));
    EXPECT_TRUE(oddChild->wait(30s));
}

TEST_F(Processes, ATestPlatformsSnapshotListsOnlyTheProgramsOfItsStateFolder) {
    // Another run's client of the same name, installed outside this state folder.
    platform::testing::TempDir elsewhere;
    const fs::path otherExe = elsewhere.path() / "kapo.exe";
    fs::copy_file(ARGV_RECORDER_PATH, otherExe);
    const fs::path exe = installAs("kapo.exe");
    std::uint32_t error = 0;
    auto other = processes.start({otherExe, {}, env(true), {}, {}}, error);
    ASSERT_TRUE(other);
    record();
    fs::remove(out);
    auto own = processes.start({exe, {}, env(true), {}, {}}, error);
    ASSERT_TRUE(own);
    record();

    EXPECT_TRUE(find(own->pid()));
    EXPECT_FALSE(find(other->pid())) << "a program outside the state folder is another PC's";
    // The machine-wide view sees both.
    platform::LinuxProcesses all;
    std::vector<platform::ProcessEntry> list;
    ASSERT_TRUE(all.snapshot(list, error));
    for (const auto pid : {own->pid(), other->pid()}) {
        EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.pid == pid; })) << pid;
    }
    letGo();
    EXPECT_TRUE(own->wait(30s));
    EXPECT_TRUE(other->wait(30s));
}

TEST(ProcessesSetting, HarboProcessesChoosesWhichProgramsASnapshotLists) {
    const struct {
        const char* value;  // null: unset
        bool ok;
        bool onlyStatePrograms;
    } cases[] = {{nullptr, true, false}, {"all", true, false}, {"state", true, true}, {"mine", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value) {
            ::setenv("HARBO_PROCESSES", c.value, 1);
        } else {
            ::unsetenv("HARBO_PROCESSES");
        }
        std::string error;
        const auto settings = platform::Settings::fromEnvironment(error);
        ::unsetenv("HARBO_PROCESSES");
        ASSERT_EQ(settings.has_value(), c.ok) << error;
        if (settings) {
            EXPECT_EQ(settings->onlyStatePrograms, c.onlyStatePrograms);
        } else {
            EXPECT_NE(error.find("HARBO_PROCESSES"), std::string::npos);
        }
    }
}

TEST_F(Processes, AnEndedProgramIsCollectedWithoutAWaiter) {
    const fs::path exe = installAs("kapo.exe");
    std::uint32_t pid = 0;
    {
        std::uint32_t error = 0;
        auto child = processes.start({exe, {}, env(true), {}, {}}, error);
        ASSERT_TRUE(child);
        pid = child->pid();
    }  // nobody keeps the program
    record();
    ASSERT_TRUE(find(pid));
    letGo();
    // Collected by the platform: not even a zombie entry is left.
    EXPECT_TRUE(waitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 30s));
    EXPECT_FALSE(find(pid));
}

TEST_F(Processes, AZombieDoesNotCountAsRunning) {
    const fs::path exe = installAs("kapo.exe");
    // Started behind the platform's back, so nobody collects it until this test does.
    std::vector<std::string> args = {exe.string()};
    char* argv[] = {args[0].data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp), 0);
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    EXPECT_TRUE(waitUntil([&] { return readFile(stat).find(") Z ") != std::string::npos; }, 30s));
    EXPECT_FALSE(find(static_cast<std::uint32_t>(pid)));
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST_F(Processes, AStartThatCannotRunReportsTheSystemError) {
    std::uint32_t error = 0;
    EXPECT_FALSE(processes.start({tp.stateDir() / "missing.exe", {}, env(false), {}, {}}, error));
    EXPECT_EQ(error, static_cast<std::uint32_t>(ENOENT));

    const fs::path notExecutable = tp.stateDir() / "data.exe";
    std::ofstream(notExecutable) << "not a program";
    EXPECT_FALSE(processes.start({notExecutable, {}, env(false), {}, {}}, error));
    EXPECT_EQ(error, static_cast<std::uint32_t>(EACCES));

    const fs::path exe = installAs("kapo.exe");
    EXPECT_FALSE(processes.start({exe, {std::string("a\0b", 3)}, env(false), {}, {}}, error));
    EXPECT_EQ(error, static_cast<std::uint32_t>(EINVAL));
}

// A library loaded ahead of the C library may wrap open, write or close with a lock of its own (a
// device emulator's preload does). The child of a fork gets that lock as it was at the fork, held
// by a thread it does not have: a start that called those names between fork and exec hung there
// for good, with the starter waiting on it. The helper holds such a lock across the fork.
TEST(ProcessStartUnderWrappers, AProgramStartsThoughAWrapperOfTheCLibrarysCallsHeldItsLockAtTheFork) {
    struct Case {
        std::vector<std::string> program;
        int exitCode;
        std::string err;
    };
    const Case cases[] = {
        {{"/bin/sh", "-c", "exit 7"}, 7, ""},
        // A failed start is still reported from the child, and the starter returns.
        {{"/nonexistent/program"}, 3, "the start failed: error " + std::to_string(ENOENT)},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {START_UNDER_HELD_LOCK_PATH};
        argv.insert(argv.end(), c.program.begin(), c.program.end());
        const auto result = platform::testing::runProgram(argv, {}, {}, 180s);
        EXPECT_TRUE(result.exited) << c.program[0] << ": " << result.err;
        EXPECT_EQ(result.exitCode, c.exitCode) << c.program[0] << ": " << result.err;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
}

TEST_F(Processes, TerminateTreeEndsTheProcessAndTheOnesBelowIt) {
    const fs::path exe = installAs("relay-standin.exe");
    const fs::path pidFile = tp.stateDir() / "grandchild.pid";
    std::uint32_t error = 0;
    // A shell as the middle of a small tree: it starts the held stand-in and waits for it.
    auto child = processes.start({"/bin/sh",
                                  {"sh", "-c", "\"$0\" & echo $! > \"$1\"; wait", exe.string(), pidFile.string()},
                                  env(true),
                                  {},
                                  {}},
                                 error);
    ASSERT_TRUE(child);
    record();
    ASSERT_TRUE(waitUntil([&] { return !readFile(pidFile).empty(); }, 30s));
    const auto grandchild = static_cast<std::uint32_t>(std::stoul(readFile(pidFile)));
    ASSERT_TRUE(find(grandchild));

    EXPECT_TRUE(processes.terminateTree(child->pid(), error));
    EXPECT_EQ(child->wait(30s), 128u + SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return !find(grandchild); }, 30s));
}

TEST_F(Processes, TerminateTreeRefusesWhatIsNoProcess) {
    std::uint32_t error = 0;
    EXPECT_FALSE(processes.terminateTree(0, error));
    EXPECT_EQ(error, static_cast<std::uint32_t>(EINVAL));
    EXPECT_FALSE(processes.terminateTree(0xFFFFFFFFu, error));  // -1 would mean every process
    EXPECT_EQ(error, static_cast<std::uint32_t>(EINVAL));
    const auto beyondLast = static_cast<std::uint32_t>(std::stoul(readFile("/proc/sys/kernel/pid_max")) + 1);
    EXPECT_FALSE(processes.terminateTree(beyondLast, error));
    EXPECT_EQ(error, static_cast<std::uint32_t>(ESRCH));
}

namespace {

// A folder every account may reach and write, for a program that runs under another account.
fs::path openFolder(const fs::path& stateDir, const std::string& name) {
    fs::permissions(stateDir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path dir = stateDir / name;
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all);
    return dir;
}

}  // namespace

TEST_F(Processes, RunsUnderTheGivenAccountWithItsGroupsOnly) {
    platform::RunAs nobody;
    ASSERT_TRUE(platform::lookupAccount("nobody", nobody));
    const fs::path exe = installAs("kapo.exe");
    const fs::path shared = openFolder(tp.stateDir(), "shared");
    out = shared / "record.json";
    platform::ProcessStart start{exe, {exe.string()}, env(false), shared, nobody};
    std::uint32_t error = 0;
    auto child = processes.start(start, error);
    if (::geteuid() != 0) {
        // Without the rights to change ids the start fails; it never runs under the wrong account.
        EXPECT_FALSE(child);
        EXPECT_EQ(error, static_cast<std::uint32_t>(EPERM));
        return;
    }
    ASSERT_TRUE(child) << error;
    ASSERT_EQ(child->wait(30s), 0u);
    const auto rec = record();
    EXPECT_EQ(rec["uid"], nobody.uid);
    EXPECT_EQ(rec["gid"], nobody.gid);
    // The kernel keeps the supplementary groups in an order of its own: the same groups are the point.
    const auto groups = rec["groups"].get<std::set<std::uint32_t>>();
    EXPECT_EQ(groups, std::set<std::uint32_t>(nobody.groups.begin(), nobody.groups.end()));
}

TEST_F(Processes, AFolderTheAccountMayNotEnterFailsTheStart) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "changing ids");
    platform::RunAs nobody;
    ASSERT_TRUE(platform::lookupAccount("nobody", nobody));
    const fs::path exe = installAs("kapo.exe");
    const fs::path closed = tp.stateDir() / "closed";
    fs::create_directories(closed);
    fs::permissions(closed, fs::perms::owner_all);
    std::uint32_t error = 0;
    EXPECT_FALSE(processes.start({exe, {exe.string()}, env(false), closed, nobody}, error));
    EXPECT_EQ(error, static_cast<std::uint32_t>(EACCES));
}

// Which ids a program started for a user takes, for a service under root and under another account.
TEST(UserProgramAccount, RootGivesTheUsersIdsAndNeverItsOwn) {
    platform::RunAs nobody;
    ASSERT_TRUE(platform::lookupAccount("nobody", nobody));
    const std::string self = platform::testing::ownAccountName();
    const bool root = ::geteuid() == 0;
    struct Case {
        std::string user;
        bool allowed;
        std::optional<std::uint32_t> uid;  // the ids taken; nullopt: unchanged
    };
    const std::vector<Case> cases =
        root ? std::vector<Case>{{"nobody", true, nobody.uid}, {"root", true, 0u}, {"no-such-account-x", false, {}}}
             : std::vector<Case>{{self, true, {}}, {"nobody", false, {}}, {"root", false, {}},
                                 {"no-such-account-x", true, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        std::optional<platform::RunAs> runAs;
        std::uint32_t error = 0;
        EXPECT_EQ(platform::accountForUserProgram(c.user, runAs, error), c.allowed);
        if (!c.allowed) {
            EXPECT_EQ(error, platform::winerr::kAccessDenied);
            continue;
        }
        ASSERT_EQ(runAs.has_value(), c.uid.has_value());
        if (runAs) {
            EXPECT_EQ(runAs->uid, *c.uid);
        }
    }
}

// The service raises its own descriptor limit for its clients; the programs it starts get the
// limit the service was given, not the raised one.
TEST_F(Processes, AProgramStartsWithTheDescriptorLimitTheProcessWasGiven) {
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max < 64) GTEST_FAIL() << "a hard descriptor limit of " << original.rlim_max;
    struct PutBack {
        rlimit limit;
        ~PutBack() {
            platform::restoreDescriptorLimit();
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    } putBack{original};
    // Given: a soft limit below the hard one.
    rlimit given = original;
    given.rlim_cur = original.rlim_max / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &given), 0);
    ASSERT_TRUE(platform::raiseDescriptorLimit());
    rlimit raised{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, original.rlim_max);

    const fs::path seen = tp.stateDir() / "limit.txt";
    const auto limitOfAProgram = [&] {
        fs::remove(seen);
        std::uint32_t error = 0;
        auto child = processes.start(
            {"/bin/sh", {"/bin/sh", "-c", "ulimit -Sn > \"$0\"", seen.string()}, std::vector<std::string>{}, {}, {}}, error);
        EXPECT_TRUE(child) << error;
        if (child) {
            EXPECT_EQ(child->wait(30s), 0u);
        }
        return readFile(seen);
    };
    EXPECT_EQ(limitOfAProgram(), std::to_string(given.rlim_cur) + "\n");

    // Raised again: still the limit the process was first given.
    ASSERT_TRUE(platform::raiseDescriptorLimit());
    EXPECT_EQ(limitOfAProgram(), std::to_string(given.rlim_cur) + "\n");

    // Put back: the process has its given limit, and programs get what the process has.
    ASSERT_TRUE(platform::restoreDescriptorLimit());
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, given.rlim_cur);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    EXPECT_EQ(limitOfAProgram(), std::to_string(original.rlim_cur) + "\n");
}

namespace {

// A descriptor of a file as a check would hold it (O_PATH), closed with the object.
struct Judged {
    explicit Judged(const fs::path& file) : fd(::open(file.c_str(), O_PATH | O_CLOEXEC)) { EXPECT_GE(fd, 0) << file; }
    ~Judged() {
        if (fd >= 0) ::close(fd);
    }
    Judged(const Judged&) = delete;
    Judged& operator=(const Judged&) = delete;
    int fd;
};

// A program that writes the path it was started by ($0) to `out`.
fs::path scriptWritingItsName(const fs::path& file, const fs::path& out) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\nprintf '%s' \"$0\" > '" << out.string() << "'\n";
    fs::permissions(file, platform::testing::kOpen);
    return file;
}

}  // namespace

// A start given the file a check judged runs the program only where its path still leads to that
// very file: a binary or a script (started by its path, as its $0 shows); a path that leads to
// another file (another name, or the name replaced since the check) starts nothing (EACCES).
TEST_F(Processes, AStartGivenTheJudgedFileRunsOnlyThatFile) {
    const fs::path exe = installAs("kapo.exe");
    const fs::path other = installAs("other.exe");
    const fs::path named = tp.stateDir() / "named.txt";
    const fs::path script = scriptWritingItsName(install / "prompt.sh", named);
    const struct {
        const char* what;
        fs::path program;
        fs::path judged;
        std::function<void()> meanwhile;  // between the check and the start
        bool runs;
    } cases[] = {
        {"a binary", exe, exe, [] {}, true},
        {"a script", script, script, [] {}, true},
        {"another file's name", exe, other, [] {}, false},
        {"the name replaced since the check", exe, exe, [&] { fs::rename(other, exe); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Judged judged(c.judged);
        c.meanwhile();
        platform::ProcessStart start{c.program, {c.program.string()}, env(false), {}, {}};
        start.programFile = judged.fd;
        std::uint32_t error = 0;
        const auto child = processes.start(start, error);
        EXPECT_EQ(child != nullptr, c.runs) << error;
        if (child) {
            EXPECT_EQ(child->wait(30s), 0u);
        } else {
            EXPECT_EQ(error, static_cast<std::uint32_t>(EACCES));
        }
    }
    // The binary ran, and the script by its own path.
    EXPECT_EQ(record()["argv"][0], exe.string());
    EXPECT_EQ(readFile(named), script.string());
}

namespace {

// The machine's processes, with a step run before each start is handed on.
struct StepBeforeStart final : platform::IProcesses {
    StepBeforeStart(platform::IProcesses& r, std::function<void()> s) : real(r), step(std::move(s)) {}
    std::shared_ptr<platform::IChildProcess> start(const platform::ProcessStart& what, std::uint32_t& error) override {
        step();
        return real.start(what, error);
    }
    bool snapshot(std::vector<platform::ProcessEntry>& out, std::uint32_t& error) override { return real.snapshot(out, error); }
    bool terminateTree(std::uint32_t pid, std::uint32_t& error) override { return real.terminateTree(pid, error); }
    platform::IProcesses& real;
    std::function<void()> step;
};

}  // namespace

// The program that starts for the user is the one its check judged: another file put at its name
// after the check (here between the check and the start) is not run, and the start fails.
TEST_F(Processes, AProgramReplacedAfterItsCheckIsNotStartedForTheUser) {
    auto& sessions = tp.platform().sessions;
    platform::UserToken token;
    std::uint32_t error = 0;
    ASSERT_TRUE(sessions.queryUserToken(sessions.activeConsoleSessionId(), token, error)) << error;
    const fs::path exe = installAs("kapo.exe");
    const fs::path ran = tp.stateDir() / "replacement-ran.txt";
    const fs::path replacement = scriptWritingItsName(tp.stateDir() / "replacement.sh", ran);
    StepBeforeStart replacing(processes, [&] { fs::rename(replacement, exe); });
    const platform::ProcessStart start{exe, {exe.string()}, env(false), {}, {}};
    EXPECT_EQ(platform::createProcessAsUser(sessions, replacing, token, start, error), nullptr);
    EXPECT_EQ(error, static_cast<std::uint32_t>(EACCES));
    // Nothing was started: neither the file judged nor the one put in its place.
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_FALSE(fs::exists(out));
}

// A program started for the user is judged with what running it loads: an interpreter, or an ELF
// program's run path folder, that another account could change refuses it before anything runs,
// in one line naming what would be loaded and whose it is. The same program loading only what
// nobody else can change runs.
TEST_F(Processes, AProgramIsNotStartedForTheUserWhereAnotherAccountChoosesWhatItLoads) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "folders of another account");
    const fs::perms open = platform::testing::kOpen;
    const fs::path theirs = platform::testing::folderOf(tp.stateDir() / "theirs", 65534, open);
    // A "#!" line ends its interpreter's path at a blank: no "Program Files" here.
    const fs::path bin = platform::testing::folderOf(tp.stateDir() / "bin", 0, open);
    const fs::path recorder = bin / "recorder";
    fs::copy_file(ARGV_RECORDER_PATH, recorder);
    const auto scriptRunBy = [&](const fs::path& interpreter, const std::string& name) {
        const fs::path file = bin / name;
        std::ofstream(file) << "#!" << interpreter.string() << "\n";
        fs::permissions(file, open);
        return file;
    };
    const fs::path script = scriptRunBy(theirs / "recorder", "theirs.sh");
    fs::copy_file(recorder, theirs / "recorder");
    const fs::path linked = platform::testing::programLoading(bin / "linked", theirs.string());
    const struct {
        const char* what;
        fs::path program;
        std::string refused;  // empty: it runs
    } cases[] = {
        {"an interpreter in another account's folder", script,
         theirs.string() + ": it belongs to another account (uid 65534) (the interpreter of " + script.string() + ")"},
        {"a run path folder of another account's", linked,
         theirs.string() + ": it belongs to another account (uid 65534) (in the run path of " + linked.string() + ")"},
        {"root's own interpreter", scriptRunBy(recorder, "ours.sh"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(out);
        std::uint32_t error = 0;
        std::string refused;
        const platform::ProcessStart start{c.program, {c.program.string()}, env(false), {}, {}};
        const auto child = platform::startJudgedProgram(processes, start, static_cast<std::uint32_t>(::geteuid()), error,
                                                        refused);
        EXPECT_EQ(refused, c.refused);
        if (!c.refused.empty()) {
            EXPECT_EQ(child, nullptr);
            EXPECT_EQ(error, platform::winerr::kAccessDenied);
            continue;
        }
        ASSERT_NE(child, nullptr) << error;
        EXPECT_EQ(child->wait(30s), 0u);
        EXPECT_EQ(record()["argv"][0], recorder.string());
    }
}
