#include "DailyLogSink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace dropwell {
namespace {

int dayKey(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_year * 1000 + tm.tm_yday;
}

}  // namespace

DailyLogSink::DailyLogSink(std::filesystem::path folder, std::string prefix)
    : folder_(std::move(folder)), prefix_(std::move(prefix)) {}

DailyLogSink::~DailyLogSink() {
    if (fd_ >= 0) ::close(fd_);
}

std::string DailyLogSink::fileNameFor(const std::string& prefix, std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char date[16];
    std::strftime(date, sizeof(date), "%Y%m%d", &tm);
    return prefix + date + ".log";
}

void DailyLogSink::openFor(std::time_t t) {
    if (fd_ >= 0) ::close(fd_);
    day_ = dayKey(t);
    const std::filesystem::path path = folder_ / fileNameFor(prefix_, t);
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
}

void DailyLogSink::sink_it_(const spdlog::details::log_msg& msg) {
    const std::time_t t = std::chrono::system_clock::to_time_t(msg.time);
    if (fd_ < 0 || dayKey(t) != day_) openFor(t);
    if (fd_ < 0) return;  // the folder is gone or refused: records are dropped, as a failed log is
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const char* p = formatted.data();
    std::size_t left = formatted.size();
    while (left > 0) {
        const ssize_t w = ::write(fd_, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

}  // namespace dropwell
