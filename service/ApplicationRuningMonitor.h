#pragma once

#include <filesystem>
#include <string>

namespace osko {

// The service's one test whether a program runs.
class ApplicationRuningMonitor {
public:
    // True, with the id of the first matching process, when a running process's executable file
    // name equals exeName exactly (byte for byte, letter case included), and the process is the
    // program the service means by that name:
    // - it runs under root's account, the account the console user's programs run under or the
    //   service's own (isRootOrUserAccount), its real and its effective id both;
    // - it runs the program as installed: for the product client "kapo.exe" and the PC suite
    //   "tarnbox.exe" the file of that name in the client's registered install folder ("InstPath");
    //   for the relay "oskorelay.exe" and the share client "oskoShare.exe", which come with the PC
    //   clients, a file inside either install folder (links resolved).
    // A copy of the name elsewhere, or a program of another account, never counts (any account may
    // run a program of any name); nor does a name that is none of these. False when none counts or
    // the process list cannot be read (logged). Keeps its state on the stack: callable from any
    // thread at the same time.
    static bool isAppRunning(std::string exeName, int& processId);
    // The same for a program installed as the file installedProgram (links followed).
    static bool isAppRunning(std::string exeName, const std::filesystem::path& installedProgram, int& processId);
};

}  // namespace osko
