#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "IApplicationFrontend.h"

// The maker's share client "oskoShare.exe". It has no local server and is never started with the
// phone's data: the PC suite's prompt program in share mode serves as its prompt and, called a
// second time once the network is up, as its hand-off.
class ApplicationOskoshare final : public IApplicationFrontend {
public:
    static constexpr const char* kExeName = "oskoShare.exe";

    // Starts the prompt program in share mode without waiting: 0 when it was started, -1 when not
    // (no prompt program, or account data or extra info that cannot be used).
    int startAllowedWindows(osko::DeviceConnectInfo& info, int appSource, AttemptPrompt& prompt) override;
    // Nothing to start: true.
    bool startUpWithDeviceConnectionParam(osko::DeviceConnectInfo& info, const bool& fromUsb,
                                          std::string exePath) override;
    // Nothing to send: true.
    bool sendDeviceConnectionParam(osko::DeviceConnectInfo& info) override;
    bool isRunning() override;
    // Always counts as installed; both texts stay as they were.
    bool isInstalled(std::string& exePath, std::string& installDir) override;

    // The share-mode arguments after the program path (each after a blank): "2", the phone name in
    // double quotes, the device key, the phone address (":" and the port of extraInfo when it
    // names one), the same-account flag, the share storage folder, the sequence number, the
    // previous storage folder. Reads the PC suite's database and updates the account data on the
    // way. nullopt when a database row lacks a column the lookup reads or extraInfo is unusable.
    static std::optional<std::string> promptArguments(const osko::DeviceConnectInfo& info);
    // Starts a command line whose head is programPath as the logged-on user; with wait set, waits
    // for its end (bounded) and gives its exit code. False when it was not started.
    static bool StartProcessAsCurrentUsers(const std::u16string& commandLine, bool wait, std::uint32_t& exitCode,
                                           const std::string& programPath);
};
