#pragma once

#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <mutex>
#include <string>

namespace dropwell {

// spdlog sink writing "<folder>/<prefix>YYYYMMDD.log", a new file at each local midnight. The log
// folder is the user's own, so a file is opened for appending without following a link at its
// name, and created readable by the user only.
class DailyLogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    DailyLogSink(std::filesystem::path folder, std::string prefix);
    ~DailyLogSink() override;

    // The file name for the local day of t, e.g. "mirror_20260102.log".
    static std::string fileNameFor(const std::string& prefix, std::time_t t);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    void openFor(std::time_t t);

    std::filesystem::path folder_;
    std::string prefix_;
    int fd_ = -1;
    int day_ = -1;  // tm_yday * 10000 + tm_year of the open file
};

}  // namespace dropwell
