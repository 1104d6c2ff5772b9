#pragma once

#include <ctime>
#include <filesystem>
#include <string>

#include "logsink/DailyFileSink.h"

namespace dropwell {

// The add-on's daily log: "<folder>/<prefix>YYYYMMDD.log", a new file at each local midnight. The
// log folder is the user's own, so the file is opened for appending without following a link at
// its name and created readable by the user only (see harbo::DailyFileSink).
class DailyLogSink final : public harbo::DailyFileSink {
public:
    DailyLogSink(std::filesystem::path folder, std::string prefix);

    // The file name for the local day of t, e.g. "mirror_20260102.log".
    static std::string fileNameFor(const std::string& prefix, std::time_t t);
    static std::string fileNameFor(const std::string& prefix, const std::tm& date);
};

}  // namespace dropwell
