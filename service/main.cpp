#include <csignal>
#include <cstdio>

#include <spdlog/spdlog.h>

#include "Utils/Utils.h"
#include "harboService.h"
#include "platform/PlatformHost.h"
#include "platform/sim_world_file.h"

int main(int argc, char** argv) {
    // Stop signals are taken by the service's control thread, so every thread keeps them blocked,
    // from the first instruction on: one that comes while the process starts waits for that thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::string error;
    auto settings = platform::Settings::fromEnvironment(error);
    if (!settings) {
        std::fprintf(stderr, "harboService: %s\n", error.c_str());
        return 2;
    }

    int code;
    {
        platform::PlatformHost host(*settings);
        if (!settings->simWorldFile.empty() &&
            !platform::sim::loadSimWorldFile(host.simWorld(), settings->simWorldFile, error)) {
            std::fprintf(stderr, "harboService: %s\n", error.c_str());
            return 2;
        }
        host.install();
        // The Windows build is fixed for the life of the process; take it before any other thread asks.
        osko::Utils::primeWindowsBuild();
        CharboServiceModule module;
        std::vector<std::string> areas;
        for (const auto& area : host.systemAreas()) areas.push_back(area.line());
        module.setSystemAreas(std::move(areas));
        code = module.WinMain(std::vector<std::string>(argv + 1, argv + argc));
    }
    spdlog::shutdown();
    return code;
}

#if defined(__SANITIZE_THREAD__)
// Poco comes from the system packages, built without ThreadSanitizer: reports with a frame in its
// libraries are reference-count deletes the sanitizer cannot see through (see the test suite's copy).
// sdbus-c++ (the system-bus backends) likewise: its shared message builder and its own locks (see
// the platform tests' copy).
extern "C" const char* __tsan_default_suppressions() {
    return "race:libPocoFoundation.so\n"
           "race:libPocoNet.so\n"
           "race:libPocoUtil.so\n"
           "race:libsdbus-c++.so\n";
}
#endif
