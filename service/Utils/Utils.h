#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "Utils/LoggerHolder.h"
#include "platform/sessions.h"

namespace osko {

// The service's family of helper functions.
class Utils {
public:
    // ---- logging ----
    // Writes one printf-formatted line to the main daily log (levels 2 to 5) and to the debugger
    // output (every level). Returns the composed line, empty when the log could not be set up.
    static std::string writeLog(const int& level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The same for the BLE log, with a 1024-byte line buffer and no debugger output.
    static std::string writeBleLog(const int& level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Hands one finished line to one logger; braces in it are not interpreted.
    static void LOG(const int& level, LoggerHolder::Slot slot, const std::string& line);
    // (Re)creates the main or BLE logger under baseFolder (UTF-8), or under the PC suite's data
    // folder when baseFolder is empty. True when the logger was created.
    static bool initLogger(const std::string& baseFolder);
    static bool initBleLogger(const std::string& baseFolder);
    // The PC suite's data folder from the registry (HKLM "SOFTWARE\tarnbox" "AppData", 32-bit view);
    // empty when absent or longer than 63 characters.
    static std::string getAppDataFolder();
    // The same value read in its narrow form with a 128-byte limit; zero bytes are skipped.
    static std::string getAppDataFolderA();

    // ---- processes in the logged-on user's session ----
    // A primary token of the logged-on user: the first active session in the system's list, else
    // the last listed one. The token closes itself when dropped. On failure lastError() says why.
    static bool GetSessionUserToken(platform::UserToken& token);
    // True when the service runs under the system profile; once true it stays true.
    static bool isSystemAccount();
    // A special folder (platform::folderid) of the service's own profile, or of the console user
    // when the service runs under the system profile; path is a UTF-8 host path.
    static bool SHGetSpecialFolderPathWrapper(std::string& path, int folderId, bool create);
    // The longest wait for a started program's end.
    static constexpr std::chrono::milliseconds kUserProgramWait{std::chrono::minutes(10)};
    // Starts a command line (program path unquoted at its head) as the logged-on user, with the
    // user's environment and the service's current folder. programPath, when given, is the
    // program the head names (so a path with blanks starts that program and no other); otherwise
    // the program is found from the head by the system's rule. With wait set, waits up to
    // waitTimeout for the end and gives its exit code (platform::kStillActive when it still runs).
    static bool StartProcessAsCurrentUser(const std::u16string& commandLine, bool wait, std::uint32_t& exitCode,
                                          const std::string& programPath = {},
                                          std::chrono::milliseconds waitTimeout = kUserProgramWait);
    // The command lines of the product client and of the PC suite. Values from outside are quoted
    // so that the program receives each of them as one argument, unchanged.
    static std::string kapoCommandLine(const std::string& exePath, const std::string& host, const std::string& name,
                                       int seq, bool usb);
    static std::string tarnboxCommandLine(const std::string& exePath, const std::string& host,
                                          const std::string& name, int seq, const std::string& m,
                                          const std::string& i, bool usb, bool a, const std::string& account);
    // Start the product client / the PC suite as the logged-on user without waiting; the outcome
    // is only logged.
    static void startKapo(const std::string& exePath, const std::string& host, const std::string& name, int seq,
                          bool usb);
    static void startTarnbox(const std::string& exePath, const std::string& host, const std::string& name, int seq,
                             const std::string& m, const std::string& i, bool usb, bool a, const std::string& account);
    // The system error code of the calling thread's last failed session or process call.
    static std::uint32_t lastError();
    static void setLastError(std::uint32_t error);
};

}  // namespace osko
