/*
 * Works out the folder, the URL and the lock file from the settings and two environment variables.
 * The environment is read in one function and handed to the other, which only computes, so its
 * results depend on its arguments alone.
 */
#include "PromptPlaces.h"

#include <cstdlib>

#include "platform/settings.h"

namespace {

constexpr const char* kInstanceMutexName = "qlineEdit";

}  // namespace

PromptPlaces PromptPlaces::fromSettings(const platform::Settings& settings, const QString& programName,
                                        const std::filesystem::path& appData, const std::filesystem::path& runtimeDir) {
    PromptPlaces out;
    // An empty or relative path counts as not given.
    const bool given = appData.is_absolute();
    // With state folder /s, user ann and program P, the fallback leads to
    // /s/users/ann/AppData/Roaming/P.
    const std::filesystem::path roaming =
        given ? appData : settings.stateDir / "users" / settings.userName / "AppData" / "Roaming";
    out.appDataFolder = QString::fromStdString((roaming / programName.toStdString()).string());
    out.answerUrl = "http://127.0.0.1:" + std::to_string(settings.portCommand) + "/";
    // Named objects without a prefix live in the session's own namespace; a session here is its
    // user's.
    out.instanceLock = given && runtimeDir.is_absolute()
                           ? runtimeDir / "harbo" / "BaseNamedObjects" / kInstanceMutexName
                           : settings.stateDir / "sessions" / settings.userName / "BaseNamedObjects" / kInstanceMutexName;
    return out;
}

std::optional<PromptPlaces> PromptPlaces::fromEnvironment(const QString& programName, std::string& error) {
    const std::optional<platform::Settings> settings = platform::Settings::fromEnvironment(error);
    if (!settings) return std::nullopt;
    const char* appData = std::getenv("APPDATA");
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    // A path cannot be built from a null pointer, so an unset variable is passed on as an empty
    // string.
    return fromSettings(*settings, programName, appData ? appData : "", runtimeDir ? runtimeDir : "");
}
