#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "TestPlatform.h"

// The platform every fuzz target runs on: a fresh temporary state folder, the debug output and
// the event log discarded (a fuzz run logs millions of lines), the service's log file set up and
// then silenced, the PC programs' ports pointed at a loopback port on which nothing listens (so a
// handler that calls them is refused at once), the discovery group a loopback address, and none of
// the machine's network adapters: no traffic leaves 127.0.0.1.
class FuzzPlatform {
public:
    // adjust changes the settings before the platform is installed; customise swaps interfaces of
    // the host (a manual clock) before it is installed.
    explicit FuzzPlatform(const std::function<void(platform::Settings&)>& adjust = {},
                          const std::function<void(platform::PlatformHost&)>& customise = {});
    ~FuzzPlatform();
    FuzzPlatform(const FuzzPlatform&) = delete;
    FuzzPlatform& operator=(const FuzzPlatform&) = delete;

    const std::filesystem::path& stateDir() const { return test_->stateDir(); }
    // The PC suite's data folder ("AppData" in the registry): the service's logs and the suite's files.
    const std::filesystem::path& appData() const { return appData_; }
    platform::PlatformHost& host() { return test_->host(); }

private:
    class Discard;
    std::unique_ptr<Discard> discard_;
    int refusingSocket_ = -1;  // bound, never listening: connections to its port are refused
    std::unique_ptr<platform::testing::TestPlatform> test_;
    std::filesystem::path appData_;
};

// Writes a whole file; false when it cannot.
bool writeFuzzFile(const std::filesystem::path& path, const void* data, std::size_t size);

// A property of the code under test that does not hold: report it and crash, so libFuzzer keeps
// the input.
#define FUZZ_CHECK(condition)                                                                     \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);   \
            std::abort();                                                                         \
        }                                                                                         \
    } while (false)
