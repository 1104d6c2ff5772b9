#include "PromptPlaces.h"

#include "platform/settings.h"

namespace {

constexpr const char* kInstanceMutexName = "qlineEdit";

}  // namespace

PromptPlaces PromptPlaces::fromSettings(const platform::Settings& settings, const QString& programName) {
    PromptPlaces out;
    const std::filesystem::path roaming = settings.stateDir / "users" / settings.userName / "AppData" / "Roaming";
    out.appDataFolder = QString::fromStdString((roaming / programName.toStdString()).string());
    out.answerUrl = "http://127.0.0.1:" + std::to_string(settings.portCommand) + "/";
    // Named objects without a prefix live in the session's own namespace; a session here is its
    // user's.
    out.instanceLock = settings.stateDir / "sessions" / settings.userName / "BaseNamedObjects" / kInstanceMutexName;
    return out;
}

std::optional<PromptPlaces> PromptPlaces::fromEnvironment(const QString& programName, std::string& error) {
    const std::optional<platform::Settings> settings = platform::Settings::fromEnvironment(error);
    if (!settings) return std::nullopt;
    return fromSettings(*settings, programName);
}
