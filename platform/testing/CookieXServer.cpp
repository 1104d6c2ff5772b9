#include "CookieXServer.h"

#include <signal.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace platform::testing {
namespace {

namespace fs = std::filesystem;

// An X authority file of one MIT-MAGIC-COOKIE-1 entry for any host and display (FamilyWild with
// no display number), which the server loads and X clients take for whatever display they open.
void writeAuthority(const fs::path& file, const std::string& cookie) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const auto u16 = [&](std::size_t v) {
        out.put(static_cast<char>((v >> 8) & 0xff));
        out.put(static_cast<char>(v & 0xff));
    };
    const auto field = [&](const std::string& v) {
        u16(v.size());
        out.write(v.data(), static_cast<std::streamsize>(v.size()));
    };
    u16(65535);  // FamilyWild
    field("");
    field("");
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
    writeAuthority(authority_, randomCookie());
    // -displayfd: the server takes the first free display number and writes it to standard output,
    // so servers started side by side never clash. -noreset: a desktop's X server always has the
    // session's clients, so it never resets while a program starts on it; this one would reset
    // each time its last client (a test's look at its windows) leaves, and close the connections
    // that come meanwhile.
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-auth", authority_.string(), "-nolisten", "tcp",
                                 "-noreset", "-screen", "0", "800x600x24"},
        std::map<std::string, std::string>{}, (folder / "xvfb").string());
    for (int i = 0; i < 400; ++i) {
        const std::string out = process_->out();
        if (const auto end = out.find('\n'); end != std::string::npos) {
            const std::string number = out.substr(0, end);
            if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) {
                display_ = ":" + number;
                return;
            }
            break;
        }
        if (process_->wait(std::chrono::milliseconds(50)).has_value()) break;
    }
    throw std::runtime_error("the X server did not come up: " + process_->err());
}

CookieXServer::~CookieXServer() {
    if (process_ && process_->signal(SIGTERM)) process_->wait(std::chrono::seconds(5));
}

fs::path CookieXServer::wrongAuthority() const {
    const fs::path file = folder_ / "Xauthority-wrong";
    writeAuthority(file, randomCookie());
    return file;
}

}  // namespace platform::testing
