/*
 * Writes log lines to a file named after the local date and moves to a new file once a message's
 * time reaches the next rotation. The constructors open the first file, and each later message may
 * reopen it before being written. The base is either a path or a folder descriptor that the sink
 * owns. While no file can be opened, lines are dropped and opening is retried at intervals.
 */
#include "logsink/DailyFileSink.h"

#include <spdlog/details/os.h>
#include <unistd.h>

#include <cerrno>


namespace harbo {
namespace {

constexpr auto kRetryPause = std::chrono::seconds(1);

// The next 00:00 local time after `when`.
spdlog::log_clock::time_point nextMidnight(spdlog::log_clock::time_point when) {
    std::tm date = spdlog::details::os::localtime(spdlog::log_clock::to_time_t(when));
    date.tm_hour = 0;
    date.tm_min = 0;
    date.tm_sec = 0;
    const auto midnight = spdlog::log_clock::from_time_t(std::mktime(&date));
    // The comparison is strict, so a time of exactly 00:00 gets the following midnight.
    return midnight > when ? midnight : midnight + std::chrono::hours(24);
}

}  // namespace

DailyFileSink::DailyFileSink(std::filesystem::path base, Namer namer, platform::BaseLinks links)
    : base_(std::move(base)), namer_(std::move(namer)), links_(links) {
    std::lock_guard lock(mutex_);
    openFor(spdlog::log_clock::now());
}

// Takes ownership of baseFolder, which the destructor closes. The shown path only builds what
// currentFile() reports; files are opened through the descriptor, and a negative one opens none.
DailyFileSink::DailyFileSink(int baseFolder, std::filesystem::path shown, Namer namer)
    : base_(std::move(shown)), namer_(std::move(namer)), links_(platform::BaseLinks::Follow), held_(true), baseFolder_(baseFolder) {
    std::lock_guard lock(mutex_);
    openFor(spdlog::log_clock::now());
}

DailyFileSink::~DailyFileSink() {
    if (fd_ >= 0) ::close(fd_);
    if (baseFolder_ >= 0) ::close(baseFolder_);
}

std::filesystem::path DailyFileSink::currentFile() {
    std::lock_guard lock(mutex_);
    return fd_ >= 0 ? current_ : std::filesystem::path();
}

// Callers hold mutex_, as this replaces the descriptor and path that other threads read.
void DailyFileSink::openFor(spdlog::log_clock::time_point when) {
    if (fd_ >= 0) ::close(fd_);
    // Reset before namer_ runs: if that throws, the closed number must not be closed again later.
    fd_ = -1;
    current_.clear();
    nextTry_ = std::chrono::steady_clock::now() + kRetryPause;
    const std::tm date = spdlog::details::os::localtime(spdlog::log_clock::to_time_t(when));
    const std::filesystem::path dated = namer_(date);
    rotation_ = nextMidnight(when);
    if (held_) {
        fd_ = baseFolder_ >= 0 ? platform::openForAppendBelow(baseFolder_, dated) : -1;
    } else {
        fd_ = platform::openForAppendBelow(base_, dated, links_);
    }
    if (fd_ >= 0) current_ = base_ / dated;
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    // The message's own time picks the file, not the time of writing. rotation_ moves on even when
    // opening fails, so further attempts then wait for nextTry_.
    if (msg.time >= rotation_ || (fd_ < 0 && std::chrono::steady_clock::now() >= nextTry_)) openFor(msg.time);
    if (fd_ < 0) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a full disk loses the line, as a failing logger does
        // A write may take only part of the line: 60 of 100 bytes leaves 40 for the next round.
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace harbo
