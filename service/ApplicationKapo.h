#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "IApplicationFrontend.h"

// The product's own PC client "kapo.exe": local server on the product client port, consent
// prompt LinkGlance from the client's folder.
class ApplicationKapo final : public IApplicationFrontend {
public:
    static constexpr const char* kExeName = "kapo.exe";
    // The longest wait for LinkGlance to end. The caller waits for the answer itself afterwards,
    // so a prompt still open then only means the answer comes later (exit code "still active").
    static constexpr std::chrono::milliseconds kPromptWait{std::chrono::seconds(90)};

    // Starts LinkGlance with the phone name and the device key and waits for its end: its exit
    // code, or -1 when the client's folder is unknown or the prompt could not be started.
    int startAllowedWindows(osko::DeviceConnectInfo& info, int appSource) override;
    bool startUpWithDeviceConnectionParam(osko::DeviceConnectInfo& info, const bool& fromUsb,
                                          std::string exePath) override;
    bool sendDeviceConnectionParam(osko::DeviceConnectInfo& info) override;
    bool isRunning() override;
    bool isInstalled(std::string& exePath, std::string& installDir) override;

    // {"args":[phoneIp, seqNo],"event":"nfcConection"}
    static nlohmann::json handOffMessage(const osko::DeviceConnectInfo& info);
    // Starts a command line whose head is programPath as the logged-on user and waits up to
    // kPromptWait for its end. False when it was not started.
    static bool StartProcessAsCurrentUsers(const std::u16string& commandLine, std::uint32_t& exitCode,
                                           const std::string& programPath);
};
