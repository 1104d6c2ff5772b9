#include "CookieXServer.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace platform::testing {
namespace {

namespace fs = std::filesystem;

// One entry of an X authority file: this host's display `number`, MIT-MAGIC-COOKIE-1.
void writeAuthority(const fs::path& file, const std::string& number, const std::string& cookie) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const auto u16 = [&](std::size_t v) {
        out.put(static_cast<char>((v >> 8) & 0xff));
        out.put(static_cast<char>(v & 0xff));
    };
    const auto field = [&](const std::string& v) {
        u16(v.size());
        out.write(v.data(), static_cast<std::streamsize>(v.size()));
    };
    u16(256);  // FamilyLocal
    field(host);
    field(number);
    field("MIT-MAGIC-COOKIE-1");
    field(cookie);
}

std::string randomCookie() {
    std::random_device random;
    std::string cookie(16, '\0');
    for (char& c : cookie) c = static_cast<char>(random() & 0xff);
    return cookie;
}

}  // namespace

CookieXServer::CookieXServer(const fs::path& folder) : folder_(folder), authority_(folder / "Xauthority") {
    fs::create_directories(folder);
    std::string last;
    for (int n = 150; n < 250; ++n) {
        const std::string number = std::to_string(n);
        if (fs::exists("/tmp/.X" + number + "-lock") || fs::exists("/tmp/.X11-unix/X" + number)) continue;
        writeAuthority(authority_, number, randomCookie());
        auto process = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{"/usr/bin/Xvfb", ":" + number, "-auth", authority_.string(), "-nolisten", "tcp",
                                     "-screen", "0", "800x600x24"},
            std::map<std::string, std::string>{}, (folder / ("xvfb-" + number)).string());
        // Up once its socket is there; a server that ends lost the number to another one.
        for (int i = 0; i < 400; ++i) {
            if (fs::exists("/tmp/.X11-unix/X" + number)) {
                process_ = std::move(process);
                display_ = ":" + number;
                return;
            }
            if (process->wait(std::chrono::milliseconds(50)).has_value()) break;
        }
        last = process->err();
    }
    throw std::runtime_error("no X server came up: " + last);
}

CookieXServer::~CookieXServer() {
    if (process_ && process_->signal(SIGTERM)) process_->wait(std::chrono::seconds(5));
}

fs::path CookieXServer::wrongAuthority() const {
    const fs::path file = folder_ / "Xauthority-wrong";
    writeAuthority(file, display_.substr(1), randomCookie());
    return file;
}

}  // namespace platform::testing
