#include "Logging.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "DailyLogSink.h"

namespace dropwell {
namespace {

constexpr std::size_t kMaxRecordBytes = 16 * 1024;
constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S.%e %V [%P:%s:%#] %v ";

// %V: the level in capitals, as DEBUG, INFO, WARN, ERROR.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const char* text = "INFO";
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug: text = "DEBUG"; break;
            case spdlog::level::info: text = "INFO"; break;
            case spdlog::level::warn: text = "WARN"; break;
            default: text = "ERROR"; break;
        }
        dest.append(text, text + std::char_traits<char>::length(text));
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

struct LogState {
    std::mutex mutex;
    std::shared_ptr<spdlog::logger> logger;
};

// Never freed: stream threads may still log while the host process tears down its statics.
LogState& state() {
    static auto* s = new LogState();
    return *s;
}

bool acceptableFolder(const std::string& dir) {
    for (const char c : dir) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\'' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

spdlog::level::level_enum toSpd(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return spdlog::level::debug;
        case LogLevel::Info: return spdlog::level::info;
        case LogLevel::Warn: return spdlog::level::warn;
        case LogLevel::Error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

}  // namespace

void initLogging(const std::string& logDir) {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.logger || !acceptableFolder(logDir)) {
        std::fputs("init log failed\n", stdout);
        std::fflush(stdout);
        return;
    }
    try {
        auto file = std::make_shared<DailyLogSink>(std::filesystem::path(logDir), "mirror_");
        auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        auto logger = std::make_shared<spdlog::logger>("application", spdlog::sinks_init_list{file, out});
        auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
        formatter->add_flag<UpperLevelFlag>('V').set_pattern(kPattern);
        logger->set_formatter(std::move(formatter));
        logger->set_level(spdlog::level::debug);
        logger->flush_on(spdlog::level::debug);
        s.logger = std::move(logger);
    } catch (const std::exception&) {
        std::fputs("init log failed\n", stdout);
        std::fflush(stdout);
    }
}

void shutdownLogging() {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    s.logger.reset();
}

bool loggingReady() {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    return s.logger != nullptr;
}

void logRecord(LogLevel level, const char* file, int line, const char* function, const char* format, ...) {
    std::shared_ptr<spdlog::logger> logger;
    {
        LogState& s = state();
        std::lock_guard lock(s.mutex);
        logger = s.logger;
    }
    if (!logger) return;
    char buffer[kMaxRecordBytes];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (n < 0) buffer[0] = '\0';
    try {
        logger->log(spdlog::source_loc{file, line, function}, toSpd(level), spdlog::string_view_t(buffer));
    } catch (const std::exception&) {
        // A failing log never reaches the caller.
    }
}

}  // namespace dropwell
