/*
 * Starts, stops and finds the relay program, and posts the close notice to the PC suite. A start
 * passes three gates in turn (the command line resolves, the file name matches, the file lies in
 * an install folder) before a process is created. The child's handle is then kept in child_, which
 * stop takes out and ends. The kill at service start has no such handle, so it looks the process
 * up by name and ends its tree by pid.
 */
#include "OskoRelayObserver.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "ApplicationRuningMonitor.h"
#include "NetworkInteraction.h"
#include "Utils/LogMacros.h"
#include "Utils/Utils.h"
#include "platform/Platform.h"
#include "platform/command_line.h"
#include "platform/utf.h"

namespace {

void sendRelayClose() {
    osko::NetworkInteraction::sendHttpRequest(osko::NetworkInteraction::tarnboxUrl("/relayClose"),
                                              nlohmann::json{{"event", "relayClose"}});
}

// Whether the file lies inside the install folder of the product client or of the PC suite, with
// every link resolved, so a copy or a link planted elsewhere never runs in the user's session.
bool insideFolder(const std::filesystem::path& file, const std::string& folder) {
    if (folder.empty()) return false;
    std::error_code ec;
    // canonical resolves links and fails when the path does not exist, so a missing folder or file
    // gives false.
    const auto root = std::filesystem::canonical(folder, ec);
    if (ec) return false;
    const auto real = std::filesystem::canonical(file, ec);
    if (ec) return false;
    // Whole path components are compared, not characters: with root /a/kapo, the file
    // /a/kapo/bin/x passes because root is used up and bin is left, while /a/kapo2/x differs at
    // kapo2. The folder itself fails, as nothing is left after it.
    const auto [r, f] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    return r == root.end() && f != real.end();
}

}  // namespace

bool OskoRelayObserver::isInstalledProgram(const std::filesystem::path& program) {
    std::string full;
    std::string folder;
    if (osko::Utils::getKapoInstallPath(full, folder) && insideFolder(program, folder)) return true;
    full.clear();
    folder.clear();
    return osko::Utils::getTarnboxInstallPath(full, folder) && insideFolder(program, folder);
}

void OskoRelayObserver::notify(const std::string&) {
    OSKO_LOG(2, "OskoRelayObserver notify");
    sendRelayClose();
}

int OskoRelayObserver::start(const std::string& commandLine) {
    OSKO_LOG(2, "cmd is %s", commandLine.c_str());
    const auto resolved = platform::cmdline::resolve(commandLine);
    if (!resolved) {
        OSKO_LOG(2, "the relay command line names no program that exists");
        return -1;
    }
    if (resolved->program.filename().string() != kExeName) {
        OSKO_LOG(2, "the relay command line names another program (%s), not started",
                 resolved->program.filename().string().c_str());
        return -1;
    }
    if (!isInstalledProgram(resolved->program)) {
        OSKO_LOG(2, "the relay program lies outside the PC clients' install folders, not started");
        return -1;
    }
    std::uint32_t exitCode = 0;
    // wait is false, so this returns once the process is created and exitCode keeps its 0.
    return startProcessAsCurrentUser(platform::utf::utf8ToUtf16Lossy(commandLine), false, exitCode) ? 1 : -1;
}

bool OskoRelayObserver::startProcessAsCurrentUser(const std::u16string& commandLine, bool wait,
                                                  std::uint32_t& exitCode) {
    std::lock_guard lock(startMutex_);
    auto child = osko::Utils::startUserProgram(commandLine);
    if (!child) return false;
    {
        std::lock_guard childLock(childMutex_);
        child_ = child;
    }
    if (wait) {
        if (const auto code = child->wait(osko::Utils::kUserProgramWait)) {
            exitCode = *code;
        } else {
            // The wait ended without an exit code; the start itself succeeded, so the method still
            // returns true.
            exitCode = platform::kStillActive;
        }
    }
    return true;
}

int OskoRelayObserver::stop() {
    OSKO_LOG(2, "stopOskoRelay! ");
    std::shared_ptr<platform::IChildProcess> child;
    {
        std::lock_guard lock(childMutex_);
        // Taking the handle out under the lock leaves child_ empty, so a second stop ends nothing;
        // terminate then runs with the lock released.
        child.swap(child_);
    }
    if (child) child->terminate(0);
    return 1;
}

bool OskoRelayObserver::isRunning() {
    int pid = 0;
    return osko::ApplicationRuningMonitor::isAppRunning(kExeName, pid);
}

std::string OskoRelayObserver::killCommand(std::uint32_t pid) {
    return "TASKKILL /PID " + std::to_string(pid) + " /T /F";
}

void OskoRelayObserver::oskoRelayKill() {
    int pid = 0;
    // The pid must be positive before the casts below, since a negative one would turn into a
    // large unsigned number.
    if (!osko::ApplicationRuningMonitor::isAppRunning(kExeName, pid) || pid <= 0) return;
    const std::string command = killCommand(static_cast<std::uint32_t>(pid));
    OSKO_LOG(2, "harboSevice start, oskorelay is exist, kill cmd is: %s ", command.c_str());
    // The tree is ended through the process layer; no command processor is involved.
    std::uint32_t error = 0;
    if (!platform::current().processes.terminateTree(static_cast<std::uint32_t>(pid), error)) {
        OSKO_LOG(2, "ending the relay program %d failed: %u", pid, error);
    }
    OSKO_LOG(2, "OskoRelay exit and notify");
    sendRelayClose();
}
