#pragma once

#include <string>

#include "DeviceConnectInfoBuilder.h"

class AttemptPrompt;

// One PC client program as the connection flows reach it: is it installed, does it run, hand it
// a connected phone, start it with the phone on its command line, ask the user through its
// consent prompt. Implementations hold no state.
class IApplicationFrontend {
public:
    // Owners keep a frontend through this interface and delete it through it.
    virtual ~IApplicationFrontend() = default;

    // Starts the program's consent prompt in the logged-on user's session with the phone's data
    // and returns once it is settled (a blocking call; the caller runs it on its own thread):
    // -1 when no prompt was started (or the attempt was cancelled meanwhile), else the prompt's
    // exit code (product client) or 0. The user's answer arrives separately, through the
    // "ALLOWWINDOWEVENT" rendezvous. A consent prompt is given to prompt, so that it ends with the
    // caller's attempt; the share client's window, which takes the phone over, is not.
    virtual int startAllowedWindows(osko::DeviceConnectInfo& info, int appSource, AttemptPrompt& prompt) = 0;
    // Starts the program as the logged-on user with the phone's data on its command line, without
    // waiting. True whatever the start gave (a failure is logged).
    virtual bool startUpWithDeviceConnectionParam(osko::DeviceConnectInfo& info, const bool& fromUsb,
                                                  std::string exePath) = 0;
    // Hands the phone to the running program over its local HTTP server and stores the number it
    // answers in info.replyValue. False when nothing was sent or nothing usable came back
    // (replyValue then keeps its value). Blocks up to the HTTP client's 30 s. When another
    // account's program holds the program's port, nothing is sent there: the program is started
    // with the phone on its command line instead (startUpWithDeviceConnectionParam), as when it
    // does not run, and the result is false.
    virtual bool sendDeviceConnectionParam(osko::DeviceConnectInfo& info) = 0;
    // Whether the program runs: a process with its exact executable name that is the installed
    // program, run by root or the user (osko::ApplicationRuningMonitor::isAppRunning).
    virtual bool isRunning() = 0;
    // The program's install folder (appended to installDir) and executable path; false when the
    // program is not installed (both left as they were).
    virtual bool isInstalled(std::string& exePath, std::string& installDir) = 0;
};
