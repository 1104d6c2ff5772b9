/*
 * Runs the account reload, the history-phone reader and the upkeep worker against real SQLite and
 * JSON files in a test state folder, then compares the record they leave behind. The fixture
 * writes the data folder's path to the registry. Each test builds a Config.db there, calls
 * updataContent or a worker turn, and reads the result through snapshot(). Requests for a client
 * id go to a local UDP socket whose port is put into the settings. The record lives in one shared
 * DatabaseContent instance, so the tests release it to keep accounts from leaking between them.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <fstream>

#include "Sqlite3/DatabaseContent.h"
#include "Sqlite3/Sqlite3Query.h"
#include "TestPlatform.h"
#include "Worker.h"
#include "platform/PlatformHost.h"

namespace fs = std::filesystem;

namespace {

// A UDP socket on 127.0.0.1 standing in for the push service.
struct PushReceiver {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Stays 0 until the constructor has bound the socket; the fixture copies it into the settings
    // after that.
    std::uint16_t port = 0;
    PushReceiver() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // sin_port is left at 0, so the kernel picks a free port and parallel test runs do not
        // collide.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // getsockname takes the buffer size in len and fills in the address really bound, which is
        // how the chosen port becomes known.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~PushReceiver() { ::close(fd); }
    // The next datagram, or nullopt after the wait.
    std::optional<std::string> next(int waitMs) {
        pollfd p{fd, POLLIN, 0};
        // poll gives 0 when the time runs out and -1 on an error; both count as no datagram. It
        // returns as soon as one arrives, so a long wait costs time only when nothing comes.
        if (::poll(&p, 1, waitMs) <= 0) return std::nullopt;
        char buf[2048];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // An empty datagram (n is 0) comes back as an empty string, which a caller can tell apart
        // from nullopt.
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, static_cast<std::size_t>(n)));
    }
};

// Returns void because ASSERT_EQ needs that. A failed assertion leaves just this function: the
// caller goes on with the test marked as failed.
void exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

// Member order matters here: push must be bound before tp is built, since tp's setup step reads
// push.port, and the paths below need tp's state folder.
struct AccountData : ::testing::Test {
    PushReceiver push;
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) { h.editSettings().portPush = push.port; }};
    fs::path data = tp.stateDir() / "appdata";
    fs::path dbFile = data / "tarnbox" / "database" / "Config.db";

    void SetUp() override {
        const platform::RegKey key{platform::RegHive::LocalMachine, "SOFTWARE\\tarnbox", platform::RegView::Wow64_32};
        ASSERT_EQ(tp.platform().registry.createKey(key), platform::RegStatus::Ok);
        ASSERT_EQ(tp.platform().registry.setValue(key, "AppData", platform::RegType::String,
                                                  platform::regStringBytes(data.string())),
                  platform::RegStatus::Ok);
        // Drops an instance made earlier, so that the first getInstance() of the test starts with
        // an empty record and this test's registry and settings.
        DatabaseContent::releaseInstance();
    }
    // Runs before the fixture's members are destroyed, so the instance is released while the test
    // platform still exists.
    void TearDown() override { DatabaseContent::releaseInstance(); }

    // sqlite3_open creates the file if it is missing but keeps an existing one, where "create
    // table" would then fail. Tests that build a second database therefore remove the old file
    // first.
    void makeDb(const std::string& sql) {
        fs::create_directories(dbFile.parent_path());
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(dbFile.c_str(), &db), SQLITE_OK);
        exec(db, sql);
        sqlite3_close(db);
    }
    // Nobody is signed in with this alone: the user table is empty and softwareset holds just the
    // visitor's row. Tests append their own inserts to it.
    static std::string schema() {
        return "create table user(id, name, avatar, phone, openid, token, account);"
               "create table softwareset(id, openid, lang, storageDir);"
               "insert into softwareset values(1, 'visitor', 'en', '/visitor/store');";
    }
};

}  // namespace

TEST_F(AccountData, SignedInUserIsLoadedAndThePushServiceAsked) {
    makeDb(schema() +
           "insert into user values(1, 'n', 'a', 'p', 'open-1', 'tok-1', 'longaccount');"
           "insert into softwareset values(2, 'open-1', 'en', '/first');"
           "insert into softwareset values(3, 'open-1', 'en', '/second');");
    auto dc = DatabaseContent::getInstance();
    dc->updataContent();
    const auto r = dc->snapshot();
    EXPECT_EQ(r.account, "longaccunt");  // 11 bytes: bytes 0-6 and 8-10
    EXPECT_EQ(r.openId, "open-1");
    EXPECT_EQ(r.token, "tok-1");
    EXPECT_EQ(r.storageDir, "/second");  // the later row wins
    EXPECT_EQ(r.lastOpenId, "open-1");
    EXPECT_EQ(r.lastToken, "tok-1");
    EXPECT_EQ(r.accountHashText.size(), 8u);
    EXPECT_EQ(push.next(5000), std::optional<std::string>(R"({"cmd":"QUERY_CLIENT_ID","openId":"open-1"})"));
    // The token is a credential: it may be held in the record but must not show up in any debug
    // line.
    for (const auto& l : tp.debugOutput().lines()) EXPECT_EQ(l.find("tok-1"), std::string::npos) << l;
}

// The PC suite's database is another program's file: a text of it that is not UTF-8 is taken with
// its stray bytes as U+FFFD, and the rows still match each other by it.
TEST_F(AccountData, TextsThatAreNotUtf8AreMadeValidAsTheyAreRead) {
    // The hex literals are blobs, so CAST makes them texts without changing a byte. The openid is
    // "open" plus FF, and the folder is "/st" plus E4 B8, a three-byte character cut short, which
    // gives two replacement characters, one for each byte.
    makeDb(schema() +
           "insert into user values(1, 'n', 'a', 'p', CAST(X'6F70656EFF' AS TEXT), 'tok-2', CAST(X'6162FF63' AS TEXT));"
           "insert into softwareset values(2, CAST(X'6F70656EFF' AS TEXT), 'en', CAST(X'2F7374E4B8' AS TEXT));");
    auto dc = DatabaseContent::getInstance();
    dc->updataContent();
    const auto r = dc->snapshot();
    // The literal is split before "c" because a hex escape takes in every hex digit that follows,
    // and c is one.
    EXPECT_EQ(r.account, "ab\xEF\xBF\xBD" "c");
    EXPECT_EQ(r.openId, "open\xEF\xBF\xBD");
    EXPECT_EQ(r.storageDir, "/st\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(push.next(5000), std::optional<std::string>("{\"cmd\":\"QUERY_CLIENT_ID\",\"openId\":\"open\xEF\xBF\xBD\"}"));
}

// Checks both sides of the limit: ten bytes stay whole, while eleven lose byte 7, the "h" of
// "abcdefghijk".
TEST_F(AccountData, AccountLengths) {
    struct Case {
        std::string stored, expected;
    } cases[] = {{"abcdefghij", "abcdefghij"}, {"abcdefghijk", "abcdefgijk"}};
    for (const auto& c : cases) {
        fs::remove(dbFile);
        makeDb(schema() + "insert into user values(1,'n','a','p','o','t','" + c.stored + "');");
        auto dc = DatabaseContent::getInstance();
        dc->updataContent();
        EXPECT_EQ(dc->snapshot().account, c.expected);
    }
}

TEST_F(AccountData, VisitorOnly) {
    makeDb(schema());
    auto dc = DatabaseContent::getInstance();
    dc->updataContent();
    const auto r = dc->snapshot();
    EXPECT_EQ(r.openId, "");
    EXPECT_EQ(r.account, "");
    EXPECT_EQ(r.storageDir, "/visitor/store");
    EXPECT_EQ(r.accountHashText, "E3B0C442");
    // A check that nothing was sent has to sit out its whole wait, hence the short 300 ms.
    EXPECT_EQ(push.next(300), std::nullopt);
}

// The user row has two columns instead of seven. It is passed over as if nobody had signed in, so
// the visitor's folder applies.
TEST_F(AccountData, AShortUserRowCountsAsNobody) {
    makeDb("create table user(id, openid);insert into user values(1, 'x');"
           "create table softwareset(id, openid, lang, storageDir);"
           "insert into softwareset values(1, 'visitor', 'en', '/visitor/store');");
    auto dc = DatabaseContent::getInstance();
    dc->updataContent();
    EXPECT_EQ(dc->snapshot().openId, "");
    EXPECT_EQ(dc->snapshot().storageDir, "/visitor/store");
}

// Each reload moves the latest folder to the previous one. After the first load previous is still
// empty and latest is "/one"; after the second both are "/one".
TEST_F(AccountData, StorageFoldersFollowTheReloads) {
    makeDb(schema() + "insert into user values(1,'n','a','p','o','t','acc');"
                      "insert into softwareset values(2, 'o', 'en', '/one');");
    auto dc = DatabaseContent::getInstance();
    dc->updataContent();
    auto r = dc->snapshot();
    EXPECT_EQ(r.previousStorageDir, "");
    EXPECT_EQ(r.latestStorageDir, "/one");
    // After a second reload with the same folder all three hold it.
    dc->updataContent();
    r = dc->snapshot();
    EXPECT_EQ(r.storageDir, "/one");
    EXPECT_EQ(r.previousStorageDir, "/one");
    EXPECT_EQ(r.latestStorageDir, "/one");
}

// The return value tells the cases apart: false means the database was busy and the reload must be
// tried again, true means the outcome is final, even when that outcome is no account.
TEST_F(AccountData, ABusyDatabaseKeepsWhatWasLoadedAMissingOrDamagedOneHoldsNoAccount) {
    const std::string signedIn = schema() + "insert into user values(1,'n','a','p','open-1','tok-1','acc');"
                                            "insert into softwareset values(2, 'open-1', 'en', '/store');";
    makeDb(signedIn);
    auto dc = DatabaseContent::getInstance();
    EXPECT_TRUE(dc->updataContent());
    ASSERT_EQ(dc->snapshot().openId, "open-1");
    ASSERT_TRUE(push.next(5000));

    // Held by the PC suite in an exclusive transaction: put off, nothing changes.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(dbFile.c_str(), &holder), SQLITE_OK);
    // An exclusive transaction keeps other connections from reading as well, so the reload cannot
    // get at the rows.
    exec(holder, "begin exclusive");
    EXPECT_FALSE(dc->updataContent());
    EXPECT_EQ(dc->snapshot().openId, "open-1");
    EXPECT_EQ(dc->snapshot().storageDir, "/store");
    exec(holder, "rollback");
    sqlite3_close(holder);

    const struct Case {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"missing", [&] { fs::remove(dbFile); }},
        {"not a database", [&] { std::ofstream(dbFile, std::ios::binary | std::ios::trunc) << std::string(4096, 'x'); }},
        {"without the user table", [&] {
             fs::remove(dbFile);
             makeDb("create table other(x);");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before left a missing or broken file. Each round starts again from a signed-in
        // account, so the empty fields below prove that this reload cleared them.
        fs::remove(dbFile);
        makeDb(signedIn);
        ASSERT_TRUE(dc->updataContent());
        ASSERT_EQ(dc->snapshot().openId, "open-1");
        c.make();
        // Taken after the damage and before the reload: false for the "missing" case, true for the
        // other two. Opening a database must not create it.
        const bool existed = fs::exists(dbFile);
        EXPECT_TRUE(dc->updataContent());
        EXPECT_EQ(fs::exists(dbFile), existed) << "a missing database is not made";
        const auto r = dc->snapshot();
        EXPECT_EQ(r.account, "");
        EXPECT_EQ(r.openId, "");
        EXPECT_EQ(r.token, "");
        EXPECT_EQ(r.storageDir, "");
        EXPECT_EQ(r.accountHashText, "E3B0C442");
        EXPECT_EQ(r.lastOpenId, "open-1");  // kept for unbinding
    }
    // Nobody signed in: no datagram asks for a client id.
    while (push.next(200)) {
    }
    // The loop above has emptied the queue of datagrams from the signed-in loads, ending after 200
    // ms of silence. Whatever arrived now could come only from this reload.
    fs::remove(dbFile);
    dc->updataContent();
    EXPECT_FALSE(push.next(300));
}

// The cases build on each other, so their order matters: an id that a text does not supply keeps
// its value from the case before. In the fourth, the phone id is taken before the numeric pad id
// raises the exception, giving "phone-3" with the old "pad-2".
TEST_F(AccountData, HistoryFile) {
    auto dc = DatabaseContent::getInstance();
    dc->modify([](DatabaseContent::Record& r) { r.historyPhoneId = "old-phone"; });
    const fs::path history = data / "tarnbox" / "historyPhone.json";
    fs::create_directories(history.parent_path());
    struct Case {
        std::string text, phone, pad, logged;
    } cases[] = {
        {R"({"last_time_pad":{"bleId":"pad-1"}})", "old-phone", "pad-1", "historyPhoneId: old-phone, historyPadId: pad-1"},
        {R"({"last_time_phone":{"bleId":"phone-2"},"last_time_pad":{"bleId":"pad-2"}})", "phone-2", "pad-2", "historyPadId: pad-2"},
        {"not json", "phone-2", "pad-2", "json parse_error"},
        {R"({"last_time_phone":{"bleId":"phone-3"},"last_time_pad":{"bleId":7}})", "phone-3", "pad-2", "json::exception"},
        {R"([1,2])", "phone-3", "pad-2", "historyPhoneId: phone-3"},
    };
    for (const auto& c : cases) {
        { std::ofstream(history) << c.text; }
        dc->updateHistoryDevice();
        EXPECT_EQ(dc->snapshot().historyPhoneId, c.phone) << c.text;
        EXPECT_EQ(dc->snapshot().historyPadId, c.pad) << c.text;
        EXPECT_TRUE(tp.debugOutput().contains(c.logged)) << c.logged;
    }
    fs::remove(history);
    dc->updateHistoryDevice();  // missing: nothing changes
    EXPECT_EQ(dc->snapshot().historyPhoneId, "phone-3");
}

TEST_F(AccountData, TheUpkeepWatchesTheDatabaseTheReloadReads) {
    // Ties the path the worker watches to the file the tests write; if they differed, the turns
    // below would prove nothing.
    EXPECT_EQ(Sqlite3Query::configDbPath(), dbFile);
    osko::Worker worker;
    // Sets access and modification time to whole seconds. Files rewritten in quick succession
    // could otherwise carry the same time, and the change would go unseen.
    const auto setMtime = [&](std::time_t t) {
        timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, dbFile.c_str(), times, 0), 0);
    };
    const std::time_t base = std::time(nullptr) - 3600;
    makeDb(schema() + "insert into user values(1, 'n', 'a', 'p', 'open-a', 'tok-a', 'alice');");
    setMtime(base);
    worker.checkAndStartBlePublisher();
    EXPECT_EQ(DatabaseContent::getInstance()->snapshot().openId, "open-a");

    // Another user signs in to the PC suite: the next upkeep turn reloads the account.
    fs::remove(dbFile);
    makeDb(schema() + "insert into user values(1, 'n', 'a', 'p', 'open-b', 'tok-b', 'bob');");
    // One second later than the first database, which is the change the worker's next turn has to
    // notice.
    setMtime(base + 1);
    worker.checkAndStartBlePublisher();
    const auto r = DatabaseContent::getInstance()->snapshot();
    EXPECT_EQ(r.openId, "open-b");
    EXPECT_EQ(r.account, "bob");

    // A change the PC suite still holds busy is read at a later turn, without another change.
    fs::remove(dbFile);
    makeDb(schema() + "insert into user values(1, 'n', 'a', 'p', 'open-c', 'tok-c', 'carol');");
    setMtime(base + 2);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(dbFile.c_str(), &holder), SQLITE_OK);
    exec(holder, "begin exclusive");
    worker.checkAndStartBlePublisher();
    EXPECT_EQ(DatabaseContent::getInstance()->snapshot().openId, "open-b");
    exec(holder, "rollback");
    sqlite3_close(holder);
    // Puts back the very time the busy turn already saw. The reload that follows must therefore
    // come from the worker remembering the put-off change, not from a new file time.
    setMtime(base + 2);
    worker.checkAndStartBlePublisher();
    EXPECT_EQ(DatabaseContent::getInstance()->snapshot().openId, "open-c");

    // The database goes: the account it held goes with it.
    fs::remove(dbFile);
    worker.checkAndStartBlePublisher();
    EXPECT_EQ(DatabaseContent::getInstance()->snapshot().openId, "");
}

// A name that leaves the folder, an empty name and a missing file are all refused, and the last
// check makes sure that the failed query did not create the file.
TEST(Sqlite3QueryTest, OnlyPlainFileNamesOfTheBaseFolder) {
    platform::testing::TestPlatform tp;
    Sqlite3Query q(tp.stateDir());
    EXPECT_FALSE(q.QueryTable("../Config.db", "select 1"));
    EXPECT_FALSE(q.QueryTable("", "select 1"));
    EXPECT_FALSE(q.QueryTable("missing.db", "select 1"));
    EXPECT_FALSE(fs::exists(tp.stateDir() / "missing.db"));
}

// Works without the fixture, so no data folder is in the registry and the history file is looked
// for under the drive root from the settings.
TEST(AccountDataWithoutDataFolder, TheSuitesFilesAreLookedForAtTheDriveRoot) {
    platform::testing::TestPlatform tp;
    DatabaseContent::releaseInstance();
    const fs::path history = tp.platform().settings.driveRoot() / "tarnbox" / "historyPhone.json";
    fs::create_directories(history.parent_path());
    { std::ofstream(history) << R"({"last_time_phone":{"bleId":"at-root"}})"; }
    DatabaseContent::getInstance()->updateHistoryDevice();
    EXPECT_EQ(DatabaseContent::getInstance()->snapshot().historyPhoneId, "at-root");
    DatabaseContent::releaseInstance();
}
