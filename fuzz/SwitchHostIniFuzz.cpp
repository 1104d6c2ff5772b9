// The PC suite's "switch_host.ini" in its install folder, where the connection center's address
// comes from: read by the configuration reader (Poco's INI reader), key by key, and what the
// center's client makes of the address.
#include <cstdint>
#include <filesystem>
#include <string>

#include "ConnectCenter/GatewayServer.h"
#include "FuzzPlatform.h"
#include "Utils/Utils.h"
#include "platform/registry.h"

namespace {

std::filesystem::path installFolder(FuzzPlatform& platform) {
    const std::filesystem::path folder = platform.stateDir() / "tarnbox install";
    std::filesystem::create_directories(folder);
    auto& reg = platform::current().registry;
    const platform::RegKey key{platform::RegHive::LocalMachine, "SOFTWARE\\WOW6432Node\\tarnbox"};
    FUZZ_CHECK(reg.createKey(key) == platform::RegStatus::Ok);
    FUZZ_CHECK(reg.setValue(key, "InstPath", platform::RegType::String, platform::regStringBytes(folder.string())) ==
               platform::RegStatus::Ok);
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzPlatform platform;
    static const std::filesystem::path folder = installFolder(platform);
    FUZZ_CHECK(writeFuzzFile(folder / "switch_host.ini", data, size));
    const std::string host = osko::Utils::getEnvironmentConfig("Tarnbox.ConnectionCenterHost");
    FUZZ_CHECK(host.size() <= size);
    (void)osko::Utils::getEnvironmentConfig("Other.Key");
    (void)osko::Utils::getEnvironmentConfig("");
    // The client takes any text as its base URL; only one that begins "https://" uses TLS.
    const GatewayServer center(host, GatewayServer::kTimeoutSeconds);
    FUZZ_CHECK(center.isHttps() == (host.rfind("https://", 0) == 0));
    return 0;
}
