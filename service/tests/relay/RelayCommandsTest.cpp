#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "LocalHttpSupport.h"
#include "MsgHandler/MsgHandler.h"
#include "OwnAccount.h"
#include "NetworkInteraction.h"
#include "OskoRelayObserver.h"
#include "ProcessObserverRegistry.h"
#include "CountingProcesses.h"
#include "StartRecord.h"
#include "TestPlatform.h"
#include "Worker.h"
#include "platform/registry.h"
#include "platform/sessions.h"
#include "platform/sim_sessions.h"

using localhttp::FakeHttpPeer;
using nlohmann::json;
using platform::testing::readFile;
using platform::testing::waitUntil;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The machine's processes as this test sees them: only the programs it started itself, plus
// entries it scripts. Tests running at the same time may run their own "oskorelay.exe".
struct OwnProcesses final : platform::IProcesses {
    explicit OwnProcesses(platform::IProcesses& r) : real(r) {}
    // The pid is recorded only after the real layer has returned a child. A failed start leaves
    // the set as it was, so startCount() counts successful starts and not attempts.
    std::shared_ptr<platform::IChildProcess> start(const platform::ProcessStart& what, std::uint32_t& error) override {
        auto child = real.start(what, error);
        std::lock_guard lock(mutex);
        if (child) started.insert(child->pid());
        return child;
    }
    // Scripted entries come first, then the real processes whose pid is in the started set. A
    // child that has ended drops out by itself because the real list no longer holds it, while a
    // scripted entry stays for the rest of the test.
    bool snapshot(std::vector<platform::ProcessEntry>& out, std::uint32_t& error) override {
        std::vector<platform::ProcessEntry> all;
        if (!real.snapshot(all, error)) return false;
        std::lock_guard lock(mutex);
        out = extra;
        for (const auto& e : all) {
            if (started.count(e.pid)) out.push_back(e);
        }
        return true;
    }
    bool terminateTree(std::uint32_t pid, std::uint32_t& error) override {
        {
            // This scope ends before the real call below, so the lock is not held while a process
            // tree is being ended. A scripted entry is refused here too, since addEntry() puts no
            // pid into the started set.
            std::lock_guard lock(mutex);
            if (!started.count(pid)) {
                error = EPERM;  // never a process of another test
                return false;
            }
        }
        return real.terminateTree(pid, error);
    }
    std::size_t startCount() {
        std::lock_guard lock(mutex);
        return started.size();
    }
    void addEntry(platform::ProcessEntry e) {
        std::lock_guard lock(mutex);
        extra.push_back(std::move(e));
    }

    // Borrowed, so the platform it comes from has to outlive this object.
    platform::IProcesses& real;
    // Guards started and extra. No method holds it while calling into the real layer.
    std::mutex mutex;
    // Pids stay here after their program has ended, so a stop followed by a new start gives a
    // count of 2, not 1.
    std::set<std::uint32_t> started;
    std::vector<platform::ProcessEntry> extra;
};

// The notice as it arrives on the wire: the byte length of the JSON text, a '#', then the text.
// {"event":"relayClose"} is 22 bytes long.
const std::string kNotice = R"(22#{"event":"relayClose"})";

// A console user "alice", the stand-in program installed as the relay in the PC suite's install
// folder, whose path holds a blank, a PC suite that answers every notice with success, and the
// dispatcher with a Worker.
struct RelayCommands : ::testing::Test {
    // Lends its real process layer, machine-wide: the programs lie in the other platform's folder.
    platform::testing::TestPlatform machine{[](platform::PlatformHost&) {},
                                            [](platform::Settings& s) { s.onlyStatePrograms = false; }};
    // Member order matters from here on: this takes a reference into machine, and the setup of tp
    // below uses both processes and the port of suite. Moving tp above them would hand it objects
    // not yet constructed.
    OwnProcesses processes{machine.platform().processes};
    FakeHttpPeer suite{[](const FakeHttpPeer::Seen&) { return FakeHttpPeer::Answer{200, R"({"code":"000000"})"}; }};
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) {
        h.useProcesses(processes);
        h.editSettings().portTarnbox = suite.port();
    }};
    fs::path installDir = tp.stateDir() / "Program Files" / "oskorelay";
    fs::path relay = installDir / "oskorelay.exe";
    fs::path records = tp.stateDir() / "records";
    fs::path release = tp.stateDir() / "release";
    osko::Worker worker;
    MsgHandler handler;

    void SetUp() override {
        // The registry outlives a single test, so an observer left by an earlier one would change
        // the replies to start and stop.
        ProcessObserverRegistry::getInstance().clearForTest();
        auto& sessions = tp.host().simWorld().sessions();
        sessions.configure(tp.stateDir(), "alice");
        fs::create_directories(installDir);
        fs::create_directories(records);
        // The install folder is looked up through this value. Without it even the installed relay
        // is refused, which OnlyTheInstalledRelayIsStarted checks by deleting it.
        const platform::RegKey suiteKey{platform::RegHive::LocalMachine, "SOFTWARE\\tarnbox",
                                        platform::RegView::Wow64_32};
        ASSERT_EQ(tp.platform().registry.createKey(suiteKey), platform::RegStatus::Ok);
        ASSERT_EQ(tp.platform().registry.setValue(suiteKey, "InstPath", platform::RegType::String,
                                                  platform::regStringBytes(installDir.string())),
                  platform::RegStatus::Ok);
        // The same recorder is installed under two names. The second is a program that exists in
        // the right folder and can be refused for its name alone.
        fs::copy_file(ARGV_RECORDER_PATH, relay);
        fs::copy_file(ARGV_RECORDER_PATH, installDir / "kapo.exe");
        sessions.setUserEnvironment("alice", "ARGV_RECORDER_OUT", records.string());
        // The started program stays alive until this file exists. SetUp does not create it, so a
        // relay keeps running until letGo() is called.
        sessions.setUserEnvironment("alice", "ARGV_RECORDER_HOLD", release.string());
        handler.setWorker(&worker);
    }
    void TearDown() override {
        // Stopping the watchers does not end a relay, so a program still held is released first;
        // otherwise it would outlive the test.
        letGo();
        ProcessObserverRegistry::getInstance().stopWatchers();
        worker.stop();
    }

    // The file stays in place, so a program started later would not be held either until hold()
    // removes it.
    void letGo() { std::ofstream(release).put('x'); }
    void hold() { fs::remove(release); }

    // The reply body of a command, framing included; empty for no reply.
    std::string command(MsgHandler& h, const std::string& name, const json& args = json::array()) {
        // The length prefix counts the bytes of the dumped JSON. For stopPingCmd without arguments
        // the body is {"args":[],"cmd":"stopPingCmd"}, 31 bytes, so the request begins with "31#".
        const std::string body = json{{"cmd", name}, {"args", args}}.dump();
        std::string reply;
        h.Start(std::to_string(body.size()) + "#" + body, reply, ownaccount::caller());
        return reply;
    }
    std::string command(const std::string& name, const json& args = json::array()) {
        return command(handler, name, args);
    }
    // Builds the exact expected text, so the comparison also covers key order and framing. For
    // error 0 and "stopOskoRelay success" the JSON is 51 bytes and the reply begins with "51#".
    static std::string reply(int error, const std::string& message) {
        const std::string text = json{{"error", error}, {"error_message", message}}.dump();
        return std::to_string(text.size()) + "#" + text;
    }

    // The argv of the relay's last start, once it is recorded.
    std::vector<std::string> recordedArgv() {
        const fs::path f = records / "oskorelay.exe.json";
        // Anything but an object means there is no usable record, and the empty result lets
        // callers assert that the program really started.
        const json rec = platform::testing::startRecord(f);
        if (!rec.is_object()) return {};
        return rec["argv"].get<std::vector<std::string>>();
    }
    // Gives the total since the fixture was built, not since the last call, so a second relay end
    // is awaited as 2. Each call also checks the address and body of the requests seen so far.
    std::size_t notices() {
        std::size_t n = 0;
        for (const auto& s : suite.seen()) {
            EXPECT_EQ(s.uri, "/relayClose");
            EXPECT_EQ(s.body, kNotice);
            ++n;
        }
        return n;
    }
    bool relayRuns() { return OskoRelayObserver().isRunning(); }
};

}  // namespace

TEST_F(RelayCommands, StartWatchStopAndStartAgain) {
    // The path is not quoted although "Program Files" holds a blank. The recorded arguments below
    // show that it still arrives as one argument, with "--port" and "5" after it.
    const std::string line = relay.string() + " --port 5";
    EXPECT_EQ(command("startOskoRelay", {line}), reply(0, "startOskoRelay success"));
    EXPECT_EQ(recordedArgv(), (std::vector<std::string>{relay.string(), "--port", "5"}));
    EXPECT_TRUE(tp.debugOutput().contains("oskorelay is not exist, start to launch oskorelay..."));

    // Running: nothing more is started, whatever the line.
    EXPECT_EQ(command("startOskoRelay", {relay.string() + " --other"}), reply(0, "oskoRelay alreay exist"));
    EXPECT_EQ(processes.startCount(), 1u);

    // The relay ends by itself: the suite is told once.
    letGo();
    ASSERT_TRUE(waitUntil([&] { return notices() == 1; }, 30s));
    // The relay has run and ended by now, which gives an error. A stop before any start is
    // answered with success instead, as AnswersWithoutARelay shows.
    EXPECT_EQ(command("stopOskoRelay"),
              reply(-10000, "stopOskoRelay failed or oskorelay is not running!"));

    // The same observer starts it again; a stop ends it and the suite is told again.
    hold();
    // The first run's record has to go, or the check after the next start would pass on old data.
    fs::remove(records / "oskorelay.exe.json");
    EXPECT_EQ(command("startOskoRelay", {line}), reply(0, "startOskoRelay success"));
    // Makes sure the second program is up and has written its record before the stop is sent.
    ASSERT_FALSE(recordedArgv().empty());
    EXPECT_EQ(command("stopOskoRelay"), reply(0, "stopOskoRelay success"));
    EXPECT_TRUE(waitUntil([&] { return !relayRuns(); }, 30s));
    EXPECT_TRUE(waitUntil([&] { return notices() == 2; }, 30s));
    EXPECT_EQ(processes.startCount(), 2u);
}

TEST_F(RelayCommands, AnswersWithoutARelay) {
    EXPECT_EQ(command("stopOskoRelay"), reply(0, "oskoRelay is not exist"));
    EXPECT_EQ(command("stopPingCmd"), reply(0, "stop ping command success"));

    // A dispatcher without a Worker rejects the two relay commands, while the ping stop still
    // succeeds.
    MsgHandler noWorker;
    EXPECT_EQ(command(noWorker, "startOskoRelay", {relay.string()}), reply(-10000, "UNKNOWN"));
    EXPECT_EQ(command(noWorker, "stopOskoRelay"), reply(-10000, "UNKNOWN"));
    EXPECT_EQ(command(noWorker, "stopPingCmd"), reply(0, "stop ping command success"));
    EXPECT_EQ(processes.startCount(), 0u);
}

TEST_F(RelayCommands, OnlyTheRelayProgramIsStarted) {
    // The rows vary one thing at a time: an existing program with another name, the right name
    // with no file behind it, an empty line, no argument at all, and an argument that is not a
    // string. The last gets no reply, not an error reply.
    const struct {
        json args;
        std::string reply;  // empty: no reply
    } cases[] = {
        {json::array({(installDir / "kapo.exe").string() + " --port 5"}), reply(-1, "startOskoRelay failed")},
        {json::array({(installDir / "missing" / "oskorelay.exe").string()}), reply(-1, "startOskoRelay failed")},
        {json::array({""}), reply(-1, "startOskoRelay failed")},
        {json::array(), reply(-1, "startOskoRelay failed")},
        {json::array({7}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(command("startOskoRelay", c.args), c.reply);
    }
    // Checked once after the loop, since the count never goes down: a start in any row would show
    // here.
    EXPECT_EQ(processes.startCount(), 0u);
    EXPECT_TRUE(tp.debugOutput().contains("the relay command line names another program (kapo.exe), not started"));
    // The observer stays registered for the next try.
    std::shared_ptr<IProcessObserver> observer;
    EXPECT_TRUE(ProcessObserverRegistry::getInstance().find("oskorelay", observer));
}

TEST_F(RelayCommands, OnlyTheInstalledRelayIsStarted) {
    // A copy elsewhere, and a link inside the install folder to a copy elsewhere.
    const fs::path elsewhere = tp.stateDir() / "Downloads";
    fs::create_directories(elsewhere);
    fs::copy_file(ARGV_RECORDER_PATH, elsewhere / "oskorelay.exe");
    fs::create_directories(installDir / "bin");
    // The link's own path lies inside the install folder and its name is right, so it is refused
    // only if the place it leads to is what counts.
    fs::create_symlink(elsewhere / "oskorelay.exe", installDir / "bin" / "oskorelay.exe");
    for (const fs::path& program : {elsewhere / "oskorelay.exe", installDir / "bin" / "oskorelay.exe"}) {
        SCOPED_TRACE(program.string());
        EXPECT_EQ(command("startOskoRelay", {program.string()}), reply(-1, "startOskoRelay failed"));
    }
    EXPECT_EQ(processes.startCount(), 0u);
    EXPECT_TRUE(tp.debugOutput().contains("the relay program lies outside the PC clients' install folders, not started"));

    // Without any install folder nothing is the relay.
    const platform::RegKey suiteKey{platform::RegHive::LocalMachine, "SOFTWARE\\tarnbox", platform::RegView::Wow64_32};
    // The program asked for next is the properly installed one that other tests start with
    // success, so the missing value alone causes the refusal.
    ASSERT_EQ(tp.platform().registry.deleteValue(suiteKey, "InstPath"), platform::RegStatus::Ok);
    EXPECT_EQ(command("startOskoRelay", {relay.string()}), reply(-1, "startOskoRelay failed"));
    EXPECT_EQ(processes.startCount(), 0u);
}

TEST_F(RelayCommands, TheRelayRunsUnderTheConsoleUsersAccount) {
    platform::RunAs nobody;
    ASSERT_TRUE(platform::lookupAccount("nobody", nobody));
    auto& sessions = tp.host().simWorld().sessions();
    // Replaces alice as the console user, so the relay has to be started under an account other
    // than the one SetUp configured.
    sessions.logOn(1, "nobody");
    // The relay's folders are open to that account, as an install's are.
    fs::permissions(tp.stateDir(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(records, fs::perms::all);
    // SetUp gave these variables to alice only. Without them here the program would have no place
    // to record to and nothing to hold it.
    sessions.setUserEnvironment("nobody", "ARGV_RECORDER_OUT", records.string());
    sessions.setUserEnvironment("nobody", "ARGV_RECORDER_HOLD", release.string());

    const std::string answer = command("startOskoRelay", {relay.string()});
    if (::geteuid() != 0) {
        // An unprivileged service cannot take another account's ids, so it starts nothing.
        EXPECT_EQ(answer, reply(-1, "startOskoRelay failed"));
        EXPECT_EQ(processes.startCount(), 0u);
        return;
    }
    EXPECT_EQ(answer, reply(0, "startOskoRelay success"));
    const fs::path f = records / "oskorelay.exe.json";
    ASSERT_TRUE(waitUntil([&] { return fs::exists(f); }, 30s));
    const json rec = json::parse(readFile(f));
    // These values come from the started program's own record, so they show the identity it really
    // ran with, supplementary groups included.
    EXPECT_EQ(rec["uid"], nobody.uid);
    EXPECT_EQ(rec["gid"], nobody.gid);
    EXPECT_EQ(rec["groups"].get<std::vector<std::uint32_t>>(), nobody.groups);
    EXPECT_EQ(rec["env"]["USER"], "nobody");
}

TEST_F(RelayCommands, ARelayStartedByAnotherProgramCounts) {
    // The pid is made up and appears only in the process list. The start command has to find the
    // relay there, as no start of this test's own stands behind it.
    processes.addEntry(runningProgram(4242, relay));
    EXPECT_EQ(command("startOskoRelay", {relay.string()}), reply(0, "oskoRelay alreay exist"));
    EXPECT_EQ(processes.startCount(), 0u);
}

TEST_F(RelayCommands, TheServiceStopEndsTheWatchersWithoutANotice) {
    EXPECT_EQ(command("startOskoRelay", {relay.string()}), reply(0, "startOskoRelay success"));
    ASSERT_FALSE(recordedArgv().empty());
    // Has to come before letGo(): a watcher still active when the relay ends would send the notice
    // this test rules out.
    ProcessObserverRegistry::getInstance().stopWatchers();
    letGo();
    // Waits for the relay to be gone before counting, since zero notices from a relay still
    // running would prove nothing.
    EXPECT_TRUE(waitUntil([&] { return !relayRuns(); }, 30s));
    EXPECT_EQ(notices(), 0u);
    EXPECT_FALSE(tp.debugOutput().contains("OskoRelayObserver notify"));
}

TEST_F(RelayCommands, ALeftoverRelayIsEndedAtStartWithItsNotice) {
    // Nothing to end: no notice.
    OskoRelayObserver::oskoRelayKill();
    EXPECT_EQ(notices(), 0u);

    std::uint32_t error = 0;
    platform::ProcessStart start;
    start.program = relay;
    start.environment = std::vector<std::string>{"ARGV_RECORDER_OUT=" + records.string(),
                                                 "ARGV_RECORDER_HOLD=" + release.string()};
    // Started directly and not by command, so no observer watches it, as with a relay left from an
    // earlier run. Going through processes records its pid, without which the kill would be
    // refused.
    auto leftover = processes.start(start, error);
    ASSERT_TRUE(leftover);
    ASSERT_FALSE(recordedArgv().empty());

    OskoRelayObserver::oskoRelayKill();
    // An end by signal is reported as 128 plus the signal number, here 128 + 9 = 137. The program
    // was never released, so it cannot have ended by itself.
    EXPECT_EQ(leftover->wait(30s), 128u + SIGKILL);
    const std::string killLine = "]:harboSevice start, oskorelay is exist, kill cmd is: TASKKILL /PID " +
                                 std::to_string(leftover->pid()) + " /T /F ";
    const auto lines = tp.debugOutput().lines();
    // Compares the end of the line only, leaving open what the log puts before the bracket. The
    // blank after /F is part of the expected text.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(killLine); }));
    EXPECT_TRUE(tp.debugOutput().contains("OskoRelay exit and notify"));
    // Not polled as in the watcher tests: the notice is expected to have arrived by the time the
    // kill has returned and the program is gone.
    EXPECT_EQ(notices(), 1u);
}

TEST(NetworkInteractionRequest, SuccessIsTheTextCodeOfSixZeros) {
    platform::testing::TestPlatform tp;
    // The HTTP status is 200 in each row, so the body alone decides. The number 0, the right text
    // under another key, and the right text in an array all count as failure.
    const struct {
        std::string answer;
        bool success;
    } cases[] = {
        {R"({"code":"000000"})", true},
        {R"({"code":"000000","data":{}})", true},
        {R"({"code":0})", false},
        {R"({"code":"000001"})", false},
        {R"({"data":"000000"})", false},
        {R"(["000000"])", false},
        {"not json", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        FakeHttpPeer peer{[&](const FakeHttpPeer::Seen&) { return FakeHttpPeer::Answer{200, c.answer}; }};
        const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/relayClose";
        EXPECT_EQ(osko::NetworkInteraction::sendHttpRequest(url, json{{"event", "relayClose"}}), c.success);
        // The peer is new for each row, so exactly one request also shows that a failed answer is
        // not followed by a second try.
        ASSERT_EQ(peer.seen().size(), 1u);
        // The caller passed plain JSON, so the "22#" in front is added by the request function
        // itself.
        EXPECT_EQ(peer.seen()[0].body, kNotice);
        EXPECT_EQ(peer.seen()[0].contentType, "text/plain");
    }
}
