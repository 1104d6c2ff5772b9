/*
 * Brings a phone to the client kapo.exe by showing a consent prompt, starting the client, or
 * posting the phone's data to its local port. The prompt path blocks its caller:
 * startAllowedWindows builds the command line, and StartProcessAsCurrentUsers starts it, hands the
 * process to the AttemptPrompt and waits through that object. Phone data comes in with each call,
 * as the class adds no fields.
 */
#include "ApplicationKapo.h"

#include <nlohmann/json.hpp>

#include "ApplicationFrontend.h"
#include "ApplicationRuningMonitor.h"
#include "ConsentPrompts.h"
#include "Utils/LogMacros.h"
#include "platform/processes.h"
#include "platform/utf.h"

using osko::DeviceConnectInfo;
using osko::Utils;

int ApplicationKapo::startAllowedWindows(DeviceConnectInfo& info, int /*appSource*/, AttemptPrompt& prompt) {
    std::string exePath, installDir;
    if (!Utils::getKapoInstallPath(exePath, installDir)) return -1;
    const std::string program = installDir + "/LinkGlance.exe";
    const std::string line = osko::frontend::linkGlanceCommandLine(program, info);
    OSKO_LOG(2, "cmd is %s", line.c_str());
    std::uint32_t exitCode = static_cast<std::uint32_t>(-1);
    if (!StartProcessAsCurrentUsers(platform::utf::utf8ToUtf16Lossy(line), exitCode, program, prompt)) return -1;
    return static_cast<int>(exitCode);
}

bool ApplicationKapo::startUpWithDeviceConnectionParam(DeviceConnectInfo& info, const bool& fromUsb,
                                                       std::string exePath) {
    Utils::startKapo(exePath, info.phoneIp, info.phoneName, info.seqNo, fromUsb);
    return true;
}

bool ApplicationKapo::sendDeviceConnectionParam(DeviceConnectInfo& info) {
    // With no phone address there is nothing to connect to, so nothing is posted.
    if (info.phoneIp.empty()) return false;
    return osko::frontend::postHandOff(handOffMessage(info), osko::frontend::kapoPort(), info, *this);
}

bool ApplicationKapo::isRunning() {
    int processId = 0;
    return osko::ApplicationRuningMonitor::isAppRunning(kExeName, processId);
}

bool ApplicationKapo::isInstalled(std::string& exePath, std::string& installDir) {
    if (Utils::getKapoInstallPath(exePath, installDir)) return true;
    OSKO_LOG(2, "KAPO is not install in current pc!");
    return false;
}

nlohmann::json ApplicationKapo::handOffMessage(const DeviceConnectInfo& info) {
    return {{"event", "nfcConection"}, {"args", nlohmann::json::array({info.phoneIp, info.seqNo})}};
}

bool ApplicationKapo::StartProcessAsCurrentUsers(const std::u16string& commandLine, std::uint32_t& exitCode,
                                                 const std::string& programPath, AttemptPrompt& prompt,
                                                 std::chrono::milliseconds wait) {
    auto child = Utils::startUserProgram(commandLine, programPath);
    if (!child) return false;
    // Read before the move below, which can leave child empty; the later log lines need the id.
    const std::uint32_t pid = child->pid();
    if (!prompt.adopt(std::move(child))) return false;
    if (const auto code = prompt.waitEnd(wait)) {
        exitCode = *code;
        return true;
    }
    // waitEnd gives no value for a cancel as well as for a timeout; only the cancel counts as
    // failure.
    if (prompt.cancelled()) {
        OSKO_LOG(2, "the prompt %u was ended: its attempt was cancelled", pid);
        return false;
    }
    // With the default wait, a prompt still open after 90 seconds ends here: it keeps running, and
    // startAllowedWindows returns kStillActive instead of -1.
    exitCode = platform::kStillActive;
    OSKO_LOG(2, "process %u still runs after %lld ms, no longer waiting", pid, static_cast<long long>(wait.count()));
    return true;
}
