#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "Utils/LogMacros.h"
#include "Utils/Utils.h"
#include "platform/Platform.h"
#include "platform/safe_files.h"
#include "platform/sessions.h"

namespace osko {
namespace {

namespace fs = std::filesystem;

// The three clean-ups share one pass; their log lines name the public function that ran it.
#define CLEANUP_LOG(function, level, fmt, ...)                                                      \
    ::osko::Utils::writeLog((level), "[ConntctionModule][%s:%d][%s]:" fmt,                         \
                            ::osko::logsupport::fileBaseName(__FILE__), __LINE__, (function)       \
                                __VA_OPT__(, ) __VA_ARGS__)

constexpr int kMaxAgeDays = 7;
const fs::path kLogFolder = fs::path("tarnbox") / "log" / "conn_service_log";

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

// The roaming application-data folder of the console user (of the service's own profile when it
// does not run under the system account); empty when none is known.
fs::path consoleUserRoaming() {
    std::string roaming;
    if (!Utils::SHGetSpecialFolderPathWrapper(roaming, platform::folderid::kAppData, false) || roaming.empty()) return {};
    const fs::path base(roaming);
    return base.is_absolute() ? base : fs::path();
}

// The daily log files of one folder, by name; none when the folder cannot be opened.
struct LogFolder {
    fs::path path;
    int fd = -1;
    std::vector<std::string> names;
};

// Opens folder "tarnbox/log/conn_service_log" below base without following a link below base (the
// user's roaming folder is the user's to change) and lists its ".log" names.
LogFolder openLogFolder(const fs::path& base) {
    LogFolder folder;
    if (base.empty()) return folder;
    folder.path = base / kLogFolder;
    folder.fd = platform::openFolderBelow(base, kLogFolder);
    if (folder.fd < 0) return folder;
    const int listFd = ::dup(folder.fd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0) ::close(listFd);
        return folder;
    }
    while (const dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (endsWith(name, ".log")) folder.names.push_back(std::move(name));
    }
    ::closedir(dir);
    return folder;
}

void deleteOldFiles(std::string_view prefix, const char* function, bool reportEmptyFolder) {
    // The console user's log folder, and the one the loggers write to when it is another.
    std::vector<LogFolder> folders;
    for (const fs::path& base : {consoleUserRoaming(), Utils::getAppDataRoot()}) {
        LogFolder folder = openLogFolder(base);
        struct stat st {};
        const bool seen = folder.fd >= 0 && ::fstat(folder.fd, &st) == 0 &&
                          std::any_of(folders.begin(), folders.end(), [&](const LogFolder& f) {
                              struct stat other {};
                              return ::fstat(f.fd, &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino;
                          });
        if (seen) {
            ::close(folder.fd);
            continue;
        }
        folders.push_back(std::move(folder));
    }
    // The report speaks of the user's folder, the first one.
    if (folders.front().names.empty() && reportEmptyFolder) CLEANUP_LOG(function, 2, " _findfirst function failed!");

    const auto today = std::chrono::sys_days(localToday());
    for (const LogFolder& folder : folders) {
        for (const std::string& name : folder.names) {
            const std::size_t prefixAt = name.find(prefix);
            const std::size_t logAt = name.find(".log");
            if (prefixAt == std::string::npos || logAt == std::string::npos) continue;
            const fs::path path = folder.path / name;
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
            struct stat st {};
            if (::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            CLEANUP_LOG(function, 2, " %s this log file timeout, it need to delete", path.string().c_str());
            ::unlinkat(folder.fd, name.c_str(), 0);  // a failed deletion is tried again by the next pass
        }
    }
    for (const LogFolder& folder : folders) {
        if (folder.fd >= 0) ::close(folder.fd);
    }
}

}  // namespace

fs::path Utils::getLogFolder() {
    if (!platform::isInstalled()) return {};
    const fs::path base = consoleUserRoaming();
    return base.empty() ? fs::path() : base / kLogFolder;
}

void Utils::deleteOldLogFile() { deleteOldFiles("ConnService_", "osko::Utils::deleteOldLogFile", true); }

void Utils::deleteOldBleLogFile() { deleteOldFiles("ConnServiceBle_", "osko::Utils::deleteOldBleLogFile", false); }

void Utils::deleteOldPingLogFile() {
    deleteOldFiles("ConnServicePing_", "osko::Utils::deleteOldPingLogFile", false);
}

}  // namespace osko
