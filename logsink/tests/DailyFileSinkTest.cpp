#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "TestPlatform.h"
#include "logsink/DailyFileSink.h"

using platform::testing::readFile;
using platform::testing::TempDir;
namespace fs = std::filesystem;

namespace {

harbo::DailyFileSink::Namer dated(std::string prefix) {
    return [prefix](const std::tm& date) {
        char text[16];
        std::strftime(text, sizeof(text), "%Y%m%d", &date);
        return fs::path("logs") / (prefix + text + ".log");
    };
}

std::string today(const std::string& prefix) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return dated(prefix)(tm).string();
}

}  // namespace

// Lines go to the namer's file below the base, made with the folders on the way, owner-only.
TEST(DailyFileSink, WritesTheDaysFileBelowTheBase) {
    TempDir dir;
    auto sink = std::make_shared<harbo::DailyFileSink>(dir.path(), dated("app_"));
    spdlog::logger logger("t", sink);
    logger.set_pattern("%v");
    logger.info("first");
    logger.info("second");
    const fs::path file = dir.path() / today("app_");
    EXPECT_EQ(sink->currentFile(), file);
    EXPECT_EQ(readFile(file), "first\nsecond\n");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A link planted at the day's name (or at a folder on the way) is never followed: the lines are
// dropped and the link's target stays untouched; once the name is free again, lines resume.
TEST(DailyFileSink, NeverFollowsALinkBelowTheBase) {
    TempDir dir;
    const fs::path victim = dir.path() / "victim";
    std::ofstream(victim) << "keep";
    fs::create_directories(dir.path() / "logs");
    const fs::path file = dir.path() / today("app_");
    fs::create_symlink(victim, file);
    auto sink = std::make_shared<harbo::DailyFileSink>(dir.path(), dated("app_"));
    spdlog::logger logger("t", sink);
    logger.set_pattern("%v");
    logger.info("planted");
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_TRUE(sink->currentFile().empty());

    fs::remove(file);
    // The open is tried again at most once a second: log until it is (bounded).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sink->currentFile().empty() && std::chrono::steady_clock::now() < deadline) {
        logger.info("again");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(sink->currentFile(), file);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(readFile(victim), "keep");
}

// A base named by a client is opened without following a link at any name of its path: a folder
// of that path swapped for a link, before the sink opens or when it opens the next day's file,
// takes no line to the link's target.
TEST(DailyFileSink, ABaseWithoutLinksRefusesALinkInItsOwnPath) {
    TempDir dir;
    const fs::path target = dir.path() / "elsewhere";
    fs::create_directories(target);
    fs::create_directories(dir.path() / "user" / "sub");
    fs::create_symlink(dir.path() / "user", dir.path() / "swapped");
    const struct {
        const char* what;
        fs::path base;
        bool written;
    } cases[] = {
        {"a plain path", dir.path() / "user", true},
        {"a link as the base itself", dir.path() / "swapped", false},
        {"a link as a folder of the path", dir.path() / "swapped" / "sub", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sink = std::make_shared<harbo::DailyFileSink>(c.base, dated("app_"), platform::BaseLinks::NoLinks);
        EXPECT_EQ(sink->currentFile().empty(), !c.written);
    }
    // The same base followed as the system resolves it (a folder the program chose itself).
    auto followed = std::make_shared<harbo::DailyFileSink>(dir.path() / "swapped", dated("b_"));
    EXPECT_FALSE(followed->currentFile().empty());
    EXPECT_TRUE(fs::is_empty(target));
}

// A base held as the descriptor of a folder judged before is never looked up again: once its path
// is swapped for a link to another folder, the file opened next (the day's file, here tried again
// after a link planted at its name was taken away) lands in the folder judged, not behind the link.
// Without a folder nothing is written.
TEST(DailyFileSink, ABaseHeldAsAFolderIsTheFolderJudged) {
    TempDir dir;
    const fs::path judged = dir.path() / "judged";
    const fs::path moved = dir.path() / "moved";
    const fs::path target = dir.path() / "elsewhere";
    fs::create_directories(judged / "logs");
    fs::create_directories(target / "logs");
    fs::create_symlink(target / "planted", judged / today("app_"));
    const int folder = ::open(judged.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    auto sink = std::make_shared<harbo::DailyFileSink>(folder, judged, dated("app_"));
    spdlog::logger logger("t", sink);
    logger.set_pattern("%v");
    logger.info("dropped");
    EXPECT_TRUE(sink->currentFile().empty());

    fs::rename(judged, moved);
    fs::create_directory_symlink(target, judged);
    fs::remove(moved / today("app_"));
    // The open is tried again at most once a second: log until it is (bounded).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sink->currentFile().empty() && std::chrono::steady_clock::now() < deadline) {
        logger.info("again");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(sink->currentFile(), judged / today("app_"));
    EXPECT_NE(readFile(moved / today("app_")).find("again\n"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(target / "logs"));
    EXPECT_FALSE(fs::exists(target / "planted"));

    auto none = std::make_shared<harbo::DailyFileSink>(-1, judged, dated("none_"));
    EXPECT_TRUE(none->currentFile().empty());
}
