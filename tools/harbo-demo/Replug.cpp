// "harbo-demo replug": the user pulls the demo's USB phone out and plugs it in again. The running
// service plays the world's phones; its USB phone watches for its "plugAgainFile" and takes it away
// when it plugs itself in again. Then the PC suite's prompt (a stand-in that notes its command line
// in usb-prompt.log) opens again and waits for the user's answer.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "DemoState.h"
#include "platform/sim_world_file.h"
#include "platform/sim_world_phones.h"

namespace demo {
namespace {

using nlohmann::json;

// How long the running service has to take the request, and then to open its prompt.
constexpr auto kTakeWait = std::chrono::seconds(5);
constexpr auto kPromptWait = std::chrono::seconds(15);
constexpr auto kPoll = std::chrono::milliseconds(100);

int fails(const std::string& what) {
    std::fprintf(stderr, "harbo-demo replug: %s\n", what.c_str());
    return 1;
}

struct UsbPhone {
    std::string name;
    std::filesystem::path plugAgainFile;
};

// The world's first USB phone that can be plugged in again, from a world this account trusts as
// the service does (nullopt with the refusal in refused).
std::optional<UsbPhone> replugablePhone(const std::filesystem::path& worldFile, std::string& refused) {
    const auto text = platform::sim::readSimWorldFile(worldFile, refused);
    if (!text) return std::nullopt;
    const json world = json::parse(*text, nullptr, false);
    if (!world.is_object() || !world.contains("phones") || !world["phones"].is_array()) return std::nullopt;
    for (const json& phone : world["phones"]) {
        if (!phone.is_object() || !phone.contains("usb") || !phone["usb"].is_object()) continue;
        const json& usb = phone["usb"];
        if (usb.contains("plugAgainFile") && usb["plugAgainFile"].is_string() && phone.value("name", json()).is_string()) {
            return UsbPhone{phone["name"].get<std::string>(), usb["plugAgainFile"].get<std::string>()};
        }
    }
    return std::nullopt;
}

std::uintmax_t sizeOf(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    return ec ? 0 : size;
}

}  // namespace

int replug(const Places& places, const platform::Settings& settings) {
    std::string refused;
    const auto phone = replugablePhone(places.world(), refused);
    if (!refused.empty()) return fails(refused);
    if (!phone) {
        return fails("the world " + places.world().string() +
                     " has no USB phone that can be plugged in again (\"plugAgainFile\" of its \"usb\"); delete it and "
                     "start scripts/run.sh to seed the demo's world again");
    }
    const std::uintmax_t promptsBefore = sizeOf(places.usbPromptLog());
    // The request: a new file of this account (an existing one is a request not yet taken), made
    // and taken back only in the folder the service's phone judges, never through a link.
    std::string why;
    const int folder = platform::sim::openWorldFileFolder(phone->plugAgainFile, &why);
    if (folder < 0) return fails("the \"plugAgainFile\" " + phone->plugAgainFile.string() + " is refused: " + why);
    const std::string name = phone->plugAgainFile.filename().string();
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
        const std::string reason = std::strerror(errno);
        ::close(folder);
        return fails(phone->plugAgainFile.string() + ": " + reason);
    }
    if (fd >= 0) ::close(fd);

    const auto taken = [&] {
        struct stat st {};
        return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    };
    for (auto until = std::chrono::steady_clock::now() + kTakeWait; !taken() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(kPoll);
    }
    const bool wasTaken = taken();
    struct stat left {};
    if (!wasTaken && ::fstatat(folder, name.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(left.st_mode) &&
        left.st_uid == ::geteuid()) {
        ::unlinkat(folder, name.c_str(), 0);
    }
    ::close(folder);
    if (!wasTaken) {
        return fails("no service plays the demo's world on " + places.state.string() +
                     " (scripts/run.sh runs it): nothing was plugged in");
    }
    std::printf("harbo-demo replug: \"%s\" was pulled out and plugged in again\n", phone->name.c_str());
    std::fflush(stdout);

    // The service asks the phone over MTP and opens the PC suite's prompt.
    for (auto until = std::chrono::steady_clock::now() + kPromptWait;
         sizeOf(places.usbPromptLog()) <= promptsBefore && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(kPoll);
    }
    if (sizeOf(places.usbPromptLog()) <= promptsBefore) {
        std::printf("harbo-demo replug: the PC suite's prompt did not open within %lld s (the service's log says why)\n",
                    static_cast<long long>(kPromptWait.count()));
        return 1;
    }
    std::string line;
    {
        std::ifstream in(places.usbPromptLog());
        in.seekg(static_cast<std::streamoff>(promptsBefore));
        std::getline(in, line);
    }
    std::printf("harbo-demo replug: the prompt is open and waits 20 s for the user's answer: %s\n"
                "  curl -sS -w '\\n' --data-binary '{\"event\":\"UsbAgree\",\"args\":[]}' http://127.0.0.1:%u/\n",
                line.c_str(), static_cast<unsigned>(settings.portCommand));
    return 0;
}

}  // namespace demo
