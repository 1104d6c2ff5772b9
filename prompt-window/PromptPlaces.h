#pragma once

#include <QString>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {
struct Settings;
}

// Where LinkGlance keeps and sends things on this machine, from the run's settings:
// - its application-data folder: the user's roaming application-data folder followed by the
//   program's name. The session layer that starts it names that folder in APPDATA (a desktop
//   session's is the user's ~/.config); without it the simulated profile's,
//   $HARBO_STATE_DIR/users/<HARBO_USER>/AppData/Roaming, the same folder the simulated sessions
//   give that user;
// - the service's command API: http://127.0.0.1:<HARBO_PORT_COMMAND>/;
// - the lock file that stands for the session's named mutex "qlineEdit": in the user's runtime
//   folder ($XDG_RUNTIME_DIR/harbo/BaseNamedObjects) when the session layer gave both APPDATA and
//   XDG_RUNTIME_DIR, else under the state folder.
struct PromptPlaces {
    QString appDataFolder;
    std::string answerUrl;
    std::filesystem::path instanceLock;

    // appData, runtimeDir: APPDATA and XDG_RUNTIME_DIR of the environment (empty: not given).
    static PromptPlaces fromSettings(const platform::Settings& settings, const QString& programName,
                                     const std::filesystem::path& appData = {},
                                     const std::filesystem::path& runtimeDir = {});
    // From the environment; nullopt (with a readable error) when a setting is malformed.
    static std::optional<PromptPlaces> fromEnvironment(const QString& programName, std::string& error);
};
