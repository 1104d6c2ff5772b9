// LAN discovery over real multicast and real TCP. Every test runs in a network namespace of its own
// (NetNamespaceSupport.h): the PC's simulated adapter and the simulated phone are addresses of the
// namespace's loopback interface, so nothing leaves the namespace.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>

#include "AnotherAccount.h"
#include "DemoPhones.h"
#include "DeviceHandler/WlanDeviceObservers.h"
#include "EventTestSupport.h"
#include "NetNamespaceSupport.h"
#include "PayloadFrame.h"
#include "RequiredSkip.h"
#include "SSDPSocket/oskoAdapterManager.h"
#include "SimLanPhone.h"
#include "TestPlatform.h"
#include "Worker.h"
#include "WlanDevicesManager.h"
#include "platform/sim_adapters.h"
#include "platform/sim_world.h"

using nlohmann::json;
using platform::testing::ManualClock;
using platform::testing::TestPlatform;
using platform::testing::waitUntil;
using namespace std::chrono_literals;
namespace demo = platform::testing::demo;

namespace {

constexpr const char* kPcAddress = "10.77.0.2";
constexpr const char* kPhoneAddress = "10.77.0.3";
constexpr const char* kOtherAddress = "10.77.0.4";
constexpr std::uint16_t kSsdpPort = 2200;
constexpr std::uint16_t kLanPort = 10191;
constexpr const char* kGroup = "239.255.255.250";

platform::AdapterInfo simAdapter(const std::string& name, platform::AdapterType type, const std::string& address,
                                 bool up = true) {
    platform::AdapterInfo a;
    a.name = name;
    a.description = "Simulated " + name;
    a.type = type;
    a.mac = {0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(name.size())};
    if (!address.empty()) {
        platform::Ipv4Address ip;
        EXPECT_TRUE(platform::parseIpv4(address + "/24", ip));
        a.ipv4.push_back(ip);
    }
    a.status = up ? platform::AdapterStatus::Up : platform::AdapterStatus::Down;
    return a;
}

std::vector<platform::Ipv4Address> addressList(const std::string& address) {
    platform::Ipv4Address ip;
    EXPECT_TRUE(platform::parseIpv4(address + "/24", ip));
    return {ip};
}


// Everything that arrives on a stream socket until the peer closes it (bounded).
std::string readAll(int fd, std::chrono::milliseconds timeout = 10s) {
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[1024];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        all.append(buffer, static_cast<std::size_t>(n));
    }
    return all;
}

// Stands in for the Worker's request handler: reads the phone's request, answers "ok" and closes.
class RecordingHandler {
public:
    struct Request {
        std::string phoneAddress;
        std::string bytes;
    };
    oskoAdapter::RequestHandler handler() {
        return [this](std::string phoneAddress, int fd, std::chrono::steady_clock::time_point) {
            std::string bytes;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) > 0) {
                char buffer[1024];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n > 0) bytes.assign(buffer, static_cast<std::size_t>(n));
            }
            ::send(fd, "ok", 2, MSG_NOSIGNAL);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back({std::move(phoneAddress), bytes});
            }
            ::close(fd);
        };
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

class CountingObserver : public IOskoObserver {
public:
    void update() override { ++count; }
    std::atomic<int> count{0};
};

std::string phoneAdvert(const std::string& deviceId) {
    const json advert = {{"account", "13812345678"}, {"deviceId", deviceId}, {"deviceName", "osko Demo01"},
                         {"deviceType", "mobile"},   {"openId", "open-1"},   {"pcCustomizedData", "g"},
                         {"serviceRecord", "com.osko.tarnbox.SERVICE"}};
    return "NOTIFY * HTTP/1.1\r\ncompatGsonStr:" + SSDPSocket::base64Encode(advert.dump()) + "\r\n";
}

TEST(LanDiscovery, PcAndPhoneFindEachOtherOverMulticastAndThePhoneReachesTheListener) {
    RUN_IN_OWN_NETWORK_NAMESPACE("10.77.0.2/24", "10.77.0.3/24");
    ManualClock clock;
    const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1709622489));
    clock.setWall(wall);
    TestPlatform tp([&](platform::PlatformHost& host) {
        host.useClock(clock);
        host.simWorld().adapters().addAdapter(simAdapter("sim-eth", platform::AdapterType::Ethernet, kPcAddress));
    });
    WlanDevicesManager& store = *WlanDevicesManager::getInstance();
    store.clearDevices();
    CountingObserver observer;
    WlanDeviceObservers().add(&observer);
    platform::testing::SimLanPhone phone(kPhoneAddress, kGroup, kSsdpPort);
    ASSERT_TRUE(phone.ok());
    RecordingHandler handler;

    {
        oskoAdapterManager manager;
        manager.setInfo("TESTPC", "0a1b2c3d4e5f", "", "storage", "");
        manager.initAdapter(handler.handler());
        ASSERT_EQ(manager.adapterCount(), 1u);
        manager.detectAllStateChange();  // first pass: the listener starts
        ASSERT_TRUE(manager.adapterAt(0)->isListening());

        // The phone hears the PC's advert, byte for byte.
        manager.sendSSDP();
        char date[32];
        const std::tm local = platform::toLocalTime(wall);
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
        const auto advert = phone.receiveFrom(kPcAddress);
        ASSERT_TRUE(advert.has_value());
        EXPECT_EQ(*advert,
                  std::string("RESPONSE * HTTP/1.1\r\nDATE:") + date +
                      "\r\ncompatGsonStr:"
                      "eyJhY2NvdW50IjoiIiwiZGV2aWNlSWQiOiIwYTFiMmMzZDRlNWYiLCJkZXZpY2VOYW1lIjoiVEVTVFBDIiwiZGV2aWNlVHlw"
                      "ZSI6InBjIiwiZXh0cmEiOiJudWxsIiwib3BlbklkIjoiIiwicG9ydCI6MTAxOTEsInNlcnZpY2VSZWNvcmQiOiJjb20ub3Nr"
                      "by50YXJuYm94LlNFUlZJQ0UtLWNvbS5vc2tvLnNoYXJlLkNPTk5FQ1RfUEMifQ==\r\n");
        EXPECT_TRUE(tp.debugOutput().contains(
            "deviceIdLast was set to :, after this time ,the ssdp advertisment deviceid was changed to : 0a1b2c3d4e5f !"));

        // The phone's advert becomes a record; the PC's own advert, heard back, does not.
        ASSERT_TRUE(phone.multicast(phoneAdvert("abcdefgh")));
        osko::wlandevice found;
        ASSERT_TRUE(waitUntil([&] {
            manager.receiveSSDP();
            return store.getDevice("61626364", found);
        }));
        EXPECT_EQ(found.ips, std::vector<std::string>{kPhoneAddress});
        EXPECT_EQ(found.deviceName, "Demo01");
        EXPECT_EQ(found.account, "138****678");
        EXPECT_EQ(store.getAllDevices().size(), 1u);
        EXPECT_EQ(observer.count, 1);
        osko::wlandevice byAddress;
        ASSERT_TRUE(store.getDeviceByIp(kPhoneAddress, byAddress));
        EXPECT_EQ(byAddress.deviceId, "61626364");

        // Silence: kept at 30999 ms, gone at 31000 ms.
        clock.advanceMs(30999);
        EXPECT_FALSE(store.eraseTimeOut());
        clock.advanceMs(1);
        EXPECT_TRUE(store.eraseTimeOut());
        EXPECT_TRUE(store.getAllDevices().empty());

        // The phone connects to the listener on the adapter's address; two connections, two requests.
        for (const char* request : {"PAY_LOAD_1 first", "PAY_LOAD_1 second"}) {
            const int c = phone.connectTo(kPcAddress, kLanPort);
            ASSERT_GE(c, 0) << "connect refused";
            ASSERT_EQ(::send(c, request, std::strlen(request), MSG_NOSIGNAL), static_cast<ssize_t>(std::strlen(request)));
            EXPECT_EQ(readAll(c), "ok");
            ::close(c);
        }
        ASSERT_TRUE(waitUntil([&] { return handler.requests().size() == 2; }));
        const auto requests = handler.requests();
        EXPECT_EQ(requests[0].phoneAddress, kPhoneAddress);
        EXPECT_EQ(requests[0].bytes, "PAY_LOAD_1 first");
        EXPECT_EQ(requests[1].bytes, "PAY_LOAD_1 second");

        // A second pass with the same identity does not log the id change again.
        const auto countIdLines = [&] {
            int n = 0;
            for (const auto& l : tp.debugOutput().lines()) n += l.find("deviceIdLast was set") != std::string::npos;
            return n;
        };
        manager.sendSSDP();
        EXPECT_EQ(countIdLines(), 1);
        manager.setInfo("TESTPC", "ffeeddccbbaa", "", "storage", "");
        manager.sendSSDP();
        EXPECT_EQ(countIdLines(), 2);

        manager.stop();
        EXPECT_EQ(manager.requestThreads().running(), 0u);
        EXPECT_TRUE(tp.debugOutput().contains("[10.77.0.2] Tcp server was killed"));
        EXPECT_LT(phone.connectTo(kPcAddress, kLanPort), 0);
    }
    WlanDeviceObservers().remove(&observer);
}

TEST(LanDiscovery, BadAdvertsOnTheWireAreDroppedWithALogLine) {
    RUN_IN_OWN_NETWORK_NAMESPACE("10.77.0.2/24", "10.77.0.3/24");
    TestPlatform tp([&](platform::PlatformHost& host) {
        host.simWorld().adapters().addAdapter(simAdapter("sim-eth", platform::AdapterType::Ethernet, kPcAddress));
    });
    WlanDevicesManager& store = *WlanDevicesManager::getInstance();
    store.clearDevices();
    platform::testing::SimLanPhone phone(kPhoneAddress, kGroup, kSsdpPort);
    ASSERT_TRUE(phone.ok());
    oskoAdapterManager manager;
    manager.initAdapter(oskoAdapter::RequestHandler());

    // Too long for the receive buffer, not Base64, not JSON; then a good one.
    ASSERT_TRUE(phone.multicast(phoneAdvert("abcdefgh") + std::string(3000, 'x')));
    ASSERT_TRUE(phone.multicast("NOTIFY * HTTP/1.1\r\ncompatGsonStr:%%%%!!!!\r\n"));
    ASSERT_TRUE(phone.multicast("NOTIFY * HTTP/1.1\r\ncompatGsonStr:" +
                                SSDPSocket::base64Encode(R"({"deviceType":"mobile" com.osko.tarnbox.SERVICE)") + "\r\n"));
    ASSERT_TRUE(phone.multicast(phoneAdvert("wxyz0000")));
    osko::wlandevice found;
    ASSERT_TRUE(waitUntil([&] {
        manager.receiveSSDP();
        return store.getDevice("7778797a", found);
    }));
    EXPECT_EQ(store.getAllDevices().size(), 1u);
    EXPECT_TRUE(tp.debugOutput().contains("ssdp datagram from 10.77.0.3 longer than 2048 bytes dropped"));
    EXPECT_TRUE(tp.debugOutput().contains("ssdp advert from 10.77.0.3 is not a phone's, dropped"));
    EXPECT_TRUE(tp.debugOutput().contains("ssdp data json parse_error"));
    EXPECT_TRUE(tp.debugOutput().contains("receive data is empty or parser fail"));
    store.clearDevices();
}

TEST(LanDiscovery, AcceptedConnectionsReachTheWorker) {
    RUN_IN_OWN_NETWORK_NAMESPACE("10.77.0.2/24", "10.77.0.3/24");
    TestPlatform tp([&](platform::PlatformHost& host) {
        host.simWorld().adapters().addAdapter(simAdapter("sim-eth", platform::AdapterType::Ethernet, kPcAddress));
    });
    osko::Worker worker;
    // Busy with another phone: the Worker answers at once without asking anybody.
    worker.m_isCanConnectDevice = false;
    worker.m_connectDeviceType = 0;
    oskoAdapterManager manager;
    manager.initAdapter(&worker);
    manager.detectAllStateChange();

    platform::testing::SimLanPhone phone(kPhoneAddress, kGroup, kSsdpPort);
    const int c = phone.connectTo(kPcAddress, kLanPort);
    ASSERT_GE(c, 0);
    const json request = {{"service_id", "com.osko.tarnbox.SERVICE"},
                          {"bytes", {0}},
                          {"target_id", "ABCDEFGH"},
                          {"deviceName", demo::kPhoneName},
                          {"open_Id", ""},
                          {"account", ""},
                          {"extra_info", json{{"deviceType", 0}}.dump()}};
    std::string frame;
    ASSERT_TRUE(PayloadFrame::build(request.dump(), PayloadFrame::kLanFrameSize, frame));
    ASSERT_EQ(::send(c, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    const std::string reply = readAll(c);
    ::close(c);
    ASSERT_GT(reply.size(), 14u);
    EXPECT_EQ(reply.substr(0, 10), "PAY_LOAD_1");
    EXPECT_EQ(json::parse(reply.substr(14)).at("bytes"), json::array({11}));
    manager.stop();
}

namespace {

// Threads of this process.
int threadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    }
    return -1;
}

// An IPv4 socket address.
sockaddr_in socketAddress(const char* address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// A connection from `from` to the PC's listener that never sends anything; -1 when none could be
// opened. Non-blocking: the connect completes in the kernel.
int silentConnection(const char* from, const char* to, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local = socketAddress(from, 0);
    sockaddr_in remote = socketAddress(to, port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TEST(LanDiscovery, ASilentFloodLeavesThreadsBoundedAndAPhoneAnswered) {
    RUN_IN_OWN_NETWORK_NAMESPACE("10.77.0.2/24", "10.77.0.3/24", "10.77.0.4/24");
    constexpr const char* kFloodAddress = "10.77.0.4";
    constexpr int kSilent = 3000;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < kSilent + 512) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, kSilent + 512);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ASSERT_GE(files.rlim_cur, static_cast<rlim_t>(kSilent + 512)) << "too few descriptors for the flood";
    TestPlatform tp([&](platform::PlatformHost& host) {
        host.simWorld().adapters().addAdapter(simAdapter("sim-eth", platform::AdapterType::Ethernet, kPcAddress));
    });
    osko::Worker worker;
    // Busy with another phone: the Worker answers a phone at once without asking anybody.
    worker.m_isCanConnectDevice = false;
    worker.m_connectDeviceType = 0;
    oskoAdapterManager manager;
    manager.initAdapter(&worker);
    manager.detectAllStateChange();
    const int before = threadCount();

    // Every connection past the few that address may hold is closed at once, not queued. The
    // flood goes in bursts no larger than the listen queue, so no connect waits for a retry.
    auto& requests = manager.requestThreads();
    const auto handled = [&] { return requests.refusedFrom(kFloodAddress) + requests.running(); };
    std::vector<int> silent;
    for (int i = 0; i < kSilent; ++i) {
        const int fd = silentConnection(kFloodAddress, kPcAddress, kLanPort);
        ASSERT_GE(fd, 0) << i;
        silent.push_back(fd);
        if (i % 16 == 15) {
            ASSERT_TRUE(waitUntil([&] { return handled() >= static_cast<std::size_t>(i + 1); }, 30s)) << i;
        }
    }
    ASSERT_TRUE(waitUntil([&] { return handled() >= kSilent; }, 30s))
        << requests.refusedFrom(kFloodAddress) << " refused, " << requests.running() << " running";
    EXPECT_LE(requests.running(), 4u);
    EXPECT_LE(threadCount(), before + 4);

    // While the flood's connections are held open, a phone at another address is served.
    platform::testing::SimLanPhone phone(kPhoneAddress, kGroup, kSsdpPort);
    const int c = phone.connectTo(kPcAddress, kLanPort);
    ASSERT_GE(c, 0);
    const json request = {{"service_id", "com.osko.tarnbox.SERVICE"},
                          {"bytes", {0}},
                          {"target_id", "ABCDEFGH"},
                          {"deviceName", demo::kPhoneName},
                          {"open_Id", ""},
                          {"account", ""},
                          {"extra_info", json{{"deviceType", 0}}.dump()}};
    std::string frame;
    ASSERT_TRUE(PayloadFrame::build(request.dump(), PayloadFrame::kLanFrameSize, frame));
    ASSERT_EQ(::send(c, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    const std::string reply = readAll(c, 30s);
    ::close(c);
    ASSERT_GT(reply.size(), 14u);
    EXPECT_EQ(json::parse(reply.substr(14)).at("bytes"), json::array({11}));
    EXPECT_TRUE(tp.debugOutput().contains("LAN connection from 10.77.0.4 closed at once"));
    for (const int fd : silent) ::close(fd);
    manager.stop();
}

TEST(LanDiscovery, AdaptersFollowTheirAddresses) {
    RUN_IN_OWN_NETWORK_NAMESPACE("10.77.0.2/24", "10.77.0.3/24", "10.77.0.4/24");
    TestPlatform tp([&](platform::PlatformHost& host) {
        auto& adapters = host.simWorld().adapters();
        adapters.addAdapter(simAdapter("eth-a", platform::AdapterType::Ethernet, kPcAddress));
        adapters.addAdapter(simAdapter("wifi-b", platform::AdapterType::Wifi, ""));
        adapters.addAdapter(simAdapter("hotspot", platform::AdapterType::Wifi, "10.77.0.1"));
        adapters.addAdapter(simAdapter("tunnel", platform::AdapterType::Other, "10.77.0.5"));
        adapters.addAdapter(simAdapter("eth-down", platform::AdapterType::Ethernet, "10.77.0.6", false));
    });
    auto& simAdapters = tp.host().simWorld().adapters();
    RecordingSubscriber events;
    ScopedSubscription subscription(events);
    const auto changes = [&] { return events.events().size(); };
    platform::testing::SimLanPhone phone(kPhoneAddress, kGroup, kSsdpPort);
    const auto reachable = [&](const char* address) {
        const int c = phone.connectTo(address, kLanPort);
        if (c >= 0) ::close(c);
        return c >= 0;
    };

    oskoAdapterManager manager;
    manager.initAdapter(oskoAdapter::RequestHandler());
    // The PC's own hotspot address and the tunnel get no object; the adapters without an address do.
    ASSERT_EQ(manager.adapterCount(), 3u);
    oskoAdapter& a = *manager.adapterAt(0);
    oskoAdapter& b = *manager.adapterAt(1);
    oskoAdapter& down = *manager.adapterAt(2);
    EXPECT_EQ(a.entry().name, "eth-a");
    EXPECT_NE(a.ssdpSocket(), nullptr);
    EXPECT_FALSE(a.isListening());
    EXPECT_EQ(b.ssdpSocket(), nullptr);
    EXPECT_EQ(down.address(), "0.0.0.0");

    // The first pass starts the listener of an adapter that had its address, and says nothing.
    manager.detectAllStateChange();
    EXPECT_TRUE(a.isListening());
    EXPECT_TRUE(reachable(kPcAddress));
    EXPECT_EQ(changes(), 0u);

    // An address comes.
    simAdapters.setIpv4("wifi-b", addressList(kOtherAddress));
    manager.detectAllStateChange();
    EXPECT_NE(b.ssdpSocket(), nullptr);
    EXPECT_TRUE(b.isListening());
    EXPECT_TRUE(reachable(kOtherAddress));
    EXPECT_EQ(changes(), 1u);
    EXPECT_TRUE(tp.debugOutput().contains("[10.77.0.4] New network connection"));

    // An address goes.
    simAdapters.setIpv4("eth-a", {});
    manager.detectAllStateChange();
    EXPECT_EQ(a.ssdpSocket(), nullptr);
    EXPECT_FALSE(a.isListening());
    EXPECT_FALSE(reachable(kPcAddress));
    EXPECT_EQ(changes(), 2u);
    EXPECT_TRUE(tp.debugOutput().contains("[10.77.0.2] Network disconnect"));
    EXPECT_TRUE(tp.debugOutput().contains("[10.77.0.2] Tcp server was killed"));

    // An address changes: both rebuilt, one event.
    simAdapters.setIpv4("wifi-b", addressList(kPhoneAddress));
    manager.detectAllStateChange();
    EXPECT_EQ(b.address(), kPhoneAddress);
    EXPECT_TRUE(b.isListening());
    EXPECT_FALSE(reachable(kOtherAddress));
    EXPECT_TRUE(reachable(kPhoneAddress));
    EXPECT_EQ(changes(), 3u);
    EXPECT_TRUE(tp.debugOutput().contains("[10.77.0.4] Old network disconnect... [10.77.0.3] New network connection"));

    // The PC's own hotspot address, a vanished adapter and an unreadable list change nothing.
    simAdapters.setIpv4("wifi-b", addressList("10.77.0.1"));
    manager.detectAllStateChange();
    simAdapters.removeAdapter("wifi-b");
    manager.detectAllStateChange();
    simAdapters.setFailure(232);
    manager.detectAllStateChange();
    simAdapters.setFailure(0);
    EXPECT_EQ(b.address(), kPhoneAddress);
    EXPECT_TRUE(b.isListening());
    EXPECT_TRUE(reachable(kPhoneAddress));
    EXPECT_EQ(changes(), 3u);

    // An adapter that comes up gets its address.
    simAdapters.setStatus("eth-down", platform::AdapterStatus::Up);
    manager.detectAllStateChange();
    EXPECT_EQ(down.address(), "10.77.0.6");
    EXPECT_TRUE(down.isListening());
    EXPECT_EQ(changes(), 4u);

    manager.stop();
    EXPECT_FALSE(manager.hasAdapters());
    EXPECT_FALSE(reachable(kPhoneAddress));
}

namespace {

// One datagram to the group from a socket on address (as the PC's adverts come).
void multicastFrom(const char* address, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = socketAddress(address, 0);
    sockaddr_in group = socketAddress(kGroup, kSsdpPort);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    EXPECT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof local.sin_addr), 0);
    EXPECT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

}  // namespace

// Another account holds the LAN port or the discovery port when the service starts (alone, or
// sharing it through address reuse), then lets go. Meanwhile the service names the account once,
// does not announce the PC on the adapter (a phone would reach the other program) and reads no
// adverts there; once the port is free it takes it, announces the PC, reads the phones' adverts,
// and a phone's request reaches it.
TEST(LanDiscovery, APortAnotherAccountHoldsAtTheStartIsTakenOnceFree) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "another account's program takes its ids");
    RUN_IN_OWN_NETWORK_NAMESPACE("10.77.0.2/24", "10.77.0.3/24");
    using anotheraccount::kNobody;
    struct Case {
        const char* what;
        bool lanPort;                        // else the discovery port
        anotheraccount::DatagramBind bind;   // the discovery port's holder
        std::string line;
    } cases[] = {
        {"the LAN port", true, {}, "[10.77.0.2] the LAN port 10191 is held by a program of account 65534"},
        {"the discovery port, alone", false, {"0.0.0.0", false, nullptr, false},
         "[10.77.0.2] the discovery port 2200 is held by a program of account 65534"},
        {"the discovery port, shared through the mapped wildcard", false, {"::ffff:0.0.0.0"},
         "[10.77.0.2] the discovery port 2200 is shared with a program of account 65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestPlatform tp([&](platform::PlatformHost& host) {
            host.simWorld().adapters().addAdapter(simAdapter("sim-eth", platform::AdapterType::Ethernet, kPcAddress));
        });
        WlanDevicesManager& store = *WlanDevicesManager::getInstance();
        store.clearDevices();
        RecordingHandler handler;
        std::optional<anotheraccount::AccountChild> holder;
        if (c.lanPort) {
            holder.emplace(anotheraccount::takePort(kNobody, kNobody, kLanPort, 1, kPcAddress));
            ASSERT_EQ(holder->readReport(30s), 'R');
            ASSERT_EQ(holder->readReport(30s), 'T');
        } else {
            holder.emplace(anotheraccount::receiveDatagrams(kNobody, kNobody, kSsdpPort, c.bind));
            ASSERT_EQ(holder->readReport(30s), 'R');
        }
        // The phone's discovery socket shares the port, unless the holder keeps it alone.
        std::optional<platform::testing::SimLanPhone> phone;
        if (c.bind.reuse) {
            phone.emplace(kPhoneAddress, kGroup, kSsdpPort);
            ASSERT_TRUE(phone->ok());
        }

        oskoAdapterManager manager;
        manager.setBindRetry({10ms, 50ms});
        manager.setSendPause(0ms);
        manager.setInfo("TESTPC", "0a1b2c3d4e5f", "", "storage", "");
        manager.initAdapter(handler.handler());
        const auto pass = [&] {
            manager.detectAllStateChange();
            manager.sendSSDP();
            manager.receiveSSDP();
        };
        pass();
        pass();
        oskoAdapter& adapter = *manager.adapterAt(0);
        const auto named = [&] {
            std::size_t n = 0;
            for (const auto& l : tp.debugOutput().lines()) n += l.find(c.line) != std::string::npos;
            return n;
        };
        EXPECT_FALSE(adapter.announces());
        EXPECT_EQ(named(), 1u);
        if (phone) {
            // Nothing from the PC's address came before a datagram sent from it now.
            multicastFrom(kPcAddress, "marker");
            EXPECT_EQ(phone->receiveFrom(kPcAddress, 30s), std::optional<std::string>("marker"));
        }

        holder.reset();
        if (!phone) phone.emplace(kPhoneAddress, kGroup, kSsdpPort);
        ASSERT_TRUE(phone->ok());
        // The PC's advert comes once the port is the service's.
        ASSERT_TRUE(waitUntil([&] {
            pass();
            return phone->receiveFrom(kPcAddress, 50ms).has_value();
        }, 30s));
        EXPECT_TRUE(adapter.announces());
        // The phones' adverts are read.
        ASSERT_TRUE(phone->multicast(phoneAdvert("abcdefgh")));
        osko::wlandevice found;
        ASSERT_TRUE(waitUntil([&] {
            manager.receiveSSDP();
            return store.getDevice("61626364", found);
        }));
        // A phone's request reaches the service.
        const int connection = phone->connectTo(kPcAddress, kLanPort);
        ASSERT_GE(connection, 0);
        ASSERT_EQ(::send(connection, "PAY_LOAD_1 after", 16, MSG_NOSIGNAL), 16);
        EXPECT_EQ(readAll(connection), "ok");
        ::close(connection);
        ASSERT_TRUE(waitUntil([&] { return handler.requests().size() == 1; }));
        EXPECT_EQ(handler.requests()[0].bytes, "PAY_LOAD_1 after");
        // However often it was tried, the holder was named once.
        EXPECT_EQ(named(), 1u);
        EXPECT_TRUE(tp.debugOutput().contains(c.lanPort ? "[10.77.0.2] the LAN port 10191 is the service's now"
                                                        : "[10.77.0.2] the discovery port 2200 is the service's alone now"));
        manager.stop();
        store.clearDevices();
    }
}

}  // namespace
