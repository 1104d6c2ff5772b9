#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "RequiredSkip.h"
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

// A runtime folder that is not the account's own (others may write in it, or it is a link) is not
// used, and the start is not refused for it: the state folder's own lock holds alone, and the
// holder is told why.
TEST(StateFolderLock, ARuntimeFolderOthersMayWriteInIsNotUsedAndTheFolderIsStillHeld) {
    TempDir dir;
    const fs::path runtime = dir.path() / "run";
    const fs::path target = dir.path() / "target";
    struct Case {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"others may write in it",
         [&] {
             fs::create_directories(runtime);
             fs::permissions(runtime, fs::perms::all);
         }},
        {"a link", [&] { fs::create_directory_symlink(target, runtime); }},
    };
    fs::create_directories(target);
    for (const auto& c : cases) {
        fs::remove_all(runtime);
        c.plant();
        const fs::path state = dir.path() / "state";
        auto lock = std::make_unique<StateFolderLock>(runtime);
        int holder = -1;
        std::string error;
        ASSERT_EQ(lock->take(state, holder, error), StateFolderLock::Result::Held) << c.what << ": " << error;
        EXPECT_NE(lock->notice().find("only it may write in"), std::string::npos) << c.what << ": " << lock->notice();
        EXPECT_TRUE(fs::is_empty(runtime)) << c.what;
        // The state folder's own lock still refuses a second holder.
        StateFolderLock second(runtime);
        EXPECT_EQ(second.take(state, holder, error), StateFolderLock::Result::InUse) << c.what;
        EXPECT_EQ(holder, ::getpid()) << c.what;
    }
}

// Another account made the runtime folder first (in /tmp anyone may): it is not used, and the
// service still starts.
TEST(StateFolderLock, ARuntimeFolderOfAnotherAccountKeepsNoServiceFromStarting) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "a folder of another account");
    TempDir dir;
    const fs::path runtime = dir.path() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
    StateFolderLock lock(runtime);
    int holder = -1;
    std::string error;
    ASSERT_EQ(lock.take(dir.path() / "state", holder, error), StateFolderLock::Result::Held) << error;
    EXPECT_NE(lock.notice().find(runtime.string()), std::string::npos) << lock.notice();
    EXPECT_TRUE(fs::is_empty(runtime));
}

// Where the runtime lock lives: root's never in a folder its environment names (a root service run
// through "sudo -E" has the user's), another account's only in a folder of its own.
TEST(StateFolderLock, TheRuntimeFolderIsRootsOwnOrTheAccountsOwn) {
    TempDir dir;
    const fs::path rootsOwn = dir.path() / "roots";
    fs::create_directories(rootsOwn);
    fs::permissions(rootsOwn, fs::perms::owner_all, fs::perm_options::replace);
    const std::uint32_t self = static_cast<std::uint32_t>(::geteuid());
    EXPECT_EQ(StateFolderLock::runtimeDirFor(0, rootsOwn.c_str()), fs::path("/run/harbo"));
    EXPECT_EQ(StateFolderLock::runtimeDirFor(0, nullptr), fs::path("/run/harbo"));
    if (self != 0) {
        EXPECT_EQ(StateFolderLock::runtimeDirFor(self, rootsOwn.c_str()), rootsOwn / "harbo");
    }
    // Not a folder of the account's own: the account's folder in /tmp.
    EXPECT_EQ(StateFolderLock::runtimeDirFor(self + 1, rootsOwn.c_str()), fs::path("/tmp/harbo-" + std::to_string(self + 1)));
    EXPECT_EQ(StateFolderLock::runtimeDirFor(self + 1, "relative/run"), fs::path("/tmp/harbo-" + std::to_string(self + 1)));
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "a runtime folder of another account");
    const fs::path nobodys = dir.path() / "nobodys";
    fs::create_directories(nobodys);
    fs::permissions(nobodys, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(::chown(nobodys.c_str(), 65534, 65534), 0);
    EXPECT_EQ(StateFolderLock::runtimeDirFor(65534, nobodys.c_str()), nobodys / "harbo");
    EXPECT_EQ(StateFolderLock::runtimeDirFor(65534, rootsOwn.c_str()), fs::path("/tmp/harbo-65534"));
    fs::permissions(nobodys, fs::perms::all, fs::perm_options::replace);
    EXPECT_EQ(StateFolderLock::runtimeDirFor(65534, nobodys.c_str()), fs::path("/tmp/harbo-65534"));
}

// The runtime folder's name swapped for a link while the service runs: letting go removes the lock
// file in the folder it was made in, nothing where the link leads.
TEST(StateFolderLock, LettingGoRemovesNothingThroughALinkSwappedForTheRuntimeFolder) {
    TempDir dir;
    const fs::path runtime = dir.path() / "run";
    const fs::path moved = dir.path() / "run-was";
    const fs::path target = dir.path() / "target";
    auto lock = std::make_unique<StateFolderLock>(runtime);
    int holder = -1;
    std::string error;
    ASSERT_EQ(lock->take(dir.path() / "state", holder, error), StateFolderLock::Result::Held) << error;
    ASSERT_EQ(std::distance(fs::directory_iterator(runtime), fs::directory_iterator()), 1);
    const std::string name = fs::directory_iterator(runtime)->path().filename().string();

    fs::rename(runtime, moved);
    fs::create_directories(target);
    std::ofstream(target / name) << "not the service's";
    fs::create_directory_symlink(target, runtime);
    lock.reset();
    EXPECT_EQ(readFile(target / name), "not the service's");
    EXPECT_FALSE(fs::exists(moved / name));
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
