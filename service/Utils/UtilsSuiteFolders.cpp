// The PC suite's folders as the registry and the user's profile name them, and the files below them,
// judged before the service reads, writes or runs anything there.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "Utils/LogMacros.h"
#include "Utils/Utils.h"
#include "platform/Platform.h"
#include "platform/safe_files.h"

namespace osko {
namespace {

namespace fs = std::filesystem;

const fs::path kServiceLogFolder = fs::path("tarnbox") / "log" / "conn_service_log";

// The nearest part of an absolute path that exists, and whether it is a folder; nullopt when the
// path cannot be looked at (not absolute, or another error than a missing name).
std::optional<std::pair<fs::path, bool>> nearestExisting(const fs::path& path) {
    if (!path.is_absolute()) return std::nullopt;
    fs::path at = path;
    struct stat st {};
    while (::stat(at.c_str(), &st) != 0) {
        if (errno != ENOENT || !at.has_relative_path()) return std::nullopt;
        at = at.parent_path();
    }
    return std::make_pair(at, S_ISDIR(st.st_mode));
}

// Whether a folder the rule refused is refused for what another account could do there (rather
// than because it is missing, no folder, or could not be made): a relative path (it names no place
// of its own), the folder itself when it is one, or the nearest folder of its path that exists when
// that one is refused too.
bool refusedForOthers(const fs::path& folder, const platform::Accounts& accounts) {
    if (!folder.is_absolute()) return true;
    const auto existing = nearestExisting(folder);
    if (!existing || !existing->second) return false;
    return existing->first == folder || !platform::folderSafeFor(existing->first, accounts);
}

std::string dataFolderRefusal(const std::string& appData, const std::string& why) {
    return "the PC suite's data folder " + appData + " (HKLM\\SOFTWARE\\tarnbox AppData) is not used: " + why +
           " (only root, the service's account and the console user may change it and the folders on its way); "
           "the drive's root stands in for it";
}

}  // namespace

fs::path Utils::getAppDataRoot() {
    if (!platform::isInstalled()) return {};
    const std::string folder = getAppDataFolder();
    const fs::path drive = platform::current().settings.driveRoot();
    if (folder.empty()) return drive;
    const auto accounts = suiteAccounts();
    std::string why;
    if (const auto real = platform::folderOnlyFor(folder, accounts, &why)) return *real;
    if (!refusedForOthers(folder, accounts)) return folder;
    OSKO_LOG(3, "%s", dataFolderRefusal(folder, why).c_str());
    return drive;
}

Utils::LogFolder Utils::openLogFolder(const std::string& appData, bool make, bool fallBack) {
    LogFolder out;
    if (!platform::isInstalled()) return out;
    const auto accounts = suiteAccounts();
    // The log folder below base, made and judged, the data folder on its way included; false with
    // why when it is refused, and with it the folder the refusal is to be told of (else nothing).
    const auto openBelow = [&](const fs::path& base, std::string& why, fs::path& judged) {
        judged = base;
        const auto real = make ? platform::makeFolderOnlyFor(base, accounts, &why) : platform::folderOnlyFor(base, accounts, &why);
        if (!real) return false;
        judged = *real / kServiceLogFolder;
        if (make) {
            // Nothing is made in a folder below the data folder that the rule refuses. What is made
            // is given to the data folder's owner (which the rule took: root, the service or the user).
            const auto existing = nearestExisting(judged);
            if (existing && existing->second && existing->first != judged &&
                !platform::folderOnlyFor(existing->first, accounts, &why)) {
                return false;
            }
            const int made = platform::makeFolderBelow(*real, kServiceLogFolder);
            if (made >= 0) ::close(made);
        }
        out.fd = platform::openFolderOnlyFor(judged, accounts, &why);
        if (out.fd < 0) return false;
        out.path = judged;
        return true;
    };
    std::string why;
    fs::path judged;
    if (!appData.empty()) {
        if (openBelow(appData, why, judged)) return out;
        if (!refusedForOthers(judged, accounts)) return out;
        out.refused = dataFolderRefusal(appData, why);
    }
    if (fallBack) openBelow(platform::current().settings.driveRoot(), why, judged);
    return out;
}

std::optional<fs::path> Utils::suiteFile(const fs::path& folder, const fs::path& relative) {
    const auto accounts = suiteAccounts();
    std::string why;
    if (const auto real = platform::folderOnlyFor(folder, accounts, &why)) {
        if (auto file = platform::programSafeFor(*real / relative, accounts, &why)) return file;
    }
    const fs::path file = folder / relative;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
    OSKO_LOG(3, "%s is not read: %s (only root, the service's account and the console user may change it and the "
                "folders on its way)",
             file.c_str(), why.c_str());
    return std::nullopt;
}

}  // namespace osko
