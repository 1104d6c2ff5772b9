#include "FuzzPlatform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <fstream>

#include "Utils/Utils.h"
#include "platform/registry.h"

class FuzzPlatform::Discard final : public platform::IDebugOutput, public platform::IEventLog {
public:
    void write(std::string_view) override {}
    void reportInfo(const std::string&, const std::string&) override {}
};

namespace {

// A TCP socket bound to an ephemeral port of 127.0.0.1 and never put to listen: connecting to
// that port is refused for as long as the socket stays open.
int bindRefusingSocket(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

FuzzPlatform::FuzzPlatform(const std::function<void(platform::Settings&)>& adjust,
                           const std::function<void(platform::PlatformHost&)>& customise)
    : discard_(std::make_unique<Discard>()) {
    std::uint16_t refused = 0;
    refusingSocket_ = bindRefusingSocket(refused);
    FUZZ_CHECK(refusingSocket_ >= 0);
    test_ = std::make_unique<platform::testing::TestPlatform>(
        [this, &customise](platform::PlatformHost& h) {
            h.useDebugOutput(*discard_);
            h.useEventLog(*discard_);
            if (customise) customise(h);
        },
        [&](platform::Settings& s) {
            s.bindAddress = "127.0.0.1";
            s.portCommand = refused;
            s.portKapo = refused;
            s.portTarnbox = refused;
            s.portUsage = refused;
            s.portPush = refused;
            s.portLan = refused;
            s.portSsdp = refused;
            // No discovery traffic leaves the machine: the multicast group is a loopback address.
            s.ssdpGroup = "127.0.0.1";
            if (adjust) adjust(s);
        });
    appData_ = stateDir() / "appdata";
    std::filesystem::create_directories(appData_ / "tarnbox");
    auto& reg = test_->platform().registry;
    const platform::RegKey key{platform::RegHive::LocalMachine, "SOFTWARE\\tarnbox", platform::RegView::Wow64_32};
    FUZZ_CHECK(reg.createKey(key) == platform::RegStatus::Ok);
    FUZZ_CHECK(reg.setValue(key, "AppData", platform::RegType::String, platform::regStringBytes(appData_.string())) ==
               platform::RegStatus::Ok);
    // The first line sets the log writer up; the lines of the run are formatted but not stored.
    osko::Utils::writeLog(2, "fuzz run in %s", stateDir().c_str());
    spdlog::set_level(spdlog::level::off);
}

FuzzPlatform::~FuzzPlatform() {
    test_.reset();
    if (refusingSocket_ >= 0) ::close(refusingSocket_);
}

bool writeFuzzFile(const std::filesystem::path& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}
