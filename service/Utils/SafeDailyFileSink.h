#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

namespace osko {

// A daily log file ("<name>_YYYY-MM-DD<ext>", a new one at 00:00 local time) written below a base
// folder that a user may be able to write: the folders and the file are opened without following
// a link at any name below the base (platform::openForAppendBelow), new files are 0600. A file
// that cannot be opened drops its lines; the open is tried again at most once a second.
class SafeDailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // relativeFile: the file's path below base, without the date ("tarnbox/log/x/ConnService.log").
    SafeDailyFileSink(std::filesystem::path base, std::filesystem::path relativeFile);
    ~SafeDailyFileSink() override;

    // The file lines go to now (empty while none is open); for tests.
    std::filesystem::path currentFile();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    void openFor(spdlog::log_clock::time_point when);

    const std::filesystem::path base_;
    const std::filesystem::path relativeFile_;
    int fd_ = -1;
    std::filesystem::path current_;
    spdlog::log_clock::time_point rotation_{};
    std::chrono::steady_clock::time_point nextTry_{};
};

}  // namespace osko
