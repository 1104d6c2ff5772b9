#pragma once

#include <filesystem>
#include <string>

#include "Utils/LoggerHolder.h"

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

    // ---- old-log clean-up ----
    // The folder of the service's daily log files ("tarnbox/log/conn_service_log" under the PC
    // suite's data folder, or under the current drive without one). Empty when none is known.
    static std::filesystem::path getLogFolder();
    // Delete the "ConnService_", "ConnServiceBle_" and "ConnServicePing_" log files of that folder
    // whose date lies more than 7 days before today (local time).
    static void deleteOldLogFile();
    static void deleteOldBleLogFile();
    static void deleteOldPingLogFile();
};

}  // namespace osko
