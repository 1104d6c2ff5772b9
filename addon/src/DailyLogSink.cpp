#include "DailyLogSink.h"

namespace dropwell {

DailyLogSink::DailyLogSink(std::filesystem::path folder, std::string prefix)
    : harbo::DailyFileSink(std::move(folder),
                           [prefix = std::move(prefix)](const std::tm& date) { return fileNameFor(prefix, date); }) {}

std::string DailyLogSink::fileNameFor(const std::string& prefix, std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return fileNameFor(prefix, tm);
}

std::string DailyLogSink::fileNameFor(const std::string& prefix, const std::tm& date) {
    char text[16];
    std::strftime(text, sizeof(text), "%Y%m%d", &date);
    return prefix + text + ".log";
}

}  // namespace dropwell
