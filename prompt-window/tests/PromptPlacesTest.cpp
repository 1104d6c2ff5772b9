// Where LinkGlance keeps its list and its lock: the places the session layer gave it, else the
// simulated profile under the state folder.
#include <gtest/gtest.h>

#include "PromptPlaces.h"
#include "platform/settings.h"

namespace fs = std::filesystem;

TEST(PromptPlaces, FollowTheSessionsPlacesWhenGivenAndTheStateFolderOtherwise) {
    platform::Settings settings = platform::Settings::withStateDir("/var/lib/harbo");
    settings.userName = "alice";
    settings.portCommand = 9300;
    struct Case {
        fs::path appData, runtimeDir, folder, lock;
    };
    const std::vector<Case> cases{
        // Nothing given (a start by hand): the simulated profile's places.
        {"", "", "/var/lib/harbo/users/alice/AppData/Roaming/LinkGlance",
         "/var/lib/harbo/sessions/alice/BaseNamedObjects/qlineEdit"},
        // The simulated sessions give the profile only.
        {"/var/lib/harbo/users/alice/AppData/Roaming", "", "/var/lib/harbo/users/alice/AppData/Roaming/LinkGlance",
         "/var/lib/harbo/sessions/alice/BaseNamedObjects/qlineEdit"},
        // A desktop session: the user's own folders.
        {"/home/alice/.config", "/run/user/1000", "/home/alice/.config/LinkGlance",
         "/run/user/1000/harbo/BaseNamedObjects/qlineEdit"},
        // A runtime folder of the caller's own (a test's environment) alone changes nothing.
        {"", "/run/user/1000", "/var/lib/harbo/users/alice/AppData/Roaming/LinkGlance",
         "/var/lib/harbo/sessions/alice/BaseNamedObjects/qlineEdit"},
        // Relative places are no places.
        {"relative/AppData", "run", "/var/lib/harbo/users/alice/AppData/Roaming/LinkGlance",
         "/var/lib/harbo/sessions/alice/BaseNamedObjects/qlineEdit"},
    };
    for (const auto& c : cases) {
        const PromptPlaces places = PromptPlaces::fromSettings(settings, "LinkGlance", c.appData, c.runtimeDir);
        EXPECT_EQ(places.appDataFolder.toStdString(), c.folder.string()) << c.appData;
        EXPECT_EQ(places.instanceLock, c.lock) << c.appData << " " << c.runtimeDir;
        EXPECT_EQ(places.answerUrl, "http://127.0.0.1:9300/");
    }
}
