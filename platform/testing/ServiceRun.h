#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "LocalHttpSupport.h"
#include "TestPlatform.h"

namespace platform::testing {

// A TCP port of 127.0.0.1 free now.
std::uint16_t freeLoopbackPort();
// The account this process runs as.
std::string currentAccountName();
// Ends every program still running from below folder (a prompt nobody answered, a stand-in client).
void killProgramsUnder(const std::filesystem::path& folder);

// The PC's radios in a simulated world file: Bluetooth with its network adapter, a Wi-Fi
// interface and a hotspot with internet to share.
nlohmann::json simPcRadios();
// The connection center's "/device/list" reply: one phone of the account (openId), reachable on
// its LAN address. Its business id's first four bytes ("pock") make its id, "706f636b".
nlohmann::json rememberedPhoneList(const std::string& openId, const std::string& address);

// A PC client's local server: records what it is sent and answers as the PC suite does when free.
struct FakeClient {
    localhttp::FakeHttpPeer peer{[](const localhttp::FakeHttpPeer::Seen& seen) {
        if (seen.uri.rfind("/isConnectBusy", 0) == 0)
            return localhttp::FakeHttpPeer::Answer{200, R"({"code":"000000","data":{"isConnectBusy":false}})"};
        return localhttp::FakeHttpPeer::Answer{200, R"({"code":"000000"})"};
    }};
    bool saw(const std::string& uri) const;
};

// One run of the built service (a console run, as the user runs it) on a state folder of its own,
// with a simulated world file and fake PC clients. The command port is given to the service
// rather than left to it: the programs it starts for the user (LinkGlance) answer on the port of
// its settings.
class ServiceRun {
public:
    ServiceRun(std::string servicePath, std::string regPath);
    // Kills the service and whatever still runs from the state folder.
    ~ServiceRun();
    ServiceRun(const ServiceRun&) = delete;
    ServiceRun& operator=(const ServiceRun&) = delete;

    const std::filesystem::path& state() const { return state_.path(); }
    std::filesystem::path report() const { return state_.path() / "phones.jsonl"; }
    std::map<std::string, std::string>& env() { return env_; }
    const std::string& servicePath() const { return servicePath_; }
    std::uint16_t port() const { return port_; }
    int reg(std::vector<std::string> args);
    // Writes the world (with the phones' report in the state folder), registers the service and
    // starts it; false when it does not come to answer on its command port.
    bool start(nlohmann::json world);
    std::string log() const;
    std::string err() const { return service_ ? service_->err() : ""; }
    // One command on a connection of its own; the reply's payload, parsed.
    nlohmann::json call(const nlohmann::json& request) const;
    // What a phone received, in order.
    std::vector<nlohmann::json> received(const std::string& phone) const;
    // Sends the signal and waits for the service to end; its wait status, nullopt on time-out.
    std::optional<int> stop(int signal, std::chrono::milliseconds timeout);

    FakeClient kapo;
    FakeClient suite;

private:
    const std::string servicePath_;
    const std::string regPath_;
    TempDir state_;
    std::filesystem::path appData_ = state_.path() / "appdata";
    std::map<std::string, std::string> env_;
    std::unique_ptr<BackgroundProcess> service_;
    std::uint16_t port_ = 0;
};

}  // namespace platform::testing
