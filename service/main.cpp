#include <csignal>
#include <cstdio>

#include <spdlog/spdlog.h>

#include "ConnectCenter/Network.h"
#include "StateFolderLock.h"
#include "Utils/Utils.h"
#include "harboService.h"
#include "platform/adapters.h"
#include "platform/PlatformHost.h"
#include "platform/hotspot_passphrase.h"
#include "platform/passed_sockets.h"
#include "platform/processes.h"
#include "platform/safe_files.h"
#include "platform/sim_world.h"
#include "platform/sim_world_file.h"

namespace {

// The state folder is another running service's (or cannot be locked): this one does not start.
constexpr int kExitFolderInUse = 1;
// The state folder could be changed by another account: this run does nothing.
constexpr int kExitFolderUnsafe = 1;

// A line of the service's to standard error (the journal, under the service manager), as one line
// holds it: what it quotes of the settings (a folder's or a file's path, a value) is whatever the
// environment held, a line feed or a terminal's control bytes included.
void say(const std::string& line) {
    std::fprintf(stderr, "harboService: %s\n", platform::settingsLine(line).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Asked for help: the command lines, and nothing else (no setting read, no folder, no port).
    if (CharboServiceModule::helpSwitch(args)) {
        std::fputs(CharboServiceModule::usage().c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // Stop signals are taken by the service's control thread, so every thread keeps them blocked,
    // from the first instruction on: one that comes while the process starts waits for that thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // The command port the service manager holds for the service (its socket unit), taken while
    // the process has one thread: the command server listens on it rather than binding the port.
    platform::takePassedSockets();
    // Each client connection of the command API is a descriptor, and the service waits with epoll,
    // never select: the soft limit (often 1024) is raised to the hard one, which the command
    // server's limits then follow. The programs it starts get the limit it was given.
    platform::raiseDescriptorLimit();
    std::string error;
    auto settings = platform::Settings::fromEnvironment(error);
    if (!settings) {
        say(error);
        return 2;
    }

    // A run that only registers or removes the service plays no world and leaves the folder to the
    // service that may run on it.
    const bool serviceRun = !CharboServiceModule::registrationSwitch(args);
    if (!serviceRun) {
        // Registering needs no system service: such a run stays off the system bus.
        settings->systemServices = false;
        settings->systemWifi = false;
    }
    // Every run (registering included) keeps what it trusts in the state folder: the registry
    // with the install folders of the programs it starts, the simulated world, its keys.
    if (const std::string refused = platform::refusedStateFolder(settings->stateDir); !refused.empty()) {
        say(refused);
        return kExitFolderUnsafe;
    }
    // The certificates the service trusts for the connection center besides the system's: a file
    // another account could change would let it stand in for the center.
    if (serviceRun && !settings->centerCaFile.empty() && !Network::trustedCaText(settings->centerCaFile, error)) {
        say(error);
        return 2;
    }

    StateFolderLock folderLock;
    std::vector<std::string> warnings;
    if (serviceRun) {
        int holder = 0;
        switch (folderLock.take(settings->stateDir, holder, error)) {
            case StateFolderLock::Result::Held:
                settings->holdsStateFolder = true;
                if (!folderLock.notice().empty()) warnings.push_back(folderLock.notice());
                break;
            case StateFolderLock::Result::InUse:
                say("the state folder " + settings->stateDir.string() + " is in use by the harboService of pid " +
                    (holder > 0 ? std::to_string(holder) : std::string("(unknown)")) +
                    "; one service runs on a state folder (stop that one, or name another folder in HARBO_STATE_DIR)");
                return kExitFolderInUse;
            case StateFolderLock::Result::Failed:
                say("the state folder cannot be locked: " + error);
                return kExitFolderInUse;
        }
    }

    // A name in HARBO_ADAPTERS that is no adapter here is said once: otherwise nothing tells why
    // LAN discovery meets no phone.
    if (serviceRun && settings->realAdapters) {
        if (std::string note = platform::absentAdapterNote(*settings->realAdapters); !note.empty())
            warnings.push_back(std::move(note));
    }
    // The hotspot's passphrase: the setting's, else the install's own, made at the first start.
    if (serviceRun) {
        std::string note;
        if (!platform::ensureHotspotPassphrase(*settings, note)) warnings.push_back(note);
    }

    int code;
    {
        platform::PlatformHost host(*settings);
        // The world is judged and read now; its phones act only once the run is sure to start.
        if (serviceRun && !settings->simWorldFile.empty() &&
            !platform::sim::loadSimWorldFile(host.simWorld(), settings->simWorldFile,
                                             platform::sim::SimWorldRun::of(*settings), warnings, error)) {
            say(error);
            return 2;
        }
        for (const auto& line : warnings) say("warning: " + line);
        host.install();
        // The Windows build is fixed for the life of the process; take it before any other thread asks.
        osko::Utils::primeWindowsBuild();
        {
            CharboServiceModule module;
            module.setSystemAreas([&host] {
                std::vector<std::string> areas;
                for (const auto& area : host.systemAreas()) areas.push_back(area.line());
                return areas;
            });
            module.setStartWarnings(std::move(warnings));
            module.setWhenStarted([&host] { return host.simWorld().scriptedPhones().start(); });
            code = module.WinMain(args);
        }
        // The counts of repeated lines still held reach the log before it closes.
        osko::Utils::flushLogRepeats();
    }
    spdlog::shutdown();
    return code;
}

#if defined(__SANITIZE_THREAD__)
// Poco comes from the system packages, built without ThreadSanitizer: reports with a frame in its
// libraries are reference-count deletes the sanitizer cannot see through (see the test suite's copy).
// sdbus-c++ (the system-bus backends) likewise: its shared message builder and its own locks (see
// the platform tests' copy). libudev fills process-wide random seeds lazily in whichever thread
// first needs one: the USB interface monitor and libusb's hotplug handling each use a udev context
// of their own, as libudev allows.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libPocoFoundation.so\n"
           "race:libPocoNet.so\n"
           "race:libPocoUtil.so\n"
           "race:libsdbus-c++.so\n"
           "race:libudev.so\n";
}
#endif
