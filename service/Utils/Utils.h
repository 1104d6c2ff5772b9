#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/LoggerHolder.h"
#include "platform/sessions.h"
#include "platform/manufacturer_data.h"
#include "platform/safe_files.h"

namespace osko {

// The service's family of helper functions.
class Utils {
public:
    // ---- logging ----
    // Writes one printf-formatted line to the main daily log (levels 2 to 5) and to the debugger
    // output (every level). Returns the composed line, empty when the log could not be set up. A
    // line that repeats within a minute is held and counted instead (Utils/LogRepeats.h).
    static std::string writeLog(const int& level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The same for a line that is written every time, never held as a repeat: one that tells what
    // came of something the user just did (a phone plugged in, a command), which a look at the log
    // right after must find, while no idle chore writes it.
    static std::string writeLogEachTime(const int& level, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    // The same for the BLE log, with a 1024-byte line buffer and no debugger output.
    static std::string writeBleLog(const int& level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Hands one finished line to one logger; braces in it are not interpreted.
    static void LOG(const int& level, LoggerHolder::Slot slot, const std::string& line);
    // Writes the counts of the repeats both writers hold (the run ends).
    static void flushLogRepeats();
    // (Re)creates the main or BLE logger under baseFolder (UTF-8), or under the PC suite's data
    // folder when baseFolder is empty. True when the logger was created.
    static bool initLogger(const std::string& baseFolder);
    static bool initBleLogger(const std::string& baseFolder);
    // The PC suite's data folder from the registry (HKLM "SOFTWARE\tarnbox" "AppData", 32-bit view);
    // empty when absent or longer than 63 characters.
    static std::string getAppDataFolder();
    // The same value read in its narrow form with a 128-byte limit; zero bytes are skipped.
    static std::string getAppDataFolderA();
    // The folder the PC suite's files ("tarnbox/...") lie under: the data folder, or, without one,
    // the root of the (emulated) current drive, where the system's rooted paths then land. The
    // data folder is judged first (suiteAccounts): its real path when it passes; as written when it
    // is missing or no folder (nothing there is read); when another account could change it, on
    // its way or itself, or it is reached through another account's link, the drive's root stands
    // in for it as when the value is absent, and the log says which folder and who (one line).
    static std::filesystem::path getAppDataRoot();
    // The service's own log folder, "tarnbox/log/conn_service_log" below the data folder
    // `appData` (a registry value): made where missing when `make` is set (its new folders given
    // to the data folder's owner) and judged (suiteAccounts), the data folder itself too.
    struct LogFolder {
        int fd = -1;                 // the very folder judged (close-on-exec, the caller's); -1: none
        std::filesystem::path path;  // its real path
        std::string refused;         // why the data folder was not used, when it was refused
    };
    // With fallBack, a data folder missing from the registry or refused gives the log folder below
    // the drive's root instead (the writers'); without, none (the crash report's). A data folder
    // that is missing and cannot be made, or is no folder, gives none either way (the writers then
    // try again at their next line). Never logs: the writers call it while they set themselves up.
    static LogFolder openLogFolder(const std::string& appData, bool make, bool fallBack);
    // The accounts that may change what the registry, a setting or the user's profile names of the
    // PC suite (its data and install folders, the files below them, the user's roaming files of
    // the suite) besides root: the service's own and the one the console user's programs run
    // under. Never logs.
    static platform::Accounts suiteAccounts();
    // The PC suite's file `relative` below `folder` ("Config.db", "historyPhone.json",
    // "switch_host.ini", the user's "config.json"), judged before it is read: the folder passes
    // platform::folderOnlyFor and the file platform::programSafeFor for suiteAccounts (a plain
    // file none but those can change, reached through no other account's link or folder). Its real
    // path, else nullopt; a file that is there but refused is logged (its path and who else can
    // change it), one that is missing is not.
    static std::optional<std::filesystem::path> suiteFile(const std::filesystem::path& folder,
                                                          const std::filesystem::path& relative);

    // ---- registry, install paths and configuration files ----
    // Install folders of the product client and the PC suite (HKLM "SOFTWARE\kapo" / "SOFTWARE\tarnbox"
    // "InstPath", 32-bit view, narrow form of at most 127 characters). The folder is appended to,
    // the full path is the folder + "/kapo.exe" or "/tarnbox.exe".
    static bool getKapoInstallPath(std::string& fullPath, std::string& folder);
    static bool getTarnboxInstallPath(std::string& fullPath, std::string& folder);
    // The same folders read as UTF-16 text of at most 63 characters (a 128-byte read), as the
    // PC suite's frontend and the prompt programs' lookup read them: kind kInstalledTarnbox or
    // kInstalledKapo, any other kind gives false. Appends and sets as above.
    static constexpr int kInstalledTarnbox = 1;
    static constexpr int kInstalledKapo = 2;
    static bool getInstalledClientPath(int kind, std::string& exePath, std::string& installDir);
    // The PC suite's window programs: from the suite's "LinkGlance" folder, else from the product
    // client's folder, else empty.
    static std::string getLuvrinPath();
    static std::string getPelmatPath();
    // The PC's 6-character device id, created and stored when missing.
    static std::vector<std::uint8_t> loadOrCreateDeviceId();
    // The device id itself (not a hexadecimal form).
    static std::string getDevice_idAsHex();
    // The user's own hotspot name and passphrase saved while the service's hotspot is in use.
    // One UTF-16 unit per byte of the text, no terminator. The passphrase is never logged.
    static bool getApReg(std::string& name, std::string& passphrase);
    static bool setApReg(std::string name, std::string passphrase);
    // IGMP level 2 and version 3 in the (emulated) TCP/IP parameters.
    static bool setIGMPReg();
    // The logged-on user's "isUsbAutoStart" switch: true only for a REG_DWORD equal to 1.
    static bool isAutoStartEnable();
    // One key ("Section.Name") of "switch_host.ini" in the PC suite's install folder, or empty; the
    // file is read only where suiteFile takes it.
    static std::string getEnvironmentConfig(const std::string& key);
    // The per-user files the service reads (the PC suite's "config.json", "historyPhone.json" and
    // "usbDeviceConfig.json") hold a few keys, or one short record per phone: a larger file is not
    // one of them, and is refused as unreadable rather than read into memory.
    static constexpr std::size_t kUserFileMaxBytes = 1024 * 1024;
    // The whole file, cut at its first NUL byte. Only a regular file of at most maxBytes is read (a
    // pipe or device planted at the name is refused without waiting for it).
    static bool fileRead(const std::filesystem::path& file, std::string& text, std::size_t maxBytes);
    // The same for a file below a folder a user can write: no link at any name below base is
    // followed (platform::openFolderBelow). Its callers take turns themselves: the file is not
    // locked. On failure error (when given) is the errno (ENOENT: no such file, EFBIG: larger than
    // maxBytes).
    static bool fileReadBelow(const std::filesystem::path& base, const std::filesystem::path& relative,
                              std::size_t maxBytes, std::string& text, int* error = nullptr);
    // Writes content from the start of the file below base (made with its folders when missing,
    // mode 0600), following no link below base (platform::openForAppendBelow); with clearFirst the
    // file is cut to nothing first, else bytes past the content stay. The file is closed on every path.
    static bool fileWrite(const std::filesystem::path& base, const std::filesystem::path& relative,
                          const std::string& content, bool clearFirst);
    // The file's full last-write time (local date, time and nanoseconds); nullopt when it cannot be read.
    static std::optional<std::string> lastWriteTime(const std::filesystem::path& file);
    // The file's last-write time of day in local time, "HH:MM:SS"; nullopt when it cannot be read.
    static std::optional<std::string> lastWriteTimeOfDay(const std::filesystem::path& file);
    // Compares the file's last-write time of day ("HH:MM:SS", local time) with storedTime and
    // stores the new one. False when the time cannot be read.
    static bool fileIsChange(const std::filesystem::path& file, bool& changed, std::string& storedTime);
    // The PC's manufacturer and model, cached once both are known; outputs unchanged otherwise.
    static void getDeviceCompanyAndModel(std::string& manufacturer, std::string& productName);
    // ---- text, encoding and hashing ----
    // Texts are UTF-8; UTF-16 appears only where a byte format needs it. The shortening helpers
    // count bytes, and a cut that would fall inside a UTF-8 sequence drops that whole sequence, so
    // a valid text stays valid (JSON built from it serialises) and never grows past its budget.

    // UTF-16 form of a UTF-8 text, up to its first NUL; empty when the text is not valid UTF-8.
    static std::u16string utf8ToWstring(const std::string& utf8);
    // Appends the UTF-8 form of a UTF-16 text, up to its first NUL, to out (callers pass it empty).
    // A lone surrogate becomes U+FFFD.
    static void wstringToUtf8(const std::u16string& wide, std::string& out);
    // One UTF-16 unit per byte, carrying the byte's value 0 to 255; no terminator.
    static std::u16string bytesToWstring(std::string bytes);
    // A number read the way C atoi reads one (leading blanks, an optional sign, the digits up to the
    // first other character, 0 without digits), clamped to the int range instead of overflowing.
    static long long atoiSaturated(std::string_view text);
    // Two lower-case hexadecimal digits per byte, no separators.
    static std::string bytesToHex(const std::uint8_t* bytes, std::size_t length);
    // The first 4 bytes of the SHA-256 digest of the text's bytes. False (out zeroed) only when
    // the digest cannot be computed.
    static bool sha256Hex(std::string text, std::array<std::uint8_t, 4>& out);
    // The whole SHA-256 digest of the text's bytes; nullopt when it cannot be computed.
    static std::optional<std::array<std::uint8_t, 32>> sha256Digest(std::string_view text);
    // When head + tail is less than the text's byte length: first head bytes, "****" when stars is
    // set, last tail bytes. Otherwise the text is left unchanged.
    static void abbreviate(std::size_t head, std::size_t tail, std::string& text, bool stars);
    // An account longer than 10 bytes keeps bytes 0 to 6 and 8 to 10.
    static void shortenAccount(std::string& account);
    // n characters from 0-9, A-Z, a-z; empty when no random source is available.
    static std::string randomString(std::size_t n);
    // A number from 1000 to 9998; false when no random source is available.
    static bool randomFourDigits(int& out);
    // The bytes of a received buffer up to its first zero byte.
    static std::string readIbufferAsString(std::span<const std::uint8_t> buffer);
    // The six low bytes of a 48-bit Bluetooth address as "XX:XX:XX:XX:XX:XX", most significant first.
    static std::string formatMacAddress(std::uint64_t address);
    // Logs what a frame of the classic Bluetooth channel means before it is sent (the tag values
    // of TvlTag); other tags log nothing. A passphrase in the value is masked.
    static void TagLogsOutstreams(std::int32_t tag, std::string value);
    // ---- old-log clean-up ----
    // The console user's log folder: "tarnbox/log/conn_service_log" under that user's roaming
    // application data (the service's own when it does not run under the system account). Empty
    // when none is known.
    static std::filesystem::path getLogFolder();
    // Delete the "ConnService_", "ConnServiceBle_" and "ConnServicePing_" log files whose date lies
    // more than 7 days before today (local time), in that folder and in the folder the loggers
    // write to (under the PC suite's data folder) when that is another one. No link below either
    // base folder is followed.
    static void deleteOldLogFile();
    static void deleteOldBleLogFile();
    static void deleteOldPingLogFile();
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
    // The same start without a wait, giving the started program (null on failure, logged).
    static std::shared_ptr<platform::IChildProcess> startUserProgram(const std::u16string& commandLine,
                                                                    const std::string& programPath = {});
    // The account the programs started for the logged-on user run under now (the user's account,
    // or the service's own when it cannot take another's); nullopt when none could be started.
    static std::optional<std::uint32_t> userProgramUid();
    // A value after a command-line switch ("--h=" + value): as it is, or quoted when it holds a
    // blank or a quote, so that splitting the line gives back exactly the value; empty stays empty.
    static std::string commandLineSwitchValue(const std::string& value);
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
    // ---- hand-off of a LAN phone to the PC suite ----
    // Posts the framed "nfcConection" event to the running PC suite; true when it answered with a
    // framed reply. The account is shortened in place.
    static bool SendPhoneInfoToTarnbox1(const std::string& phoneAddress, const std::string& phoneName,
                                        const std::string& medium, const std::string& phoneId, int seqNo,
                                        bool autoConnect, std::string& account, const std::string& deviceType,
                                        const std::string& phoneOpenId);
    // Starts the PC suite with the phone's data on its command line, without waiting.
    static void startTarnbox1(const std::string& program, const std::string& phoneAddress,
                              const std::string& phoneName, int seqNo, const std::string& medium,
                              const std::string& phoneId, bool usb, bool autoConnect, std::string account,
                              const std::string& deviceType, const std::string& phoneOpenId);
    // The system error code of the calling thread's last failed session or process call.
    static std::uint32_t lastError();
    static void setLastError(std::uint32_t error);

    // ---- Windows version and radios ----
    // True when the cached Windows build is 18362 or more (always with the Wi-Fi Direct override).
    static bool getWindowsVersion();
    // The process-wide cached Windows build: 1000000 when HKLM "SOFTWARE\osko\kapo"
    // "isEnableWiFiP2P" is a REG_DWORD 1, 0 below Windows 10, else the OS's build number. Filled
    // once, on first use, and kept for the life of the process; 0 without a platform.
    static std::int32_t getCachedWindowsBuild();
    // Fills the cache unless it is filled; the process entry calls it first thing.
    static void primeWindowsBuild();
    // Empties the cache, so a test can fill it again from another machine state. Built into the
    // test programs only (service/tests/TestHooks.cpp).
    static void resetWindowsBuildCacheForTest();
    // The running OS's revision for kind "inner", its build for any other kind; 0 when unknown.
    static int getOsVersion(std::string kind);
    // BLE is kept off on builds whose Bluetooth stack misbehaves: 22000 revisions 739 and 740,
    // 19042 revision 1766.
    static bool isBleDeniedOsBuild(int build, int revision);
    // Reads revision and then build of the running OS and applies the rule above: true when BLE may be used.
    static bool isBleAllowedOnThisOs();
    // The default Bluetooth adapter supports Low Energy and the central role.
    static bool supportBLE();
    // The default Bluetooth adapter's radio is on.
    static bool enableBLE();
    // Asks for the Bluetooth radio to be switched on; true when the request was allowed.
    static bool openBLE();
    // At least one WLAN interface exists, whatever its radio.
    static bool hasWlanInterface();
    // The first WLAN interface has a PHY whose software and hardware radio are on. The current
    // channel goes to channel when it can be read (otherwise channel is left alone).
    static bool enableWifi(int& channel);
    // Switches on the software radio of every disconnected WLAN interface; true when one succeeded.
    static bool openWifiRadio();
    // The Bluetooth version of the local radio's LMP version ("5.0" ...); empty without an answer.
    static std::string getBluetoothVersion();
    // The Bluetooth radio's first hardware id, or empty.
    static std::string getBluetoothRadioName();
    // The firewall of the current network profile is on; false when it cannot be asked.
    static bool isFirewallEnabled();

    // ---- network adapters and the PC's identity ----
    // An adapter's address counts only while the adapter is up, as on the desktop system, where an
    // adapter without its medium has no address.
    // The Bluetooth network adapter's 6-byte address, appended to address; false without one.
    static bool getRfcommAddress(std::vector<std::uint8_t>& address);
    // That address as "XX:XX:XX:XX:XX:XX" (upper case) or as 12 lower-case hex digits; empty without one.
    static std::string getRfcommAddressText();
    static std::string getRfcommAddressHex();
    // The Wi-Fi Direct adapter's address as "XX:XX:XX:XX:XX:XX", or empty.
    static std::string getWiFiDirect();
    // The PC's business id: the Bluetooth address in hex, else the first Wi-Fi or Ethernet
    // adapter's address in hex; id (passed empty) stays empty without either.
    static void getDeviceId(std::string& id);
    // The PC's computer name as the system's 16-unit computer-name buffer holds it: the host name
    // when it has fewer than 16 UTF-16 units; nullopt when it cannot be read or does not fit.
    static std::optional<std::string> getComputerNameBuffered();
    // The PC's host name (UTF-8), empty when it cannot be read. masked gets its display form
    // (head "****" tail for names longer than 5 bytes); left alone when the name cannot be read.
    static std::string getComputerName(std::string& masked);
    // Appends the first IPv4 address of every Ethernet and Wi-Fi adapter that has one; true when
    // a Cisco Secure Client virtual adapter has an address (a VPN is up).
    static bool listPhysicalAdapters(std::vector<std::string>& addresses);
    // One Ethernet or Wi-Fi adapter with an IPv4 address, as the connection center gets it.
    struct AdapterNetwork {
        std::string address;     // its first IPv4 address
        std::string mask;        // that address's mask
        std::string connection;  // on a Wi-Fi adapter the current WLAN connection's name, else empty
    };
    // The Wi-Fi and Ethernet adapters in the system's order, those without an address skipped.
    static std::vector<AdapterNetwork> listAdapterNetworks();
    // The profile name of the current Wi-Fi connection (UTF-8), or empty. Empty also when no
    // Wi-Fi adapter has an address other than the PC's own hotspot address (x.x.x.1).
    static void getWlanConnection(std::string& name);
    // The first WLAN interface's description, or empty.
    static std::string getWlanModel();
    // True when the PC has an Ethernet adapter; connected (passed false) becomes true when one has an address.
    static bool isWiredNetConnected(bool& connected);
    // A received advertisement is a candidate phone advertisement: its first manufacturer data
    // item under the maker's company identifier has 10 bytes or more.
    static bool checkManufacturerData(const std::vector<platform::BleManufacturerData>& manufacturerData);
    // ---- classic Bluetooth connections ----
    // A phone's or the PC's frame value as it may appear in the log: in a JSON object a
    // non-empty "psk" (a network passphrase) is replaced by "****"; other texts stay as they are.
    static std::string frameValueForLog(const std::string& value);
};

}  // namespace osko
