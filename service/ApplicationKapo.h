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

    // Starts LinkGlance with the phone name and the device key, gives it to prompt and waits for
    // its end (at most kPromptWait; a cancel of the attempt ends the program and the wait at
    // once): its exit code, or -1 when the client's folder is unknown, the prompt could not be
    // started or the attempt was cancelled.
    int startAllowedWindows(osko::DeviceConnectInfo& info, int appSource, AttemptPrompt& prompt) override;
    bool startUpWithDeviceConnectionParam(osko::DeviceConnectInfo& info, const bool& fromUsb,
                                          std::string exePath) override;
    bool sendDeviceConnectionParam(osko::DeviceConnectInfo& info) override;
    bool isRunning() override;
    bool isInstalled(std::string& exePath, std::string& installDir) override;

    // {"args":[phoneIp, seqNo],"event":"nfcConection"}
    static nlohmann::json handOffMessage(const osko::DeviceConnectInfo& info);
    // Starts a command line whose head is programPath as the logged-on user, gives it to prompt
    // and waits up to wait for its end. False when it was not started or the attempt was cancelled.
    static bool StartProcessAsCurrentUsers(const std::u16string& commandLine, std::uint32_t& exitCode,
                                           const std::string& programPath, AttemptPrompt& prompt,
                                           std::chrono::milliseconds wait = kPromptWait);
};
