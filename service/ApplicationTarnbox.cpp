/*
 * Brings a phone to the PC suite tarnbox.exe through a consent prompt, a start with switches, or a
 * message to its local port. Start and hand-off first clean the caller's record with
 * prepareRecord, then pass it to a builder that takes it as const and only formats it. The prompt
 * path masks just the account and returns once the program is started, without waiting for an
 * answer.
 */
#include "ApplicationTarnbox.h"

#include <nlohmann/json.hpp>

#include "ApplicationRuningMonitor.h"
#include "ConsentPrompts.h"
#include "Utils/LogMacros.h"
#include "platform/utf.h"

using osko::DeviceConnectInfo;
using osko::Utils;
namespace frontend = osko::frontend;

int ApplicationTarnbox::startAllowedWindows(DeviceConnectInfo& info, int appSource, AttemptPrompt& prompt) {
    const frontend::PromptProgram program = frontend::findSuitePromptProgram();
    if (program.path.empty()) return -1;
    // Done before the line is built, so both the prompt and the log below get the shortened
    // account.
    Utils::shortenAccount(info.account);
    const std::string line = promptCommandLine(program, info, appSource);
    OSKO_LOG(2, "[startAllowedWindow]:cmd is: %s", line.c_str());
    auto child = Utils::startUserProgram(platform::utf::utf8ToUtf16Lossy(line), program.path);
    // The null test comes first, so adopt only gets a started process. 0 means started and
    // adopted, not that the user agreed.
    return child && prompt.adopt(std::move(child)) ? 0 : -1;
}

bool ApplicationTarnbox::startUpWithDeviceConnectionParam(DeviceConnectInfo& info, const bool& fromUsb,
                                                          std::string exePath) {
    prepareRecord(info);
    const std::string line = clientCommandLine(info, fromUsb, exePath);
    OSKO_LOG(2, "cmdline is %s!", line.c_str());
    std::uint32_t exitCode = 0;
    Utils::StartProcessAsCurrentUser(platform::utf::utf8ToUtf16Lossy(line), false, exitCode, exePath);
    return true;
}

bool ApplicationTarnbox::sendDeviceConnectionParam(DeviceConnectInfo& info) {
    if (info.phoneIp.empty()) return false;
    // Must precede handOffMessage, which compares the open id with the account hash and cannot
    // strip blanks from its const record.
    prepareRecord(info);
    return frontend::postHandOff(handOffMessage(info), frontend::tarnboxPort(), info, *this);
}

bool ApplicationTarnbox::isRunning() {
    int processId = 0;
    return osko::ApplicationRuningMonitor::isAppRunning(kExeName, processId);
}

bool ApplicationTarnbox::isInstalled(std::string& exePath, std::string& installDir) {
    if (Utils::getInstalledClientPath(Utils::kInstalledTarnbox, exePath, installDir)) return true;
    OSKO_LOG(2, "TARNBOX is not install in current pc!");
    return false;
}

void ApplicationTarnbox::prepareRecord(DeviceConnectInfo& info) {
    Utils::shortenAccount(info.account);
    frontend::removeBlanks(info.openId);
}

// The args are told apart by position alone, so their order is fixed. autoConnect and the account
// match travel as text, while seqNo goes in unconverted.
nlohmann::json ApplicationTarnbox::handOffMessage(const DeviceConnectInfo& info) {
    return {{"event", "nfcConection"},
            {"args", nlohmann::json::array({info.phoneIp, info.phoneName, info.connectMedium, info.transformId,
                                            info.seqNo, info.autoConnect ? "true" : "false", info.account,
                                            info.deviceType, frontend::matchesAccountHash(info.openId) ? "1" : "0"})}};
}

std::string ApplicationTarnbox::clientCommandLine(const DeviceConnectInfo& info, bool fromUsb,
                                                  const std::string& exePath) {
    std::string line = Utils::tarnboxCommandLine(exePath, info.phoneIp, info.phoneName, info.seqNo, info.connectMedium,
                                                 info.transformId, fromUsb, info.autoConnect, info.account);
    // The device type is free text and goes through the switch encoder; the account match below is
    // only ever 1 or 0 and is appended as it is.
    line += " --dt=" + Utils::commandLineSwitchValue(info.deviceType);
    line += std::string(" --as=") + (frontend::matchesAccountHash(info.openId) ? "1" : "0");
    return line;
}

std::string ApplicationTarnbox::promptCommandLine(const frontend::PromptProgram& program,
                                                  const DeviceConnectInfo& info, int appSource) {
    if (program.isLinkGlance) return frontend::linkGlanceCommandLine(program.path, info);
    std::string line = program.path;
    line += " " + std::to_string(appSource);
    line += " " + frontend::quotedArgument(info.phoneName);
    line += " " + frontend::positionalArgument(info.transformId);
    // An empty account still fills its place as a pair of double quotes; otherwise the
    // same-account flag would move up and be read as the account.
    line += " " + frontend::positionalArgument(info.account);
    line += " " + frontend::sameAccountFlag(info);
    line += " " + frontend::positionalArgument(info.deviceType);
    return line;
}
