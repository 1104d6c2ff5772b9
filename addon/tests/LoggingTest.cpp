/*
 * Writes log lines through the DW_ macros into a temporary folder and reads the day's file
 * straight back, so a line must be in the file once its macro returns. The logging set-up is
 * shared by the whole process: initLogging takes a folder, loggingReady tells whether that worked,
 * and only after shutdownLogging can another folder be taken. The fixture therefore shuts logging
 * down after each of its tests.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>

#include "DailyLogSink.h"
#include "Logging.h"
#include "TestPlatform.h"

using platform::testing::readFile;
using platform::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Asks the sink for the name instead of building it here; DailyLogSinkName below pins its exact
// form.
fs::path todaysLog(const fs::path& dir) { return dir / dropwell::DailyLogSink::fileNameFor("mirror_", std::time(nullptr)); }

struct Logging : ::testing::Test {
    TempDir dir;
    // Runs even after a failed ASSERT, and before the member dir is destroyed, so logging is shut
    // down while its folder still exists.
    void TearDown() override { dropwell::shutdownLogging(); }
};

}  // namespace

TEST(DailyLogSinkName, IsThePrefixAndTheLocalDate) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    // Noon, with mktime left to decide on summer time (-1), keeps the local date at 2 January in
    // whatever time zone the test runs.
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    EXPECT_EQ(dropwell::DailyLogSink::fileNameFor("mirror_", std::mktime(&tm)), "mirror_20260102.log");
}

TEST_F(Logging, WritesTheDailyFileInTheLineLayout) {
    dropwell::initLogging(dir.path().string());
    ASSERT_TRUE(dropwell::loggingReady());
    DW_DEBUG("debug %d", 1);
    DW_INFO("info %s", "two");
    DW_WARN("warn");
    DW_ERROR("error with line feed\n");

    const std::string text = readFile(todaysLog(dir.path()));
    const std::string pid = std::to_string(::getpid());
    // The text may hold no line feed and must be followed by a space and a line feed on the same
    // line.
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (DEBUG|INFO|WARN|ERROR) \[)" + pid +
                          R"(:LoggingTest\.cpp:\d+\] [^\n]* \n)");
    std::size_t lines = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) ++lines;
    EXPECT_EQ(lines, 3u) << text;  // the fourth text ends in its own line feed
    EXPECT_NE(text.find(" DEBUG [" + pid + ":LoggingTest.cpp:"), std::string::npos);
    EXPECT_NE(text.find("] debug 1 \n"), std::string::npos);
    EXPECT_NE(text.find(" INFO ["), std::string::npos);
    EXPECT_NE(text.find("] info two \n"), std::string::npos);
    EXPECT_NE(text.find(" WARN ["), std::string::npos);
    EXPECT_NE(text.find(" ERROR ["), std::string::npos);
    // The layout's space and line feed are added even after a text ending in its own line feed,
    // which leaves a second line holding just a space.
    EXPECT_NE(text.find("] error with line feed\n \n"), std::string::npos);
    EXPECT_EQ(fs::status(todaysLog(dir.path())).permissions() & fs::perms::others_read, fs::perms::none);
}

TEST_F(Logging, ALaterSetUpKeepsTheFirstFolderUntilShutDown) {
    TempDir second;
    dropwell::initLogging(dir.path().string());
    // Capturing starts after the first set-up, so the message can come only from the second.
    testing::internal::CaptureStdout();
    dropwell::initLogging(second.path().string());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("init log failed\n"), std::string::npos);
    DW_INFO("still the first");
    EXPECT_NE(readFile(todaysLog(dir.path())).find("still the first"), std::string::npos);
    EXPECT_FALSE(fs::exists(todaysLog(second.path())));

    dropwell::shutdownLogging();
    // Logging while shut down must be harmless, and the line must not reach the earlier folder's
    // file.
    DW_INFO("nowhere");
    dropwell::initLogging(second.path().string());
    DW_INFO("now the second");
    EXPECT_NE(readFile(todaysLog(second.path())).find("now the second"), std::string::npos);
    EXPECT_EQ(readFile(todaysLog(dir.path())).find("nowhere"), std::string::npos);
}

TEST_F(Logging, RefusesFoldersWithQuotesOrControlCharacters) {
    for (const std::string& bad : std::vector<std::string>{"/tmp/a\"b", "/tmp/a'b", "/tmp/a\nb", "/tmp/a\tb", "/tmp/a\x7f"}) {
        testing::internal::CaptureStdout();
        dropwell::initLogging(bad);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("init log failed\n"), std::string::npos) << bad;
        EXPECT_FALSE(dropwell::loggingReady()) << bad;
    }
    // Backslashes are ordinary characters of a folder name here.
    const fs::path withBackslash = dir.path() / "logs\\app";
    fs::create_directories(withBackslash);
    // The refusals above leave no state behind: a good folder is still accepted without a shutdown
    // in between.
    dropwell::initLogging(withBackslash.string());
    DW_INFO("kept");
    EXPECT_NE(readFile(todaysLog(withBackslash)).find("kept"), std::string::npos);
}

TEST_F(Logging, NeverWritesThroughALinkAtTheFileName) {
    TempDir elsewhere;
    const fs::path victim = elsewhere.path() / "victim.txt";
    { std::ofstream(victim) << "untouched"; }
    // The link is in place before the set-up, so the sink meets it when it first opens the day's
    // file.
    fs::create_symlink(victim, todaysLog(dir.path()));
    dropwell::initLogging(dir.path().string());
    DW_ERROR("must not land in the victim");
    EXPECT_EQ(readFile(victim), "untouched");
}
