#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "TestPlatform.h"

namespace platform::testing {

// The record argv-recorder wrote of how it was started, once one reads whole within the bound;
// null when none did. A recorder started again replaces its record, the earlier one removed first,
// so a record seen a moment ago can be gone when it is read: seeing the file is not enough.
inline nlohmann::json startRecord(const std::filesystem::path& file,
                                  std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    nlohmann::json record;
    waitUntil([&] {
        record = nlohmann::json::parse(readFile(file), nullptr, false);
        return record.is_object();
    }, bound);
    return record.is_object() ? record : nlohmann::json();
}

}  // namespace platform::testing
