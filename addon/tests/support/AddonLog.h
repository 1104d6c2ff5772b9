#pragma once

#include <filesystem>
#include <string>

#include "Logging.h"
#include "TestPlatform.h"

namespace dropwell::testing {

// The add-on's log kept in a folder of the test's for the length of a test.
class LogInto {
public:
    explicit LogInto(const std::filesystem::path& dir) { dropwell::initLogging(dir.string()); }
    ~LogInto() { dropwell::shutdownLogging(); }
    LogInto(const LogInto&) = delete;
    LogInto& operator=(const LogInto&) = delete;
};

// The add-on's log lines written into dir so far (its daily files).
inline std::string addonLog(const std::filesystem::path& dir) {
    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().filename().string().rfind("mirror_", 0) == 0) log += platform::testing::readFile(e.path());
    }
    return log;
}

}  // namespace dropwell::testing
