// harbo-demo: the parts of the demo that scripts/run.sh sets up beside harboService.
//
//   harbo-demo seed    makes what the demo's state folder lacks: the PC suite's account database
//                      with a signed-in demo account, the simulated world with a phone on each road,
//                      and the stand-in connection center's certificate and list
//   harbo-demo center  serves the stand-in connection center over HTTPS on 127.0.0.1 (an ephemeral
//                      port, named in the PC suite's "switch_host.ini") and the PC suite's local
//                      server on HARBO_PORT_TARNBOX, until SIGTERM, SIGINT or its parent's end
//   harbo-demo replug  pulls the demo's USB phone out of the running demo and plugs it in again, so
//                      the PC suite's prompt opens again; shows the prompt's command line
//   harbo-demo state-folder
//                      makes HARBO_STATE_DIR where it is missing and refuses it (exit 1, one line
//                      naming the folder and who can change it) as harboService does: one that an
//                      account other than this one and root could change; the scripts ask it before
//                      they write anything there
//   harbo-demo world  refuses (exit 1, one line naming the file and the account at fault) the run's
//                      simulated world (HARBO_SIM_WORLD, else the state folder's sim-world.json)
//                      when harboService would: one that an account other than this one and root
//                      could change or steer; the run script asks it before anything starts
//   harbo-demo folder DIR...
//                      makes each DIR where it is missing (0700) and refuses (exit 1, one line naming
//                      the folder and who can change it) one that an account other than this one
//                      and root could change, on its way or itself, or that is reached through
//                      another account's link: the seed script writes only into folders it asked
//                      about (the PC suite's folders the registry names among them)
//
// They read the run's settings (HARBO_STATE_DIR, the ports) and the PC suite's folders from the
// emulated registry, as harboService does.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "DemoState.h"
#include "platform/PlatformHost.h"
#include "platform/registry.h"
#include "platform/safe_files.h"
#include "platform/settings.h"
#include "platform/sim_world_file.h"
#include "platform/utf.h"

namespace demo {
namespace {

// A REG_SZ value of HKLM\SOFTWARE\tarnbox (32-bit view) as text; empty when missing.
std::string suiteFolder(platform::IRegistry& registry, const char* name) {
    const platform::RegKey key{platform::RegHive::LocalMachine, "SOFTWARE\\tarnbox", platform::RegView::Wow64_32};
    platform::RegValue value;
    if (registry.queryValue(key, name, 64 * 1024, value) != platform::RegStatus::Ok) return {};
    std::u16string wide;
    for (std::size_t i = 0; i + 1 < value.data.size(); i += 2) {
        const char16_t unit = static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
        if (unit == 0) break;
        wide.push_back(unit);
    }
    return platform::utf::utf16ToUtf8Lossy(wide);
}

}  // namespace

std::string refusedFolder(const std::filesystem::path& folder) {
    std::string why;
    if (platform::makeFolderOnlyFor(folder, static_cast<std::uint32_t>(::geteuid()), &why)) return {};
    return "the folder " + folder.string() + " is refused: " + why +
           " (the demo writes only into folders that only this account and root can change)";
}

std::optional<Places> placesOf(const platform::Settings& settings, std::string& error) {
    // Only the registry is needed: no simulated world, no system services.
    platform::Settings quiet = settings;
    quiet.systemServices = false;
    quiet.simWorldFile.clear();
    platform::PlatformHost host(quiet);
    platform::IRegistry& registry = host.install().registry;
    Places places;
    places.state = settings.stateDir;
    places.data = suiteFolder(registry, "AppData");
    places.install = suiteFolder(registry, "InstPath");
    if (places.data.empty() || places.install.empty()) {
        error = "the PC suite's folders (HKLM\\SOFTWARE\\tarnbox AppData and InstPath) are not registered in " +
                settings.registryDir().string() + " (scripts/demo-seed.sh registers them)";
        return std::nullopt;
    }
    // The demo writes into both (the account database, the center's address): judged first.
    for (const auto& folder : {places.data, places.install}) {
        if (std::string refused = refusedFolder(folder); !refused.empty()) {
            error = std::move(refused);
            return std::nullopt;
        }
    }
    return places;
}

std::optional<Account> readAccount(const std::filesystem::path& database) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return std::nullopt;
    }
    Account account;
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, "select openid, token from user limit 1", -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW) {
        const auto text = [&](int column) {
            const unsigned char* v = sqlite3_column_text(query, column);
            return v ? std::string(reinterpret_cast<const char*>(v)) : std::string();
        };
        account.openId = text(0);
        account.token = text(1);
    }
    sqlite3_finalize(query);
    sqlite3_close(db);
    if (account.openId.empty()) return std::nullopt;
    return account;
}

bool writeFileAtomically(const std::filesystem::path& path, const std::string& text, std::string& error) {
    const std::filesystem::path fresh = path.string() + ".new";
    ::unlink(fresh.c_str());  // a leftover of a run that ended halfway (a link there goes, not its target)
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = fresh.string() + ": " + std::strerror(errno);
        return false;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(fresh.c_str(), path.c_str()) != 0) {
        error = path.string() + ": " + std::strerror(errno);
        ::unlink(fresh.c_str());
        return false;
    }
    return true;
}

std::string localTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace demo

namespace {

// A refusal to standard error as one line holds it: the folders and files it names come from the
// settings and the command line, any byte in them.
void refuse(const std::string& line) { std::fprintf(stderr, "harbo-demo: %s\n", platform::settingsLine(line).c_str()); }

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc >= 2 ? argv[1] : "";
    if (command == "folder" && argc >= 3) {
        for (int i = 2; i < argc; ++i) {
            if (const std::string refused = demo::refusedFolder(argv[i]); !refused.empty()) {
                refuse(refused);
                return 1;
            }
        }
        return 0;
    }
    if (argc != 2 || (command != "seed" && command != "center" && command != "replug" && command != "state-folder" &&
                      command != "world")) {
        std::fprintf(stderr, "usage: harbo-demo seed | center | replug | state-folder | world | folder DIR...\n");
        return 2;
    }
    std::string error;
    const auto settings = platform::Settings::fromEnvironment(error);
    if (!settings) {
        refuse(error);
        return 2;
    }
    // Every command reads or writes the state folder: none works on one harboService refuses.
    if (const std::string refused = platform::refusedStateFolder(settings->stateDir); !refused.empty()) {
        refuse(refused);
        return 1;
    }
    if (command == "state-folder") return 0;
    if (command == "world") {
        const std::filesystem::path world =
            settings->simWorldFile.empty() ? settings->stateDir / "sim-world.json" : settings->simWorldFile;
        std::string refused;
        if (platform::sim::readSimWorldFile(world, refused)) return 0;
        refuse(refused);
        return 1;
    }
    const auto places = demo::placesOf(*settings, error);
    if (!places) {
        refuse(error);
        return 2;
    }
    if (command == "seed") return demo::seed(*places);
    if (command == "center") return demo::center(*places, *settings);
    return demo::replug(*places, *settings);
}
