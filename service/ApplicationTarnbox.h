#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "ApplicationFrontend.h"
#include "IApplicationFrontend.h"

// The maker's PC suite "tarnbox.exe": local server on the PC suite port, its own consent prompt in
// its folder (LinkGlance of the product client when the suite's folder is unknown). The suite
// sees the phone's account masked and its open id without blanks; both are changed in the record.
class ApplicationTarnbox final : public IApplicationFrontend {
public:
    static constexpr const char* kExeName = "tarnbox.exe";

    // Starts the suite's prompt program without waiting: 0 when it was started, -1 when not.
    int startAllowedWindows(osko::DeviceConnectInfo& info, int appSource, AttemptPrompt& prompt) override;
    bool startUpWithDeviceConnectionParam(osko::DeviceConnectInfo& info, const bool& fromUsb,
                                          std::string exePath) override;
    bool sendDeviceConnectionParam(osko::DeviceConnectInfo& info) override;
    bool isRunning() override;
    bool isInstalled(std::string& exePath, std::string& installDir) override;

    // Masks the account and removes the blanks of the open id, in place (a second call changes nothing).
    static void prepareRecord(osko::DeviceConnectInfo& info);
    // {"args":[phoneIp, phoneName, connectMedium, transformId, seqNo, "true"|"false", account,
    // deviceType, "1"|"0"],"event":"nfcConection"}
    static nlohmann::json handOffMessage(const osko::DeviceConnectInfo& info);
    // The suite's command line: the PC suite's switches, then " --dt=" and " --as=".
    static std::string clientCommandLine(const osko::DeviceConnectInfo& info, bool fromUsb, const std::string& exePath);
    // The prompt program's line: appSource, the phone name in double quotes, the device key, the
    // account (a pair of double quotes when empty), the same-account flag, the device type; or
    // LinkGlance's two arguments.
    static std::string promptCommandLine(const osko::frontend::PromptProgram& program,
                                         const osko::DeviceConnectInfo& info, int appSource);
};
