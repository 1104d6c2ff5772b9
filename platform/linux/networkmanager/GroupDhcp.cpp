#include "GroupDhcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "Netlink.h"
#include "SystemFiles.h"
#include "../LinuxProcesses.h"
#include "platform/safe_files.h"
#include "platform/sessions.h"

namespace platform::networkmanager {
namespace {

constexpr const char* kLeaseFolder = "wfd";
// The addresses handed out (of the network served), and for how long; at most as many leases as a
// group has room for.
constexpr const char* kFirstClient = ".10";
constexpr const char* kLastClient = ".254";
constexpr const char* kMaskAndLease = ",255.255.255.0,1h";
constexpr const char* kMaxLeases = "32";
constexpr std::size_t kMaxGroupLeaseFile = 64 * 1024;
// After SIGKILL the program ends at once; this only bounds a process the kernel holds up.
constexpr std::chrono::milliseconds kKillBound{5000};
// The whole environment dnsmasq runs with, and is judged with.
constexpr const char* kServerPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

std::string errnoText(const char* what, int code) { return std::string(what) + ": " + std::strerror(code); }

// Waits for the child to end, at most `bound`; true once it has ended and is collected.
bool collectWithin(pid_t pid, int pidfd, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const int slice = static_cast<int>(std::min<std::int64_t>(left.count(), 100));
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, slice);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(slice, 10)));
        }
    }
}

// How startJudgedProgram starts dnsmasq once it has judged it: as this object's own child
// (spawnProgram), whose end stop() collects; no other process is listed or ended through it.
class ServerStart final : public IProcesses {
public:
    std::shared_ptr<IChildProcess> start(const ProcessStart& what, std::uint32_t& error) override;
    bool snapshot(std::vector<ProcessEntry>&, std::uint32_t& error) override {
        error = ENOSYS;
        return false;
    }
    bool terminateTree(std::uint32_t, std::uint32_t& error) override {
        error = ENOSYS;
        return false;
    }

    std::shared_ptr<ServerChild> started;
};

}  // namespace

// dnsmasq as the group's child: nobody but stop() collects its end, so until then its id names it
// and the signals reach no other process. Used from one thread at a time (GroupDhcp's start and stop).
class ServerChild final : public IChildProcess {
public:
    explicit ServerChild(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~ServerChild() override {
        if (pidfd_ >= 0) ::close(pidfd_);
    }
    ServerChild(const ServerChild&) = delete;
    ServerChild& operator=(const ServerChild&) = delete;

    std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
    // Whether it ended (its exit code tells nothing here: 0 once it has).
    std::optional<std::uint32_t> wait(std::chrono::milliseconds bound) override {
        if (!ended_) ended_ = collectWithin(pid_, pidfd_, bound);
        return ended_ ? std::optional<std::uint32_t>(0) : std::nullopt;
    }
    bool running() override { return !wait(std::chrono::milliseconds(0)); }
    bool terminate(std::uint32_t) override { return signal(SIGKILL); }
    // Sends the signal while it runs; false once it has ended.
    bool signal(int sig) {
        if (!running()) return false;
        ::kill(pid_, sig);
        return true;
    }

private:
    const pid_t pid_;
    const int pidfd_;  // -1 where the kernel has no pidfd_open
    bool ended_ = false;
};

namespace {

std::shared_ptr<IChildProcess> ServerStart::start(const ProcessStart& what, std::uint32_t& error) {
    const pid_t pid = spawnProgram(what, error);
    if (pid < 0) return nullptr;
    started = std::make_shared<ServerChild>(pid);
    return started;
}

}  // namespace

bool plainInterfaceName(const std::string& name) {
    return !name.empty() && name.size() <= 15 && name != "." && name != ".." &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) { return c > ' ' && c != '/' && c != 0x7f; });
}

bool addInterfaceAddress(const std::string& interfaceName, const std::string& address, int prefix,
                         std::chrono::milliseconds bound, std::string& error) {
    in_addr local{};
    if (!plainInterfaceName(interfaceName) || prefix < 0 || prefix > 32 ||
        ::inet_pton(AF_INET, address.c_str(), &local) != 1) {
        error = "not an interface and IPv4 address: " + interfaceName + " " + address;
        return false;
    }
    const unsigned index = ::if_nametoindex(interfaceName.c_str());
    if (index == 0) {
        error = errnoText(("no interface " + interfaceName).c_str(), errno);
        return false;
    }
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = static_cast<unsigned char>(prefix);
    ifa.ifa_scope = RT_SCOPE_UNIVERSE;
    ifa.ifa_index = index;
    NetlinkRequest request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, &ifa, sizeof ifa);
    const std::uint32_t mask = prefix == 0 ? 0 : htonl(~std::uint32_t{0} << (32 - prefix));
    in_addr broadcast{};
    broadcast.s_addr = local.s_addr | ~mask;
    request.add(IFA_LOCAL, &local, sizeof local);
    request.add(IFA_ADDRESS, &local, sizeof local);
    if (prefix < 31) request.add(IFA_BROADCAST, &broadcast, sizeof broadcast);
    const int code = request.send(NETLINK_ROUTE, bound);
    if (code == 0 || code == EEXIST) return true;
    error = code == ETIMEDOUT ? std::string("netlink: no answer in time")
                              : errnoText(("addressing " + interfaceName).c_str(), code);
    return false;
}

std::string leaseAddress(const std::string& leases, const std::string& hardwareAddress) {
    const std::string wanted = lowered(hardwareAddress);
    for (const auto& lease : dnsmasqLeases(leases)) {
        in_addr parsed{};
        if (lowered(lease.hardwareAddress) == wanted && ::inet_pton(AF_INET, lease.ip.c_str(), &parsed) == 1) {
            return lease.ip;
        }
    }
    return {};
}

GroupDhcp::GroupDhcp(Options options) : options_(std::move(options)) {
    if (!options_.addressInterface) {
        options_.addressInterface = [](const std::string& name, const std::string& address, int prefix,
                                       std::string& error) {
            return addInterfaceAddress(name, address, prefix, std::chrono::milliseconds(2000), error);
        };
    }
}

GroupDhcp::~GroupDhcp() { stop(); }

std::filesystem::path GroupDhcp::leaseFile(const std::string& interfaceName) const {
    return options_.stateFolder / kLeaseFolder / ("dnsmasq-" + interfaceName + ".leases");
}

bool GroupDhcp::running() const {
    std::lock_guard lock(mutex_);
    return server_ != nullptr;
}

bool GroupDhcp::start(const std::string& interfaceName, std::string& error) {
    stop();
    if (options_.program.empty() || options_.stateFolder.empty()) {
        error = "no DHCP server is configured";
        return false;
    }
    if (!plainInterfaceName(interfaceName)) {
        error = "not an interface name: " + interfaceName;
        return false;
    }
    // The lease folder: made and entered without following a link, the service's own, 0700.
    std::error_code ec;
    std::filesystem::create_directories(options_.stateFolder, ec);
    const int folder = makeFolderBelow(options_.stateFolder, kLeaseFolder);
    if (folder < 0) {
        error = errnoText(("the lease folder in " + options_.stateFolder.string()).c_str(), errno);
        return false;
    }
    struct stat st {};
    const bool own = ::fstat(folder, &st) == 0 && st.st_uid == ::geteuid() && ::fchmod(folder, 0700) == 0;
    // Leases of an earlier group of the same name are no addresses of this one.
    const std::string leaseName = leaseFile(interfaceName).filename().string();
    ::unlinkat(folder, leaseName.c_str(), 0);
    ::close(folder);
    if (!own) {
        error = "the lease folder in " + options_.stateFolder.string() + " is not the service's own";
        return false;
    }
    if (!options_.addressInterface(interfaceName, options_.network + ".1", kPrefix, error)) return false;

    std::vector<std::string> args{options_.program.string(),
                                  "--conf-file=/dev/null",
                                  "--keep-in-foreground",
                                  "--pid-file=",
                                  "--interface=" + interfaceName,
                                  "--bind-interfaces",
                                  "--except-interface=lo",
                                  // DHCP only: the group shares no network, so no DNS and no router.
                                  "--port=0",
                                  "--dhcp-option=3",
                                  "--dhcp-option=6",
                                  "--dhcp-range=" + options_.network + kFirstClient + "," + options_.network +
                                      kLastClient + kMaskAndLease,
                                  std::string("--dhcp-lease-max=") + kMaxLeases,
                                  "--dhcp-leasefile=" + leaseFile(interfaceName).string()};
    // Its own session, default signal handling, /dev/null as its streams, none of the service's
    // descriptors, the descriptor limit the service was given. It runs with the service's rights:
    // the file judged with the environment it runs with (everything it loads, every place its
    // loader looks) is the one that runs, or nothing does.
    ProcessStart start;
    start.program = args[0];
    start.argv = args;
    start.environment = std::vector<std::string>{kServerPath};
    const auto account = static_cast<std::uint32_t>(::geteuid());
    ServerStart starter;
    std::uint32_t code = 0;
    std::string refused;
    if (!startJudgedProgram(starter, std::move(start), account, code, refused)) {
        error = refused.empty() ? errnoText(("starting " + args[0]).c_str(), static_cast<int>(code))
                                : "the DHCP server " + args[0] + " is not started: " + refused +
                                      " (it must be a program that only " + onlyWho(account) +
                                      " can change, its folders included)";
        return false;
    }
    std::lock_guard lock(mutex_);
    server_ = std::move(starter.started);
    interface_ = interfaceName;
    return true;
}

void GroupDhcp::stop() {
    std::shared_ptr<ServerChild> server;
    {
        std::lock_guard lock(mutex_);
        server.swap(server_);
        interface_.clear();
    }
    if (!server) return;
    server->signal(SIGTERM);
    if (!server->wait(options_.stopBound)) {
        server->terminate(0);
        server->wait(kKillBound);
    }
}

std::string GroupDhcp::addressOf(const std::string& hardwareAddress) const {
    std::filesystem::path file;
    {
        std::lock_guard lock(mutex_);
        if (!server_) return {};
        file = leaseFile(interface_);
    }
    std::string leases;
    if (!readSystemFile(file, kMaxGroupLeaseFile, leases)) return {};
    return leaseAddress(leases, hardwareAddress);
}

}  // namespace platform::networkmanager
