#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include "Constants.h"
#include "Utils/LogMacros.h"
#include "Utils/LogRepeats.h"
#include "Utils/RegistryRead.h"
#include "Utils/SafeDailyFileSink.h"
#include "Utils/TestHooks.h"
#include "Utils/Utils.h"
#include "platform/Platform.h"
#include "platform/process_info.h"

namespace osko {
namespace {

constexpr const char* kMainLoggerName = "m_logger";
constexpr const char* kBleLoggerName = "m_bleLogger";
constexpr const char* kLogPattern = "[%Y-%m-%d %H:%M:%S.%e][%l]:%v";
constexpr std::size_t kAppDataMaxBytes = 128;
constexpr std::size_t kThreadPoolQueue = 8192;

// One writer's state: its lock, whether its own set-up succeeded, its line buffer, the repeats it
// holds back and the lines it is about to hand on.
template <std::size_t N>
struct WriterState {
    std::mutex mutex;
    bool ready = false;
    char buffer[N];
    LogRepeats repeats;
    std::vector<LogRepeats::Out> out;
};

// Never freed, so that a thread logging during process exit finds them intact.
WriterState<4096>& mainWriter() {
    static auto* s = new WriterState<4096>();
    return *s;
}
WriterState<1024>& bleWriter() {
    static auto* s = new WriterState<1024>();
    return *s;
}

// Whether repeated lines are held back; only tests of other parts turn it off.
std::atomic<bool>& repeatsHeld() {
    static auto* held = new std::atomic<bool>(true);
    return *held;
}

// Serialises logger creation: spdlog's registry names and its thread pool.
std::mutex& initMutex() {
    static auto* m = new std::mutex();
    return *m;
}

// The log file below its base folder.
std::filesystem::path relativeLogFile(const char* fileName) {
    return std::filesystem::path("tarnbox") / "log" / "conn_service_log" / fileName;
}

// The line that says why the data folder was refused, as the writers' own lines read.
std::string refusalLine(const std::string& refused, LoggerHolder::Slot slot) {
    return ProcessTag() + "[" + std::to_string(platform::currentThreadId()) + "][ConntctionModule][" +
           logsupport::fileBaseName(__FILE__) + ":" + std::to_string(__LINE__) + "][" +
           (slot == LoggerHolder::Slot::Main ? "osko::Utils::initLogger" : "osko::Utils::initBleLogger") + "]:" + refused;
}

bool createLogger(const char* name, const std::string& baseFolder, const char* fileName, LoggerHolder::Slot slot) {
    if (!platform::isInstalled()) return false;
    std::lock_guard lock(initMutex());
    try {
        spdlog::drop(name);
        auto pool = spdlog::thread_pool();
        if (!pool) {
            spdlog::init_thread_pool(kThreadPoolQueue, 1);
            pool = spdlog::thread_pool();
        }
        // Rotation at 00:00 local time; existing files are appended to; no limit on old files. The
        // folder may be a user's: no link below it is followed. The service's own folder is the one
        // judged, held open; a client's (checked to exist already) is opened by its path without
        // following a link in it.
        std::shared_ptr<SafeDailyFileSink> sink;
        std::string refused;
        if (baseFolder.empty()) {
            Utils::LogFolder folder = Utils::openLogFolder(Utils::getAppDataFolder(), true, true);
            refused = std::move(folder.refused);
            sink = std::make_shared<SafeDailyFileSink>(folder.fd, folder.path, fileName);
        } else {
            std::error_code ec;
            std::filesystem::create_directories(baseFolder, ec);
            sink = std::make_shared<SafeDailyFileSink>(std::filesystem::path(baseFolder), relativeLogFile(fileName),
                                                       platform::BaseLinks::NoLinks);
        }
        if (sink->currentFile().empty()) return false;
        auto logger = std::make_shared<spdlog::async_logger>(name, std::move(sink), std::move(pool),
                                                             spdlog::async_overflow_policy::block);
        spdlog::register_logger(logger);
        LoggerHolder::instance().set(slot, logger);
        spdlog::set_formatter(
            std::make_unique<spdlog::pattern_formatter>(kLogPattern, spdlog::pattern_time_type::local, "\r\n"));
        // Said in the log that stands in for the refused one (a writer's own line would wait for
        // the writer that is setting itself up here).
        if (!refused.empty()) {
            const std::string line = refusalLine(refused, slot);
            logger->warn(spdlog::string_view_t(line));
            if (slot == LoggerHolder::Slot::Main) platform::current().debugOutput.write(line);
        }
        // No flush per line: the file sink writes each line to the file as it takes it, so a flush
        // would only cost the writer thread a second message per line.
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Reads "AppData" as stored: REG_SZ bytes, at most maxBytes of them.
bool readAppDataValue(std::size_t maxBytes, platform::RegValue& out) {
    if (!platform::isInstalled()) return false;
    const platform::RegKey key{platform::RegHive::LocalMachine, "SOFTWARE\\tarnbox", platform::RegView::Wow64_32};
    return platform::current().registry.queryValue(key, "AppData", maxBytes, out) == platform::RegStatus::Ok;
}

// Hands the lines a writer decided on to its logger and, for the main writer, to the debugger output.
void handOn(const std::vector<LogRepeats::Out>& lines, LoggerHolder::Slot slot, bool toDebugger) {
    for (const auto& l : lines) {
        Utils::LOG(l.level, slot, l.line);
        if (toDebugger) platform::current().debugOutput.write(l.line);
    }
}

// Whether a line may be held back as a repeat.
enum class Repeat { Held, Written };

template <std::size_t N>
std::string writeWith(WriterState<N>& w, bool (*init)(const std::string&), LoggerHolder::Slot slot, bool toDebugger,
                      Repeat repeat, const int& level, const char* format, va_list args) {
    // Objects that outlive the platform (process-wide registries ending at exit) may still log:
    // there is nowhere to write then.
    if (!platform::isInstalled()) return std::string();
    std::string line = ProcessTag();
    line += '[';
    line += std::to_string(platform::currentThreadId());
    line += ']';
    const std::size_t tagLength = line.size();
    std::lock_guard lock(w.mutex);
    if (!w.ready) {
        w.ready = init(std::string());
        if (!w.ready) return std::string();
    }
    const int n = std::vsnprintf(w.buffer, N, format, args);
    if (n < 0) w.buffer[0] = '\0';
    line += w.buffer;
    // Handed on under the lock: the file logger stamps each line with the time it takes it, so the
    // lines reach it, and the file, in the order of their time stamps; and a repeat's count is
    // written where its repeats stopped.
    w.out.clear();
    if (!repeatsHeld().load(std::memory_order_relaxed)) {
        w.out.push_back({level, line});
    } else if (repeat == Repeat::Written) {
        w.repeats.pass(level, line, platform::current().clock.steadyNowMs(), w.out);
    } else {
        w.repeats.take(level, line, tagLength, platform::current().clock.steadyNowMs(), w.out);
    }
    handOn(w.out, slot, toDebugger);
    return line;
}

template <std::size_t N>
void flushWith(WriterState<N>& w, LoggerHolder::Slot slot, bool toDebugger) {
    std::lock_guard lock(w.mutex);
    w.out.clear();
    w.repeats.flush(w.out);
    if (platform::isInstalled()) handOn(w.out, slot, toDebugger);
}

}  // namespace

std::string Utils::writeLog(const int& level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = writeWith(mainWriter(), &Utils::initLogger, LoggerHolder::Slot::Main, true, Repeat::Held,
                                 level, format, args);
    va_end(args);
    return line;
}

std::string Utils::writeLogEachTime(const int& level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = writeWith(mainWriter(), &Utils::initLogger, LoggerHolder::Slot::Main, true, Repeat::Written,
                                 level, format, args);
    va_end(args);
    return line;
}

std::string Utils::writeBleLog(const int& level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line =
        writeWith(bleWriter(), &Utils::initBleLogger, LoggerHolder::Slot::Ble, false, Repeat::Held, level, format, args);
    va_end(args);
    return line;
}

void Utils::LOG(const int& level, LoggerHolder::Slot slot, const std::string& line) {
    spdlog::level::level_enum lvl;
    switch (level) {
        case 2: lvl = spdlog::level::info; break;
        case 3: lvl = spdlog::level::warn; break;
        case 4: lvl = spdlog::level::err; break;
        case 5: lvl = spdlog::level::critical; break;
        default: return;
    }
    try {
        if (auto logger = LoggerHolder::instance().get(slot)) logger->log(lvl, spdlog::string_view_t(line));
    } catch (const std::exception&) {
        // A failing logger never reaches the caller.
    }
}

void Utils::flushLogRepeats() {
    flushWith(mainWriter(), LoggerHolder::Slot::Main, true);
    flushWith(bleWriter(), LoggerHolder::Slot::Ble, false);
}

void testhooks::holdLogRepeats(bool hold) { repeatsHeld() = hold; }

void testhooks::resetLogs() {
    // A writer's lock comes before the set-up lock (a write sets its log up), never after it.
    {
        std::lock_guard main(mainWriter().mutex);
        mainWriter().ready = false;
        mainWriter().repeats.clear();
    }
    {
        std::lock_guard ble(bleWriter().mutex);
        bleWriter().ready = false;
        bleWriter().repeats.clear();
    }
    std::lock_guard lock(initMutex());
    for (const auto slot : {LoggerHolder::Slot::Main, LoggerHolder::Slot::Ble}) {
        if (auto logger = LoggerHolder::instance().get(slot)) logger->flush();
        LoggerHolder::instance().set(slot, nullptr);
    }
    spdlog::drop(kMainLoggerName);
    spdlog::drop(kBleLoggerName);
}

bool Utils::initLogger(const std::string& baseFolder) {
    return createLogger(kMainLoggerName, baseFolder, "ConnService.log", LoggerHolder::Slot::Main);
}

bool Utils::initBleLogger(const std::string& baseFolder) {
    return createLogger(kBleLoggerName, baseFolder, "ConnServiceBle.log", LoggerHolder::Slot::Ble);
}

std::string Utils::getAppDataFolder() {
    platform::RegValue v;
    if (!readAppDataValue(kAppDataMaxBytes, v)) return std::string();
    return platform::regStringFromBytes(v.data);
}

std::string Utils::getAppDataFolderA() {
    const platform::RegKey key{platform::RegHive::LocalMachine, "SOFTWARE\\tarnbox", platform::RegView::Wow64_32};
    return registry::queryNarrow(key, "AppData", kAppDataMaxBytes).value_or(std::string());
}

}  // namespace osko
