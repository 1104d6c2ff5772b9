#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>

#include "platform/safe_files.h"

namespace harbo {

// An spdlog sink writing one file per local day (a new one at 00:00 local time) below a base
// folder that a user may be able to write: the folders and the file are opened without following
// a link at any name below the base (platform::openForAppendBelow), new files are 0600. A file
// that cannot be opened drops its lines; the open is tried again at most once a second. The
// service's daily logs and the add-on's are both this sink; only their names differ.
class DailyFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // The file's path below the base folder for a local date.
    using Namer = std::function<std::filesystem::path(const std::tm& date)>;

    // links: how the base's own path is opened (platform::BaseLinks), each time a file is opened.
    DailyFileSink(std::filesystem::path base, Namer namer, platform::BaseLinks links = platform::BaseLinks::Follow);
    // Below the folder a descriptor holds (one judged before, which the sink takes over and keeps):
    // the path is never looked up again; shown is its path for currentFile().
    DailyFileSink(int baseFolder, std::filesystem::path shown, Namer namer);
    ~DailyFileSink() override;

    // The file lines go to now (empty while none is open); for tests.
    std::filesystem::path currentFile();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    void openFor(spdlog::log_clock::time_point when);

    const std::filesystem::path base_;
    const Namer namer_;
    const platform::BaseLinks links_;
    const bool held_ = false;  // the base is the descriptor baseFolder_ (-1: none, nothing is written)
    int baseFolder_ = -1;
    int fd_ = -1;
    std::filesystem::path current_;
    spdlog::log_clock::time_point rotation_{};
    std::chrono::steady_clock::time_point nextTry_{};
};

}  // namespace harbo
