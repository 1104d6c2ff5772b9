// The PC suite's folders that the registry names, its data folder ("AppData") and its install
// folder ("InstPath"), and what lies below them: the service writes its logs there and reads the
// signed-in account, the last phones and the connection center's address from there, but only where
// no account other than root, the service's own and the console user's can change them, on their
// way or themselves. A refused data folder counts as absent (the logs go to the drive's root); the
// log there says which folder and who else could change it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "AnotherAccount.h"
#include "AppDataSupport.h"
#include "RequiredSkip.h"
#include "Sqlite3/DatabaseContent.h"
#include "Sqlite3/Sqlite3Query.h"
#include "TestPlatform.h"
#include "Utils/TestHooks.h"
#include "Utils/Utils.h"
#include "platform/PlatformHost.h"
#include "platform/sim_sessions.h"

namespace fs = std::filesystem;
using platform::testing::folderListing;
using platform::testing::folderOf;
using platform::testing::linkOf;
using platform::testing::readFile;
using platform::testing::todaysServiceLog;
using platform::testing::waitUntil;

namespace {

constexpr std::uint32_t kNobody = anotheraccount::kNobody;

// What the PC suite keeps in its folders, planted below `folder`: a signed-in account in its
// database, the last phone in its history file, the connection center in its host file.
void plantSuiteFiles(const fs::path& folder) {
    const fs::path db = folder / "tarnbox" / "database" / "Config.db";
    fs::create_directories(db.parent_path());
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(handle,
                           "create table user(id, name, avatar, phone, openid, token, account);"
                           "insert into user values(1, 'n', '', '', 'planted-open-id', 'planted-token', 'planted');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(handle);
    std::ofstream(folder / "tarnbox" / "historyPhone.json") << R"({"last_time_phone":{"bleId":"planted-phone"}})";
    std::ofstream(folder / "switch_host.ini") << "[Tarnbox]\nConnectionCenterHost = https://planted.example.test\n";
}

bool contains(const fs::path& file, const std::string& text) {
    return waitUntil([&] { return readFile(file).find(text) != std::string::npos; });
}

}  // namespace

// A table of data and install folders: another account's folder, its link to a folder of root's,
// a folder every account can write, a missing folder in another account's, are refused: no log file
// is written there nor any file read from there, the logs go to the drive's root and say which
// folder and who could change it, and the crash report has no folder. The console user's own folder
// and link, and a folder its owner's private group may write (umask 002), are taken: the logs go
// there, their new folders and files belong to the folder's owner, and the suite's files are read.
TEST(SuiteFolders, OnlyFoldersThatNoAccountButRootTheServiceAndTheConsoleUserCanChangeAreUsed) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "folders and links of another account");
    platform::testing::TestPlatform tp;
    auto& sessions = tp.host().simWorld().sessions();
    const std::string user = tp.platform().settings.userName;
    platform::testing::TempDir dir;
    const fs::perms open = platform::testing::kOpen;
    const fs::perms umask002 = fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                               fs::perms::others_exec;
    fs::permissions(dir.path(), open);
    const fs::path shared = folderOf(dir.path() / "tmp", 0, 0, fs::perms::all | fs::perms::sticky_bit);
    const fs::path roots = folderOf(dir.path() / "roots", 0, 0, fs::perms::owner_all);
    const fs::path theirs = folderOf(shared / "theirs", kNobody, kNobody, open);
    const fs::path everyone = folderOf(dir.path() / "everyone", 0, 0, fs::perms::all);
    const fs::path home = folderOf(dir.path() / "home", kNobody, kNobody, open);
    const fs::path team = folderOf(dir.path() / "team", 0, 0, umask002);
    const fs::path links = folderOf(dir.path() / "links", 0, 0, open);
    const struct {
        const char* what;
        fs::path folder;        // the registry's AppData and InstPath
        const char* console;    // the account the console user's programs run under
        fs::path planted;       // where the suite's files are (the folder, or the one behind the link)
        std::uint32_t owner;    // taken: who the log's new file belongs to
        const char* refusedAt;  // refused: the folder or link the refusal names, and why
        const char* reason;
    } cases[] = {
        {"another account's folder", theirs, "root", theirs, 0, "theirs", "it belongs to another account (uid 65534)"},
        {"another account's link to a folder of root's", linkOf(roots, shared / "data", kNobody), "root", roots, 0, "data",
         "a link of another account (uid 65534)"},
        {"a folder every account can write", everyone, "root", everyone, 0, "everyone",
         "every account can write it (mode 0777)"},
        {"a missing folder in another account's", theirs / "missing", "root", theirs, 0, "theirs",
         "it belongs to another account (uid 65534)"},
        {"the console user's own folder", home, "nobody", home, kNobody, nullptr, nullptr},
        {"the console user's own link to their folder", linkOf(home, links / "data", kNobody), "nobody", home, kNobody,
         nullptr, nullptr},
        {"a folder of root's its private group may write", team, "root", team, 0, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sessions.setMachineAccount(user, c.console);
        if (!fs::exists(c.planted / "switch_host.ini")) plantSuiteFiles(c.planted);
        appdata::setAppData(c.folder.string());
        appdata::setInstPath(c.folder.string());
        osko::testhooks::resetLogs();
        DatabaseContent::releaseInstance();
        const std::string before = folderListing(c.planted);
        const std::string marker = std::string("a line of the case: ") + c.what;
        osko::Utils::writeLog(2, "%s", marker.c_str());

        const osko::Utils::LogFolder reports = osko::Utils::openLogFolder(c.folder.string(), true, false);
        if (reports.fd >= 0) ::close(reports.fd);
        const std::string openId = Sqlite3Query().queryOpenId();
        DatabaseContent::getInstance()->updateHistoryDevice();
        const std::string phone = DatabaseContent::getInstance()->snapshot().historyPhoneId;
        const std::string center = osko::Utils::getEnvironmentConfig("Tarnbox.ConnectionCenterHost");
        DatabaseContent::releaseInstance();
        if (c.refusedAt == nullptr) {
            ASSERT_TRUE(contains(todaysServiceLog(c.folder), marker));
            struct stat st {};
            ASSERT_EQ(::stat(todaysServiceLog(c.folder).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, c.owner);
            ASSERT_EQ(::stat(todaysServiceLog(c.folder).parent_path().c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, c.owner);
            EXPECT_GE(reports.fd, 0);
            EXPECT_EQ(openId, "planted-open-id");
            EXPECT_EQ(phone, "planted-phone");
            EXPECT_EQ(center, "https://planted.example.test");
        } else {
            const fs::path driveLog = todaysServiceLog(tp.platform().settings.driveRoot());
            ASSERT_TRUE(contains(driveLog, marker));
            // One line names the folder, where it failed and who could change it.
            const std::string named = "the PC suite's data folder " + c.folder.string() +
                                      " (HKLM\\SOFTWARE\\tarnbox AppData) is not used: ";
            EXPECT_TRUE(contains(driveLog, named));
            const std::string log = readFile(driveLog);
            const auto at = log.find(named);
            ASSERT_NE(at, std::string::npos) << log;
            const std::string line = log.substr(at, log.find('\n', at) - at);
            EXPECT_NE(line.find(std::string("/") + c.refusedAt + ": " + c.reason), std::string::npos) << line;
            EXPECT_LT(reports.fd, 0);
            EXPECT_EQ(openId, "");
            EXPECT_EQ(phone, "");
            EXPECT_EQ(center, "");
            if (fs::exists(c.folder / "switch_host.ini")) {
                EXPECT_TRUE(tp.debugOutput().contains((c.folder / "switch_host.ini").string() + " is not read: "));
            }
            EXPECT_EQ(folderListing(c.planted), before);
        }
    }
    sessions.setMachineAccount(user, user);
}

// The data folder passes, but a folder of the log folder's path below it is one every account can
// write: nothing is made in it, the logs go to the drive's root and say which folder and why.
TEST(SuiteFolders, ALogFolderPathBelowTheDataFolderThatAnotherAccountCanChangeIsNotWrittenIn) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "a folder every account can write");
    platform::testing::TestPlatform tp;
    platform::testing::TempDir dir;
    const fs::path data = folderOf(dir.path() / "data", 0, 0, fs::perms::owner_all);
    const fs::path loose = folderOf(data / "tarnbox", 0, 0, fs::perms::all);
    appdata::setAppData(data.string());
    const std::string before = folderListing(data);
    osko::Utils::writeLog(2, "a line of a loose log folder");
    const fs::path driveLog = todaysServiceLog(tp.platform().settings.driveRoot());
    ASSERT_TRUE(contains(driveLog, "a line of a loose log folder"));
    EXPECT_TRUE(contains(driveLog, "the PC suite's data folder " + data.string() + " (HKLM\\SOFTWARE\\tarnbox AppData) is not used: " +
                                       loose.string() + ": every account can write it (mode 0777)"));
    EXPECT_EQ(folderListing(data), before);
}
