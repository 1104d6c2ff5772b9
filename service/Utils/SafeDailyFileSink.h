#pragma once

#include <filesystem>

#include "logsink/DailyFileSink.h"

namespace osko {

// The service's daily log file: "<name>_YYYY-MM-DD<ext>" (a new one at 00:00 local time) below a
// base folder that a user may be able to write, never following a link below the base (see
// harbo::DailyFileSink).
class SafeDailyFileSink final : public harbo::DailyFileSink {
public:
    // relativeFile: the file's path below base, without the date ("tarnbox/log/x/ConnService.log");
    // links: how base's own path is opened.
    SafeDailyFileSink(std::filesystem::path base, const std::filesystem::path& relativeFile,
                      platform::BaseLinks links = platform::BaseLinks::Follow);
    // The daily files named from fileName in the folder a descriptor holds (taken over; -1: none,
    // nothing is written); shown: its path.
    SafeDailyFileSink(int folder, std::filesystem::path shown, const std::string& fileName);
};

}  // namespace osko
