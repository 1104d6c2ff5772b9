#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "RequiredSkip.h"
#include "TestPlatform.h"
#include "platform/safe_files.h"

namespace fs = std::filesystem;
using platform::testing::TempDir;

namespace {

constexpr std::uint32_t kUser = 65534;
constexpr std::uint32_t kOther = 65533;

fs::path folderOf(const fs::path& path, std::uint32_t owner, fs::perms perms) {
    fs::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    fs::permissions(path, perms);
    return path;
}

}  // namespace

// Which folders belong to one account alone: none that another account can write, or can change
// by a folder above it.
TEST(SafeFiles, AFolderOwnedOnlyByItsUser) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "folders of other accounts");
    TempDir dir;
    const fs::perms own = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(dir.path(), own);
    const fs::path others = folderOf(dir.path() / "others", kOther, own);
    const fs::path sticky = folderOf(dir.path() / "sticky", 0, fs::perms::all | fs::perms::sticky_bit);
    const fs::path open = folderOf(dir.path() / "open", 0, fs::perms::all);
    const fs::path mine = folderOf(dir.path() / "mine", kUser, fs::perms::owner_all);
    fs::create_symlink(mine, dir.path() / "link");
    const struct {
        const char* what;
        fs::path folder;
        bool taken;
    } cases[] = {
        {"the user's own", mine, true},
        {"the user's own below it", folderOf(mine / "logs", kUser, own), true},
        {"the user's own in a sticky shared folder", folderOf(sticky / "mine", kUser, own), true},
        {"named through a link", dir.path() / "link", true},
        {"another account's", others, false},
        {"root's", dir.path(), false},
        {"the user's, that others can write", folderOf(dir.path() / "w", kUser, fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec), false},
        {"the user's, that its group can write", folderOf(dir.path() / "g", kUser, fs::perms::owner_all | fs::perms::group_all), false},
        {"the user's in another account's folder", folderOf(others / "mine", kUser, own), false},
        {"the user's in a folder all can write", folderOf(open / "mine", kUser, own), false},
        {"missing", dir.path() / "missing", false},
        {"a file", (std::ofstream(dir.path() / "file") << "x", dir.path() / "file"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto real = platform::folderOwnedOnlyBy(c.folder, kUser);
        EXPECT_EQ(real.has_value(), c.taken);
        if (real) {
            EXPECT_EQ(*real, fs::canonical(c.folder));
        }
    }
}

// A file planted at the log's name by another account is replaced, never appended to; the
// process's own file and one of the folder's owner are appended to.
TEST(SafeFiles, AppendsOnlyToAFileOfTheFoldersOwnerOrItsOwn) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "files of other accounts");
    TempDir dir;
    const struct {
        const char* what;
        std::uint32_t owner;
        bool kept;
    } cases[] = {
        {"its own", 0, true},
        {"another account's", kOther, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir.path() / "logs" / "day.log";
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "before\n";
        ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
        const int fd = platform::openForAppendBelow(dir.path(), "logs/day.log");
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(platform::writeWhole(fd, "after\n", 6));
        ::close(fd);
        EXPECT_EQ(platform::testing::readFile(file), c.kept ? "before\nafter\n" : "after\n");
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.kept ? c.owner : 0u);
        fs::remove(file);
    }
}
