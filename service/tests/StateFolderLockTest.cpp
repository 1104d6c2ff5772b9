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
    int holder = -1;
    std::string error;
    auto first = std::make_unique<StateFolderLock>();
    ASSERT_EQ(first->take(state, holder, error), StateFolderLock::Result::Held) << error;
    const fs::path file = state / StateFolderLock::kFileName;
    EXPECT_EQ(readFile(file), std::to_string(::getpid()) + "\n");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another holder (here: another open of the file) is refused and told who holds it.
    StateFolderLock second;
    EXPECT_EQ(second.take(state, holder, error), StateFolderLock::Result::InUse);
    EXPECT_EQ(holder, ::getpid());

    first.reset();
    EXPECT_EQ(second.take(state, holder, error), StateFolderLock::Result::Held) << error;
}

TEST(StateFolderLock, ALinkAtTheLockFilesNameIsNotFollowed) {
    TempDir dir;
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_symlink(elsewhere, dir.path() / StateFolderLock::kFileName);
    StateFolderLock lock;
    int holder = -1;
    std::string error;
    EXPECT_EQ(lock.take(dir.path(), holder, error), StateFolderLock::Result::Failed);
    EXPECT_NE(error.find(StateFolderLock::kFileName), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(elsewhere));
}
