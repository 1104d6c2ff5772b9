#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "Utils/LogMacros.h"
#include "Utils/Utils.h"
#include "platform/Platform.h"

namespace osko {
namespace {

namespace fs = std::filesystem;

// The three clean-ups share one pass; their log lines name the public function that ran it.
#define CLEANUP_LOG(function, level, fmt, ...)                                                      \
    ::osko::Utils::writeLog((level), "[ConntctionModule][%s:%d][%s]:" fmt,                         \
                            ::osko::logsupport::fileBaseName(__FILE__), __LINE__, (function)       \
                                __VA_OPT__(, ) __VA_ARGS__)

constexpr int kMaxAgeDays = 7;

// One "%d": blanks, an optional sign, at least one digit. False on no digits or overflow.
bool readInt(std::string_view s, std::size_t& pos, int& out) {
    while (pos < s.size() && (s[pos] == ' ' || (s[pos] >= '\t' && s[pos] <= '\r'))) ++pos;
    bool negative = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
    const std::size_t start = pos;
    long long value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        value = value * 10 + (s[pos++] - '0');
        if (value > 2147483648LL) return false;
    }
    if (pos == start) return false;
    if (negative) value = -value;
    if (value > 2147483647LL) return false;
    out = static_cast<int>(value);
    return true;
}

// The date text as "%d-%d-%d" reads it: year, month and day; text after the day is ignored.
// Nothing when it does not read as three numbers or names no real calendar day.
std::optional<std::chrono::year_month_day> readDate(std::string_view s) {
    std::size_t pos = 0;
    int y = 0, m = 0, d = 0;
    if (!readInt(s, pos, y) || pos >= s.size() || s[pos++] != '-') return std::nullopt;
    if (!readInt(s, pos, m) || pos >= s.size() || s[pos++] != '-') return std::nullopt;
    if (!readInt(s, pos, d)) return std::nullopt;
    if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                           std::chrono::day{static_cast<unsigned>(d)}};
    if (!date.ok()) return std::nullopt;
    return date;
}

std::chrono::year_month_day localToday() {
    const std::tm tm = platform::toLocalTime(platform::current().clock.wallNow());
    return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                       std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

void deleteOldFiles(std::string_view prefix, const char* function, bool reportEmptyFolder) {
    const fs::path folder = Utils::getLogFolder();
    std::vector<std::string> names;
    if (!folder.empty()) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (endsWith(name, ".log")) names.push_back(std::move(name));
        }
    }
    if (names.empty()) {
        if (reportEmptyFolder) CLEANUP_LOG(function, 2, " _findfirst function failed!");
        return;
    }

    const auto today = std::chrono::sys_days(localToday());
    for (const std::string& name : names) {
        const std::size_t prefixAt = name.find(prefix);
        const std::size_t logAt = name.find(".log");
        if (prefixAt == std::string::npos || logAt == std::string::npos) continue;
        const fs::path path = folder / name;
        const std::size_t dateAt = prefixAt + prefix.size();
        if (logAt <= dateAt) {
            CLEANUP_LOG(function, 2, " log file name is error, this log fileNmae is: %s", path.string().c_str());
            continue;
        }
        // A date that cannot be read gives no age: such a file is kept.
        const auto date = readDate(std::string_view(name).substr(dateAt, logAt - dateAt));
        if (!date) continue;
        if ((today - std::chrono::sys_days(*date)).count() <= kMaxAgeDays) continue;
        // Only plain files of the folder itself; a link or folder that looks like a log is left alone.
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(path, ec))) continue;
        CLEANUP_LOG(function, 2, " %s this log file timeout, it need to delete", path.string().c_str());
        fs::remove(path, ec);  // a failed deletion is tried again by the next pass
    }
}

}  // namespace

fs::path Utils::getLogFolder() {
    if (!platform::isInstalled()) return {};
    return getAppDataRoot() / "tarnbox" / "log" / "conn_service_log";
}

void Utils::deleteOldLogFile() { deleteOldFiles("ConnService_", "osko::Utils::deleteOldLogFile", true); }

void Utils::deleteOldBleLogFile() { deleteOldFiles("ConnServiceBle_", "osko::Utils::deleteOldBleLogFile", false); }

void Utils::deleteOldPingLogFile() {
    deleteOldFiles("ConnServicePing_", "osko::Utils::deleteOldPingLogFile", false);
}

}  // namespace osko
