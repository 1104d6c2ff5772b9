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
//   program's name, i.e. $HARBO_STATE_DIR/users/<HARBO_USER>/AppData/Roaming/LinkGlance, the same
//   profile folder the service's session layer gives that user;
// - the service's command API: http://127.0.0.1:<HARBO_PORT_COMMAND>/;
// - the lock file that stands for the session's named mutex "qlineEdit".
struct PromptPlaces {
    QString appDataFolder;
    std::string answerUrl;
    std::filesystem::path instanceLock;

    static PromptPlaces fromSettings(const platform::Settings& settings, const QString& programName);
    // From the environment; nullopt (with a readable error) when a setting is malformed.
    static std::optional<PromptPlaces> fromEnvironment(const QString& programName, std::string& error);
};
