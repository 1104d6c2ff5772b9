#include "ApplicationRuningMonitor.h"

#include <filesystem>
#include <functional>
#include <vector>

#include "ApplicationKapo.h"
#include "ApplicationOskoshare.h"
#include "ApplicationTarnbox.h"
#include "ConsentPrompts.h"
#include "OskoRelayObserver.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"

namespace osko {
namespace {

// Whether a process runs the program as it is installed.
using InstalledRule = std::function<bool(const platform::ProcessEntry&)>;

// The process runs the installed file, or ran the file that lay at the installed path until the
// program was updated while it ran (the new file renamed over it): it is still that program. Only
// the path the process's file had counts, never another of a file removed since.
InstalledRule runsFile(const std::filesystem::path& installed) {
    const auto file = platform::fileKeyOf(installed);
    // The path as the kernel names a file: its folders' links resolved.
    std::error_code ec;
    std::filesystem::path real = std::filesystem::weakly_canonical(installed, ec);
    if (ec) real.clear();
    return [file, real](const platform::ProcessEntry& p) {
        if (file && p.exeFile == file) return true;
        return p.exeReplaced && !real.empty() && std::filesystem::path(p.exePath) == real;
    };
}

// The program's file lies inside a PC client's install folder: the kernel's path of it does, and
// leads to the very file the process runs, or led to it until an update replaced it.
bool runsFileInClientFolders(const platform::ProcessEntry& p) {
    if (p.exePath.empty() || !p.exeFile || !OskoRelayObserver::isInstalledProgram(p.exePath)) return false;
    return p.exeReplaced || platform::fileKeyOf(p.exePath) == p.exeFile;
}

InstalledRule installedRule(const std::string& exeName) {
    std::string full, folder;
    if (exeName == ApplicationKapo::kExeName) {
        if (Utils::getKapoInstallPath(full, folder)) return runsFile(full);
    } else if (exeName == ApplicationTarnbox::kExeName) {
        if (Utils::getTarnboxInstallPath(full, folder)) return runsFile(full);
    } else if (exeName == OskoRelayObserver::kExeName || exeName == ApplicationOskoshare::kExeName) {
        return runsFileInClientFolders;
    }
    // Not installed, or no program the service knows where to find: nothing of the name counts.
    return [](const platform::ProcessEntry&) { return false; };
}

bool trustedAccount(const platform::ProcessEntry& p) {
    return isRootOrUserAccount(p.uid) && isRootOrUserAccount(p.effectiveUid);
}

std::string accountText(const std::optional<std::uint32_t>& uid) {
    return uid ? std::to_string(*uid) : std::string("unknown");
}

bool findRunning(const std::string& exeName, const InstalledRule& installed, int& processId) {
    std::vector<platform::ProcessEntry> processes;
    std::uint32_t error = 0;
    if (!platform::current().processes.snapshot(processes, error)) {
        // Named as the public function; this line carries no colon after the function's bracket.
        Utils::writeLog(2, "[ConntctionModule][%s:%d][%s] check application running failed during CreateToolhelp32Snapshot!\n",
                        logsupport::fileBaseName(__FILE__), __LINE__, "osko::ApplicationRuningMonitor::isAppRunning");
        return false;
    }
    if (processes.empty()) {
        Utils::writeLog(2, "[ConntctionModule][%s:%d][%s]:check application running failed during Process32FirstW!",
                        logsupport::fileBaseName(__FILE__), __LINE__, "osko::ApplicationRuningMonitor::isAppRunning");
        return false;
    }
    for (const auto& p : processes) {
        if (p.exeName != exeName) continue;
        if (!trustedAccount(p)) {
            OSKO_LOG(2, "process %u named %s runs under account %s, neither root's nor the user's: not counted", p.pid,
                     exeName.c_str(), accountText(p.uid).c_str());
            continue;
        }
        if (!installed(p)) {
            OSKO_LOG(2, "process %u named %s does not run the installed program (it runs %s): not counted", p.pid,
                     exeName.c_str(), p.exePath.empty() ? "a file that cannot be told" : p.exePath.c_str());
            continue;
        }
        processId = static_cast<int>(p.pid);
        return true;
    }
    return false;
}

}  // namespace

bool ApplicationRuningMonitor::isAppRunning(std::string exeName, int& processId) {
    return findRunning(exeName, installedRule(exeName), processId);
}

bool ApplicationRuningMonitor::isAppRunning(std::string exeName, const std::filesystem::path& installedProgram,
                                            int& processId) {
    return findRunning(exeName, runsFile(installedProgram), processId);
}

}  // namespace osko
