#include <csignal>
#include <cstdio>

#include <spdlog/spdlog.h>

#include "harboService.h"
#include "platform/PlatformHost.h"

int main(int argc, char** argv) {
    std::string error;
    auto settings = platform::Settings::fromEnvironment(error);
    if (!settings) {
        std::fprintf(stderr, "harboService: %s\n", error.c_str());
        return 2;
    }
    // Stop signals are taken by the service's control thread, so every thread keeps them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    int code;
    {
        platform::PlatformHost host(*settings);
        host.install();
        CharboServiceModule module;
        code = module.WinMain(std::vector<std::string>(argv + 1, argv + argc));
    }
    spdlog::shutdown();
    return code;
}
