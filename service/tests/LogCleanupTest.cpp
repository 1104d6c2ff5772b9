/*
 * Checks which files the clean-up of old logs removes, what starts it and what it reports. The
 * fixture makes the app data folder the simulated user's roaming folder; a test then fills the log
 * folder with files named for chosen days, starts the clean-up and looks at the folder and the
 * captured debugger output. Most tests set the wall clock and go through logOn(), while one calls
 * the clean-up functions directly. The files are created during the run, so their age can come
 * only from the date in the name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>

#include "AppDataSupport.h"
#include "EventNotify/LogDeleteSubscriber.h"
#include "EventTestSupport.h"
#include "TestPlatform.h"
#include "Utils/Utils.h"
#include "platform/sim_sessions.h"
#include "platform/sim_world.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Noon of a local calendar day.
std::chrono::system_clock::time_point localNoon(int y, int m, int d) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0: 2023, 3, 1 is stored as 123, 2, 1.
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = 12;
    // A negative value lets mktime work out whether daylight saving time applies on that day; 0
    // would move noon by an hour on summer dates.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The temporary stream closes at the end of the statement, so the file is complete on return. The
// folder must exist already.
void touch(const fs::path& p) { std::ofstream(p) << "log line\r\n"; }

// A machine whose PC suite data folder is the console user's roaming folder, so the loggers write
// to the folder the clean-up looks in, with a wall clock the test sets.
struct LogCleanup : ::testing::Test {
    // Declared before tp, whose construction hands it to the host, so it is built first and
    // destroyed last.
    platform::testing::ManualClock clock;
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) { h.useClock(clock); }};
    fs::path roaming;
    fs::path folder;

    void SetUp() override {
        roaming = tp.host().simWorld().sessions().profileDir(tp.platform().settings.userName) / "AppData" / "Roaming";
        appdata::setAppData(roaming.string());
        folder = osko::Utils::getLogFolder();
        // A failed ASSERT in SetUp keeps the test body from running, so no test goes on with its
        // files in a folder the clean-up does not read.
        ASSERT_EQ(folder, roaming / "tarnbox" / "log" / "conn_service_log");
        fs::create_directories(folder);
    }

    // Publishes the logon event to a clean-up subscriber and waits for its pass to end.
    void logOn(const std::string& event = "LogOnEvent") {
        LogDeleteSubscriber subscriber;
        ScopedSubscription sub(subscriber);
        EventPublisher::getInstance().notifySubscribers(event);
        // Without this wait the tests could look at the folder before the pass has finished.
        ASSERT_TRUE(subscriber.waitIdle(20s));
    }
};

struct FileCase {
    const char* name;
    // What the test expects after the pass, not an input to it.
    bool deleted;
};

struct DayCase {
    int y, m, d;  // today
    std::vector<FileCase> files;
};

}  // namespace

TEST_F(LogCleanup, LogOnDeletesOnlyLogFilesMoreThanSevenDaysOld) {
    // The limit is tried from both sides: 7 days old stays, 8 days old goes. Days are counted by
    // the calendar: 22 February is 28 - 22 + 1 = 7 days before 1 March in 2023, but 29 - 22 + 1 =
    // 8 in 2024. An incomplete or impossible date keeps the file, while text before "ConnService"
    // does not.
    const DayCase days[] = {
        {2023, 3, 1,  // no 29 February before it
         {{"ConnService_2023-03-01.log", false},
          {"ConnService_2023-02-22.log", false},  // 7 days
          {"ConnService_2023-02-21.log", true},   // 8 days, across the month's end
          {"ConnServiceBle_2023-02-21.log", true},
          {"ConnServiceBle_2023-02-22.log", false},
          {"ConnServicePing_2023-02-01.log", true},
          {"ConnService_2022-12-31.log", true},
          {"ConnService_2023-2-1.log", true},  // numbers without leading zeros read the same
          {"old_ConnService_2023-01-01.log", true},
          {"ConnService_2023-03-02.log", false},  // tomorrow
          {"ConnService_.log", false},
          {"ConnService.log", false},
          {"ConnService_abc.log", false},
          {"ConnService_2023-02.log", false},
          {"ConnService_2023-02-29.log", false},  // no such day
          {"ConnService_2023-13-01.log", false},
          {"ConnService_2023-01-01.txt", false},
          {"Other_2023-01-01.log", false},
          {"notes.txt", false}}},
        {2024, 3, 1,  // leap year
         {{"ConnService_2024-02-21.log", true},  // 9 days
          {"ConnService_2024-02-22.log", true},  // 8 days
          {"ConnService_2024-02-23.log", false},
          {"ConnService_2024-02-29.log", false},
          {"ConnServiceBle_2024-02-22.log", true}}},
        {2023, 5, 1,  // April has 30 days
         {{"ConnService_2023-04-23.log", true}, {"ConnService_2023-04-24.log", false}}},
        {2024, 1, 5,  // across the year's end
         {{"ConnService_2023-12-28.log", true}, {"ConnService_2023-12-29.log", false}}},
    };
    for (const auto& day : days) {
        SCOPED_TRACE(testing::Message() << "today " << day.y << "-" << day.m << "-" << day.d);
        fs::remove_all(folder);
        fs::create_directories(folder);
        clock.setWall(localNoon(day.y, day.m, day.d));
        for (const auto& f : day.files) touch(folder / f.name);
        logOn();
        for (const auto& f : day.files) {
            EXPECT_EQ(!fs::exists(folder / f.name), f.deleted) << f.name;
            // The captured output is not cleared between the days; the check still works because
            // no file name is listed under two of them.
            const bool logged =
                tp.debugOutput().contains((folder / f.name).string() + " this log file timeout, it need to delete");
            EXPECT_EQ(logged, f.deleted) << f.name;
        }
    }
    // Matched letter for letter, "fileNmae" included, so a change to the message must be made here
    // too.
    EXPECT_TRUE(tp.debugOutput().contains("[osko::Utils::deleteOldLogFile]: log file name is error, this log fileNmae is: " +
                                          (folder / "ConnService_.log").string()));
    EXPECT_TRUE(tp.debugOutput().contains("[osko::Utils::deleteOldBleLogFile]: " +
                                          (folder / "ConnServiceBle_2024-02-22.log").string() + " this log file timeout"));
}

TEST_F(LogCleanup, NeverDeletesWhatIsNotAPlainFileOfTheFolder) {
    clock.setWall(localNoon(2023, 3, 1));
    const fs::path outside = tp.stateDir() / "outside";
    fs::create_directories(outside);
    touch(outside / "keep.txt");
    // The three names carry dates of 2020, far past the limit, so only their type can keep them.
    fs::create_directory_symlink(outside, folder / "ConnService_2020-01-01.log");
    fs::create_symlink(outside / "keep.txt", folder / "ConnService_2020-01-02.log");
    fs::create_directory(folder / "ConnService_2020-01-03.log");
    logOn();
    // is_symlink looks at the link itself, whereas exists would follow it to its target.
    EXPECT_TRUE(fs::is_symlink(folder / "ConnService_2020-01-01.log"));
    EXPECT_TRUE(fs::is_symlink(folder / "ConnService_2020-01-02.log"));
    EXPECT_TRUE(fs::is_directory(folder / "ConnService_2020-01-03.log"));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(LogCleanup, OtherEventsDoNothing) {
    clock.setWall(localNoon(2023, 3, 1));
    touch(folder / "ConnService_2020-01-01.log");
    logOn("WifiOpenEvent");
    EXPECT_TRUE(fs::exists(folder / "ConnService_2020-01-01.log"));
    // The same file goes with the logon event, which shows that it was due and that the other
    // event really left it alone.
    logOn();
    EXPECT_FALSE(fs::exists(folder / "ConnService_2020-01-01.log"));
}

TEST_F(LogCleanup, AFolderWithoutLogFilesIsReportedByTheMainPassOnly) {
    // The loggers write elsewhere, so the user's folder holds no log file of theirs.
    appdata::setAppData((tp.stateDir() / "suite data").string());
    osko::Utils::initLogger("");
    osko::Utils::initBleLogger("");
    // Removes what the loggers wrote here before they were moved, leaving readme.txt as the only
    // entry.
    for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
    touch(folder / "readme.txt");
    // These two run before the main pass because the output accumulates: afterwards its message
    // would be found whoever wrote it.
    osko::Utils::deleteOldBleLogFile();
    osko::Utils::deleteOldPingLogFile();
    EXPECT_FALSE(tp.debugOutput().contains("_findfirst function failed!"));
    osko::Utils::deleteOldLogFile();
    EXPECT_TRUE(tp.debugOutput().contains("[osko::Utils::deleteOldLogFile]: _findfirst function failed!"));
    // No folder at all: the same.
    fs::remove_all(folder);
    // Counts the messages, since contains() would be satisfied by the one from the first call.
    const auto reported = [&] {
        const auto lines = tp.debugOutput().lines();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("_findfirst function failed!") != std::string::npos; });
    };
    const auto before = reported();
    osko::Utils::deleteOldLogFile();
    EXPECT_EQ(reported(), before + 1);
}

TEST_F(LogCleanup, TheUsersFolderAndTheLoggersFolderAreBothCleaned) {
    clock.setWall(localNoon(2023, 3, 1));
    // The PC suite's data folder names another folder than the user's roaming one.
    const fs::path data = tp.stateDir() / "suite data";
    appdata::setAppData(data.string());
    const fs::path loggers = data / "tarnbox" / "log" / "conn_service_log";
    fs::create_directories(loggers);
    // getLogFolder() keeps naming the user's folder after the app data folder has changed, so the
    // loggers' folder has to be cleaned as a second one.
    EXPECT_EQ(osko::Utils::getLogFolder(), folder);
    for (const fs::path& f : {folder, loggers}) {
        touch(f / "ConnService_2023-02-21.log");
        touch(f / "ConnService_2023-02-22.log");
    }
    logOn();
    for (const fs::path& f : {folder, loggers}) {
        EXPECT_FALSE(fs::exists(f / "ConnService_2023-02-21.log")) << f;
        EXPECT_TRUE(fs::exists(f / "ConnService_2023-02-22.log")) << f;
    }
}

TEST_F(LogCleanup, ALinkInTheUsersFolderIsNotFollowed) {
    clock.setWall(localNoon(2023, 3, 1));
    // The user replaced "tarnbox" by a link to a folder of somebody else's holding old logs.
    const fs::path other = tp.stateDir() / "other" / "log" / "conn_service_log";
    fs::create_directories(other);
    touch(other / "ConnService_2020-01-01.log");
    fs::remove_all(roaming / "tarnbox");
    // The link stands two levels above the log files. The old log behind it is a plain file with a
    // matching name, so only a look at the folders on the way can spare it.
    fs::create_directory_symlink(tp.stateDir() / "other", roaming / "tarnbox");
    logOn();
    EXPECT_TRUE(fs::exists(other / "ConnService_2020-01-01.log"));
}
