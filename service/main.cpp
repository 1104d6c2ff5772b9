#include <csignal>
#include <cstdio>

#include <spdlog/spdlog.h>

#include "Utils/LogMacros.h"
#include "platform/PlatformHost.h"
#include "platform/sim_world_file.h"

int main() {
    std::string error;
    auto settings = platform::Settings::fromEnvironment(error);
    if (!settings) {
        std::fprintf(stderr, "harboService: %s\n", error.c_str());
        return 2;
    }
    // Stop signals are taken by sigwait below, so block them before any other thread starts.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    platform::PlatformHost host(*settings);
    if (!settings->simWorldFile.empty() && !platform::sim::loadSimWorldFile(host.simWorld(), settings->simWorldFile, error)) {
        std::fprintf(stderr, "harboService: %s\n", error.c_str());
        return 2;
    }
    host.install();
    // The Windows build is fixed for the life of the process; take it before any other thread asks.
    osko::Utils::primeWindowsBuild();
    OSKO_LOG(2, "harboService start, state folder %s", settings->stateDir.c_str());

    int sig = 0;
    sigwait(&stopSignals, &sig);
    OSKO_LOG(2, "harboService stop on signal %d", sig);
    spdlog::shutdown();
    return 0;
}
