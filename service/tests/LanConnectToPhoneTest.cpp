/*
 * Drives osko::Worker's connection to a phone over real loopback sockets, with PhoneServer threads
 * playing the phone. For an attempt to get through, the phone's record must be in the device store
 * and its server listening; the Worker then looks the record up, dials its address on the
 * fixture's port and turns the answer into a JSON reply. Some tests call the Worker directly,
 * others send commands to a MsgServer over HTTP. The device store and the adapter manager are
 * reached through getInstance() and are not handed to the Worker.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "LocalHttpSupport.h"
#include "MsgServer/MsgServer.h"
#include "PayloadFrame.h"
#include "SSDPSocket/oskoAdapterManager.h"
#include "TestPlatform.h"
#include "WlanDevicesManager.h"
#include "Worker.h"
#include "platform/sim_adapters.h"

using nlohmann::json;
using platform::testing::waitUntil;
using namespace std::chrono_literals;

namespace {

// A port that is free on 127.0.0.1; the phones listen on it at 127.0.0.x.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // sin_port stays 0, so bind() lets the kernel choose a port and getsockname() below reads the
    // choice back.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A phone's LAN port at 127.0.0.x: takes one connection, records the request, answers as told
// ("" = stays silent until the PC hangs up).
class PhoneServer {
public:
    // Binds and listens before the thread starts, so a connect made right after construction is
    // queued by the kernel even if serve() has not run yet. A constructor cannot use ASSERT, so
    // failure is kept for bound().
    PhoneServer(const std::string& address, std::uint16_t port, std::string answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Lets the address be bound again while an earlier connection on it is still in TIME_WAIT.
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: serve() has to see stop_ and be joined before fd_ is closed, or it could
    // poll a descriptor that is already gone.
    ~PhoneServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool bound() const { return bound_; }
    std::string request() {
        std::lock_guard lock(mutex_);
        return request_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout makes the loop look at stop_ about every 20 ms, so the destructor
            // is not stuck when no connection comes.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string got;
            char buf[1024];
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 5000) > 0) {
                // One recv() is taken as the whole request; the 512-byte frame the tests expect
                // fits the buffer.
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
            }
            {
                // The request is published before the answer is sent. A test that has its reply
                // can read request() without waiting, and a non-empty request() shows that the PC
                // is now waiting for the answer.
                std::lock_guard lock(mutex_);
                request_ = got;
            }
            if (!answer_.empty()) {
                std::string frame;
                PayloadFrame::build(answer_, 512, frame);
                ::send(c, frame.data(), frame.size(), MSG_NOSIGNAL);
            }
            // Keep the link until the PC closes it.
            while (!stop_) {
                pollfd r{c, POLLIN, 0};
                // Further bytes are read and dropped; 0 (the PC closed) or an error ends this
                // connection.
                if (::poll(&r, 1, 20) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) break;
            }
            ::close(c);
        }
    }
    std::string answer_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string request_;
    std::thread thread_;
};

osko::wlandevice phoneRecord(const std::string& id, const std::string& address, const std::string& type = "phone") {
    osko::wlandevice d;
    d.deviceId = id;
    d.deviceName = "Phone " + id;
    d.ips = {address};
    d.deviceType = type;
    // Stamped with the store's own clock, so the record counts as just seen.
    d.lastSeen = WlanDevicesManager::nowMs();
    return d;
}

// Members are built in this order and destroyed in reverse: lanPort must come before tp, whose
// setup lambda reads it, and worker is gone before the platform it runs on.
struct LanConnect : ::testing::Test {
    std::uint16_t lanPort = freePort();
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) {
        h.editSettings().portLan = lanPort;
        h.editSettings().portCommand = 0;
    }};
    osko::Worker worker;

    void SetUp() override {
        worker.setDeviceName("MY-PC");
        worker.setDeviceId("Pc1234");
        osko::Worker::LanTimings t;
        // The silent phone never answers or hangs up first, so its case ends only when the Worker
        // gives up; a short limit keeps that quick.
        t.phoneAnswer = 2s;
        worker.setLanTimings(t);
        osko::Worker::ApiTimings a;
        a.cancelSleep = 50ms;
        a.cancelChecks = 100;
        worker.setApiTimings(a);
        worker.startMessageThread();
    }
    void TearDown() override { worker.stop(); }

    json connect(const std::string& idOrAddress) { return json::parse(worker.connectSSDP(idOrAddress)); }

    // One command to the server on port; the reply's JSON text without its frame.
    static std::string callText(std::uint16_t port, const json& request) {
        // The HTTP body is the JSON's length in bytes, '#', then the JSON:
        // {"event":"SSDPQueryAll"} is sent as 24#{"event":"SSDPQueryAll"}.
        const std::string body = request.dump();
        const std::string framed = localhttp::rawExchange(port, localhttp::httpRequest("POST", std::to_string(body.size()) + "#" + body,
                                                                                     {"Connection: close"}))
                                       .body;
        // Without a '#' find() gives npos, and npos + 1 wraps to 0, so the whole body is returned
        // and shows up in the failing comparison.
        return framed.substr(framed.find('#') + 1);
    }
};

}  // namespace

TEST_F(LanConnect, PhoneBehaviours) {
    struct Case {
        const char* what;
        std::string answer;  // the phone's reply JSON; "" silent; "closed" nothing listens
        int error;
        // The steps stop at the first one that fails: a refused connect ends at _TF:-1 and has no
        // _WO, while every problem with the answer itself appears in _WO.
        std::string steps;
    } cases[] = {
        {"agrees", R"({"bytes":[1],"service_id":"com.osko.tarnbox.SERVICE"})", 0, "_WI:0_WF:0_TF:0_WO:0"},
        {"busy", R"({"bytes":[11]})", -10001, "_WI:0_WF:0_TF:0_WO:-2"},
        {"rejects", R"({"bytes":[4]})", -10004, "_WI:0_WF:0_TF:0_WO:-3"},
        {"busy with the other type", R"({"bytes":[12]})", -10004, "_WI:0_WF:0_TF:0_WO:-3"},
        {"answers nonsense", R"(not json "bytes")", -10007, "_WI:0_WF:0_TF:0_WO:-1"},
        {"silent", "", -10007, "_WI:0_WF:0_TF:0_WO:-1"},
        {"port closed", "closed", -10011, "_WI:0_WF:0_TF:-1"},
    };
    int n = 2;
    for (const auto& c : cases) {
        const std::string address = "127.0.0." + std::to_string(n++);
        std::unique_ptr<PhoneServer> phone;
        if (c.answer != "closed") {
            phone = std::make_unique<PhoneServer>(address, lanPort, c.answer);
            ASSERT_TRUE(phone->bound()) << c.what;
        }
        const std::string id = "dev" + std::to_string(n);
        WlanDevicesManager::getInstance()->storeDevice(phoneRecord(id, address));
        const json reply = connect(id);
        EXPECT_EQ(reply["error"], c.error) << c.what << ": " << reply.dump();
        EXPECT_EQ(reply["connection_steps"], c.steps) << c.what;
        if (c.error == 0) {
            EXPECT_EQ(reply["data"], address);
        }
        // Every outcome must give the Worker back; if the flag stayed false, the next case would
        // be refused as busy.
        EXPECT_TRUE(worker.m_isCanConnectDevice.load()) << c.what;
    }
    EXPECT_TRUE(tp.debugOutput().contains("phone is busy."));
}

TEST_F(LanConnect, TheRequestFrameAndTheLookUpByAddress) {
    PhoneServer phone("127.0.0.2", lanPort, R"({"bytes":[1]})");
    WlanDevicesManager::getInstance()->storeDevice(phoneRecord("a1b2c3d4", "127.0.0.2", "pad"));
    const json reply = connect("127.0.0.2");  // clients may name the phone by its address
    EXPECT_EQ(reply["error"], 0);
    // The stored type "pad" becomes 1 here and is also the "type":1 in the request below.
    EXPECT_EQ(worker.m_connectDeviceType.load(), 1);
    // target_id is the PC's own id from SetUp(), not the phone's. The keys are in alphabetical
    // order, as nlohmann::json dumps them, and the comparison is byte for byte.
    const std::string body = R"({"account":"","bytes":[0],"channel":0,"deviceName":"MY-PC","id":50629384,"open_Id":"",)"
                             R"("service_id":"com.osko.tarnbox.SERVICE","target_id":"Pc1234","type":1})";
    std::string expected;
    ASSERT_TRUE(PayloadFrame::build(body, 512, expected));
    EXPECT_EQ(phone.request(), expected);
}

TEST_F(LanConnect, UnknownPhone) {
    const json reply = connect("nobody");
    EXPECT_EQ(reply["error"], -10002);
    // The look-up fails, so nothing is dialled and no _TF step is written.
    EXPECT_EQ(reply["connection_steps"], "_WI:0_WF:-1");
    const std::string message = reply["error_message"];
    EXPECT_NE(message.find("osko::Worker::connectSSDP]:  address_ nobody  findSSDPDevice error not find \n"),
              std::string::npos)
        << message;
}

TEST_F(LanConnect, CommandsOverTheServer) {
    // The adapter manager holds one loopback adapter (accepted connections closed at once).
    platform::AdapterInfo a;
    a.name = "sim-lo";
    a.type = platform::AdapterType::Ethernet;
    a.status = platform::AdapterStatus::Up;
    a.mac = {2, 0, 0, 0, 0, 9};
    a.simulated = true;
    platform::Ipv4Address ip;
    ASSERT_TRUE(platform::parseIpv4("127.0.0.50/8", ip));  // addresses ending in .1 are hotspot addresses
    a.ipv4 = {ip};
    tp.host().simWorld().adapters().addAdapter(a);
    oskoAdapterManager::getInstance()->initAdapter(oskoAdapterManager::RequestHandler{});
    // Without an adapter the LAN commands answer as unavailable, and the checks below would test
    // nothing else.
    ASSERT_TRUE(oskoAdapterManager::getInstance()->hasAdapters());

    MsgServer server(&worker);
    ASSERT_TRUE(server.Start());
    const auto port = server.waitUntilListening(10s);
    ASSERT_TRUE(port);
    // With exceptions off, a reply that is not JSON becomes a discarded value. The malformed
    // argument below relies on this, and a throw on the connector thread would end the process.
    const auto call = [&](const json& request) { return json::parse(callText(*port, request), nullptr, false); };

    WlanDevicesManager::getInstance()->storeDevice(phoneRecord("slow", "127.0.0.2"));
    EXPECT_EQ(call({{"event", "SSDPQueryAll"}})["data"].size(), 1u);
    EXPECT_EQ(call({{"event", "SSDPQueryAll"}})["data"][0]["ip"], json::array({"127.0.0.2"}));
    const json adapter = call({{"event", "SSDPQueryAdapter"}});
    EXPECT_EQ(adapter["error"], 0);
    EXPECT_TRUE(adapter["data"].contains("wlan_enable"));

    // A cancel from a second request thread while the phone stays silent.
    PhoneServer silent("127.0.0.2", lanPort, "");
    json connectReply;
    std::thread connector([&] { connectReply = call({{"event", "connectSSDP"}, {"args", {"slow"}}}); });
    // Waiting for the recorded request makes sure the attempt holds the Worker before the second
    // connect and the cancel are sent.
    ASSERT_TRUE(waitUntil([&] { return !silent.request().empty(); }));
    // While the attempt runs, a second connect is refused.
    const json second = call({{"event", "connectSSDP"}, {"args", {"slow"}}});
    EXPECT_EQ(second, json::parse(R"({"connection_steps":"_WI:-1","error":-10014,"error_message":"PC_STATE_BUSY"})"));
    const json cancel = call({{"event", "cancelSSDPConnect"}});
    // connectReply is written by the connector thread, so it may be read only after the join.
    connector.join();
    EXPECT_EQ(cancel["error"], 0);
    EXPECT_EQ(connectReply["error"], -10005);
    EXPECT_EQ(connectReply["error_message"], "CANCEL");
    // A cancel ends the wait with -90, which sets it apart from the -1 of a phone that stays
    // silent.
    EXPECT_EQ(connectReply["connection_steps"], "_WI:0_WF:0_TF:0_WO:-90");
    EXPECT_TRUE(worker.m_isCanConnectDevice.load());

    // The search on and off: the list is emptied and starts afresh.
    EXPECT_EQ(call({{"event", "stopSSDPScan"}}), json::parse(R"({"error":0,"error_message":""})"));
    EXPECT_EQ(call({{"event", "startSSDPScan"}})["error"], 0);
    EXPECT_EQ(WlanDevicesManager::getInstance()->size(), 0u);
    EXPECT_EQ(call({{"event", "SSDPQueryAll"}}), json::parse(R"({"data":[],"error":0,"error_message":""})"));
    // After a start the stop answers "ok"; the stop before it, with no search started in this
    // test, had an empty message.
    EXPECT_EQ(call({{"event", "stopSSDPScan"}}), json::parse(R"({"error":0,"error_message":"ok"})"));
    // A malformed phone argument leaves the Worker idle.
    EXPECT_TRUE(call({{"event", "connectSSDP"}, {"args", {5}}}).is_discarded());
    EXPECT_TRUE(worker.m_isCanConnectDevice.load());
    server.Stop();
    // Leaves the manager without adapters, the state the next test expects.
    oskoAdapterManager::getInstance()->stop();
}

TEST_F(LanConnect, WithoutAdaptersTheLanCommandsAnswerAsUnavailable) {
    MsgServer server(&worker);
    ASSERT_TRUE(server.Start());
    const auto port = server.waitUntilListening(10s);
    ASSERT_TRUE(port);
    // Returns the raw text, so the checks also fix the order of the keys.
    const auto call = [&](const json& request) { return callText(*port, request); };
    EXPECT_EQ(call({{"event", "connectSSDP"}, {"args", {"x"}}}), R"({"connection_steps":"","error":-10000,"error_message":"UNKNOWN"})");
    EXPECT_EQ(call({{"event", "SSDPQueryAll"}}), R"({"error":-10002,"error_message":"NOT_FOUND"})");
    EXPECT_EQ(call({{"event", "SSDPQueryAdapter"}}), R"({"error":-10002,"error_message":"NOT_FOUND"})");
    EXPECT_TRUE(worker.m_isCanConnectDevice.load());
    server.Stop();
}
