// harboServiceWin7: the USB launcher service's process entry.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "CharboServiceWin7Module.h"
#include "platform/PlatformHost.h"
#include "platform/safe_files.h"
#include "platform/sim_world.h"
#include "platform/sim_world_file.h"
#include "platform/settings.h"

namespace {

// The state folder could be changed by another account: this run does nothing.
constexpr int kExitFolderUnsafe = 1;

}  // namespace

int main(int argc, char** argv) {
    // The stop (SIGTERM, SIGINT) reaches the module on a control thread of its own. The signals are
    // held from the first instruction on, so one that comes while the process starts waits for
    // that thread instead of going astray.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::string error;
    auto settings = platform::Settings::fromEnvironment(error);
    if (!settings) {
        std::fprintf(stderr, "harboServiceWin7: %s\n", error.c_str());
        return 2;
    }

    // What it trusts is kept in the state folder (the registry that names the service and the
    // user's switch): judged as harboService judges it, before anything is read or written there.
    if (const std::string refused = platform::refusedStateFolder(settings->stateDir); !refused.empty()) {
        std::fprintf(stderr, "harboServiceWin7: %s\n", platform::settingsLine(refused).c_str());
        return kExitFolderUnsafe;
    }

    platform::PlatformHost host(*settings);
    std::vector<std::string> warnings;
    // The world is judged and read now; its phones act only once the service runs.
    if (!settings->simWorldFile.empty() &&
        !platform::sim::loadSimWorldFile(host.simWorld(), settings->simWorldFile, platform::sim::SimWorldRun::of(*settings),
                                         warnings, error)) {
        std::fprintf(stderr, "harboServiceWin7: %s\n", platform::settingsLine(error).c_str());
        return 2;
    }
    for (const auto& line : warnings) std::fprintf(stderr, "harboServiceWin7: warning: %s\n", platform::settingsLine(line).c_str());
    host.install();
    CharboServiceWin7Module module;
    module.setWhenStarted([&host] { return host.simWorld().scriptedPhones().start(); });
    std::atomic<bool> done{false};
    std::thread control([&] {
        const timespec wait{0, 200 * 1000 * 1000};
        while (!done) {
            siginfo_t info;
            const int sig = ::sigtimedwait(&stopSignals, &info, &wait);
            // Every stop is handed on: the module keeps one that comes before its loop runs.
            if (sig == SIGTERM || sig == SIGINT) module.HandlerEx(CharboServiceWin7Module::kStop, 0);
        }
    });
    const int code = module.WinMain(std::vector<std::string>(argv + 1, argv + argc));
    done = true;
    control.join();
    return code;
}
