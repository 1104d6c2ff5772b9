/*
 * Keeps the service's settings in the emulated registry and in small files: install paths, a
 * device id, hotspot values, an ini lookup and the user's autostart flag. Registry access goes
 * through one accessor, after a test that a platform is installed or a lookup that needs one. File
 * reads meet in one routine that takes over an open descriptor, so the two public readers differ
 * only in how they open the file and whether they lock it. Failures come back as false, an empty
 * text or nullopt, mostly with a log line. State shared between calls is the cached manufacturer
 * and product name, held under a mutex.
 */
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Util/IniFileConfiguration.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "Utils/LogMacros.h"
#include "Utils/RegistryRead.h"
#include "platform/Platform.h"
#include "platform/safe_files.h"
#include "platform/utf.h"

namespace osko {
namespace {

using platform::RegHive;
using platform::RegKey;
using platform::RegStatus;
using platform::RegType;
using platform::RegView;

constexpr std::size_t kInstPathMaxBytes = 128;
// A limit in bytes, not characters: at two bytes a unit, 256 bytes are 128 UTF-16 units.
constexpr std::size_t kApValueMaxBytes = 256;
// Applies to newly drawn ids only; a stored id is returned at whatever length it has.
constexpr std::size_t kDeviceIdLength = 6;

// Asks for the current platform at each call instead of keeping a reference. Test
// platform::isInstalled() before the first use, as readInstallPath does.
platform::IRegistry& reg() { return platform::current().registry; }

// The hotspot values live in the 32-bit view on x64 and Itanium, natively elsewhere.
constexpr RegView apView() {
#if defined(__x86_64__) || defined(__ia64__)
    return RegView::Wow64_32;
#else
    return RegView::Native;
#endif
}

// "InstPath" of an install key, read with a 128-byte limit: in its narrow form (at most 127
// bytes and the terminator) or in its wide form (at most 63 UTF-16 units and the terminator).
bool readInstallPath(const char* keyPath, const char* exe, bool wide, std::string& fullPath, std::string& folder) {
    if (!platform::isInstalled()) return false;
    const RegKey key{RegHive::LocalMachine, keyPath, RegView::Wow64_32};
    if (reg().keyExists(key) != RegStatus::Ok) return false;
    auto value = wide ? registry::queryWide(key, "InstPath", kInstPathMaxBytes)
                      : registry::queryNarrow(key, "InstPath", kInstPathMaxBytes);
    if (!value) return false;
    // Appended, not assigned, so folder has to come in empty; text already in it would end up in
    // front of both results. With "C:/A" stored and "kapo.exe" asked for, fullPath becomes
    // "C:/A/kapo.exe". Neither output is touched before this point, so a failed call leaves both
    // as they were.
    folder += *value;
    fullPath = folder + "/" + exe;
    return true;
}

// The tarnbox install wins over the kapo one, and each has its own suffix because the program lies
// at a different place below it. For getLuvrinPath a tarnbox folder "C:/T" gives
// "C:/T/LinkGlance/Luvrin.exe", a kapo folder "C:/K" gives "C:/K/Luvrin.exe". The result is empty
// when neither path can be read; whether the program file exists is not tested.
std::string windowProgramPath(const char* suiteSuffix, const char* clientSuffix) {
    std::string full, folder;
    if (Utils::getTarnboxInstallPath(full, folder)) return folder + suiteSuffix;
    full.clear();
    folder.clear();
    if (Utils::getKapoInstallPath(full, folder)) return folder + clientSuffix;
    return std::string();
}

// One UTF-16 unit per byte of the text, no terminator.
std::vector<std::uint8_t> widenBytes(const std::string& text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 2);
    for (unsigned char c : text) {
        // Low byte first: "ab" is stored as 61 00 62 00. Nothing is decoded, so the two UTF-8
        // bytes C3 A9 become two units, and lowBytes turns them back into the same two bytes.
        out.push_back(c);
        out.push_back(0);
    }
    return out;
}

// The low byte of every stored UTF-16 unit, a stored NUL unit included.
std::string lowBytes(const std::vector<std::uint8_t>& data) {
    std::string out;
    // The test on i + 1 drops an odd last byte: five bytes give two characters. High bytes are
    // discarded, so only units up to 0xFF survive the trip.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) out.push_back(static_cast<char>(data[i]));
    return out;
}

// Serves the log lines only; a caller that asks for the error gets the errno itself. Codes without
// a case of their own, such as EFBIG and EINVAL, are logged as 31.
int errnoToWin32(int e) {
    switch (e) {
        case ENOENT:
        case ENOTDIR: return 2;      // ERROR_FILE_NOT_FOUND
        case EACCES:
        case EPERM: return 5;        // ERROR_ACCESS_DENIED
        // flock with LOCK_NB fails this way when the lock is held through another open of the
        // file.
        case EWOULDBLOCK: return 32;  // ERROR_SHARING_VIOLATION
        case EISDIR: return 5;
        default: return 31;          // ERROR_GEN_FAILURE
    }
}

}  // namespace

bool Utils::getKapoInstallPath(std::string& fullPath, std::string& folder) {
    return readInstallPath("SOFTWARE\\kapo", "kapo.exe", false, fullPath, folder);
}

bool Utils::getTarnboxInstallPath(std::string& fullPath, std::string& folder) {
    return readInstallPath("SOFTWARE\\tarnbox", "tarnbox.exe", false, fullPath, folder);
}

// Wide counterpart of the two getters above. The same 128 bytes hold fewer characters here: an
// ASCII path of 100 characters fits the narrow read but needs 202 bytes in this one. An unknown
// kind returns false and leaves both outputs alone.
bool Utils::getInstalledClientPath(int kind, std::string& exePath, std::string& installDir) {
    switch (kind) {
        case kInstalledTarnbox: return readInstallPath("SOFTWARE\\tarnbox", "tarnbox.exe", true, exePath, installDir);
        case kInstalledKapo: return readInstallPath("SOFTWARE\\kapo", "kapo.exe", true, exePath, installDir);
        default: return false;
    }
}

std::string Utils::getLuvrinPath() { return windowProgramPath("/LinkGlance/Luvrin.exe", "/Luvrin.exe"); }

std::string Utils::getPelmatPath() { return windowProgramPath("/LinkGlance/Pelmat.exe", "/Pelmat.exe"); }

// Returns the stored id, or a random one that is saved for the next call. Where saving is
// impossible or the stored text is malformed, the random id is returned unsaved, so the next call
// draws another. The caller is not told which case it got.
std::vector<std::uint8_t> Utils::loadOrCreateDeviceId() {
    const std::string candidate = Utils::randomString(kDeviceIdLength);
    // Drawn before the registry is touched, because each early return below falls back on it.
    const std::vector<std::uint8_t> candidateBytes(candidate.begin(), candidate.end());
    if (!platform::isInstalled()) return candidateBytes;

    const RegKey osko{RegHive::LocalMachine, "SOFTWARE\\osko"};
    const RegKey kapo{RegHive::LocalMachine, "SOFTWARE\\osko\\kapo"};
    // A failure here is not final: the next step tries the subkey itself.
    if (reg().keyExists(osko) != RegStatus::Ok) reg().createKey(osko);
    if (reg().keyExists(kapo) != RegStatus::Ok && reg().createKey(kapo) != RegStatus::Ok) return candidateBytes;

    platform::RegValue v;
    // A missing value, or one of another type such as a Dword, skips this block and is replaced by
    // the candidate.
    if (reg().queryValue(kapo, "device_id", SIZE_MAX, v) == RegStatus::Ok &&
        (v.type == RegType::String || v.type == RegType::ExpandString)) {
        // The last UTF-16 unit must be zero. Six characters with their terminator take 6 * 2 + 2 =
        // 14 bytes; 13 bytes, or 12 without the zero unit, are refused.
        const bool terminated = v.data.size() >= 2 && v.data[v.data.size() - 2] == 0 && v.data.back() == 0;
        if (v.data.size() % 2 != 0 || !terminated) return candidateBytes;  // stored value left as it is
        const std::string stored = platform::regStringFromBytes(v.data);
        return std::vector<std::uint8_t>(stored.begin(), stored.end());
    }
    // The status is not looked at: when the write fails, the candidate still serves this call.
    reg().setValue(kapo, "device_id", RegType::String, platform::regStringBytes(candidate));
    return candidateBytes;
}

// The id's characters are returned as they are, with no conversion to hex digits, and end at the
// first zero byte: a stored "aB3xY9" comes back as "aB3xY9".
std::string Utils::getDevice_idAsHex() {
    const auto bytes = loadOrCreateDeviceId();
    std::string id;
    for (std::uint8_t b : bytes) {
        if (b == 0) break;
        id.push_back(static_cast<char>(b));
    }
    OSKO_LOG(2, "getDevice_idAsHex address: %s ", id.c_str());
    return id;
}

bool Utils::getApReg(std::string& name, std::string& passphrase) {
    // Must name the same key and view as setApReg, or values written there are not found here.
    const RegKey key{RegHive::LocalMachine, "SOFTWARE\\tarnbox", apView()};
    if (!platform::isInstalled() || reg().keyExists(key) != RegStatus::Ok) {
        OSKO_LOG(2, "Open SOFTWARE\\Tarnbox error");
        return false;
    }
    OSKO_LOG(2, "Open SOFTWARE\\Tarnbox success");
    platform::RegValue v;
    if (reg().queryValue(key, "Ssid", kApValueMaxBytes, v) != RegStatus::Ok) {
        OSKO_LOG(2, "Get error");
        return false;
    }
    // Set before the passphrase is read, so after a false return name may already be new while
    // passphrase is still the caller's old text.
    name = lowBytes(v.data);
    OSKO_LOG(2, "Get success");
    const RegStatus st = reg().queryValue(key, "Password", kApValueMaxBytes, v);
    if (st != RegStatus::Ok) {
        OSKO_LOG(2, "Get error, %d", registry::win32Error(st));
        return false;
    }
    passphrase = lowBytes(v.data);
    OSKO_LOG(2, "Get success");
    return true;
}

bool Utils::setApReg(std::string name, std::string passphrase) {
    const RegKey key{RegHive::LocalMachine, "SOFTWARE\\tarnbox", apView()};
    // Stored without a terminator on purpose of the round trip: lowBytes would hand a stored one
    // back as an extra NUL character. "ab" goes in as four bytes and comes out as two characters.
    const auto nameBytes = widenBytes(name);
    const auto passBytes = widenBytes(passphrase);
    // The key has to exist already; it is not created here.
    if (!platform::isInstalled() || reg().keyExists(key) != RegStatus::Ok) {
        OSKO_LOG(2, "Open SOFTWARE\\Tarnbox error");
        return false;
    }
    OSKO_LOG(2, "Open SOFTWARE\\Tarnbox success");
    if (reg().setValue(key, "Ssid", RegType::String, nameBytes) != RegStatus::Ok) {
        OSKO_LOG(2, "Set error");
        return false;
    }
    OSKO_LOG(2, "Set success");
    if (reg().setValue(key, "Password", RegType::String, passBytes) != RegStatus::Ok) {
        OSKO_LOG(2, "Set error");
        return false;
    }
    OSKO_LOG(2, "Set success");
    return true;
}

// True only when both values were written. The key must exist beforehand, and a failure on
// IGMPLevel ends the call before IGMPVersion is tried.
bool Utils::setIGMPReg() {
    // Only the emulated registry changes; the host's own network settings are never touched.
    const RegKey key{RegHive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"};
    if (!platform::isInstalled() || reg().keyExists(key) != RegStatus::Ok) {
        OSKO_LOG(2, "Open reg SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters error");
        return false;
    }
    OSKO_LOG(2, "Open reg SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters success");
    if (reg().setValue(key, "IGMPLevel", RegType::Dword, platform::regDwordBytes(2)) != RegStatus::Ok) {
        OSKO_LOG(2, "Set reg IGMPLevel error");
        return false;
    }
    OSKO_LOG(2, "Set reg IGMPLevel success");
    if (reg().setValue(key, "IGMPVersion", RegType::Dword, platform::regDwordBytes(3)) != RegStatus::Ok) {
        OSKO_LOG(2, "Set reg IGMPVersion error");
        return false;
    }
    OSKO_LOG(2, "Set reg IGMPVersion success");
    // The settings broadcast that follows the write has nothing to tell on this platform.
    OSKO_LOG(2, "SystemParametersInfo success");
    return true;
}

// Looks key up in switch_host.ini of the installed suite. A missing key, a missing file and a
// failed read all give an empty string, so the caller cannot tell them apart.
std::string Utils::getEnvironmentConfig(const std::string& key) {
    if (!platform::isInstalled()) return std::string();
    // The 32-bit branch is spelled out in the path here, where readInstallPath selects it through
    // the view.
    const RegKey regKey{RegHive::LocalMachine, "SOFTWARE\\WOW6432Node\\tarnbox"};
    platform::RegValue v;
    if (reg().queryValue(regKey, "InstPath", SIZE_MAX, v) != RegStatus::Ok) return std::string();
    if (v.type != RegType::String && v.type != RegType::ExpandString) return std::string();
    // The file names the connection center the service sends the account's token to: only one that
    // no other account could have written or put there is read.
    const auto path = suiteFile(platform::regStringFromBytes(v.data), "switch_host.ini");
    if (!path) return std::string();
    try {
        Poco::File file(path->string());
        // Loading a file that is not there makes Poco throw; this test keeps the ordinary case of
        // no file out of the handlers below.
        if (!file.exists() || !file.isFile()) return std::string();
        // Poco configurations are reference counted, hence AutoPtr rather than a standard smart
        // pointer.
        Poco::AutoPtr<Poco::Util::IniFileConfiguration> ini(new Poco::Util::IniFileConfiguration(path->string()));
        // getString also expands ${name} references to other properties. A circular reference
        // throws, which the last handler turns into an empty result.
        if (ini->hasProperty(key)) return ini->getString(key);
    } catch (const Poco::SyntaxException& e) {
        OSKO_LOG(2, "Failed to obtain environment configuration, %s", e.displayText().c_str());
    } catch (const std::exception&) {
        // Unreadable file or value: no configuration.
    }
    return std::string();
}

namespace {

// Reads an open file whole and closes it: a regular file of at most maxBytes, taken up to its
// first NUL. With lock the file is held exclusively while it is read, as far as other programs ask
// for the same. On failure error (when given) is the errno (EFBIG for a file that is too large).
bool readWholeFile(int fd, bool lock, std::size_t maxBytes, std::string& text, int* error) {
    // A negative fd is accepted, so callers can pass the result of open straight in, provided
    // errno is still the one open left. LOCK_NB makes a held lock fail at once instead of waiting.
    if (fd < 0 || (lock && ::flock(fd, LOCK_EX | LOCK_NB) != 0)) {
        // Taken before close, which may overwrite errno.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        if (error) *error = err;
        OSKO_LOG(2, "file open failed! GetLastError is: %d", errnoToWin32(err));
        return false;
    }
    OSKO_LOG(2, "file open success");
    struct stat st {};
    std::string buf;
    // fstat succeeds on a pipe or a folder and sets no errno. Clearing it first lets a refusal by
    // S_ISREG be reported as EINVAL instead of some older error.
    errno = 0;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    int err = ok ? 0 : (errno ? errno : EINVAL);
    // Tested before the buffer is sized, so an oversized file costs no memory. A file of exactly
    // maxBytes passes.
    if (ok && static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
        ok = false;
        err = EFBIG;
    }
    if (ok) {
        // Opened without blocking (a pipe would have waited for a writer); reads block again.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        buf.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        // One read may deliver less than asked: a 10-byte file can arrive as 4 bytes and then 6,
        // the second read starting at offset 4 of the buffer.
        while (got < buf.size()) {
            const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = n == 0;  // the file got shorter while it was read: take what is there
                err = errno;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        buf.resize(got);
        // A file that grew while it was read is no more readable than one that was too large.
        char more = 0;
        // Asks for one byte beyond the size fstat gave. Files that report size 0 yet deliver data,
        // as many under /proc do, therefore fail here with EFBIG rather than reading as empty.
        if (ok && got == buf.size() && ::read(fd, &more, 1) > 0) {
            ok = false;
            err = EFBIG;
        }
    }
    ::close(fd);
    if (!ok) {
        if (error) *error = err ? err : EIO;
        OSKO_LOG(2, "file read failed! GetLastError is: %d", errnoToWin32(err));
        return false;
    }
    // Without a NUL, find returns npos and substr takes everything; the five bytes "ab", NUL, "cd"
    // give "ab". text is assigned only here, so a failed read leaves the caller's string alone.
    text = buf.substr(0, buf.find('\0'));
    OSKO_LOG(2, "file read success");
    return true;
}

}  // namespace

bool Utils::fileRead(const std::filesystem::path& file, std::string& text, std::size_t maxBytes) {
    // O_NONBLOCK keeps open from hanging on a pipe without a writer, which the regular-file test
    // then refuses. The lock is exclusive although the file is only read, so two overlapping calls
    // on one file do not both succeed.
    return readWholeFile(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), true, maxBytes, text, nullptr);
}

bool Utils::fileReadBelow(const std::filesystem::path& base, const std::filesystem::path& relative,
                          std::size_t maxBytes, std::string& text, int* error) {
    // The folder the file lies in, reached without following a link below base.
    const int folder = relative.has_parent_path() ? platform::openFolderBelow(base, relative.parent_path())
                                                  : ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Stays -1 when the folder cannot be opened, which readWholeFile treats as a failed open.
    int fd = -1;
    if (folder >= 0) {
        // Opened relative to the folder's descriptor, so the path is not walked a second time.
        // O_NOFOLLOW refuses a link as the last component.
        fd = ::openat(folder, relative.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        // Closing the folder may change errno, and readWholeFile reports errno when fd is
        // negative, so the value from openat is put back.
        const int saved = errno;
        ::close(folder);
        errno = saved;
    }
    return readWholeFile(fd, false, maxBytes, text, error);
}

// Writes content from offset 0. Without clearFirst, what lies beyond the new content stays: "HEY"
// over "hello world" leaves "HEYlo world". Empty content with clearFirst simply empties the file.
bool Utils::fileWrite(const std::filesystem::path& base, const std::filesystem::path& relative,
                      const std::string& content, bool clearFirst) {
    const int fd = platform::openForAppendBelow(base, relative);
    if (fd < 0) {
        OSKO_LOG(2, "file open failed! GetLastError is: %d", errnoToWin32(errno));
        return false;
    }
    if (clearFirst && ::ftruncate(fd, 0) != 0) {
        OSKO_LOG(2, "Clear file data failed! GetLastError is: %d", errnoToWin32(errno));
        ::close(fd);
        return false;
    }
    // The content goes to the start of the file, not behind what it holds: the descriptor was
    // opened for appending, which would put every write at the end.
    const int flags = ::fcntl(fd, F_GETFL);
    // On Linux pwrite ignores its offset on a descriptor in append mode, so the loop below depends
    // on this flag being gone.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) {
        OSKO_LOG(2, "file open failed! GetLastError is: %d", errnoToWin32(errno));
        ::close(fd);
        return false;
    }
    OSKO_LOG(2, "file open success");
    std::size_t written = 0;
    while (written < content.size()) {
        // A short write is continued where it stopped: after 4 of 10 bytes, the next call writes 6
        // bytes at offset 4.
        const ssize_t n = ::pwrite(fd, content.data() + written, content.size() - written, static_cast<off_t>(written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A result of 0 sets no errno, so EIO is logged for it. Bytes written by earlier
            // rounds stay in the file.
            OSKO_LOG(2, "file write failed! GetLastError is: %d", errnoToWin32(n < 0 ? errno : EIO));
            ::close(fd);
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    OSKO_LOG(2, "file write success");
    return true;
}

// Local time with the fraction padded to nine digits, so 120 nanoseconds print as ".000000120";
// nullopt when stat fails.
std::optional<std::string> Utils::lastWriteTime(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    const std::tm tm = platform::toLocalTime(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec));
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, so January, stored as 0, prints as "01".
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%09ld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(st.st_mtim.tv_nsec));
    return std::string(text);
}

std::optional<std::string> Utils::lastWriteTimeOfDay(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    const std::tm tm = platform::toLocalTime(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec));
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(text);
}

// Compares the file's time text with storedTime and keeps the new one for the next call. An empty
// storedTime differs from any time, so a first call reports a change. On a false return both
// outputs are left untouched.
bool Utils::fileIsChange(const std::filesystem::path& file, bool& changed, std::string& storedTime) {
    const auto now = lastWriteTimeOfDay(file);
    if (!now) {
        OSKO_LOG(2, "file open fail\n");
        return false;
    }
    OSKO_LOG(2, "[Worker::getFileIsChange] file changed last time:%s\n", now->c_str());
    if (storedTime != *now) {
        storedTime = *now;
        OSKO_LOG(2, "file changed\n");
        changed = true;
    } else {
        changed = false;
    }
    return true;
}

// Answers from the cache once both texts are known; until then each call asks the registry again.
// The outputs are filled as a pair or not at all, so a caller should pass in the defaults it wants
// to keep.
void Utils::getDeviceCompanyAndModel(std::string& manufacturer, std::string& productName) {
    static std::mutex cacheMutex;
    static std::string cachedManufacturer, cachedProduct;
    // Held through the registry reads as well, so concurrent first callers wait for one lookup
    // instead of writing the static strings together.
    std::lock_guard lock(cacheMutex);
    if (!cachedManufacturer.empty() && !cachedProduct.empty()) {
        manufacturer = cachedManufacturer;
        productName = cachedProduct;
        return;
    }
    const RegKey key{RegHive::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\SystemInformation"};
    // No installed platform is treated as a missing key, which lets one branch log both cases.
    const RegStatus open = platform::isInstalled() ? reg().keyExists(key) : RegStatus::NotFound;
    if (open != RegStatus::Ok) {
        OSKO_LOG_TAGGED(writeLog, "Network", 2, "Failed to open registry key: %d", registry::win32Error(open));
        return;
    }
    platform::RegValue v;
    if (reg().queryValue(key, "SystemManufacturer", SIZE_MAX, v) == RegStatus::Ok) {
        cachedManufacturer = platform::regStringFromBytes(v.data);
    }
    if (reg().queryValue(key, "SystemProductName", SIZE_MAX, v) == RegStatus::Ok) {
        cachedProduct = platform::regStringFromBytes(v.data);
    }
    if (!cachedManufacturer.empty() && !cachedProduct.empty()) {
        manufacturer = cachedManufacturer;
        productName = cachedProduct;
    }
}

}  // namespace osko

namespace osko {

// True only when isUsbAutoStart is 1 in the session user's hive; each failure on the way counts as
// false. Asking can change the registry, because the two keys are created when they cannot be
// opened.
bool Utils::isAutoStartEnable() {
    platform::UserToken token;
    if (!GetSessionUserToken(token)) {
        OSKO_LOG(2, "GetSessionUserToken error  %d \n", static_cast<int>(lastError()));
        return false;
    }
    // The user's own hive stands in for impersonating the user and opening its current-user root.
    std::string user;
    std::uint32_t error = 0;
    if (!platform::current().sessions.tokenUserName(token, user, error)) {
        OSKO_LOG(2, "ImpersonateLoggedOnUser error  %d \n", static_cast<int>(error));
        return false;
    }
    const RegKey root{RegHive::Users, user};
    // A hive that does not exist is let through, since the loop below tries to create the keys
    // under it. Other errors end the call.
    if (const RegStatus st = reg().keyExists(root); st != RegStatus::Ok && st != RegStatus::NotFound) {
        OSKO_LOG(2, "RegOpenCurrentUser osko error %d \n", registry::win32Error(st));
        return false;
    }
    struct Level {
        const char* path;
        const char* name;
    };
    // Parent before child: the outer key is opened or created before the one inside it is tried.
    for (const Level level : {Level{"SOFTWARE\\osko", "osko"}, Level{"SOFTWARE\\osko\\kapo", "kapo"}}) {
        const RegKey key{RegHive::Users, user + "\\" + level.path};
        const RegStatus open = reg().keyExists(key);
        if (open == RegStatus::Ok) continue;
        OSKO_LOG(2, "Open %s error %d \n", level.name, registry::win32Error(open));
        if (const RegStatus created = reg().createKey(key); created != RegStatus::Ok) {
            OSKO_LOG(2, "Create %s error %d \n", level.name, registry::win32Error(created));
            return false;
        }
    }
    platform::RegValue v;
    // The limit of 4 is the size of a Dword in bytes.
    const RegStatus st = reg().queryValue({RegHive::Users, user + "\\SOFTWARE\\osko\\kapo"}, "isUsbAutoStart", 4, v);
    std::uint32_t value = 0;
    if (st == RegStatus::Ok && v.type == RegType::Dword && platform::regDwordFromBytes(v.data, value)) {
        OSKO_LOG(2, "query isUsbAutoStart sucess %d \n", static_cast<int>(value));
        // Numbers other than 1 count as off, 2 included.
        return value == 1;
    }
    // A value of another type is ERROR_INVALID_DATA.
    OSKO_LOG(2, "query isUsbAutoStart error = %d \n", st == RegStatus::Ok ? 13 : registry::win32Error(st));
    return false;
}

}  // namespace osko
