/*
 * Exercises a registry whose hives are JSON files in a folder, such as HKLM.json, through its
 * public calls and by looking at those files. Every test gets its own fixture, with a registry
 * object for the user alice and a list that collects the messages it reports. The usual path is to
 * create a key, set values under it, then read them back through the same object, another key
 * spelling or view, or a second object over the same folder. The key must come first, because
 * setting a value does not create it. Failures are judged by returned status, by the reports and
 * by what is left on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "FileRegistry.h"
#include "TestPlatform.h"

using namespace platform;
using platform::testing::TempDir;

namespace {

struct RegistryFixture : ::testing::Test {
    TempDir dir;
    std::vector<std::string> reports;
    // Declared after dir and reports because members are built in declaration order and destroyed
    // in reverse: the folder exists before the registry opens it, and the list the callback
    // appends to outlives the registry.
    FileRegistry reg{dir.path(), "alice", [this](const std::string& m) { reports.push_back(m); }};
    RegKey tarnbox{RegHive::LocalMachine, "SOFTWARE\\tarnbox", RegView::Native};
};

// Folds every status other than Ok into "<missing>", so a test can compare one string. A value
// longer than max therefore looks the same as an absent one; query directly where the status
// matters.
std::string readString(IRegistry& r, const RegKey& k, std::string_view name, std::size_t max = 4096) {
    RegValue v;
    if (r.queryValue(k, name, max, v) != RegStatus::Ok) return "<missing>";
    return regStringFromBytes(v.data);
}

}  // namespace

TEST_F(RegistryFixture, TypedValuesKeepTheirBytes) {
    ASSERT_EQ(reg.createKey(tarnbox), RegStatus::Ok);
    // Holds a zero byte and 0xff, so the data would not survive being handled as terminated or
    // plain ASCII text.
    const std::vector<std::uint8_t> bin{0x00, 0xff, 0x10};
    struct Case {
        const char* name;
        RegType type;
        std::vector<std::uint8_t> data;
    } cases[] = {
        {"AppData", RegType::String, regStringBytes("/data/tarnbox \xE4\xB8\xAD")},
        {"Path", RegType::ExpandString, regStringBytes("%ProgramFiles%\\x")},
        {"Blob", RegType::Binary, bin},
        {"Flag", RegType::Dword, regDwordBytes(0x01020304)},
        {"Empty", RegType::Binary, {}},
    };
    for (const auto& c : cases) ASSERT_EQ(reg.setValue(tarnbox, c.name, c.type, c.data), RegStatus::Ok) << c.name;
    // A second registry object over the same folder reads what the first wrote.
    FileRegistry other(dir.path(), "alice");
    for (const auto& c : cases) {
        RegValue v;
        ASSERT_EQ(other.queryValue(tarnbox, c.name, 1024, v), RegStatus::Ok) << c.name;
        EXPECT_EQ(v.type, c.type) << c.name;
        EXPECT_EQ(v.data, c.data) << c.name;
        EXPECT_EQ(v.name, c.name);
    }
    std::uint32_t dw = 0;
    RegValue v;
    // The value was stored as "Flag", so this also checks lookup by another case. The limit of 4
    // is exactly the size of a dword.
    ASSERT_EQ(other.queryValue(tarnbox, "flag", 4, v), RegStatus::Ok);
    ASSERT_TRUE(regDwordFromBytes(v.data, dw));
    EXPECT_EQ(dw, 0x01020304u);
    EXPECT_EQ(readString(other, tarnbox, "APPDATA"), "/data/tarnbox \xE4\xB8\xAD");
}

TEST_F(RegistryFixture, SizeLimitGivesMoreDataAndLeavesOutputAlone) {
    ASSERT_EQ(reg.createKey(tarnbox), RegStatus::Ok);
    const auto bytes = regStringBytes(std::string(63, 'a'));  // 128 bytes with the terminator
    ASSERT_EQ(reg.setValue(tarnbox, "AppData", RegType::String, bytes), RegStatus::Ok);
    RegValue v;
    // A marker: if the query filled the output before checking the size, this name would be
    // replaced.
    v.name = "untouched";
    // The limit is inclusive. 63 letters and the terminator make 64 two-byte units, 128 bytes, so
    // 127 is refused and 128 succeeds.
    EXPECT_EQ(reg.queryValue(tarnbox, "AppData", 127, v), RegStatus::MoreData);
    EXPECT_EQ(v.name, "untouched");
    EXPECT_EQ(reg.queryValue(tarnbox, "AppData", 128, v), RegStatus::Ok);
    EXPECT_EQ(v.data.size(), 128u);
}

TEST_F(RegistryFixture, MissingKeysAndValues) {
    RegValue v;
    EXPECT_EQ(reg.queryValue(tarnbox, "AppData", 100, v), RegStatus::NotFound);
    EXPECT_EQ(reg.keyExists(tarnbox), RegStatus::NotFound);
    // Writing into a key that does not exist does not create it.
    EXPECT_EQ(reg.setValue(tarnbox, "Ssid", RegType::String, regStringBytes("x")), RegStatus::NotFound);
    EXPECT_EQ(reg.keyExists(tarnbox), RegStatus::NotFound);
    ASSERT_EQ(reg.createKey(tarnbox), RegStatus::Ok);
    EXPECT_EQ(reg.keyExists({RegHive::LocalMachine, "software"}), RegStatus::Ok);  // parents created
    // The key exists by now, so this NotFound is about the value, unlike the ones above.
    EXPECT_EQ(reg.deleteValue(tarnbox, "nothing"), RegStatus::NotFound);
}

TEST_F(RegistryFixture, NamesIgnoreCaseAndExtraSeparators) {
    ASSERT_EQ(reg.createKey({RegHive::LocalMachine, "SOFTWARE\\Tarnbox"}), RegStatus::Ok);
    // The leading, doubled and trailing separators must all drop out. Since setValue creates no
    // key, Ok here shows that the path resolved to the key made above.
    ASSERT_EQ(reg.setValue({RegHive::LocalMachine, "\\software\\\\TARNBOX\\"}, "AppData", RegType::String,
                           regStringBytes("x")),
              RegStatus::Ok);
    EXPECT_EQ(readString(reg, tarnbox, "appdata"), "x");
    std::vector<std::string> subkeys;
    ASSERT_EQ(reg.listSubKeys({RegHive::LocalMachine, "SOFTWARE"}, subkeys), RegStatus::Ok);
    EXPECT_EQ(subkeys, std::vector<std::string>{"Tarnbox"});  // first spelling kept
}

TEST_F(RegistryFixture, ThirtyTwoBitViewMapsSoftware) {
    const RegKey view32{RegHive::LocalMachine, "SOFTWARE\\tarnbox", RegView::Wow64_32};
    struct Case {
        RegKey key;
        std::string effective;
    } cases[] = {
        {view32, "SOFTWARE\\WOW6432Node\\tarnbox"},
        {{RegHive::LocalMachine, "software\\kapo", RegView::Wow64_32}, "software\\WOW6432Node\\kapo"},
        {{RegHive::LocalMachine, "SOFTWARE\\WOW6432Node\\tarnbox", RegView::Wow64_32}, "SOFTWARE\\WOW6432Node\\tarnbox"},
        {{RegHive::LocalMachine, "SOFTWARE\\tarnbox", RegView::Wow64_64}, "SOFTWARE\\tarnbox"},
        {{RegHive::LocalMachine, "SYSTEM\\CurrentControlSet", RegView::Wow64_32}, "SYSTEM\\CurrentControlSet"},
        {{RegHive::CurrentUser, "SOFTWARE\\osko\\kapo", RegView::Wow64_32}, "SOFTWARE\\osko\\kapo"},
    };
    // The node goes in after the first path component, and the caller's spelling of the rest is
    // kept. A path that already has the node does not get it twice, and the 64-bit view, SYSTEM
    // and the CurrentUser hive stay unmapped.
    for (const auto& c : cases) EXPECT_EQ(effectiveRegPath(c.key), c.effective);

    ASSERT_EQ(reg.createKey(view32), RegStatus::Ok);
    ASSERT_EQ(reg.setValue(view32, "InstPath", RegType::String, regStringBytes("/opt/tarnbox")), RegStatus::Ok);
    // The native view reaches the value by the mapped path, while the same short path in the
    // native view must not see it.
    EXPECT_EQ(readString(reg, {RegHive::LocalMachine, "SOFTWARE\\WOW6432Node\\tarnbox"}, "InstPath"), "/opt/tarnbox");
    EXPECT_EQ(readString(reg, tarnbox, "InstPath"), "<missing>");
}

TEST_F(RegistryFixture, UsersHaveTheirOwnHives) {
    const RegKey kapo{RegHive::CurrentUser, "SOFTWARE\\osko\\kapo"};
    ASSERT_EQ(reg.createKey(kapo), RegStatus::Ok);
    ASSERT_EQ(reg.setValue(kapo, "isUsbAutoStart", RegType::Dword, regDwordBytes(1)), RegStatus::Ok);
    RegValue v;
    // For a registry opened as alice, CurrentUser and the alice branch of Users are the same data.
    EXPECT_EQ(reg.queryValue({RegHive::Users, "alice\\SOFTWARE\\osko\\kapo"}, "isUsbAutoStart", 4, v), RegStatus::Ok);
    EXPECT_EQ(reg.queryValue({RegHive::Users, "bob\\SOFTWARE\\osko\\kapo"}, "isUsbAutoStart", 4, v), RegStatus::NotFound);
    // The first component under Users names the user. One that is ".." or contains a slash is a
    // bad argument, not merely a user without data.
    EXPECT_EQ(reg.queryValue({RegHive::Users, "..\\SOFTWARE"}, "x", 4, v), RegStatus::InvalidArgument);
    EXPECT_EQ(reg.queryValue({RegHive::Users, "a/b\\SOFTWARE"}, "x", 4, v), RegStatus::InvalidArgument);
}

TEST_F(RegistryFixture, HiveFilesAreWrittenPrivately) {
    ASSERT_EQ(reg.createKey(tarnbox), RegStatus::Ok);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "HKLM.json").c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A link at the lock's name (made there by whoever could write the folder) is never followed: the
// change fails with the reason, and nothing is made or locked where the link leads.
TEST_F(RegistryFixture, ALinkAtTheLocksNameIsNotFollowed) {
    // Nothing exists at the target, so an open that followed the link and created the file would
    // leave it behind as evidence.
    const auto elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_symlink(elsewhere, dir.path() / "HKLM.json.lock");
    EXPECT_EQ(reg.createKey(tarnbox), RegStatus::IoError);
    // symlink_status does not follow links, so anything at all made at this name is noticed.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(elsewhere)));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "HKLM.json"));
    ASSERT_FALSE(reports.empty());
    EXPECT_NE(reports.front().find("cannot open registry lock " + (dir.path() / "HKLM.json.lock").string()),
              std::string::npos)
        << reports.front();
}

TEST_F(RegistryFixture, CorruptHiveIsReportedAndNeverOverwritten) {
    const std::string garbage = "{ this is not a hive";
    { std::ofstream(dir.path() / "HKLM.json") << garbage; }
    RegValue v;
    EXPECT_EQ(reg.queryValue(tarnbox, "AppData", 100, v), RegStatus::Corrupt);
    EXPECT_EQ(reg.createKey(tarnbox), RegStatus::Corrupt);
    EXPECT_EQ(reg.setValue({RegHive::LocalMachine, ""}, "x", RegType::Dword, regDwordBytes(1)), RegStatus::Corrupt);
    // Compared after both refused changes, so an attempt to repair or replace the file would show.
    EXPECT_EQ(platform::testing::readFile(dir.path() / "HKLM.json"), garbage);
    ASSERT_FALSE(reports.empty());
    EXPECT_NE(reports.front().find("HKLM.json"), std::string::npos);
    EXPECT_NE(reports.front().find("corrupt"), std::string::npos);
    // Other hives still work.
    EXPECT_EQ(reg.createKey({RegHive::CurrentUser, "SOFTWARE"}), RegStatus::Ok);

    // Structurally wrong documents count as corrupt too.
    for (const std::string bad : {"[]", R"({"keys":{}})", R"({"keys":[{"path":"A","values":[{"name":"v","type":1,"data":"zz"}]}]})"}) {
        { std::ofstream(dir.path() / "HKCR.json") << bad; }
        EXPECT_EQ(reg.keyExists({RegHive::ClassesRoot, "A"}), RegStatus::Corrupt) << bad;
    }
}

TEST_F(RegistryFixture, DeleteKeyRemovesTheWholeTree) {
    ASSERT_EQ(reg.createKey({RegHive::LocalMachine, "SOFTWARE\\tarnbox\\sub\\deeper"}), RegStatus::Ok);
    // Shares its first letters with the deleted key. Matching by bare text prefix, without regard
    // to the separator, would remove it too.
    ASSERT_EQ(reg.createKey({RegHive::LocalMachine, "SOFTWARE\\tarnboxOther"}), RegStatus::Ok);
    ASSERT_EQ(reg.deleteKey(tarnbox), RegStatus::Ok);
    EXPECT_EQ(reg.keyExists({RegHive::LocalMachine, "SOFTWARE\\tarnbox\\sub"}), RegStatus::NotFound);
    EXPECT_EQ(reg.keyExists({RegHive::LocalMachine, "SOFTWARE\\tarnboxOther"}), RegStatus::Ok);
    EXPECT_EQ(reg.deleteKey(tarnbox), RegStatus::NotFound);
}

TEST_F(RegistryFixture, ConcurrentWritersInThreadsAndProcessesLoseNothing) {
    ASSERT_EQ(reg.createKey(tarnbox), RegStatus::Ok);
    constexpr int kThreads = 4, kProcs = 3, kPerWriter = 25;
    std::vector<pid_t> children;
    // The processes are forked before any thread starts, because a child gets only the forking
    // thread and could inherit a lock that another thread held.
    for (int p = 0; p < kProcs; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A registry object of the child's own, so the processes can coordinate only through
            // the shared folder.
            FileRegistry mine(dir.path(), "alice");
            // Counted and passed on through the exit code, since a failed expectation in the child
            // would not reach the parent's results. Leaving by _exit also skips the destructors of
            // the fixture copied from the parent.
            int failures = 0;
            for (int i = 0; i < kPerWriter; ++i) {
                const auto name = "p" + std::to_string(p) + "_" + std::to_string(i);
                if (mine.setValue(tarnbox, name, RegType::Dword, regDwordBytes(static_cast<std::uint32_t>(i))) != RegStatus::Ok)
                    ++failures;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // thread runs. All threads share the fixture's registry object.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerWriter; ++i) {
                const auto name = "t" + std::to_string(t) + "_" + std::to_string(i);
                EXPECT_EQ(reg.setValue(tarnbox, name, RegType::Dword, regDwordBytes(static_cast<std::uint32_t>(i))),
                          RegStatus::Ok);
            }
        });
    }
    // Joined before the assertions below: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the process.
    for (auto& th : threads) th.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    FileRegistry fresh(dir.path(), "alice");
    std::vector<RegValue> values;
    ASSERT_EQ(fresh.listValues(tarnbox, values), RegStatus::Ok);
    // Names carry the writer's kind, number and round, such as p0_3 or t0_3, so none collide. 4
    // threads and 3 processes with 25 values each give 175; a smaller count means one writer
    // overwrote another's change.
    EXPECT_EQ(values.size(), static_cast<std::size_t>((kThreads + kProcs) * kPerWriter));
}
