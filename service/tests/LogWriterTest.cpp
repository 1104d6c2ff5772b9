/*
 * Drives the main and BLE log writers and checks the text they return, the daily files and the
 * debugger output. A writer sets itself up under the app data folder at its first line, so tests
 * set that folder first; lines reach the file some time after the call, so tests poll for them.
 * LogRepeats, which holds back repeated lines and reports their count, is first tested alone with
 * times passed in by hand, then through the writers with a clock the test moves.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "AppDataSupport.h"
#include "Constants.h"
#include "LogMessageQueue.h"
#include "TestPlatform.h"
#include "Utils/LogMacros.h"
#include "Utils/LogRepeats.h"
#include "Utils/TestHooks.h"
#include "platform/PlatformHost.h"
#include "platform/process_info.h"

using platform::testing::countOf;
using platform::testing::readFile;
using platform::testing::waitUntil;
namespace fs = std::filesystem;

namespace {

// The path a writer adds below whatever base folder it is given, be it the app data folder, a
// client's folder or the drive root.
fs::path logFolder(const fs::path& base) { return base / "tarnbox" / "log" / "conn_service_log"; }

fs::path mainLog(const fs::path& base) { return platform::testing::todaysServiceLog(base); }
fs::path bleLog(const fs::path& base) { return platform::testing::todaysServiceLog(base, "ConnServiceBle_"); }

// Polls until the text appears, and returns false when waitUntil gives up. It suits only text that
// is expected; to show that a line is absent, the tests wait for a later line and then read the
// file once.
bool fileContains(const fs::path& p, const std::string& needle) {
    return waitUntil([&] { return readFile(p).find(needle) != std::string::npos; });
}

using appdata::setAppData;

struct LogWriter : ::testing::Test {
    platform::testing::TestPlatform tp;
    fs::path data = tp.stateDir() / "appdata";
    // Must come before the first line is written, because that line makes the writer choose its
    // folder.
    void SetUp() override { setAppData(data.string()); }
};

}  // namespace

TEST_F(LogWriter, WritesDailyFilesInTheLineFormat) {
    // The returned text has the process and thread tag and the message, but not the time and
    // level, which only the file shows.
    const std::string line = osko::Utils::writeLog(2, "hello %s %d", "world", 42);
    const std::string tag = "[" + std::to_string(platform::currentProcessId()) + "][" +
                            std::to_string(platform::currentThreadId()) + "]";
    EXPECT_EQ(line, tag + "hello world 42");
    ASSERT_TRUE(fileContains(mainLog(data), "hello world 42"));
    osko::Utils::writeLog(3, "a warning");
    osko::Utils::writeLog(4, "an error");
    osko::Utils::writeLog(5, "a critical");
    // Lines keep their order, so once the last one is in the file the three before it are there as
    // well.
    ASSERT_TRUE(fileContains(mainLog(data), "a critical"));

    const std::string text = readFile(mainLog(data));
    // The tag goes into the pattern with its brackets escaped: "[12][34]" becomes "\[12\]\[34\]".
    // Unescaped, each pair would be read as a set of characters and match a single digit.
    const std::regex lineRe(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[(info|warning|error|critical)\]:)" +
                            std::regex_replace(tag, std::regex(R"([\[\]])"), R"(\$&)") + R"([^\r\n]*\r\n)");
    std::size_t lines = 0;
    // Counts only lines that fit the whole format, CR LF included; a line with a wrong time stamp
    // or ending would leave the count short of 4.
    for (std::sregex_iterator it(text.begin(), text.end(), lineRe), end; it != end; ++it) ++lines;
    EXPECT_EQ(lines, 4u) << text;
    EXPECT_NE(text.find("[warning]:" + tag + "a warning\r\n"), std::string::npos);
    EXPECT_NE(text.find("[error]:" + tag + "an error\r\n"), std::string::npos);
    EXPECT_NE(text.find("[critical]:" + tag + "a critical\r\n"), std::string::npos);
    EXPECT_TRUE(tp.debugOutput().contains(tag + "hello world 42"));

    osko::Utils::writeBleLog(2, "ble line %d", 7);
    // Waiting for the file first gives the next check its meaning: the line has been through the
    // writer and still did not reach the debugger output.
    ASSERT_TRUE(fileContains(bleLog(data), "[info]:" + tag + "ble line 7\r\n"));
    EXPECT_FALSE(tp.debugOutput().contains("ble line 7"));  // the BLE writer has no debugger output
}

TEST_F(LogWriter, LowLevelsReachOnlyTheDebuggerOutput) {
    const std::string trace = osko::Utils::writeLog(0, "trace line");
    const std::string debug = osko::Utils::writeLog(1, "debug line");
    // The marker comes after the two low-level lines, so once it is in the file they would be
    // there too if they were written at all.
    osko::Utils::writeLog(2, "marker");
    ASSERT_TRUE(fileContains(mainLog(data), "marker"));
    const std::string text = readFile(mainLog(data));
    EXPECT_EQ(text.find("trace line"), std::string::npos);
    EXPECT_EQ(text.find("debug line"), std::string::npos);
    // A level too low for the file does not empty the result: the caller gets the full line back.
    EXPECT_NE(trace.find("trace line"), std::string::npos);
    EXPECT_NE(debug.find("debug line"), std::string::npos);
    EXPECT_TRUE(tp.debugOutput().contains("trace line"));
    EXPECT_TRUE(tp.debugOutput().contains("debug line"));
}

TEST_F(LogWriter, BracesAreWrittenUnchanged) {
    // The message is a printf-style format, in which braces mean nothing. No later step may take
    // them for placeholders, or the JSON text would be changed or rejected.
    osko::Utils::writeLog(2, "json {} and {\"a\":1} and {0}");
    osko::Utils::writeBleLog(2, "ble {}");
    EXPECT_TRUE(fileContains(mainLog(data), "json {} and {\"a\":1} and {0}\r\n"));
    EXPECT_TRUE(fileContains(bleLog(data), "ble {}\r\n"));
}

TEST_F(LogWriter, LongMessagesAreCut) {
    const std::string longText(5000, 'x');
    const std::string line = osko::Utils::writeLog(2, "%s", longText.c_str());
    const std::string bleLine = osko::Utils::writeBleLog(2, "%s", longText.c_str());
    const std::string tag = ProcessTag() + "[" + std::to_string(platform::currentThreadId()) + "]";
    // The limit is for the message alone and the tag comes on top: of 5000 characters the main
    // writer keeps 4095 and the BLE writer 1023.
    EXPECT_EQ(line, tag + std::string(4095, 'x'));
    EXPECT_EQ(bleLine, tag + std::string(1023, 'x'));
    EXPECT_TRUE(fileContains(mainLog(data), std::string(4095, 'x') + "\r\n"));
    EXPECT_TRUE(fileContains(bleLog(data), std::string(1023, 'x') + "\r\n"));
    // The search above would also find the last 4095 characters of a longer run, so this rules out
    // a run of 4096.
    EXPECT_EQ(readFile(mainLog(data)).find(std::string(4096, 'x')), std::string::npos);
}

TEST_F(LogWriter, ReinitialisationMovesBothLogs) {
    // Each writer writes once before the move. Its own set-up happens at its first line and goes
    // to the app data folder, so if that came after initLogger() it would undo the move.
    osko::Utils::writeLog(2, "before move");
    osko::Utils::writeBleLog(2, "ble before move");
    ASSERT_TRUE(fileContains(mainLog(data), "before move"));
    const fs::path other = tp.stateDir() / "sent by client";
    ASSERT_TRUE(osko::Utils::initLogger(other.string()));
    ASSERT_TRUE(osko::Utils::initBleLogger(other.string()));
    osko::Utils::writeLog(2, "after move");
    osko::Utils::writeBleLog(2, "ble after move");
    EXPECT_TRUE(fileContains(mainLog(other), "after move"));
    EXPECT_TRUE(fileContains(bleLog(other), "ble after move"));
    // The line is already in the new file at this point, so its absence from the old one is final.
    EXPECT_EQ(readFile(mainLog(data)).find("after move"), std::string::npos);
}

TEST_F(LogWriter, AppendsToTheFileOfTheDay) {
    // An ofstream does not create folders, and no writer has run yet to do it.
    fs::create_directories(logFolder(data));
    { std::ofstream(mainLog(data), std::ios::binary) << "earlier run line\r\n"; }
    osko::Utils::writeLog(2, "later run line");
    ASSERT_TRUE(fileContains(mainLog(data), "later run line"));
    // rfind from position 0 tests for a prefix: the earlier text must still open the file, so it
    // was neither truncated nor overwritten.
    EXPECT_EQ(readFile(mainLog(data)).rfind("earlier run line\r\n", 0), 0u);
}

TEST(LogWriterFolder, MissingOrOverlongAppDataLogsAtTheDriveRoot) {
    for (const bool overlong : {false, true}) {
        platform::testing::TestPlatform tp;
        // With 70 letters in its last part alone, the path is beyond the 63 characters that can be
        // read back. It then counts as no folder at all, just like the case where none is set.
        if (overlong) setAppData((tp.stateDir() / std::string(70, 'a')).string());
        ASSERT_TRUE(osko::Utils::initLogger(""));
        osko::Utils::LOG(2, LoggerHolder::Slot::Main, "at the root");
        EXPECT_TRUE(fileContains(mainLog(tp.platform().settings.driveRoot()), "at the root")) << overlong;
    }
}

TEST(LogWriterFolder, AppDataLimits) {
    platform::testing::TestPlatform tp;
    EXPECT_EQ(osko::Utils::getAppDataFolder(), "");
    EXPECT_EQ(osko::Utils::getAppDataFolderA(), "");
    // The ending zero counts towards the limit: 63 characters take (63 + 1) * 2 = 128 bytes as
    // UTF-16 and just fit.
    const std::string fits(63, 'f');
    setAppData(fits);
    EXPECT_EQ(osko::Utils::getAppDataFolder(), fits);
    EXPECT_EQ(osko::Utils::getAppDataFolderA(), fits);
    // The wide read stops at 128 bytes of UTF-16, the narrow one at 128 bytes of narrow text.
    setAppData(fits + "g");
    // One more character makes (64 + 1) * 2 = 130 bytes. The value is not cut but read as empty,
    // while the narrow read needs only 65 bytes and still succeeds.
    EXPECT_EQ(osko::Utils::getAppDataFolder(), "");
    EXPECT_EQ(osko::Utils::getAppDataFolderA(), fits + "g");
    setAppData(std::string(127, 'n'));
    EXPECT_EQ(osko::Utils::getAppDataFolderA(), std::string(127, 'n'));
    // 128 characters and the ending zero make 129 bytes, one too many for the narrow read; 127 was
    // the longest that fits.
    setAppData(std::string(128, 'n'));
    EXPECT_EQ(osko::Utils::getAppDataFolderA(), "");
    // 40 two-byte characters: 82 bytes as UTF-16, 81 in narrow form; both fit.
    std::string accented;
    // Two UTF-8 bytes but one UTF-16 unit each. The 80 bytes would fail a limit of 63 bytes, so
    // the wide read must count UTF-16 units.
    for (int i = 0; i < 40; ++i) accented += "\xC3\xA9";
    setAppData(accented);
    EXPECT_EQ(osko::Utils::getAppDataFolder(), accented);
    EXPECT_EQ(osko::Utils::getAppDataFolderA(), accented);
}

TEST(LogWriterFolder, FailedSetUpWritesNothingAndRetries) {
    platform::testing::TestPlatform tp;
    // A file where the log folder must go makes every set-up under it fail.
    const fs::path blocked = tp.stateDir() / "blocked";
    { std::ofstream(blocked) << "not a folder"; }
    setAppData(blocked.string());
    // An empty result tells the caller that the line was dropped. It is not kept for later, and
    // the debugger output does not get it either.
    EXPECT_EQ(osko::Utils::writeLog(2, "lost line"), "");
    EXPECT_FALSE(tp.debugOutput().contains("lost line"));

    // A set-up requested by a client elsewhere does not count as the writer's own.
    const fs::path elsewhere = tp.stateDir() / "elsewhere";
    ASSERT_TRUE(osko::Utils::initLogger(elsewhere.string()));
    // Although the main logger now has a working folder, writeLog() still insists on its own
    // set-up, which keeps failing while the blocking file is there.
    EXPECT_EQ(osko::Utils::writeLog(2, "still lost"), "");

    // Once the folder can be made, the next line sets the writer up.
    fs::remove(blocked);
    // The failure is not remembered: each call tries the set-up again until one succeeds.
    EXPECT_NE(osko::Utils::writeLog(2, "found again"), "");
    EXPECT_TRUE(fileContains(mainLog(blocked), "found again"));
}

TEST(LogWriterFolder, ConcurrentWritersAndReinitialisation) {
    platform::testing::TestPlatform tp;
    setAppData((tp.stateDir() / "a").string());
    // The writers' own set-up happens first, so the last re-initialisation below decides the folder.
    ASSERT_NE(osko::Utils::writeLog(2, "first"), "");
    ASSERT_NE(osko::Utils::writeBleLog(2, "first"), "");
    // Read by four threads while this one writes it; a plain bool would be a data race and the
    // loops might never see the change.
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it; the rest is captured by
        // reference, so the threads must be joined before this scope ends.
        writers.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                osko::Utils::writeLog(2, "w%d line %d", t, i);
                osko::Utils::writeBleLog(2, "b%d line %d", t, i);
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        const fs::path folder = tp.stateDir() / ("moved" + std::to_string(i % 3));
        // EXPECT, not ASSERT: returning from the test here would destroy threads that are still
        // joinable, which ends the whole process.
        EXPECT_TRUE(osko::Utils::initLogger(folder.string()));
        EXPECT_TRUE(osko::Utils::initBleLogger(folder.string()));
    }
    stop = true;
    for (auto& w : writers) w.join();
    osko::Utils::writeLog(2, "final line");
    // The last round has i = 19, and 19 % 3 = 1, so the final line belongs in "moved1".
    EXPECT_TRUE(fileContains(mainLog(tp.stateDir() / "moved1"), "final line"));
}

TEST(LogWriterMacro, LinesCarryFileLineAndFunction) {
    platform::testing::TestPlatform tp;
    setAppData((tp.stateDir() / "m").string());
    // The OSKO_LOG call has to stay directly below this statement, or the expected number no
    // longer fits.
    const int expectedLine = __LINE__ + 1;
    const std::string line = OSKO_LOG(2, "value %d", 5);
    // The function name comes from the class that TEST generates out of the suite and test names,
    // so renaming the test means changing this text.
    EXPECT_NE(line.find("[ConntctionModule][LogWriterTest.cpp:" + std::to_string(expectedLine) +
                        "][LogWriterMacro_LinesCarryFileLineAndFunction_Test::TestBody]:value 5"),
              std::string::npos)
        << line;
}

TEST(LogWriterMacro, QualifiedNameFromPrettySignatures) {
    using osko::logsupport::qualifiedName;
    // The cases cover what has to be cut off (return type, static, parameters, a trailing const,
    // template details) and what must not mislead the search: spaces inside template arguments,
    // the parentheses that belong to operator(), and a lambda, whose enclosing function stays in
    // the name.
    struct Case {
        std::string_view pretty, name;
    } cases[] = {
        {"bool osko::Worker::connect(const string&)", "osko::Worker::connect"},
        {"static std::string osko::Utils::writeLog(const int&, const char*, ...)", "osko::Utils::writeLog"},
        {"osko::Worker::Worker()", "osko::Worker::Worker"},
        {"int main(int, char**)", "main"},
        {"const char* f()", "f"},
        {"void A::f() const", "A::f"},
        {"std::vector<int, std::allocator<int> > ns::g(int)", "ns::g"},
        {"void ns::h(T) [with T = int]", "ns::h"},
        {"void A::operator()(int)", "A::operator()"},
        {"osko::Worker::start()::<lambda(int)>", "osko::Worker::start()::<lambda(int)>"},
    };
    for (const auto& c : cases) EXPECT_EQ(qualifiedName(c.pretty), c.name) << c.pretty;
    // Both kinds of slash separate folders, and a path without any is returned whole.
    EXPECT_EQ(osko::logsupport::fileBaseName("a/b/c.cpp"), std::string_view("c.cpp"));
    EXPECT_EQ(osko::logsupport::fileBaseName("a\\b\\d.cpp"), std::string_view("d.cpp"));
    EXPECT_EQ(osko::logsupport::fileBaseName("plain.cpp"), std::string_view("plain.cpp"));
}

TEST(LogMessageQueueTest, PopsOldestFirstAndLeavesOutAloneWhenEmpty) {
    // One queue is shared by the whole process. The first check relies on nobody having left a
    // message in it, and the test empties it again before it ends.
    auto& q = LogMessageQueue::instance();
    std::string out = "unchanged";
    EXPECT_FALSE(q.pop(out));
    EXPECT_EQ(out, "unchanged");
    q.push("first");
    q.push("second");
    EXPECT_TRUE(q.pop(out));
    EXPECT_EQ(out, "first");
    EXPECT_TRUE(q.pop(out));
    EXPECT_EQ(out, "second");
    EXPECT_FALSE(q.pop(out));
}

TEST(SharedConstants, ProcessTagAndWords) {
    // No platform is installed here, so the tag has to come from the process itself.
    EXPECT_EQ(ProcessTag(), "[" + std::to_string(::getpid()) + "]");
    EXPECT_EQ(StepResultWords::FAILED, std::string("FAILED"));
    EXPECT_EQ(BuryPointIds::CONNECT_PROMPT_ANSWERED, "R688|10160");
}

TEST(LogWriterNoPlatform, LinesAfterThePlatformIsGoneAreDropped) {
    {
        platform::testing::TestPlatform tp;
        // The platform goes away at the end of this block, after the writer has been set up and
        // used. The calls below therefore meet a writer that worked before, not one that never
        // started.
        EXPECT_FALSE(osko::Utils::writeLog(2, "while installed").empty());
    }
    // A process-wide object ending at exit may still log: nothing is written, nothing aborts.
    EXPECT_EQ(osko::Utils::writeLog(2, "after the platform"), "");
    EXPECT_EQ(osko::Utils::writeBleLog(2, "after the platform"), "");
}

// ---- repeated lines ----

namespace {

using osko::LogRepeats;

// What a writer hands on for each line it is given, the reports included.
struct Repeats {
    LogRepeats repeats;
    std::vector<LogRepeats::Out> written;
    // True if the line itself was written now, false if it was only counted. The tag's length
    // tells take() where the text starts, so the same text from another thread still counts as a
    // repeat. A report that falls due is added to written ahead of the new line.
    bool line(const std::string& text, std::int64_t atMs, const std::string& tag = "[1][2]", int level = 2) {
        return repeats.take(level, tag + text, tag.size(), atMs, written);
    }
    // Takes no tag length, as a passed line is not compared with others; it can still bring out
    // reports that are due.
    void passed(const std::string& text, std::int64_t atMs, const std::string& tag = "[1][2]", int level = 2) {
        repeats.pass(level, tag + text, atMs, written);
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& w : written) out.push_back(w.line);
        return out;
    }
};

// "(repeated N times)" at the end of a line: N, else 0 (the line itself).
std::uint64_t repeatsIn(const std::string& line) {
    std::smatch m;
    static const std::regex re(R"( \(repeated (\d+) times\)$)");
    return std::regex_search(line, m, re) ? std::stoull(m[1]) : 0;
}

// The lines an idle PC without radios writes at every advertisement check (every 5 s).
const std::vector<std::string> kIdleTurn = {
    "[ConntctionModule][WorkerRfcomm.cpp:60][osko::Worker::getFileIsChange]:Config.db open fail",
    "[ConntctionModule][WorkerRfcomm.cpp:38][osko::Worker::checkAndStartBlePublisher]:BlePublisher is not ready and try BlePublisher ... ",
    "[ConntctionModule][WorkerRfcomm.cpp:49][osko::Worker::checkAndStartBlePublisher]:start advertisement V1 now",
    "[ConntctionModule][WorkerRfcomm.cpp:75][osko::Worker::openClassicalBluetooth]:Computer is not support wifi !",
};

// The lines of the command server's probe of itself, every two minutes.
const std::vector<std::string> kProbe = {
    "[ConntctionModule][MsgHandler.cpp:169][MsgHandler::onHeartBeat]: http HeartBeat",
    "[ConntctionModule][MsgHandler.cpp:172][MsgHandler::onHeartBeat]:leave heartBeat handler ...",
    "[ConntctionModule][MsgServer.cpp:96][MsgServer::checkServerAlive]: check http server is alive",
};

}  // namespace

TEST(LogRepeatsTest, AnIdlePcWritesAFewLinesAnHourAndEveryLineIsCounted) {
    Repeats r;
    constexpr std::int64_t kHourMs = 3'600'000;
    std::uint64_t fed = 0;
    std::map<std::int64_t, std::size_t> writtenInHour;
    // Four hours in steps of 5 s are 2880 turns of 4 lines, and the probe adds 120 rounds of 3, so
    // 11520 + 360 = 11880 lines are fed in.
    for (std::int64_t t = 0; t < 4 * kHourMs; t += 5000) {
        const std::size_t before = r.written.size();
        for (const auto& text : kIdleTurn) {
            r.line(text, t);
            ++fed;
        }
        // The command server's probe of itself, every two minutes.
        if (t % 120'000 == 0) {
            for (const auto& text : kProbe) {
                // Another thread's tag, but of the same length as "[1][2]"; the cut further down
                // removes that many characters from either.
                r.line(text, t, "[1][9]");
                ++fed;
            }
        }
        writtenInHour[t / kHourMs] += r.written.size() - before;
    }
    // The first hour: each line once (the probe's three times, until its window has grown past its
    // period) and its reports after 1, 2, 4, 8, 16 and 32 minutes (the probe's after 8, 16 and 32);
    // then about one report a line an hour.
    EXPECT_LE(writtenInHour[0], kIdleTurn.size() * 7 + kProbe.size() * 7);
    for (std::int64_t hour = 1; hour < 4; ++hour) {
        EXPECT_LE(writtenInHour[hour], (kIdleTurn.size() + kProbe.size()) * 2) << hour;
    }
    // Nothing is lost: every line is written or counted in a report (the end writes what is held).
    r.repeats.flush(r.written);
    std::uint64_t accounted = 0;
    // A report stands for N lines and any other line for itself, so the sum must equal the number
    // fed in.
    for (const auto& line : r.texts()) accounted += repeatsIn(line) > 0 ? repeatsIn(line) : 1;
    EXPECT_EQ(accounted, fed);
    // Each report repeats its line's text whole.
    for (const auto& line : r.texts()) {
        const auto text = line.substr(std::string("[1][2]").size());
        const auto isOf = [&](const std::vector<std::string>& lines) {
            // A prefix test, because a report has its count after the text.
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& t) { return text.rfind(t, 0) == 0; });
        };
        EXPECT_TRUE(isOf(kIdleTurn) || isOf(kProbe)) << line;
    }
}

TEST(LogRepeatsTest, RepeatsAreCountedUntilTheyStopAndALineThatKeepsComingBackIsHeldLonger) {
    // No timer is involved: a count that is due comes out when the next line of any text is taken,
    // which is why B and C bring out A's reports. A report carries the tag of the latest repeat,
    // here "[1][7]" for the first one.
    Repeats r;
    EXPECT_TRUE(r.line("A", 0));
    EXPECT_FALSE(r.line("A", 10'000));
    EXPECT_FALSE(r.line("A", 59'000, "[1][7]"));  // another thread's same line is a repeat too
    EXPECT_TRUE(r.line("B", 60'000));             // A's first minute ends: its count is reported first
    EXPECT_FALSE(r.line("A", 150'000));           // A kept coming: its window is two minutes now
    EXPECT_TRUE(r.line("C", 300'000));            // two minutes without A: its repeats ended, counted
    EXPECT_TRUE(r.line("A", 301'000));            // and A is written again
    EXPECT_TRUE(r.line("A", 301'000, "[1][2]", 3));  // the same text at another level is another line
    // A line that comes back five minutes apart or more is written every time, however often.
    for (std::int64_t t = 400'000; t < 400'000 + 10 * 300'000; t += 300'000) EXPECT_TRUE(r.line("D", t)) << t;
    r.repeats.flush(r.written);
    const auto texts = r.texts();
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 7),
              (std::vector<std::string>{"[1][2]A", "[1][7]A (repeated 2 times)", "[1][2]B", "[1][2]A (repeated 1 times)",
                                        "[1][2]C", "[1][2]A", "[1][2]A"}));
    EXPECT_EQ(r.written[6].level, 3);
    // The 7 lines above and D's 10. The flush adds nothing, since no line has an uncounted repeat
    // at that point.
    EXPECT_EQ(texts.size(), 17u);
}

TEST(LogRepeatsTest, ALineRepeatingWithoutEndIsReportedAtGrowingIntervals) {
    Repeats r;
    std::vector<std::int64_t> reportsAtMin;
    for (std::int64_t t = 0; t <= 200 * 60'000; t += 10'000) {
        const std::size_t before = r.written.size();
        r.line("tick", t);
        // At a due time the tick is counted in the report and not written again, so the report is
        // the last entry. If the plain line followed it, the time would not be recorded and the
        // test would fail.
        if (r.written.size() > before && r.written.back().line.find("repeated") != std::string::npos) {
            reportsAtMin.push_back(t / 60'000);
        }
    }
    // 1, then 2, 4, 8, 16, 32 and 60 minutes later (as long as an hour, no longer).
    EXPECT_EQ(reportsAtMin, (std::vector<std::int64_t>{1, 3, 7, 15, 31, 63, 123, 183}));
}

TEST(LogRepeatsTest, AtMostSoManyLinesAreFollowedAndTheOldestCountIsReportedWhenItGoes) {
    Repeats r;
    for (std::size_t i = 0; i < LogRepeats::kMaxLines; ++i) {
        // Each text is given twice: the first is written and the second held, so every followed
        // line has a count of 1 to report.
        r.line("line " + std::to_string(i), static_cast<std::int64_t>(i));
        r.line("line " + std::to_string(i), static_cast<std::int64_t>(i));
    }
    ASSERT_EQ(r.written.size(), LogRepeats::kMaxLines);
    r.line("one more", 1000);
    ASSERT_EQ(r.written.size(), LogRepeats::kMaxLines + 2);
    EXPECT_EQ(r.written[LogRepeats::kMaxLines].line, "[1][2]line 0 (repeated 1 times)");
    EXPECT_EQ(r.written.back().line, "[1][2]one more");
    EXPECT_TRUE(r.line("line 0", 1001));  // forgotten: written again
}

TEST(LogRepeatsTest, ALinePassedIsWrittenEveryTimeAndLeavesOtherLinesRepeatsAlone) {
    Repeats r;
    const std::string success = "[ConntctionModule][UsbFastConnection.cpp:313][Attempts::runAttempt]:usb fast connect success";
    EXPECT_TRUE(r.line("A", 0));
    EXPECT_FALSE(r.line("A", 1000));
    // Attempts seconds apart: each one's line is written at once.
    r.passed(success, 2000);
    r.passed(success, 3000, "[1][7]");
    EXPECT_FALSE(r.line("A", 4000));  // A's repeats go on being counted meanwhile
    // A count that is due is written before the line passed.
    r.passed(success, 61'000);
    // What is passed is not followed: the same text given to take() later is a new line.
    EXPECT_TRUE(r.line(success, 62'000));
    r.repeats.flush(r.written);
    // A was held at 1 s and 4 s, and its minute ended at 60 s, so the line passed at 61 s brings
    // out the count of 2 first. The last entry is the one given to take().
    EXPECT_EQ(r.texts(), (std::vector<std::string>{"[1][2]A", "[1][2]" + success, "[1][7]" + success,
                                                   "[1][2]A (repeated 2 times)", "[1][2]" + success,
                                                   "[1][2]" + success}));
}

namespace {

// The writers as the service runs them: repeats held back.
struct LogWriterRepeats : ::testing::Test {
    platform::testing::ManualClock clock;
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) { h.useClock(clock); }};
    fs::path data = tp.stateDir() / "appdata";
    void SetUp() override {
        // Holding back is switched on before the first line is written. From then on the test's
        // clock decides when a count is due, so no test waits a real minute.
        osko::testhooks::holdLogRepeats(true);
        setAppData(data.string());
    }
};

}  // namespace

TEST_F(LogWriterRepeats, TheFileAndTheDebuggerOutputHoldALineOnceAndItsCountWhereItsRepeatsStopped) {
    const std::string tag = ProcessTag() + "[" + std::to_string(platform::currentThreadId()) + "]";
    // The line comes at 0, 5 and 10 s: the first is written and two are held. The clock stands at
    // 75 s when "a minute later" arrives, past the end of the first minute, so the count goes out
    // just before it.
    for (int i = 0; i < 3; ++i) {
        // Every call still returns its line.
        EXPECT_EQ(osko::Utils::writeLog(2, "no radio here"), tag + "no radio here");
        osko::Utils::writeBleLog(2, "ble no radio");
        clock.advanceMs(5000);
    }
    osko::Utils::writeLog(2, "something else");
    clock.advanceMs(60'000);
    osko::Utils::writeLog(2, "a minute later");
    osko::Utils::writeBleLog(2, "ble a minute later");
    ASSERT_TRUE(fileContains(mainLog(data), "a minute later"));
    ASSERT_TRUE(fileContains(bleLog(data), "ble a minute later"));
    const std::string text = readFile(mainLog(data));
    // Two hits: the line itself and its report, which repeats the text.
    EXPECT_EQ(countOf(text, "no radio here"), 2u) << text;
    // With CR LF right after the text this finds only the plain line, as the report has its count
    // in between.
    const auto once = text.find(tag + "no radio here\r\n");
    const auto other = text.find(tag + "something else\r\n");
    const auto count = text.find(tag + "no radio here (repeated 2 times)\r\n");
    const auto later = text.find(tag + "a minute later\r\n");
    EXPECT_TRUE(once < other && other < count && count < later) << text;
    // The whole output is compared, so a repeat that slipped through or a line of the BLE writer
    // would show.
    EXPECT_EQ(tp.debugOutput().lines(), (std::vector<std::string>{tag + "no radio here", tag + "something else",
                                                                  tag + "no radio here (repeated 2 times)",
                                                                  tag + "a minute later"}));
    EXPECT_EQ(countOf(readFile(bleLog(data)), "ble no radio"), 2u);
    EXPECT_NE(readFile(bleLog(data)).find("ble no radio (repeated 2 times)\r\n"), std::string::npos);

    // What is held when the run ends is written then.
    osko::Utils::writeLog(2, "a minute later");
    osko::Utils::flushLogRepeats();
    EXPECT_TRUE(fileContains(mainLog(data), tag + "a minute later (repeated 1 times)\r\n"));
}

// What a user's command came to is in the log at once, however soon after the last time: the
// README's check of the USB fast connection greps for it right after the command.
TEST_F(LogWriterRepeats, ALineWrittenEachTimeIsInTheFileAndTheDebuggerOutputEveryTime) {
    const std::string tag = ProcessTag() + "[" + std::to_string(platform::currentThreadId()) + "]";
    osko::Utils::writeLog(2, "no radio here");
    clock.advanceMs(1000);
    osko::Utils::writeLog(2, "no radio here");
    for (int attempt = 0; attempt < 3; ++attempt) {
        clock.advanceMs(5000);
        EXPECT_EQ(osko::Utils::writeLogEachTime(2, "usb fast connect success, response code is %d", 8193),
                  tag + "usb fast connect success, response code is 8193");
        ASSERT_TRUE(waitUntil([&] {
            // Waits for the exact number after every attempt, so a line held back until a later
            // attempt would fail here at once.
            return countOf(readFile(mainLog(data)), tag + "usb fast connect success, response code is 8193\r\n") ==
                   static_cast<std::size_t>(attempt + 1);
        })) << readFile(mainLog(data));
    }
    // The macro's lines carry their place as every line does.
    OSKO_LOG_EACH_TIME(2, "usb fast connect %s", "failed");
    OSKO_LOG_EACH_TIME(2, "usb fast connect %s", "failed");
    ASSERT_TRUE(waitUntil([&] { return countOf(readFile(mainLog(data)), "][LogWriterTest.cpp:") == 2u; }))
        << readFile(mainLog(data));
    // The other line's repeat is still held, and its count comes when its minute ends.
    EXPECT_EQ(countOf(readFile(mainLog(data)), "no radio here"), 1u);
    clock.advanceMs(60'000);
    osko::Utils::writeLogEachTime(2, "usb fast connect success, response code is %d", 8193);
    EXPECT_TRUE(fileContains(mainLog(data), tag + "no radio here (repeated 1 times)\r\n"));
    const auto lines = tp.debugOutput().lines();
    // Three from the loop and the one after the minute ended.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), tag + "usb fast connect success, response code is 8193"), 4);
    EXPECT_EQ(lines.back(), tag + "usb fast connect success, response code is 8193");
    // The report comes before the line that brought it out, as with lines that can be held.
    EXPECT_EQ(lines[lines.size() - 2], tag + "no radio here (repeated 1 times)");
}

TEST(LogWriterOrder, LinesFromManyThreadsReachTheFileInTheOrderOfTheirTimes) {
    platform::testing::TestPlatform tp;
    const fs::path data = tp.stateDir() / "order";
    setAppData(data.string());
    constexpr int kThreads = 8;
    constexpr int kLines = 5000;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) osko::Utils::writeLog(2, "writer %d line %d", t, i);
        });
    }
    for (auto& w : writers) w.join();
    // Written after all threads have been joined, so it is the last line, and finding it means the
    // whole file can be read.
    osko::Utils::writeLog(2, "all written");
    ASSERT_TRUE(waitUntil([&] { return readFile(mainLog(data)).find("all written") != std::string::npos; },
                          std::chrono::seconds(60)));
    std::istringstream in(readFile(mainLog(data)));
    std::string previous;
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        // The bracketed time alone takes 1 + 23 + 1 = 25 characters; a shorter line would be a
        // torn or empty one.
        ASSERT_GE(line.size(), 25u) << line;
        const std::string stamp = line.substr(1, 23);  // "YYYY-MM-DD HH:MM:SS.mmm"
        // With fixed widths and the year first, comparing the text compares the times. Equal
        // stamps are allowed, as many lines share a millisecond, and the empty start value is
        // below any stamp.
        ASSERT_LE(previous, stamp) << "line " << lines << " is older than the one before it: " << line;
        previous = stamp;
    }
    // 8 * 5000 + 1 = 40001: no line may be lost, doubled or split, and nothing else may be in the
    // file.
    EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines + 1));
}
