#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "IProcessObserver.h"
#include "platform/processes.h"

// The maker's relay program, started in the logged-on user's session for the PC suite. The PC
// suite hears of every end of the program through the "relayClose" notice.
class OskoRelayObserver final : public IProcessObserver {
public:
    static constexpr const char* kRegistryKey = "oskorelay";
    static constexpr const char* kExeName = "oskorelay.exe";

    ~OskoRelayObserver() override = default;

    // Sends the "relayClose" notice to the PC suite.
    void notify(const std::string& text) override;
    // Starts the command line as the logged-on user: 1 started, -1 failed. The command line must
    // name the relay program inside the product client's or the PC suite's install folder: a
    // client may not start other programs, or a planted copy, in the user's session.
    int start(const std::string& commandLine) override;
    // Ends the program this observer started, if any; 1.
    int stop() override;
    // True while the relay runs: a process named exactly "oskorelay.exe" that runs the file inside
    // a PC client's install folder under root's or the user's account (isAppRunning).
    bool isRunning() override;

    // The process creation step of start (serialised per observer).
    bool startProcessAsCurrentUser(const std::u16string& commandLine, bool wait, std::uint32_t& exitCode);

    // At service start: a relay left over from an earlier run is ended, with its children, and
    // the PC suite is told.
    static void oskoRelayKill();
    // Whether the program file lies inside the product client's or the PC suite's install folder.
    static bool isInstalledProgram(const std::filesystem::path& program);
    // The forced kill of a relay's process tree as the log names it.
    static std::string killCommand(std::uint32_t pid);

private:
    std::mutex startMutex_;
    std::mutex childMutex_;  // guards child_ only, so a stop never waits for a start
    std::shared_ptr<platform::IChildProcess> child_;
};
