#pragma once

// The demo's state in a state folder: where its parts lie, what its phones and account are. Shared by
// "harbo-demo seed", which makes what is missing, and "harbo-demo center", which serves it.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/settings.h"

namespace demo {

// The folders of the run, from its settings and its emulated registry (the PC suite's data and
// install folders, which the seed script registers first).
struct Places {
    std::filesystem::path state;    // HARBO_STATE_DIR
    std::filesystem::path data;     // the PC suite's data folder ("AppData")
    std::filesystem::path install;  // the PC suite's install folder ("InstPath")

    std::filesystem::path world() const { return state / "sim-world.json"; }
    std::filesystem::path reports() const { return state / "demo"; }
    // The file that plugs the demo's USB phone in again (its "plugAgainFile" in the world), and
    // what the PC suite's stand-in prompt notes of each start.
    std::filesystem::path usbPlugAgain() const { return reports() / "usb-plug-again"; }
    std::filesystem::path usbPromptLog() const { return reports() / "usb-prompt.log"; }
    std::filesystem::path accountDatabase() const { return data / "tarnbox" / "database" / "Config.db"; }
    // The stand-in connection center: its certificate and key, what it lists, its address once it listens.
    std::filesystem::path center() const { return state / "demo-center"; }
    std::filesystem::path centerCertificate() const { return center() / "center.pem"; }
    std::filesystem::path centerKey() const { return center() / "center.key"; }
    std::filesystem::path centerList() const { return center() / "center.json"; }
    std::filesystem::path centerUrl() const { return center() / "center.url"; }
    // The PC suite's file that names the connection center.
    std::filesystem::path suiteHostFile() const { return install / "switch_host.ini"; }
};

// Reads the places; nullopt with error when a folder is not registered, or when the PC suite's
// folders are refused (refusedFolder).
std::optional<Places> placesOf(const platform::Settings& settings, std::string& error);

// Makes the folder where it is missing (0700) and judges it (platform::makeFolderOnlyFor for this
// account): empty when the demo may write there; else one line naming the folder that failed and
// who can change it.
std::string refusedFolder(const std::filesystem::path& folder);

// The signed-in demo account as the PC suite's database holds it.
struct Account {
    std::string openId;
    std::string token;
};
// The first user of the database; nullopt when there is none or it cannot be read.
std::optional<Account> readAccount(const std::filesystem::path& database);

// Writes text into a new file of its folder, mode 0600, without following a link, and renames it
// over path; false with error.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& text, std::string& error);

// "YYYY-MM-DD HH:MM:SS", local time.
std::string localTimeNow();

int seed(const Places& places);
int center(const Places& places, const platform::Settings& settings);
int replug(const Places& places, const platform::Settings& settings);

}  // namespace demo
