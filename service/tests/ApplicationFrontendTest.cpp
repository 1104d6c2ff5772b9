#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Acl.h"
#include "AnotherAccount.h"
#include "ApplicationFrontend.h"
#include "ApplicationKapo.h"
#include "ApplicationOskoshare.h"
#include "ApplicationTarnbox.h"
#include "ConsentPrompts.h"
#include "CountingProcesses.h"
#include "LocalHttpSupport.h"
#include "RequiredSkip.h"
#include "Sqlite3/DatabaseContent.h"
#include "StartRecord.h"
#include "TestPlatform.h"
#include "Utils/Utils.h"
#include "platform/command_line.h"
#include "platform/session_display.h"
#include "platform/sim_sessions.h"

using localhttp::FakeHttpPeer;
using osko::DeviceConnectInfo;
using platform::testing::readFile;
using platform::testing::waitUntil;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

namespace {

// Quotes, blanks, a switch of its own and a trailing backslash: still one argument.
const std::string kHostileName = R"(Demo "60" --fake=1 x\)";
// SetUp stores this as the account's hash text and phone() carries it as open id, so a phone
// counts as one of the same account unless a test changes either side.
const std::string kHashText = "1A2B3C4D";

// The text is moved into the closure and copied into each answer, so one script can serve many
// requests.
FakeHttpPeer::Script answering(std::string body) {
    return [body = std::move(body)](const FakeHttpPeer::Seen&) { return FakeHttpPeer::Answer{200, body}; };
}

// A console user "alice"; fake product client and PC suite servers; the stand-in program copied
// under the clients' and prompts' file names into install folders whose paths hold a blank.
struct Frontends : ::testing::Test {
    platform::testing::TestPlatform machine;  // lends its real process layer to the test's platform
    CountingProcesses processes{machine.platform().processes};
    // The two servers answer with different numbers, 5 and 7, so the reply value also shows which
    // of them was called.
    FakeHttpPeer kapoServer{answering("1#5")};
    FakeHttpPeer suiteServer{answering("1#7")};
    // The counting layer and both servers are declared earlier because this set-up step uses them:
    // their ports have to be known when the settings are written. The paths below are in turn
    // derived from this platform's state folder.
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) {
        h.useProcesses(processes);
        h.editSettings().portKapo = kapoServer.port();
        h.editSettings().portTarnbox = suiteServer.port();
    }};
    platform::sim::SimSessions& sim = tp.host().simWorld().sessions();
    fs::path kapoDir = tp.stateDir() / "Program Files" / "kapo";
    fs::path suiteDir = tp.stateDir() / "Program Files" / "tarnbox";
    fs::path appData = tp.stateDir() / "appdata";
    fs::path out = tp.stateDir() / "record.json";
    fs::path release = tp.stateDir() / "release";
    // Process ids collected by nextStart; TearDown waits for these. A start whose record is not
    // fetched is not awaited.
    std::vector<int> started;
    AttemptPrompt attempt;  // the tests' attempt: its prompt program ends with the fixture

    // The record's path is set in alice's environment because the programs are started with that
    // user's environment, not the test's. The singleton is released before it is filled, so that
    // no account data of an earlier test remains.
    void SetUp() override {
        sim.configure(tp.stateDir(), "alice");
        sim.setUserEnvironment("alice", "ARGV_RECORDER_OUT", out.string());
        DatabaseContent::releaseInstance();
        DatabaseContent::getInstance()->modify([](DatabaseContent::Record& r) { r.accountHashText = kHashText; });
    }

    // Held programs are let go and every started one is awaited, so that none outlives its test.
    void TearDown() override {
        // Creating the file is the signal that held programs wait for, so it has to come before
        // the loop that waits for their end.
        std::ofstream(release).put('x');
        for (int pid : started) {
            // An entry in /proc goes away only when the process has ended and has been reaped, so
            // this also catches a child that nobody waited for.
            EXPECT_TRUE(waitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 30s));
        }
        DatabaseContent::releaseInstance();
    }

    // Affects programs started after this call: they run on until TearDown creates the release
    // file. A start that returns while its program is held has shown that it does not wait.
    void hold() { sim.setUserEnvironment("alice", "ARGV_RECORDER_HOLD", release.string()); }

    void setValue(const std::string& keyPath, const std::string& name, const std::string& value) {
        const platform::RegKey key{platform::RegHive::LocalMachine, keyPath, platform::RegView::Wow64_32};
        ASSERT_EQ(tp.platform().registry.createKey(key), platform::RegStatus::Ok);
        ASSERT_EQ(tp.platform().registry.setValue(key, name, platform::RegType::String, platform::regStringBytes(value)),
                  platform::RegStatus::Ok);
    }
    // copy_file without options fails when the target exists, so a program can be installed once
    // per path and test.
    void install(const fs::path& file) {
        fs::create_directories(file.parent_path());
        fs::copy_file(ARGV_RECORDER_PATH, file);
    }
    // The product client's prompt lies beside the client, whereas the suite keeps its prompt in a
    // subfolder of its own. The registry value names the folder, not the program.
    void installKapo() {
        install(kapoDir / "kapo.exe");
        install(kapoDir / "LinkGlance.exe");
        setValue("SOFTWARE\\kapo", "InstPath", kapoDir.string());
    }
    void installSuite() {
        install(suiteDir / "tarnbox.exe");
        install(suiteDir / "LinkGlance" / "LinkGlance.exe");
        setValue("SOFTWARE\\tarnbox", "InstPath", suiteDir.string());
    }

    // How the last started program was started; the record is taken away for the next start.
    nlohmann::json nextStart() {
        // The record is removed once read, so a later call cannot take an old start for a new one.
        // When several programs are started, each record has to be fetched before the next start.
        const auto rec = platform::testing::startRecord(out);
        EXPECT_TRUE(rec.is_object()) << "no record of the start";
        if (!rec.is_object()) return rec;
        fs::remove(out);
        started.push_back(rec["pid"].get<int>());
        return rec;
    }
    Args nextArgv() { return nextStart()["argv"].get<Args>(); }

    // The framed bodies the fake servers received.
    static std::vector<std::string> bodies(const FakeHttpPeer& server) {
        std::vector<std::string> b;
        for (const auto& s : server.seen()) b.push_back(s.body);
        return b;
    }

    // The defaults describe a phone of the same account, connected over BLE, with a full 11-digit
    // account. Tests change single fields from there.
    static DeviceConnectInfo phone() {
        DeviceConnectInfo info;
        info.phoneIp = "192.168.137.2";
        info.phoneName = "Phone A";
        info.transformId = "1a2b";
        info.account = "13800138000";
        info.connectMedium = "BLE";
        info.openId = kHashText;
        info.deviceType = "phone";
        return info;
    }
};

}  // namespace

TEST_F(Frontends, TheProductClientGetsAddressAndSequenceFramed) {
    ApplicationKapo kapo;
    DeviceConnectInfo info;
    info.phoneIp = "192.168.137.2";
    ASSERT_TRUE(kapo.sendDeviceConnectionParam(info));
    EXPECT_EQ(info.replyValue, 5);

    const std::string payload = R"({"args":["192.168.137.2",0],"event":"nfcConection"})";
    // The frame's number is the payload's length: 51 bytes here, so the body begins with "51#".
    // The event name is part of the message exactly as it is spelled.
    ASSERT_EQ(payload.size(), 51u);
    const auto seen = kapoServer.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].uri, "/");
    EXPECT_EQ(seen[0].contentType, "text/plain");
    EXPECT_EQ(seen[0].body, "51#" + payload);
    EXPECT_TRUE(tp.debugOutput().contains("http client rebuild data:51#" + payload));
    EXPECT_TRUE(suiteServer.seen().empty());
}

// The account is sent shortened, 13800138000 as 1380013000, and the caller's record is changed
// too. A second hand-off must leave the shortened text alone, or each retry would send something
// else. The last argument says whether the phone's open id matches the stored account, compared
// after blanks are removed.
TEST_F(Frontends, ThePcSuiteGetsTheMaskedAccountAndTheSameAccountFlag) {
    ApplicationTarnbox suite;
    DeviceConnectInfo info = phone();
    info.phoneName = "Demo Phone 演示手机";
    info.deviceType = "pad";
    info.openId = " 1A2B 3C4D\t\r\n";
    info.seqNo = 3;
    info.autoConnect = true;
    ASSERT_TRUE(suite.sendDeviceConnectionParam(info));
    EXPECT_EQ(info.replyValue, 7);
    // Masked and without blanks in the record too; a second hand-off sends the same text.
    EXPECT_EQ(info.account, "1380013000");
    EXPECT_EQ(info.openId, kHashText);
    ASSERT_TRUE(suite.sendDeviceConnectionParam(info));

    const std::string payload =
        R"({"args":["192.168.137.2","Demo Phone 演示手机","BLE","1a2b",3,"true","1380013000","pad","1"],"event":"nfcConection"})";
    // size() counts bytes, not characters: each of the four Chinese characters in the name adds
    // three to the number in front of the hash sign.
    const std::string framed = std::to_string(payload.size()) + "#" + payload;
    EXPECT_EQ(bodies(suiteServer), (Args{framed, framed}));
    EXPECT_TRUE(kapoServer.seen().empty());

    // Another account's phone, and a phone without an open id before any account data was loaded.
    info.openId = "FFFFFFFF";
    info.autoConnect = false;
    ASSERT_TRUE(suite.sendDeviceConnectionParam(info));
    EXPECT_NE(suiteServer.seen().back().body.find(R"(3,"false","1380013000","pad","0"])"), std::string::npos);
    // Now both sides are empty. Two empty texts are equal, yet the expected flag is "0": an
    // account that is not known is not the same account.
    DatabaseContent::getInstance()->modify([](DatabaseContent::Record& r) { r.accountHashText.clear(); });
    info.openId.clear();
    ASSERT_TRUE(suite.sendDeviceConnectionParam(info));
    EXPECT_NE(suiteServer.seen().back().body.find(R"("pad","0"])"), std::string::npos);
}

TEST_F(Frontends, TheReplyNumberIsReadFromTheFramedReply) {
    struct Case {
        const char* reply;
        bool result;
        std::int32_t value;
    };
    // The number before the hash sign limits how many bytes are read. "1#42" gives 4, while "3#12"
    // gives 12 because only two bytes follow. Text that is no number gives 0 and still counts as a
    // reply. In the last case ten nines are read, which exceeds 32 bits and is held at 2147483647.
    const Case cases[] = {
        {"1#5", true, 5},           {"3#12", true, 12},  // only the bytes that are there count
        {"2#ok", true, 0},          {"2#42", true, 42},  {"1#42", true, 4},
        {"-1#-3", true, -3},        {"no hash", false, 77},
        {"", false, 77},            {"10#99999999999", true, 2147483647},
    };
    ApplicationKapo kapo;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        kapoServer.setScript(answering(c.reply));
        DeviceConnectInfo info;
        info.phoneIp = "192.168.137.2";
        // 77 is a marker: where no reply can be read, the field has to keep the value it had
        // before the call.
        info.replyValue = 77;
        EXPECT_EQ(kapo.sendDeviceConnectionParam(info), c.result);
        EXPECT_EQ(info.replyValue, c.value);
    }
    EXPECT_TRUE(tp.debugOutput().contains("http client respond data is empty!"));
}

// Uses a platform of its own instead of the fixture, whose fake servers would answer. An
// unreachable client ends like one that replies with nothing: false, the same log line and an
// unchanged reply value.
TEST(FrontendsWithoutClient, AClientThatDoesNotAnswerGivesFalse) {
    localhttp::LocalPlatform local([](platform::Settings& s) { s.portKapo = localhttp::unusedPort(); });
    DeviceConnectInfo info;
    info.phoneIp = "192.168.137.2";
    info.replyValue = 9;
    EXPECT_FALSE(ApplicationKapo().sendDeviceConnectionParam(info));
    EXPECT_EQ(info.replyValue, 9);
    EXPECT_TRUE(local.debugOutput().contains("http client respond data is empty!"));
}

// The address is checked before the PC suite's front end shortens the account, so a refused record
// comes back unchanged and can be used again.
TEST_F(Frontends, NoAddressNoHandOff) {
    DeviceConnectInfo info = phone();
    info.phoneIp.clear();
    EXPECT_FALSE(ApplicationKapo().sendDeviceConnectionParam(info));
    EXPECT_FALSE(ApplicationTarnbox().sendDeviceConnectionParam(info));
    EXPECT_TRUE(kapoServer.seen().empty());
    EXPECT_TRUE(suiteServer.seen().empty());
    EXPECT_EQ(info.account, "13800138000");  // returned before anything was touched
}

TEST_F(Frontends, TheProductClientStartsWithThePhoneOnItsCommandLine) {
    installKapo();
    ApplicationKapo kapo;
    std::string exePath, installDir;
    ASSERT_TRUE(kapo.isInstalled(exePath, installDir));
    EXPECT_EQ(installDir, kapoDir.string());
    EXPECT_EQ(exePath, (kapoDir / "kapo.exe").string());

    // The name "Phone A" holds a blank, so it arrives as one argument only if the command line
    // quotes it.
    DeviceConnectInfo info = phone();
    EXPECT_TRUE(kapo.startUpWithDeviceConnectionParam(info, false, exePath));
    const auto rec = nextStart();
    EXPECT_EQ(rec["exe"], exePath);
    EXPECT_EQ(rec["env"]["USERNAME"], "alice");
    EXPECT_EQ(rec["argv"].get<Args>(), (Args{exePath, "--h=192.168.137.2", "--n=Phone A", "--seq=0"}));

    // The name carries quotes and what looks like a switch. If it were split, the client would see
    // "--fake=1" as an option of its own; it has to arrive whole, behind "--n=".
    info.phoneName = kHostileName;
    info.seqNo = 12;
    EXPECT_TRUE(kapo.startUpWithDeviceConnectionParam(info, true, exePath));
    EXPECT_EQ(nextArgv(), (Args{exePath, "--h=192.168.137.2", "--n=" + kHostileName, "--seq=12", "--usb"}));
    EXPECT_EQ(info.account, "13800138000");  // the product client sees the record as it is
}

TEST_F(Frontends, ThePcSuiteStartsWithItsSwitchesInOrder) {
    installSuite();
    ApplicationTarnbox suite;
    std::string exePath, installDir;
    ASSERT_TRUE(suite.isInstalled(exePath, installDir));
    EXPECT_EQ(exePath, (suiteDir / "tarnbox.exe").string());

    DeviceConnectInfo info = phone();
    // The blank inside the open id must be gone before the comparison, which is why "--as=1" is
    // expected.
    info.openId = "1A2B 3C4D";
    EXPECT_TRUE(suite.startUpWithDeviceConnectionParam(info, true, exePath));
    EXPECT_TRUE(tp.debugOutput().contains(
        "cmdline is " + exePath +
        R"( --h=192.168.137.2 --n="Phone A" --seq=0 --m=BLE --i=1a2b --a=false --account=1380013000 --usb --dt=phone --as=1!)"));
    EXPECT_EQ(nextArgv(), (Args{exePath, "--h=192.168.137.2", "--n=Phone A", "--seq=0", "--m=BLE", "--i=1a2b",
                                "--a=false", "--account=1380013000", "--usb", "--dt=phone", "--as=1"}));
    EXPECT_EQ(info.account, "1380013000");
    EXPECT_EQ(info.openId, kHashText);

    // In the quoted name each inner quote gets a backslash, and the backslash at the end is
    // doubled. A single one would escape the closing quote, and the switches after it would be
    // taken into the name.
    info.phoneName = kHostileName;
    info.openId = "other";
    info.autoConnect = true;
    EXPECT_EQ(ApplicationTarnbox::clientCommandLine(info, false, exePath),
              exePath + R"( --h=192.168.137.2 --n="Demo \"60\" --fake=1 x\\" --seq=0 --m=BLE --i=1a2b --a=true )"
                        R"(--account=1380013000 --dt=phone --as=0)");
    EXPECT_TRUE(suite.startUpWithDeviceConnectionParam(info, false, exePath));
    EXPECT_EQ(nextArgv(), (Args{exePath, "--h=192.168.137.2", "--n=" + kHostileName, "--seq=0", "--m=BLE", "--i=1a2b",
                                "--a=true", "--account=1380013000", "--dt=phone", "--as=0"}));
}

// A client or prompt that another account could change (its install folder, a folder above it, the
// file itself) is that account's program, whoever it would run as: it is not started and the log
// says which folder or file and why. The install of root's, writable by root only, runs.
TEST_F(Frontends, AClientOrPromptIsStartedOnlyWhereNoOtherAccountCanChangeIt) {
    // Giving files to another account with chown needs root; without it the cases below cannot be
    // set up.
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "install folders and programs of another account");
    installKapo();
    installSuite();
    const fs::path programFiles = tp.stateDir() / "Program Files";
    const fs::perms usual = platform::testing::kOpen;
    // Brings folders and files back to root's, without ACLs and with the usual mode. The ACLs go
    // first, because while a file has named ACL entries, chmod sets their mask and not the group's
    // own rights.
    const auto restore = [&] {
        for (const fs::path& p : {programFiles, kapoDir, suiteDir, kapoDir / "kapo.exe", kapoDir / "LinkGlance.exe",
                                  suiteDir / "tarnbox.exe"}) {
            platform::testing::removeAcls(p);
            ASSERT_EQ(::chown(p.c_str(), 0, 0), 0);
            fs::permissions(p, usual);
        }
    };
    const auto ofAnotherAccount = [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); };
    // fs::permissions replaces the whole mode, so a sticky bit is cleared as well. That is why the
    // expected reason for a folder says that it is not sticky.
    const auto openToAll = [](const fs::path& p) { fs::permissions(p, fs::perms::all); };
    // An ACL entry that lets uid 65534 write (rwx), where the file system keeps ACLs.
    const auto aclsMissing = platform::testing::aclsMissingIn(tp.stateDir());
    // The 7 stands for read, write and execute. The helper returns a text on failure, and that
    // text is shown when the comparison fails.
    const auto writableThroughAnAcl = [](const fs::path& p) {
        EXPECT_EQ(platform::testing::setAcl(p, {{platform::testing::AclGrant::User, 65534, 7}}), "");
    };
    const std::string aclReason = "its ACL lets another account (uid 65534) write it";
    // Each entry names the program file and one way to start it. The same list of changes is
    // applied to each, so a start path added to the front ends can be covered by one more entry
    // here.
    const struct {
        const char* what;
        fs::path program;
        std::function<void()> start;
    } programs[] = {
        {"the product client", kapoDir / "kapo.exe",
         [&] {
             DeviceConnectInfo info = phone();
             ApplicationKapo().startUpWithDeviceConnectionParam(info, false, (kapoDir / "kapo.exe").string());
         }},
        {"the product client's prompt", kapoDir / "LinkGlance.exe",
         [&] {
             DeviceConnectInfo info = phone();
             ApplicationKapo().startAllowedWindows(info, osko::frontend::kAppSourceKapo, attempt);
         }},
        {"the PC suite", suiteDir / "tarnbox.exe",
         [&] {
             DeviceConnectInfo info = phone();
             ApplicationTarnbox().startUpWithDeviceConnectionParam(info, false, (suiteDir / "tarnbox.exe").string());
         }},
    };
    for (const auto& program : programs) {
        const fs::path folder = program.program.parent_path();
        struct Case {
            const char* what;
            // The path that is tampered with, which may be a folder above the program. The log has
            // to name this path, not merely the program.
            fs::path changed;
            std::function<void(const fs::path&)> change;
            std::string reason;
        };
        // The remark about the sticky bit belongs to folders, where that bit limits who may rename
        // or remove entries; the reasons for the file itself therefore lack it.
        std::vector<Case> cases = {
            {"its folder open to all", folder, openToAll, "every account can write it (mode 0777), and it is not sticky"},
            {"its folder another account's", folder, ofAnotherAccount, "it belongs to another account (uid 65534)"},
            {"a folder above open to all", programFiles, openToAll, "every account can write it (mode 0777), and it is not sticky"},
            {"the file another account's", program.program, ofAnotherAccount, "a file of another account (uid 65534)"},
            {"the file open to all", program.program, openToAll, "every account can write it (mode 0777)"},
        };
        if (!aclsMissing) {
            cases.insert(cases.end(), {
                {"its folder writable by another account through an ACL", folder, writableThroughAnAcl,
                 aclReason + ", and it is not sticky"},
                {"a folder above writable by another account through an ACL", programFiles, writableThroughAnAcl,
                 aclReason + ", and it is not sticky"},
                {"the file writable by another account through an ACL (user:65534:rwx)", program.program,
                 writableThroughAnAcl, aclReason},
            });
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(program.what) + ", " + c.what);
            // Undoing the previous change first leaves one cause at a time, so the reason in the
            // log can come from this case alone.
            restore();
            c.change(c.changed);
            // The counter is compared with its value before the call, as the successful starts at
            // the end of each round have already raised it.
            const int before = processes.starts;
            program.start();
            EXPECT_EQ(processes.starts, before);
            EXPECT_TRUE(tp.debugOutput().contains("the program " + program.program.string() + " is not started: " +
                                                  c.changed.string() + ": " + c.reason));
        }
        SCOPED_TRACE(std::string(program.what) + ", root's install");
        // The counterpart of the refusals: with everything restored, the same call has to start
        // the program. Without it, a check that refused each start would pass all the cases above.
        restore();
        program.start();
        EXPECT_EQ(nextStart()["exe"], program.program.string());
    }
    // Reported at the end and not at the start, so the cases on owners and modes have run even
    // where ACLs cannot be kept.
    if (aclsMissing) HARBO_SKIP_NEEDING("a file system that keeps POSIX ACLs, for the cases of ACL entries", *aclsMissing);
}

// Another account that an ACL lets write the product client's install folder swaps a script of
// its own with the client there, again and again (renameat2 RENAME_EXCHANGE), while the client is
// started 32 times: whichever file stands at the name when a start is judged, the folder is
// another account's to change, so nothing is started and its script never runs.
TEST_F(Frontends, AnotherAccountSwappingTheClientThroughAnAclNeverGetsItsScriptRun) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "a folder another account may write, and that account's program");
    installKapo();
    // The way there is open to every account, as an install's is.
    fs::permissions(tp.stateDir(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path client = kapoDir / "kapo.exe";
    const fs::path theirs = kapoDir / "theirs.exe";
    // The other account's script creates this file when it runs, so its absence at the end shows
    // that the script was not executed.
    const fs::path mark = tp.stateDir() / "theirs-ran";
    // The stream is a temporary and is closed at the end of the statement, so the script is
    // complete before its mode and owner are changed.
    std::ofstream(theirs) << "#!/bin/sh\ntouch '" << mark.string() << "'\n";
    fs::permissions(theirs, fs::perms::all);
    ASSERT_EQ(::chown(theirs.c_str(), anotheraccount::kNobody, anotheraccount::kNobody), 0);
    if (const auto missing = platform::testing::aclsMissingIn(kapoDir)) {
        HARBO_SKIP_NEEDING("a file system that keeps POSIX ACLs", *missing);
    }
    // The folder still belongs to root and its owner is unchanged; the right to swap files in it
    // comes from this entry alone.
    ASSERT_EQ(platform::testing::setAcl(kapoDir, {{platform::testing::AclGrant::User, anotheraccount::kNobody, 7}}), "");
    const std::string a = client.string();
    const std::string b = theirs.string();
    // Reports 'S' once it has swapped the two, 'F' when a swap fails.
    anotheraccount::AccountChild swapper(anotheraccount::kNobody, anotheraccount::kNobody, [&a, &b](int report, int control) {
        // The first swap is reported and later ones stay silent until one fails, so the pipe
        // carries one 'S' and at most one 'F'. The order to end is checked once per round without
        // waiting.
        for (bool first = true;; first = false) {
            // The exchange is atomic, so both names exist at each moment. A start can meet either
            // file but never a missing one, which would be a refusal for another reason.
            const bool swapped = ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
            if (!swapped || first) {
                const char said = swapped ? 'S' : 'F';
                if (::write(report, &said, 1) != 1 || !swapped) return;
            }
            if (anotheraccount::AccountChild::toldToEnd(control, 0)) return;
        }
    });
    // Waiting for the first report makes sure that the swapping is under way before the first
    // start is tried.
    ASSERT_EQ(swapper.readReport(30s), 'S');
    const int before = processes.starts;
    for (int i = 0; i < 32; ++i) {
        DeviceConnectInfo info = phone();
        ApplicationKapo().startUpWithDeviceConnectionParam(info, false, client.string());
    }
    EXPECT_EQ(swapper.finish(), -1);  // it swapped until told to end
    EXPECT_EQ(processes.starts, before);
    EXPECT_TRUE(tp.debugOutput().contains("the program " + a + " is not started: " + kapoDir.string() +
                                          ": its ACL lets another account (uid 65534) write it, and it is not sticky"));
    EXPECT_FALSE(fs::exists(mark));
}

// The two limits count differently. The suite's is 63 UTF-16 units: a slash and 62 times é pass
// although they take 125 bytes. The client's is 127 bytes: a slash and 64 times é are only 65
// characters but 129 bytes, and are refused.
TEST_F(Frontends, InstallFoldersHaveTheirLengthLimits) {
    const std::string e = "\xC3\xA9";  // é: one UTF-16 unit, two bytes
    // The string constructor that repeats takes a single char, which cannot hold the two bytes of
    // é.
    auto repeat = [](const std::string& s, std::size_t n) {
        std::string r;
        for (std::size_t i = 0; i < n; ++i) r += s;
        return r;
    };
    struct Case {
        const char* what;
        const char* key;
        std::string folder;
        bool installed;
    };
    const Case cases[] = {
        {"suite, 63 units", "SOFTWARE\\tarnbox", "/" + std::string(62, 't'), true},
        {"suite, 64 units", "SOFTWARE\\tarnbox", "/" + std::string(63, 't'), false},
        {"suite, 63 units of two bytes", "SOFTWARE\\tarnbox", "/" + repeat(e, 62), true},
        {"client, 127 bytes", "SOFTWARE\\kapo", "/" + std::string(126, 'k'), true},
        {"client, 128 bytes", "SOFTWARE\\kapo", "/" + std::string(127, 'k'), false},
        {"client, 64 characters of two bytes", "SOFTWARE\\kapo", "/" + repeat(e, 64), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setValue(c.key, "InstPath", c.folder);
        const bool suite = std::string(c.key) == "SOFTWARE\\tarnbox";
        std::unique_ptr<IApplicationFrontend> frontend =
            osko::frontend::createApplicationFrontend(suite ? osko::frontend::kAppSourceTarnbox
                                                            : osko::frontend::kAppSourceKapo);
        // A marker, so that the refused cases can show that the path was left alone while the
        // folder came back empty.
        std::string exePath = "unchanged", installDir;
        EXPECT_EQ(frontend->isInstalled(exePath, installDir), c.installed);
        if (c.installed) {
            EXPECT_EQ(installDir, c.folder);
            // None of these folders is created by the test, so the answer rests on the registry
            // value alone and does not promise that the program file exists.
            EXPECT_EQ(exePath, c.folder + (suite ? "/tarnbox.exe" : "/kapo.exe"));
        } else {
            EXPECT_EQ(exePath, "unchanged");
            EXPECT_EQ(installDir, "");
            EXPECT_TRUE(tp.debugOutput().contains(suite ? "TARNBOX is not install in current pc!"
                                                        : "KAPO is not install in current pc!"));
        }
    }
}

TEST_F(Frontends, RunningMeansExactlyTheExecutableName) {
    installKapo();
    installSuite();
    const fs::path share = suiteDir / "oskoShare.exe";
    fs::copy_file(ARGV_RECORDER_PATH, share);
    ApplicationKapo kapo;
    ApplicationTarnbox suite;
    ApplicationOskoshare shareClient;
    // The installed programs, under names that differ from theirs in letter case or by an ending.
    auto named = [](platform::ProcessEntry e, const char* name) {
        e.exeName = name;
        return e;
    };
    processes.setList({named(runningProgram(10, kapoDir / "kapo.exe"), "Kapo.exe"),
                       named(runningProgram(11, suiteDir / "tarnbox.exe"), "TARNBOX.exe"),
                       named(runningProgram(12, share), "oskoshare.exe"),
                       named(runningProgram(13, kapoDir / "kapo.exe"), "kapo.exe.bak")});
    EXPECT_FALSE(kapo.isRunning());
    EXPECT_FALSE(suite.isRunning());
    EXPECT_FALSE(shareClient.isRunning());
    // The same programs under their exact names. Without this half, an isRunning that said no to
    // everything would pass.
    processes.setList({runningProgram(10, kapoDir / "kapo.exe"), runningProgram(11, suiteDir / "tarnbox.exe"),
                       runningProgram(12, share)});
    EXPECT_TRUE(kapo.isRunning());
    EXPECT_TRUE(suite.isRunning());
    EXPECT_TRUE(shareClient.isRunning());
}

TEST_F(Frontends, TheProductClientsPromptIsLinkGlanceAwaitedForItsExitCode) {
    ApplicationKapo kapo;
    DeviceConnectInfo info = phone();
    EXPECT_EQ(kapo.startAllowedWindows(info, osko::frontend::kAppSourceKapo, attempt), -1);  // not installed
    EXPECT_EQ(processes.starts, 0);

    installKapo();
    sim.setUserEnvironment("alice", "ARGV_RECORDER_EXIT", "7");
    const std::string linkGlance = (kapoDir / "LinkGlance.exe").string();
    EXPECT_EQ(kapo.startAllowedWindows(info, osko::frontend::kAppSourceKapo, attempt), 7);
    EXPECT_TRUE(tp.debugOutput().contains("cmd is " + linkGlance + R"( "Phone A" 1a2b)"));
    EXPECT_EQ(nextArgv(), (Args{linkGlance, "Phone A", "1a2b"}));

    info.phoneName = kHostileName;
    // An empty id still has to arrive as an argument of its own. Were it left out, the prompt
    // would get one argument and could not tell which one was missing.
    info.transformId = "";
    EXPECT_EQ(kapo.startAllowedWindows(info, osko::frontend::kAppSourceKapo, attempt), 7);
    EXPECT_EQ(nextArgv(), (Args{linkGlance, kHostileName, ""}));
    EXPECT_EQ(info.account, "13800138000");
}

// Covers how the same-account argument is chosen. Over BLE the phone's open id is compared with
// the account's hash text, over WLAN with the account's open id, and for another medium the
// argument stays empty.
TEST_F(Frontends, ThePcSuitesPromptTakesSixArguments) {
    const osko::frontend::PromptProgram prompt{"/suite/LinkGlance/LinkGlance.exe", false};
    DatabaseContent::getInstance()->modify([](DatabaseContent::Record& r) { r.openId = "open-1"; });
    struct Case {
        const char* what;
        std::function<void(DeviceConnectInfo&)> change;
        std::string tail;
    };
    const std::vector<Case> cases = {
        {"same account over BLE", [](DeviceConnectInfo&) {}, R"(1 "Phone A" 1a2b 1380013000 1 phone)"},
        {"BLE, blanks in the open id", [](DeviceConnectInfo& i) { i.openId = "1A2B 3C4D"; },
         R"(1 "Phone A" 1a2b 1380013000 1 phone)"},
        {"other account", [](DeviceConnectInfo& i) { i.openId = "00000000"; },
         R"(1 "Phone A" 1a2b 1380013000 0 phone)"},
        {"WLAN, same open id",
         [](DeviceConnectInfo& i) {
             i.connectMedium = "WLAN";
             i.openId = "open-1";
         },
         R"(1 "Phone A" 1a2b 1380013000 1 phone)"},
        {"empty account, unknown medium",
         [](DeviceConnectInfo& i) {
             i.account.clear();
             i.connectMedium = "USB";
         },
         R"(1 "Phone A" 1a2b ""  phone)"},
        {"values with blanks and quotes",
         [](DeviceConnectInfo& i) {
             i.phoneName = kHostileName;
             i.transformId = "1a 2";
             i.account = "a\"b";
         },
         R"(1 "Demo \"60\" --fake=1 x\\" "1a 2" "a\"b" 1 phone)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceConnectInfo info = phone();
        // Set in its shortened form beforehand, since promptCommandLine writes the account as it
        // finds it; the shortening happens in startAllowedWindows.
        info.account = "1380013000";
        c.change(info);
        const std::string line = ApplicationTarnbox::promptCommandLine(prompt, info, 1);
        EXPECT_EQ(line, prompt.path + " " + c.tail);
        // An empty flag is written as nothing, unlike an empty account, which is written as two
        // quotes. It leaves two blanks in a row, and splitting the line gives five arguments
        // instead of six.
        EXPECT_EQ(platform::cmdline::splitArguments(line.substr(prompt.path.size())).size(), c.tail.find("  ") == std::string::npos ? 6u : 5u);
    }
    DatabaseContent::getInstance()->modify([](DatabaseContent::Record& r) { r.openId.clear(); });
    DeviceConnectInfo info = phone();
    // Neither side has an open id now, and two empty texts must not count as the same account, so
    // the flag is 0. The account is the full one, because this helper does not shorten it.
    info.connectMedium = "WLAN";
    info.openId.clear();
    EXPECT_EQ(ApplicationTarnbox::promptCommandLine(prompt, info, 1),
              prompt.path + R"( 1 "Phone A" 1a2b 13800138000 0 phone)");
}

TEST_F(Frontends, ThePcSuitesPromptStartsWithoutWaiting) {
    installSuite();
    // The prompt cannot end before TearDown, so the 0 returned below cannot have come from waiting
    // for it.
    hold();
    const std::string prompt = (suiteDir / "LinkGlance" / "LinkGlance.exe").string();
    DeviceConnectInfo info = phone();
    info.phoneName = kHostileName;
    EXPECT_EQ(ApplicationTarnbox().startAllowedWindows(info, 1, attempt), 0);
    EXPECT_EQ(info.account, "1380013000");  // masked in place
    EXPECT_TRUE(tp.debugOutput().contains("]:[startAllowedWindow]:cmd is: " + prompt +
                                          R"( 1 "Demo \"60\" --fake=1 x\\" 1a2b 1380013000 1 phone)"));
    EXPECT_EQ(nextArgv(), (Args{prompt, "1", kHostileName, "1a2b", "1380013000", "1", "phone"}));

    // Folder known, program missing: not started.
    fs::remove(prompt);
    // The folder is known from the registry, so this fails only when the program is to be started.
    // The -1 is the same result as with no folder at all.
    EXPECT_EQ(ApplicationTarnbox().startAllowedWindows(info, 1, attempt), -1);
    EXPECT_TRUE(tp.debugOutput().contains("CreateProcessAsUser Error: 2 "));
}

// The product client's prompt stands in for the suite's. It understands two arguments, the phone's
// name and id, so both front ends have to drop their longer list when they fall back to it.
TEST_F(Frontends, WithoutTheSuitesFolderThePromptIsLinkGlanceWithItsTwoArguments) {
    DeviceConnectInfo info = phone();
    ApplicationTarnbox suite;
    ApplicationOskoshare share;
    EXPECT_EQ(osko::frontend::getLinkGlancePath(), "");
    EXPECT_EQ(suite.startAllowedWindows(info, 1, attempt), -1);
    EXPECT_EQ(share.startAllowedWindows(info, 2, attempt), -1);
    EXPECT_EQ(processes.starts, 0);

    installKapo();
    const std::string linkGlance = (kapoDir / "LinkGlance.exe").string();
    EXPECT_EQ(osko::frontend::getLinkGlancePath(), linkGlance);
    hold();
    EXPECT_EQ(suite.startAllowedWindows(info, 1, attempt), 0);
    EXPECT_EQ(nextArgv(), (Args{linkGlance, "Phone A", "1a2b"}));
    EXPECT_EQ(share.startAllowedWindows(info, 2, attempt), 0);
    EXPECT_EQ(nextArgv(), (Args{linkGlance, "Phone A", "1a2b"}));

    installSuite();
    // The product client is still installed, so this shows that the suite's prompt is preferred
    // when both exist.
    EXPECT_EQ(osko::frontend::getLinkGlancePath(), (suiteDir / "LinkGlance" / "LinkGlance.exe").string());
}

namespace {

// The share client's prompt reads the PC suite's database in its data folder.
struct SharePrompt : Frontends {
    // Has to match the "AppData" value that SetUp writes, because the front end finds the database
    // through the registry.
    fs::path dbFile = appData / "tarnbox" / "database" / "Config.db";
    // The folder expected when the database names none. It lies in the simulated home of alice,
    // the session's user.
    std::string defaultFolder = (tp.stateDir() / "users" / "alice" / "AppData" / "Roaming" / "tarnbox" / "data").string();

    void SetUp() override {
        Frontends::SetUp();
        setValue("SOFTWARE\\tarnbox", "AppData", appData.string());
    }
    // Creates the tables on each call, which fails when they are already there, so a test that
    // calls it twice has to remove the file in between.
    void makeDb(const std::string& sql) {
        fs::create_directories(dbFile.parent_path());
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(dbFile.c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        const std::string schema =
            "create table user(id, name, avatar, phone, openid, token, account);"
            "create table softwareset(id, openid, lang, storageDir);";
        ASSERT_EQ(sqlite3_exec(db, (schema + sql).c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_close(db);
    }
    static DeviceConnectInfo sharePhone() {
        DeviceConnectInfo info = phone();
        info.phoneIp = "192.168.43.5";
        info.connectMedium = "WLAN";
        info.openId = "open-1";
        info.seqNo = 4;
        return info;
    }
};

}  // namespace

// Two rows belong to open id "open-1", and the later one, "/store/my files", is expected. The last
// argument is the folder that was the latest before the call, so it says where the user stored
// files until now.
TEST_F(SharePrompt, TakesTheUsersStorageFolderAndThePhonesPort) {
    makeDb("insert into user values(1, 'n', 'a', 'p', 'open-1', 'secret-token', '13800138000');"
           "insert into softwareset values(1, 'open-1', 'en', '/store/first');"
           "insert into softwareset values(2, 'visitor', 'en', '/store/visitor');"
           "insert into softwareset values(3, 'open-1', 'en', '/store/my files');");
    DatabaseContent::getInstance()->modify([](DatabaseContent::Record& r) {
        r.openId = "before";
        r.storageDir = "/store/first";
        r.latestStorageDir = "/store/first";
        r.previousStorageDir = "/store/older";
    });
    DeviceConnectInfo info = sharePhone();
    info.extraInfo = R"({"port":10178,"name":"x"})";
    EXPECT_EQ(ApplicationOskoshare::promptArguments(info),
              R"( 2 "Phone A" 1a2b 192.168.43.5:10178 1 "/store/my files" 4 /store/first)");
    const auto account = DatabaseContent::getInstance()->snapshot();
    EXPECT_EQ(account.openId, "open-1");
    EXPECT_EQ(account.storageDir, "/store/first");  // not stored
    EXPECT_EQ(account.latestStorageDir, "/store/my files");
    EXPECT_EQ(account.previousStorageDir, "/store/first");
    EXPECT_FALSE(tp.debugOutput().contains("secret-token"));

    // Started for real, it is not waited for.
    installSuite();
    hold();
    const std::string prompt = (suiteDir / "LinkGlance" / "LinkGlance.exe").string();
    EXPECT_EQ(ApplicationOskoshare().startAllowedWindows(info, 2, attempt), 0);
    EXPECT_TRUE(tp.debugOutput().contains("StartProcessAsCurrentUser exitCode is 1"));
    // The last argument differs from the first call's. That call made "/store/my files" the latest
    // folder, so now the previous and the current folder are the same.
    EXPECT_EQ(nextArgv(), (Args{prompt, "2", "Phone A", "1a2b", "192.168.43.5:10178", "1", "/store/my files", "4",
                                "/store/my files"}));
}

// Without a row for the user the visitor's folder is taken, and without that the default folder.
// The flag is 0 in both cases, as no user row matches the phone's open id.
TEST_F(SharePrompt, FallsBackToTheVisitorAndTheDefaultFolder) {
    struct Case {
        const char* what;
        std::string rows;
        std::string extraInfo;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"visitor row, no port", "insert into softwareset values(2, 'visitor', 'en', '/store/visitor');",
         R"({"name":"x"})", R"( 2 "Phone A" 1a2b 192.168.43.5 0 /store/visitor 4 )"},
        {"no user and no visitor", "", "", R"( 2 "Phone A" 1a2b 192.168.43.5 0 )"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dbFile);
        makeDb(c.rows);
        // Released so that the latest folder of the case before does not turn up as this one's
        // previous folder.
        DatabaseContent::releaseInstance();
        DeviceConnectInfo info = sharePhone();
        info.extraInfo = c.extraInfo;
        // With no rows the default folder appears twice, as storage folder before the 4 and as
        // previous folder at the end. It is put in without quotes, which holds as long as the
        // state folder's path has no blank.
        const std::string expected = c.expected + (c.rows.empty() ? defaultFolder + " 4 " : "") + defaultFolder;
        EXPECT_EQ(ApplicationOskoshare::promptArguments(info), expected);
        EXPECT_EQ(DatabaseContent::getInstance()->snapshot().previousStorageDir, defaultFolder);
    }
    EXPECT_TRUE(tp.debugOutput().contains("]:result3"));
}

TEST_F(SharePrompt, UnusableExtraInfoStartsNothing) {
    makeDb("");
    installSuite();
    // A missing port is accepted, as the test above shows, but one that is present has to be a
    // whole number: neither the text "10178" nor 1.5 is converted. The suite is installed, so the
    // -1 cannot come from a missing prompt.
    for (const std::string extra : {"not json", R"({"port":"10178"})", R"({"port":1.5})"}) {
        SCOPED_TRACE(extra);
        DeviceConnectInfo info = sharePhone();
        info.extraInfo = extra;
        EXPECT_EQ(ApplicationOskoshare::promptArguments(info), std::nullopt);
        EXPECT_EQ(ApplicationOskoshare().startAllowedWindows(info, 2, attempt), -1);
    }
    EXPECT_EQ(processes.starts, 0);
}

TEST_F(Frontends, TheShareClientIsNeverStartedOrCalledDirectly) {
    ApplicationOskoshare share;
    // Markers again: isInstalled answers true without filling in either text, so callers of this
    // front end must not rely on them.
    std::string exePath = "path", installDir = "dir";
    EXPECT_TRUE(share.isInstalled(exePath, installDir));
    EXPECT_EQ(exePath, "path");
    EXPECT_EQ(installDir, "dir");
    DeviceConnectInfo info = phone();
    EXPECT_TRUE(share.sendDeviceConnectionParam(info));
    EXPECT_TRUE(share.startUpWithDeviceConnectionParam(info, true, exePath));
    EXPECT_EQ(processes.starts, 0);
    EXPECT_TRUE(kapoServer.seen().empty());
    EXPECT_TRUE(suiteServer.seen().empty());
    EXPECT_EQ(info.account, "13800138000");
}

TEST(FrontendFactory, OneFrontendPerAppSource) {
    using namespace osko::frontend;
    EXPECT_NE(dynamic_cast<ApplicationTarnbox*>(createApplicationFrontend(kAppSourceTarnbox).get()), nullptr);
    EXPECT_NE(dynamic_cast<ApplicationOskoshare*>(createApplicationFrontend(kAppSourceOskoshare).get()), nullptr);
    EXPECT_NE(dynamic_cast<ApplicationKapo*>(createApplicationFrontend(kAppSourceKapo).get()), nullptr);
    // An unknown source gives a null pointer, so a caller has to check the result before using it.
    EXPECT_EQ(createApplicationFrontend(0), nullptr);
    EXPECT_EQ(createApplicationFrontend(4), nullptr);
}

// A prompt that could open no display of the session ends with its own code: the attempt's end
// says why in one line of the log; a prompt that ended otherwise is not taken for one.
TEST(AttemptPromptDisplay, APromptThatReachedNoDisplayIsLoggedOnce) {
    for (const std::uint32_t code : {platform::kPromptNoDisplayExit, 0u, 1u}) {
        SCOPED_TRACE(code);
        platform::testing::TestPlatform tp;
        std::uint32_t error = 0;
        // A real shell that ends with the code under test, so the prompt's exit code comes from an
        // actual process.
        auto child = tp.platform().processes.start(
            {"/bin/sh", {"/bin/sh", "-c", "exit " + std::to_string(code)}, std::nullopt, {}, std::nullopt}, error);
        ASSERT_NE(child, nullptr) << error;
        // The program has ended before it is handed over, which makes the code available when the
        // attempt ends and leaves nothing to chance in the timing.
        ASSERT_EQ(child->wait(std::chrono::seconds(30)), code);
        {
            // The prompt is ended twice and then destroyed at the end of this block, three
            // occasions to write the line. The block closes before the log is read, so a line
            // written by the destructor would be counted too.
            AttemptPrompt prompt;
            ASSERT_TRUE(prompt.adopt(child));
            prompt.endProgram(std::chrono::milliseconds(100));
            prompt.endProgram();
        }
        const std::string line = "the prompt could not reach the display of session ";
        std::string log;
        for (const auto& l : tp.debugOutput().lines()) log += l + "\n";
        const auto first = log.find(line);
        if (code == platform::kPromptNoDisplayExit) {
            ASSERT_NE(first, std::string::npos) << log;
            // Searches on from just behind the first match; a second one would mean that ending an
            // attempt again repeats the message.
            EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
            EXPECT_NE(log.find("(exit code 4), so it showed no window; the attempt is refused"), std::string::npos) << log;
        } else {
            EXPECT_EQ(first, std::string::npos) << log;
        }
    }
}
