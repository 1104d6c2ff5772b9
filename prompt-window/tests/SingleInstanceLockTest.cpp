/*
 * Checks that a lock file admits one holder at a time, is tied to its path, is free again once the
 * holder is destroyed, and reports an unusable path as its own result.
 */
#include <gtest/gtest.h>

#include "SingleInstanceLock.h"
#include "TestPlatform.h"

using platform::testing::TempDir;

TEST(SingleInstanceLock, TheFirstCreatorHoldsItUntilItLetsGo) {
    TempDir dir;
    // The test makes none of these parent folders, so create has to.
    const auto file = dir.path() / "sessions" / "alice" / "BaseNamedObjects" / "qlineEdit";
    {
        SingleInstanceLock first;
        ASSERT_EQ(first.create(file), SingleInstanceLock::Result::Created);
        // Both objects live in one process, so the lock must conflict between objects too.
        SingleInstanceLock second;
        EXPECT_EQ(second.create(file), SingleInstanceLock::Result::AlreadyExists);
        SingleInstanceLock otherSession;
        EXPECT_EQ(otherSession.create(dir.path() / "sessions" / "bob" / "BaseNamedObjects" / "qlineEdit"),
                  SingleInstanceLock::Result::Created);
    }
    SingleInstanceLock later;
    EXPECT_EQ(later.create(file), SingleInstanceLock::Result::Created);
}

TEST(SingleInstanceLock, AnUnusableLockFileIsAFailureNotAnotherInstance) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "qlineEdit");  // a folder where the file would go
    SingleInstanceLock lock;
    EXPECT_EQ(lock.create(dir.path() / "qlineEdit"), SingleInstanceLock::Result::Failed);
}
