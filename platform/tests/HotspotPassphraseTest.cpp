#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "TestPlatform.h"
#include "platform/access_point_rules.h"
#include "platform/hotspot_passphrase.h"
#include "platform/settings.h"

using platform::Settings;
using platform::testing::readFile;
using platform::testing::TempDir;
namespace fs = std::filesystem;

namespace {

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A run's settings on the state folder, as the service reads them without HARBO_HOTSPOT_PASSPHRASE.
Settings runOn(const fs::path& state) {
    Settings s = Settings::withStateDir(state);
    s.hotspotPassphrase.clear();
    return s;
}

std::string kept(const fs::path& state) {
    std::string text = readFile(platform::keptHotspotPassphrase(state));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

TEST(HotspotPassphrase, MadeAtTheFirstStartKeptForTheServiceAloneAndUsedAgain) {
    TempDir state;
    Settings first = runOn(state.path());
    std::string note;
    ASSERT_TRUE(platform::ensureHotspotPassphrase(first, note)) << note;
    EXPECT_TRUE(platform::isAccessPointPassphrase(first.hotspotPassphrase));
    EXPECT_EQ(first.hotspotPassphrase.size(), 16u);
    const fs::path file = platform::keptHotspotPassphrase(state.path());
    EXPECT_EQ(file, state.path() / "private" / "hotspot-passphrase");
    EXPECT_EQ(kept(state.path()), first.hotspotPassphrase);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // The next start of the same install uses it again; another install has its own.
    Settings again = runOn(state.path());
    ASSERT_TRUE(platform::ensureHotspotPassphrase(again, note));
    EXPECT_EQ(again.hotspotPassphrase, first.hotspotPassphrase);
    TempDir other;
    Settings elsewhere = runOn(other.path());
    ASSERT_TRUE(platform::ensureHotspotPassphrase(elsewhere, note));
    EXPECT_NE(elsewhere.hotspotPassphrase, first.hotspotPassphrase);
}

TEST(HotspotPassphrase, TheSettingWinsAndNothingIsKept) {
    TempDir state;
    Settings s = runOn(state.path());
    s.hotspotPassphrase = "set-by-the-admin";
    std::string note;
    ASSERT_TRUE(platform::ensureHotspotPassphrase(s, note));
    EXPECT_EQ(s.hotspotPassphrase, "set-by-the-admin");
    EXPECT_FALSE(fs::exists(state.path() / "private"));
}

TEST(HotspotPassphrase, AKeptFileThatOthersCouldReadOrThatHoldsNoPassphraseIsReplaced) {
    struct Case {
        const char* what;
        std::string text;
        mode_t mode;
    } cases[] = {
        {"readable by others", "was-seen-by-all-1", 0644},
        {"too short", "short", 0600},
        {"not printable", std::string("tab\there-and-more"), 0600},
        {"empty", "", 0600},
    };
    for (const auto& c : cases) {
        TempDir state;
        fs::create_directories(state.path() / "private");
        fs::permissions(state.path() / "private", fs::perms::owner_all);
        const fs::path file = platform::keptHotspotPassphrase(state.path());
        { std::ofstream(file) << c.text; }
        ::chmod(file.c_str(), c.mode);
        Settings s = runOn(state.path());
        std::string note;
        ASSERT_TRUE(platform::ensureHotspotPassphrase(s, note)) << c.what << ": " << note;
        EXPECT_NE(s.hotspotPassphrase, c.text) << c.what;
        EXPECT_TRUE(platform::isAccessPointPassphrase(s.hotspotPassphrase)) << c.what;
        EXPECT_EQ(kept(state.path()), s.hotspotPassphrase) << c.what;
        EXPECT_EQ(modeOf(file), 0600u) << c.what;
    }
}

TEST(HotspotPassphrase, NoLinkIsFollowedAndAFolderThatCannotBeTrustedGivesTheRunOneOfItsOwn) {
    // A link at the file's name: it is replaced by the kept file; its target is neither read nor written.
    {
        TempDir state, elsewhere;
        const fs::path target = elsewhere.path() / "target";
        { std::ofstream(target) << "a-passphrase-here"; }
        fs::create_directories(state.path() / "private");
        fs::permissions(state.path() / "private", fs::perms::owner_all);
        fs::create_symlink(target, platform::keptHotspotPassphrase(state.path()));
        Settings s = runOn(state.path());
        std::string note;
        ASSERT_TRUE(platform::ensureHotspotPassphrase(s, note)) << note;
        EXPECT_NE(s.hotspotPassphrase, "a-passphrase-here");
        EXPECT_EQ(readFile(target), "a-passphrase-here");
        EXPECT_FALSE(fs::is_symlink(platform::keptHotspotPassphrase(state.path())));
        EXPECT_EQ(kept(state.path()), s.hotspotPassphrase);
    }
    // A link at the folder's name: nothing is written through it; the run gets a passphrase of its
    // own, which the note does not name.
    {
        TempDir state, elsewhere;
        fs::create_symlink(elsewhere.path(), state.path() / "private");
        Settings s = runOn(state.path());
        std::string note;
        EXPECT_FALSE(platform::ensureHotspotPassphrase(s, note));
        EXPECT_TRUE(platform::isAccessPointPassphrase(s.hotspotPassphrase));
        EXPECT_TRUE(fs::is_empty(elsewhere.path()));
        EXPECT_NE(note.find("private is a link or no folder"), std::string::npos) << note;
        EXPECT_NE(note.find("this run uses one of its own"), std::string::npos) << note;
        EXPECT_EQ(note.find(s.hotspotPassphrase), std::string::npos);
    }
    // A folder of another account (only root can make one here): its files are not the service's.
    if (::geteuid() == 0) {
        TempDir state;
        fs::create_directories(state.path() / "private");
        ASSERT_EQ(::chown((state.path() / "private").c_str(), 65534, 65534), 0);
        Settings s = runOn(state.path());
        std::string note;
        EXPECT_FALSE(platform::ensureHotspotPassphrase(s, note));
        EXPECT_NE(note.find("private belongs to another account (uid 65534)"), std::string::npos) << note;
        EXPECT_FALSE(fs::exists(platform::keptHotspotPassphrase(state.path())));
    }
}

TEST(HotspotPassphrase, NewOnesFollowTheRulesAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string p = platform::newHotspotPassphrase();
        EXPECT_TRUE(platform::isAccessPointPassphrase(p)) << p;
        seen.insert(p);
    }
    EXPECT_EQ(seen.size(), 200u);
}
