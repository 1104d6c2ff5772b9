#pragma once
// One run of the built harboService as a child process, for the end-to-end suites and the
// benchmarks: a state folder of its own, a free command port, fake PC-client servers, its log.

#include <sys/types.h>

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
#include "FakeConnectionCenter.h"
#include "LocalHttpSupport.h"
#include "TestPlatform.h"

namespace platform::testing {

// The ports the kernel hands out on its own (binding port 0), as this machine is set: the first and
// the last.
std::pair<unsigned, unsigned> ephemeralPorts();
// Whether a TCP socket can bind the port of 127.0.0.1 now.
bool loopbackPortFree(std::uint16_t port);
// A TCP port of 127.0.0.1 free now, for a program the test starts later to listen on. It lies
// outside the kernel's ephemeral range (and above the fixed ports the tests name), so no socket of
// the test's peers, which bind port 0, and no outgoing connection can take it before that program
// binds it; the ports one process is given do not repeat until the range has gone round. On a
// machine whose ephemeral range leaves no room (portsOutsideEphemeralRange), or none of whose ports
// there is free, it gives a free port of the kernel's own and says so once on standard error: a peer
// may then take it first.
std::uint16_t freeLoopbackPort();
// Where freeLoopbackPort chooses: the first port and how many, above the tests' fixed ports and
// outside the kernel's ephemeral range as this machine sets it; nullopt where that leaves too few,
// with `why` (when given) naming the range.
std::optional<std::pair<std::uint16_t, unsigned>> portsOutsideEphemeralRange(std::string* why = nullptr);
// The account this process runs as.
std::string currentAccountName();
// The account a test's user session belongs to: the test's own, or, when the test runs as root,
// nobody (65534), since no program is started for a session of root's. Its uid and name.
std::pair<std::uint32_t, std::string> sessionAccount();
// Ends every program still running from below folder (a prompt nobody answered, a stand-in client).
void killProgramsUnder(const std::filesystem::path& folder);

// The PC's radios in a simulated world file: Bluetooth with its network adapter, a Wi-Fi
// interface and a hotspot with internet to share.
nlohmann::json simPcRadios();

// The PC's account as the PC suite tells the service of it; a remembered phone is the same
// account's and answers the PC's handshake with its open id.
inline const std::string kOpenId = "open-id-of-the-account";
inline const std::string kToken = "token-of-the-account";
// The connection center's "/device/list" reply: the demo's remembered phone, of the account
// (openId), reachable on its LAN address and, when bluetooth is given ("00:AA:01:01:00:01"), over
// its RFCOMM service at that Bluetooth address. Its business id's first four bytes ("pock") make its
// id, kRememberedId.
nlohmann::json rememberedPhoneList(const std::string& openId, const std::string& address,
                                   const std::string& bluetooth = {});
inline const std::string kRememberedId = "706f636b";

// A PC client's local server: records what it is sent and answers as the PC suite does when free.
struct FakeClient {
    localhttp::FakeHttpPeer peer{[](const localhttp::FakeHttpPeer::Seen& seen) {
        if (seen.uri.rfind("/isConnectBusy", 0) == 0)
            return localhttp::FakeHttpPeer::Answer{200, R"({"code":"000000","data":{"isConnectBusy":false}})"};
        return localhttp::FakeHttpPeer::Answer{200, R"({"code":"000000"})"};
    }};
    bool saw(const std::string& uri) const;
};

// One run of the service (a console run, as the user runs it) on a state folder of its own, with
// fake PC clients. The command port is given to the service rather than left to it: the programs
// it starts for the user (LinkGlance) answer on the port of its settings.
class BuiltServiceRun {
public:
    // simulatedWorld: the run plays the PC of a world file (start(world)); without it the service
    // runs on the machine's system services (start()).
    BuiltServiceRun(std::string servicePath, std::string regPath, bool simulatedWorld = true);
    // Kills the service and whatever still runs from the state folder.
    ~BuiltServiceRun();
    BuiltServiceRun(const BuiltServiceRun&) = delete;
    BuiltServiceRun& operator=(const BuiltServiceRun&) = delete;

    // An account gets a home of its own in the state folder for this run (the test's own account
    // unless another uid is named): the service runs in a mount namespace of its own whose user
    // database (/etc/passwd) gives the account that home, so what the service and the programs it
    // starts for the account's session write into the account's folders stays in the test's
    // folder. The home belongs to the account. The home's path.
    std::filesystem::path giveAccountAHome(std::optional<std::uint32_t> uid = std::nullopt);
    // Lets the account of uid reach the state folder (not list or change it), as programs started
    // for it must reach their files below it.
    void openStateFolderTo(std::uint32_t uid);

    const std::filesystem::path& state() const { return state_.path(); }
    std::filesystem::path report() const { return state_.path() / "phones.jsonl"; }
    std::map<std::string, std::string>& env() { return env_; }
    const std::string& servicePath() const { return servicePath_; }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return service_ ? service_->pid() : -1; }
    int reg(std::vector<std::string> args);
    // Writes the world (with the phones' report in the state folder), registers the service and
    // starts it; false when it does not come to answer on its command port.
    bool start(nlohmann::json world);
    // Registers the service and starts it on the environment as it stands.
    bool start();
    // Each start of the service hands it fd (a listening socket of the test's) as the service
    // manager passes a socket unit's: as descriptor 3, named by LISTEN_FDS and LISTEN_PID (the
    // service's own pid, or with forAnotherProcess that of another process). handOver: the next
    // start alone has it, and the test's descriptor is closed once the service is started, so
    // that the service's copy is the socket's only one.
    void passListener(int fd, bool forAnotherProcess = false, bool handOver = false);
    // Starts the service again on its registration, as the service manager does after it ended;
    // the caller waits for what it needs of the new run.
    void relaunch();
    std::string log() const;
    std::string err() const { return service_ ? service_->err() : ""; }
    // One command on a connection of its own; the reply's payload, parsed.
    nlohmann::json call(const nlohmann::json& request) const;
    // What a phone received, in order.
    std::vector<nlohmann::json> received(const std::string& phone) const;
    // Sends sig and waits at most bound for the service's end: its wait status, nullopt when it
    // still runs (or none runs).
    std::optional<int> signalAndWait(int sig, std::chrono::milliseconds bound);
    // The same, and the run is over once the service ended.
    std::optional<int> stop(int sig, std::chrono::milliseconds bound);

    FakeClient kapo;
    FakeClient suite;

private:
    const std::string servicePath_;
    const std::string regPath_;
    TempDir state_;
    std::filesystem::path appData_ = state_.path() / "appdata";
    std::filesystem::path worldFile_ = state_.path() / "sim-world.json";
    std::map<std::string, std::string> env_;
    std::vector<FileOverlay> overlays_;
    std::unique_ptr<BackgroundProcess> service_;
    std::uint16_t port_ = 0;
    int passedFd_ = -1;
    bool passedToAnother_ = false;
    bool handOver_ = false;
};

// The remembered phones' road around a run: a connection center that lists the phone at its
// address, named in the PC suite's "switch_host.ini" and trusted through the service's CA setting;
// the PC suite, which knows the PC's device id and agrees to a phone's request to connect; a LAN
// port of the run's own, on which the PC dials the phone.
struct RememberedRoad {
    RememberedRoad(BuiltServiceRun& run, const std::string& phoneAddress, const std::string& phoneBluetooth = {});
    // The PC's LAN in the world file: the phones' addresses (127.0.24.x) lie in the subnet of its
    // Ethernet adapter, as the address of a phone the PC dials must (the adapter's own address ends
    // in .1, so the service runs no discovery on it).
    static nlohmann::json lanAdapter();
    // Once the started service listens for account events (the end of its start-up), the user signs
    // in on the PC suite: the service reports the PC and fetches the account's phones. Empty when
    // done, else what went wrong.
    std::string signIn(BuiltServiceRun& run) const;

    centertest::FakeCenter center;
    std::uint16_t lanPort = freeLoopbackPort();
    bool registered = false;
};

}  // namespace platform::testing
