#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "StateFolderLock.h"
#include "TestPlatform.h"

namespace fs = std::filesystem;
using platform::testing::readFile;
using platform::testing::TempDir;

TEST(StateFolderLock, OneHolderAtATimeNamedByItsPidAndFreeAgainOnceItLetsGo) {
    TempDir dir;
    const fs::path state = dir.path() / "state";
    const fs::path runtime = dir.path() / "run";
    int holder = -1;
    std::string error;
    auto first = std::make_unique<StateFolderLock>(runtime);
    ASSERT_EQ(first->take(state, holder, error), StateFolderLock::Result::Held) << error;
    const fs::path file = state / StateFolderLock::kFileName;
    EXPECT_EQ(readFile(file), std::to_string(::getpid()) + "\n");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another holder (here: another open of the file) is refused and told who holds it.
    StateFolderLock second(runtime);
    EXPECT_EQ(second.take(state, holder, error), StateFolderLock::Result::InUse);
    EXPECT_EQ(holder, ::getpid());

    first.reset();
    EXPECT_EQ(second.take(state, holder, error), StateFolderLock::Result::Held) << error;
}

// The folder deleted under its holder (to start afresh) takes the lock file with it: the lock named
// after the folder's path, outside it, still refuses a second holder on the same path, and goes
// with its holder.
TEST(StateFolderLock, ASecondHolderIsRefusedAfterTheFolderWasDeletedUnderTheFirst) {
    TempDir dir;
    const fs::path state = dir.path() / "state";
    const fs::path runtime = dir.path() / "run";
    int holder = -1;
    std::string error;
    auto first = std::make_unique<StateFolderLock>(runtime);
    ASSERT_EQ(first->take(state, holder, error), StateFolderLock::Result::Held) << error;
    fs::remove_all(state);

    StateFolderLock second(runtime);
    EXPECT_EQ(second.take(state, holder, error), StateFolderLock::Result::InUse) << error;
    EXPECT_EQ(holder, ::getpid());
    // The same folder by another spelling of its path is the same folder.
    EXPECT_EQ(second.take(dir.path() / "." / "state" / "", holder, error), StateFolderLock::Result::InUse) << error;
    // Another folder is free.
    StateFolderLock other(runtime);
    EXPECT_EQ(other.take(dir.path() / "other", holder, error), StateFolderLock::Result::Held) << error;

    first.reset();
    EXPECT_EQ(second.take(state, holder, error), StateFolderLock::Result::Held) << error;
}

// The runtime folder is the account's own: one that another account made, or that others may
// write in, is refused rather than trusted.
TEST(StateFolderLock, ARuntimeFolderOthersMayWriteInIsNotUsed) {
    TempDir dir;
    const fs::path runtime = dir.path() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::all);
    StateFolderLock lock(runtime);
    int holder = -1;
    std::string error;
    EXPECT_EQ(lock.take(dir.path() / "state", holder, error), StateFolderLock::Result::Failed);
    EXPECT_NE(error.find("only it may write in"), std::string::npos) << error;
    fs::remove(runtime);
    fs::create_directory_symlink(dir.path(), runtime);
    EXPECT_EQ(lock.take(dir.path() / "state", holder, error), StateFolderLock::Result::Failed);
}

TEST(StateFolderLock, ALinkAtTheLockFilesNameIsNotFollowed) {
    TempDir dir;
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_symlink(elsewhere, dir.path() / StateFolderLock::kFileName);
    StateFolderLock lock(dir.path() / "run");
    int holder = -1;
    std::string error;
    EXPECT_EQ(lock.take(dir.path(), holder, error), StateFolderLock::Result::Failed);
    EXPECT_NE(error.find(StateFolderLock::kFileName), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(elsewhere));
}
