#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

#include "AnotherAccount.h"
#include "DemoPhones.h"
#include "LocalHttpSupport.h"
#include "MsgServer/MsgServer.h"
#include "PayloadFrame.h"
#include "Sqlite3/DatabaseContent.h"
#include "TestPlatform.h"
#include "Worker.h"
#include "platform/sessions.h"
#include "platform/sim_sessions.h"

using nlohmann::json;
using platform::testing::readFile;
using platform::testing::waitUntil;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace demo = platform::testing::demo;

namespace {

// Accepts connections on 127.0.0.1 and hands each to the Worker on a thread of its own, as the
// LAN listener does.
class TestListener {
public:
    explicit TestListener(osko::Worker& worker) : worker_(worker) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~TestListener() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        for (auto& t : requests_) t.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (c < 0) continue;
            char ip[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
            requests_.emplace_back([this, c, addr = std::string(ip)] { worker_.recvTcp(addr, c); });
        }
    }
    osko::Worker& worker_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> requests_;
};

// A phone on the LAN: one TCP connection to the PC's listener.
class Phone {
public:
    explicit Phone(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Phone() { ::close(fd_); }
    bool sendRaw(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }
    bool sendRequest(const json& request) {
        std::string frame;
        return PayloadFrame::build(request.dump(), 512, frame) && sendRaw(frame);
    }
    // Everything the PC sends until it closes the connection (or the wait ends).
    std::string readUntilClosed(std::chrono::milliseconds wait = 20s) {
        std::string all;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[1024];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return all;
            all.append(buf, static_cast<std::size_t>(n));
        }
        return all + "<still open>";
    }
    // The first reply frame as JSON (null when none came).
    json firstReply(std::chrono::milliseconds wait = 20s) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (got.size() < 14 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[1024];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        if (got.size() < 14) return nullptr;
        const auto len = (static_cast<std::uint32_t>(static_cast<unsigned char>(got[10])) << 24) |
                         (static_cast<std::uint32_t>(static_cast<unsigned char>(got[11])) << 16) |
                         (static_cast<std::uint32_t>(static_cast<unsigned char>(got[12])) << 8) |
                         static_cast<std::uint32_t>(static_cast<unsigned char>(got[13]));
        lastFrame_ = got;
        return json::parse(got.substr(14, len), nullptr, false);
    }
    const std::string& lastFrame() const { return lastFrame_; }
    bool connected() const { return connected_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string lastFrame_;
};

std::string framed(const std::string& text) { return std::to_string(text.size()) + "#" + text; }

json tarnboxRequest(const std::string& name = demo::kPhoneName, int deviceType = 0, bool withExtra = true) {
    json r = {{"service_id", "com.osko.tarnbox.SERVICE"},
              {"bytes", {0}},
              {"target_id", "ABCDEFGH"},
              {"deviceName", name},
              {"open_Id", "phone-open-id"},
              {"account", "phoneaccount1"},
              {"channel", 0},
              {"id", 1}};
    if (withExtra) r["extra_info"] = json{{"deviceType", deviceType}}.dump();
    return r;
}

json shareRequest(const std::string& port = "8848") {
    return {{"service_id", "com.osko.share.CONNECT_PC"}, {"bytes", {0}},          {"target_id", "xyz"},
            {"deviceName", "Pad"},                       {"open_Id", ""},          {"account", ""},
            {"type", 5},                                 {"extra_info", json{{"port", port}}.dump()}};
}

// The PC suite's answers: free unless told otherwise; hand-offs answered with a framed reply.
struct SuiteState {
    std::mutex mutex;
    std::string busyAnswer = R"({"code":"000000","data":{"isConnectBusy":false}})";
    bool answerHandOff = true;
};

struct LanRequests : ::testing::Test {
    std::shared_ptr<SuiteState> suiteState = std::make_shared<SuiteState>();
    localhttp::FakeHttpPeer suite{[s = suiteState](const localhttp::FakeHttpPeer::Seen& seen) {
        std::lock_guard lock(s->mutex);
        if (seen.uri.rfind("/isConnectBusy", 0) == 0) return localhttp::FakeHttpPeer::Answer{200, s->busyAnswer};
        if (seen.uri == "/buryPoint") return localhttp::FakeHttpPeer::Answer{200, R"({"code":"000000"})"};
        if (seen.uri == "/" && s->answerHandOff) return localhttp::FakeHttpPeer::Answer{200, "1#0"};
        return localhttp::FakeHttpPeer::Answer{200, ""};
    }};
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) {
        h.editSettings().portTarnbox = suite.port();
        h.editSettings().portCommand = 0;
    }};
    fs::path install = tp.stateDir() / "Program Files" / "tarnbox";
    fs::path records = tp.stateDir() / "records";
    osko::Worker worker;
    MsgServer server{&worker};
    std::uint16_t commandPort = 0;
    std::unique_ptr<TestListener> listener;

    void SetUp() override {
        fs::create_directories(install / "LinkGlance");
        fs::create_directories(records);
        fs::copy_file(ARGV_RECORDER_PATH, install / "LinkGlance" / "LinkGlance.exe");
        fs::copy_file(ARGV_RECORDER_PATH, install / "tarnbox.exe");
        auto& reg = tp.platform().registry;
        const platform::RegKey key{platform::RegHive::LocalMachine, "SOFTWARE\\tarnbox", platform::RegView::Wow64_32};
        ASSERT_EQ(reg.createKey(key), platform::RegStatus::Ok);
        ASSERT_EQ(reg.setValue(key, "InstPath", platform::RegType::String, platform::regStringBytes(install.string())),
                  platform::RegStatus::Ok);
        auto& sessions = tp.host().simWorld().sessions();
        sessions.setUserEnvironment(tp.platform().settings.userName, "ARGV_RECORDER_OUT", records.string());

        worker.setDeviceName("MY-PC");
        worker.setDeviceId("Pc1234");
        osko::Worker::LanTimings t;
        t.requestReceive = 1s;
        t.promptAnswer = 10s;
        t.clientResult = 3s;
        t.sharePromptDelay = 10ms;
        worker.setLanTimings(t);
        ASSERT_TRUE(server.Start());
        const auto port = server.waitUntilListening(10s);
        ASSERT_TRUE(port);
        commandPort = *port;
        listener = std::make_unique<TestListener>(worker);
        DatabaseContent::releaseInstance();
    }
    void TearDown() override {
        listener.reset();
        server.Stop();
        DatabaseContent::releaseInstance();
    }

    std::string post(const json& request) {
        const std::string body = request.dump();
        return localhttp::rawExchange(commandPort,
                                      localhttp::httpRequest("POST", std::to_string(body.size()) + "#" + body, {"Connection: close"}))
            .body;
    }
    json record(const std::string& program) {
        const fs::path f = records / (program + ".json");
        EXPECT_TRUE(waitUntil([&] { return fs::exists(f); }, 20s)) << program;
        return json::parse(readFile(f), nullptr, false);
    }
    std::vector<std::string> argvOf(const std::string& program) {
        const json r = record(program);
        return r.is_object() ? r["argv"].get<std::vector<std::string>>() : std::vector<std::string>{};
    }
    std::vector<localhttp::FakeHttpPeer::Seen> seenAt(const std::string& uri) {
        std::vector<localhttp::FakeHttpPeer::Seen> out;
        for (const auto& s : suite.seen()) {
            if (s.uri == uri) out.push_back(s);
        }
        return out;
    }
};

}  // namespace

TEST_F(LanRequests, AgreedRequestIsAnsweredAndHandedToThePcSuite) {
    Phone phone(listener->port());
    ASSERT_TRUE(phone.sendRequest(tarnboxRequest("Demo \"60\" --fake=1")));
    // The prompt program gets the phone's data, the name as one argument.
    const auto argv = argvOf("LinkGlance.exe");
    ASSERT_EQ(argv.size(), 7u);
    EXPECT_EQ(argv[1], "1");
    EXPECT_EQ(argv[2], "Demo \"60\" --fake=1");
    EXPECT_EQ(argv[3], "41424344");      // the first four bytes of "ABCDEFGH"
    EXPECT_EQ(argv[4], "phoneacoun");    // shortened: bytes 0-6 and 8-10
    EXPECT_EQ(argv[5], "0");
    EXPECT_EQ(argv[6], "phone");
    EXPECT_FALSE(worker.m_isCanConnectDevice.load());

    EXPECT_EQ(post({{"event", "QtAgree"}, {"args", {"true"}}}), framed(R"({"error":0,"error_message":"Close"})"));
    const json reply = phone.firstReply();
    ASSERT_TRUE(reply.is_object()) << phone.lastFrame();
    EXPECT_EQ(reply.dump(),
              R"({"account":"","bytes":[3],"channel":0,"deviceName":"MY-PC","id":50629384,"open_Id":"",)"
              R"("service_id":"com.osko.tarnbox.SERVICE","target_id":"Pc1234","type":1})");

    // The running PC suite receives the framed hand-off.
    ASSERT_TRUE(waitUntil([&] { return !seenAt("/").empty(); }));
    const std::string handOff = seenAt("/").front().body;
    const auto hash = handOff.find('#');
    ASSERT_NE(hash, std::string::npos);
    const json message = json::parse(handOff.substr(hash + 1));
    EXPECT_EQ(std::to_string(handOff.size() - hash - 1), handOff.substr(0, hash));
    EXPECT_EQ(message["event"], "nfcConection");
    const auto args = message["args"];
    ASSERT_EQ(args.size(), 9u);
    EXPECT_EQ(args[0], "127.0.0.1");
    EXPECT_EQ(args[2], "WLAN");
    EXPECT_EQ(args[3], "41424344");
    EXPECT_EQ(args[5], "true");
    EXPECT_EQ(args[6], "phoneacoun");
    EXPECT_EQ(args[7], "phone");
    const int seq = args[4].get<int>();

    // The PC suite reports its result and the request ends before its wait runs out.
    EXPECT_EQ(post({{"event", "reportNFCConnectResult"}, {"args", {0, seq}}}), framed(R"({"error":0,"error_message":"ok"})"));
    EXPECT_EQ(phone.readUntilClosed(2500ms), "");
    EXPECT_TRUE(waitUntil([&] { return worker.m_isCanConnectDevice.load(); }));
    EXPECT_TRUE(tp.debugOutput().contains("Nfc Connect State is :0"));
    // The usage event of the handled request reached the PC suite.
    EXPECT_FALSE(seenAt("/buryPoint").empty());
    // The phone's open id never reaches the log in clear.
    EXPECT_FALSE(tp.debugOutput().contains("phone-open-id"));
}

// The answer to the prompt is taken only from the user (here the service's own account, under
// which the prompt runs) and only while the prompt waits: another account's agreement, sent over
// the command API while the prompt is open, is refused and the request goes on waiting for the
// user's answer. Run as root the other account is "nobody"; without root no other account can
// be had, and that part is left out.
TEST_F(LanRequests, OnlyTheUsersAnswerCountsAndOnlyWhileThePromptWaits) {
    const std::string refused = framed(R"({"error":-10000,"error_message":"UNKNOWN"})");
    // No prompt waits: an answer is refused and changes nothing.
    EXPECT_EQ(post({{"event", "QtAgree"}, {"args", json::array()}}), refused);
    EXPECT_FALSE(worker.m_allowResult.load());
    EXPECT_TRUE(worker.m_isCanConnectDevice.load());

    Phone phone(listener->port());
    ASSERT_TRUE(phone.sendRequest(tarnboxRequest()));
    record("LinkGlance.exe");  // the prompt is up
    if (::geteuid() == 0) {
        platform::RunAs nobody;
        ASSERT_TRUE(platform::lookupAccount("nobody", nobody));
        const std::string body = json{{"event", "QtAgree"}, {"args", json::array()}}.dump();
        const std::string reply = anotheraccount::postAs(
            nobody.uid, nobody.gid, commandPort, localhttp::httpRequest("POST", framed(body), {"Connection: close"}));
        EXPECT_NE(reply.find(refused), std::string::npos) << reply;
        EXPECT_TRUE(tp.debugOutput().contains("QtAgree refused: it came from account " + std::to_string(nobody.uid)));
        // The request still waits for the user: the phone has no answer, the Worker is busy.
        EXPECT_TRUE(phone.firstReply(300ms).is_null()) << phone.lastFrame();
        EXPECT_FALSE(worker.m_isCanConnectDevice.load());
    }
    EXPECT_EQ(post({{"event", "QtAgree"}, {"args", json::array()}}), framed(R"({"error":0,"error_message":"Close"})"));
    const json reply = phone.firstReply();
    ASSERT_TRUE(reply.is_object()) << phone.lastFrame();
    EXPECT_EQ(reply["bytes"], json::array({3}));
    // The PC suite takes the phone and reports it; the request ends.
    ASSERT_TRUE(waitUntil([&] { return !seenAt("/").empty(); }));
    const std::string handOff = seenAt("/").front().body;
    const json message = json::parse(handOff.substr(handOff.find('#') + 1));
    post({{"event", "reportNFCConnectResult"}, {"args", {0, message["args"][4]}}});
    EXPECT_EQ(phone.readUntilClosed(5s), "");
}

TEST_F(LanRequests, RefusedRequestGetsFour) {
    Phone phone(listener->port());
    ASSERT_TRUE(phone.sendRequest(tarnboxRequest()));
    record("LinkGlance.exe");
    EXPECT_EQ(post({{"event", "QtRefuse"}, {"args", json::array()}}), framed(R"({"error":0,"error_message":"Refuse"})"));
    const json reply = phone.firstReply();
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["bytes"], json::array({4}));
    EXPECT_EQ(phone.readUntilClosed(5s), "");
    EXPECT_TRUE(seenAt("/").empty());
    EXPECT_TRUE(worker.m_isCanConnectDevice.load());
}

TEST_F(LanRequests, WithoutARunningPcSuiteTheSuiteIsStartedWithThePhone) {
    {
        std::lock_guard lock(suiteState->mutex);
        suiteState->answerHandOff = false;
    }
    Phone phone(listener->port());
    ASSERT_TRUE(phone.sendRequest(tarnboxRequest("Demo Tablet", 1)));
    record("LinkGlance.exe");
    post({{"event", "QtAgree"}, {"args", json::array()}});
    EXPECT_EQ(phone.firstReply()["bytes"], json::array({3}));
    const auto argv = argvOf("tarnbox.exe");
    const std::vector<std::string> expected = {(install / "tarnbox.exe").string(),
                                               "--h=127.0.0.1",
                                               "--n=Demo Tablet",
                                               "--seq=" + std::to_string(worker.m_nfcSeqNo.load()),
                                               "--m=WLAN",
                                               "--i=41424344",
                                               "--a=false",
                                               "--account=phoneacoun",
                                               "--dt=pad",
                                               "--as=0"};
    EXPECT_EQ(argv, expected);
}

// Any host of the LAN may send a request: the signed-in account and its open id (what a phone
// compares to prove it is the same account's) go only with the user's agreement. Busy, refused and
// the share service's answer (given before anyone is asked) carry them empty, the keys in place.
TEST_F(LanRequests, OnlyTheAgreedReplyNamesTheSignedInAccount) {
    DatabaseContent::getInstance()->modify([](DatabaseContent::Record& r) {
        r.account = "demouser01";
        r.openId = "pc-open-id-7";
    });
    const auto withoutAccount = [](int code, const char* service) {
        return json{{"account", ""},          {"bytes", {code}},       {"channel", 0},
                    {"deviceName", "MY-PC"},  {"id", 50629384},        {"open_Id", ""},
                    {"service_id", service},  {"target_id", "Pc1234"}, {"type", 1}}
            .dump();
    };
    constexpr const char* kSuite = "com.osko.tarnbox.SERVICE";
    struct Case {
        const char* what;
        std::optional<int> busyWith;      // the type of the connection under way, if any
        std::function<void(Phone&)> run;  // sends the request and brings the answer about
        std::string expected;
    } cases[] = {
        {"share service", std::nullopt,
         [&](Phone& phone) {
             ASSERT_TRUE(phone.sendRequest(shareRequest()));
             // Its prompt comes after the answer; it is not the next case's.
             record("LinkGlance.exe");
             fs::remove(records / "LinkGlance.exe.json");
         },
         withoutAccount(3, "com.osko.share.CONNECT_PC")},
        {"busy with a phone", 0, [&](Phone& phone) { ASSERT_TRUE(phone.sendRequest(tarnboxRequest("p", 0))); },
         withoutAccount(11, kSuite)},
        {"busy with a pad", 1, [&](Phone& phone) { ASSERT_TRUE(phone.sendRequest(tarnboxRequest("p", 0))); },
         withoutAccount(12, kSuite)},
        {"refused", std::nullopt,
         [&](Phone& phone) {
             ASSERT_TRUE(phone.sendRequest(tarnboxRequest()));
             record("LinkGlance.exe");
             fs::remove(records / "LinkGlance.exe.json");
             post({{"event", "QtRefuse"}, {"args", json::array()}});
         },
         withoutAccount(4, kSuite)},
        {"agreed", std::nullopt,
         [&](Phone& phone) {
             ASSERT_TRUE(phone.sendRequest(tarnboxRequest()));
             record("LinkGlance.exe");
             post({{"event", "QtAgree"}, {"args", json::array()}});
         },
         json{{"account", "demouser01"},   {"bytes", {3}},          {"channel", 0},
              {"deviceName", "MY-PC"},     {"id", 50629384},        {"open_Id", "pc-open-id-7"},
              {"service_id", kSuite},      {"target_id", "Pc1234"}, {"type", 1}}
             .dump()},
    };
    for (const auto& c : cases) {
        // The request before has given the Worker back.
        ASSERT_TRUE(waitUntil([&] { return worker.m_isCanConnectDevice.load(); })) << c.what;
        if (c.busyWith) {
            worker.m_isCanConnectDevice = false;
            worker.m_connectDeviceType = *c.busyWith;
        }
        Phone phone(listener->port());
        c.run(phone);
        const json reply = phone.firstReply();
        ASSERT_TRUE(reply.is_object()) << c.what << ": " << phone.lastFrame();
        EXPECT_EQ(reply.dump(), c.expected) << c.what;
        if (c.busyWith) worker.m_isCanConnectDevice = true;
    }
    // The open id reaches no log line either.
    EXPECT_FALSE(tp.debugOutput().contains("pc-open-id-7"));
}

TEST_F(LanRequests, BusyAnswers) {
    struct Case {
        const char* what;
        bool workerBusy;
        int busyType;  // of the connection under way
        std::string suiteAnswer;
        int requestType;
        int expected;
    } cases[] = {
        {"worker busy with a phone, phone asks", true, 0, "", 0, 11},
        {"worker busy with a phone, pad asks", true, 0, "", 1, 12},
        {"worker busy with a pad, pad asks", true, 1, "", 1, 11},
        {"suite busy with a phone", false, 0, R"({"code":"000000","data":{"isConnectBusy":true,"deviceType":"phone"}})", 0, 11},
        {"suite busy with a pad", false, 0, R"({"code":"000000","data":{"isConnectBusy":true,"deviceType":"pad"}})", 0, 12},
        {"suite refuses", false, 0, R"({"code":"100001","data":"no"})", 0, 12},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(suiteState->mutex);
            suiteState->busyAnswer = c.suiteAnswer.empty() ? R"({"code":"000000","data":{"isConnectBusy":false}})" : c.suiteAnswer;
        }
        worker.m_isCanConnectDevice = !c.workerBusy;
        worker.m_connectDeviceType = c.busyType;
        Phone phone(listener->port());
        ASSERT_TRUE(phone.sendRequest(tarnboxRequest("p", c.requestType)));
        const json reply = phone.firstReply();
        ASSERT_TRUE(reply.is_object()) << c.what;
        EXPECT_EQ(reply["bytes"], json::array({c.expected})) << c.what;
        EXPECT_EQ(phone.readUntilClosed(5s), "") << c.what;  // exactly one frame, then closed
        EXPECT_EQ(worker.m_isCanConnectDevice.load(), !c.workerBusy) << c.what;  // never taken from its owner
    }
    EXPECT_FALSE(fs::exists(records / "LinkGlance.exe.json"));  // nobody was asked
}

TEST_F(LanRequests, ShareRequestsAreAgreedAtOnceAndPromptedInShareMode) {
    worker.m_isCanConnectDevice = false;  // busy with something else: no effect on the share service
    Phone phone(listener->port());
    ASSERT_TRUE(phone.sendRequest(shareRequest()));
    const json reply = phone.firstReply();
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["bytes"], json::array({3}));
    EXPECT_EQ(reply["service_id"], "com.osko.share.CONNECT_PC");
    const auto argv = argvOf("LinkGlance.exe");
    ASSERT_EQ(argv.size(), 9u);
    EXPECT_EQ(argv[1], "2");
    EXPECT_EQ(argv[2], "Pad");
    EXPECT_EQ(argv[3], "xyz");
    EXPECT_EQ(argv[4], "127.0.0.1:8848");
    EXPECT_EQ(argv[5], "0");
    EXPECT_EQ(argv[7], std::to_string(worker.m_nfcSeqNo.load()));
    EXPECT_EQ(argv[6], argv[8]);  // no storage folder in the database: the default data folder
    EXPECT_FALSE(worker.m_isCanConnectDevice.load());
}

// A well-formed request whose JSON text has exactly `size` bytes (the name takes up the rest).
json requestOfSize(std::size_t size) {
    json r = tarnboxRequest("");
    const std::size_t bare = r.dump().size();
    r["deviceName"] = std::string(size - bare, 'x');
    return r;
}

// A frame as a phone would send it, its length field telling the truth, whatever its size.
std::string rawFrame(const std::string& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string f = "PAY_LOAD_1";
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xFF));
    return f + payload;
}

TEST_F(LanRequests, BadInputIsDroppedAndTheNextRequestStillWorks) {
    struct Case {
        const char* what;
        std::string bytes;  // raw bytes the phone sends; "" = nothing at all
        bool closeAtOnce;
    } cases[] = {
        {"not JSON", [] { std::string f; PayloadFrame::build("{not json", 512, f); return f; }(), false},
        {"missing fields", [] { std::string f; PayloadFrame::build(R"({"service_id":"com.osko.tarnbox.SERVICE","bytes":[0]})", 512, f); return f; }(), false},
        {"other service", [] { std::string f; auto r = tarnboxRequest(); r["service_id"] = "com.example.OTHER"; PayloadFrame::build(r.dump(), 512, f); return f; }(), false},
        {"not a request", [] { std::string f; auto r = tarnboxRequest(); r["bytes"] = {1}; PayloadFrame::build(r.dump(), 512, f); return f; }(), false},
        {"empty bytes", [] { std::string f; auto r = tarnboxRequest(); r["bytes"] = json::array(); PayloadFrame::build(r.dump(), 512, f); return f; }(), false},
        {"wrong types", [] { std::string f; auto r = tarnboxRequest(); r["deviceName"] = 5; PayloadFrame::build(r.dump(), 512, f); return f; }(), false},
        {"bad extra info", [] { std::string f; auto r = tarnboxRequest(); r["extra_info"] = "{oops"; PayloadFrame::build(r.dump(), 512, f); return f; }(), false},
        // One byte past the 512-byte frame: well-formed, but what fits the frame is not.
        {"oversize", rawFrame(requestOfSize(512 - 14 + 1).dump()), false},
        {"zero bytes then close", "", true},
        {"silent", "", false},
    };
    for (const auto& c : cases) {
        Phone phone(listener->port());
        ASSERT_TRUE(phone.connected());
        if (!c.bytes.empty()) {
            ASSERT_TRUE(phone.sendRaw(c.bytes)) << c.what;
        }
        if (c.closeAtOnce) continue;  // the phone goes away without a word
        EXPECT_EQ(phone.readUntilClosed(10s), "") << c.what;  // closed without a reply
    }
    EXPECT_TRUE(worker.m_isCanConnectDevice.load());
    // A good request after all that is served.
    Phone phone(listener->port());
    ASSERT_TRUE(phone.sendRequest(tarnboxRequest()));
    record("LinkGlance.exe");
    post({{"event", "QtRefuse"}, {"args", json::array()}});
    EXPECT_EQ(phone.firstReply()["bytes"], json::array({4}));
}

TEST_F(LanRequests, ARequestFillingTheWholeFrameIsServed) {
    Phone phone(listener->port());
    const std::string frame = rawFrame(requestOfSize(512 - 14).dump());
    ASSERT_EQ(frame.size(), 512u);
    ASSERT_TRUE(phone.sendRaw(frame));
    const auto argv = argvOf("LinkGlance.exe");
    ASSERT_EQ(argv.size(), 7u);
    EXPECT_EQ(argv[2], std::string(requestOfSize(512 - 14)["deviceName"]));
    post({{"event", "QtRefuse"}, {"args", json::array()}});
    EXPECT_EQ(phone.firstReply()["bytes"], json::array({4}));
}

TEST_F(LanRequests, WithoutThePcSuitesFolderThereIsNoPromptAndTheAnswerIsReject) {
    const platform::RegKey key{platform::RegHive::LocalMachine, "SOFTWARE\\tarnbox", platform::RegView::Wow64_32};
    ASSERT_EQ(tp.platform().registry.deleteValue(key, "InstPath"), platform::RegStatus::Ok);
    Phone phone(listener->port());
    ASSERT_TRUE(phone.sendRequest(tarnboxRequest()));
    EXPECT_EQ(phone.firstReply()["bytes"], json::array({4}));
    EXPECT_TRUE(tp.debugOutput().contains("[startAllowedWindow]:the PC suite's prompt program is not installed"));
    EXPECT_TRUE(fs::is_empty(records));  // nothing was started
}

namespace {

// The machine's processes, except that starting one fails by an exception.
struct ThrowingProcesses final : platform::IProcesses {
    explicit ThrowingProcesses(platform::IProcesses& r) : real(r) {}
    std::shared_ptr<platform::IChildProcess> start(const platform::ProcessStart&, std::uint32_t&) override {
        throw std::runtime_error("no process can be started");
    }
    bool snapshot(std::vector<platform::ProcessEntry>& out, std::uint32_t& error) override {
        return real.snapshot(out, error);
    }
    bool terminateTree(std::uint32_t pid, std::uint32_t& error) override { return real.terminateTree(pid, error); }
    platform::IProcesses& real;
};

}  // namespace

TEST(LanRequestHandOff, AnErrorInsideTheHandOffGivesTheWorkerBack) {
    platform::testing::TestPlatform machine;
    ThrowingProcesses processes{machine.platform().processes};
    platform::testing::TestPlatform tp{[&](platform::PlatformHost& h) {
        h.useProcesses(processes);
        h.editSettings().portTarnbox = localhttp::unusedPort();  // a PC suite that does not answer counts as free
    }};
    const fs::path install = tp.stateDir() / "tarnbox";
    fs::create_directories(install / "LinkGlance");
    fs::copy_file(ARGV_RECORDER_PATH, install / "LinkGlance" / "LinkGlance.exe");
    const platform::RegKey key{platform::RegHive::LocalMachine, "SOFTWARE\\tarnbox", platform::RegView::Wow64_32};
    ASSERT_EQ(tp.platform().registry.createKey(key), platform::RegStatus::Ok);
    ASSERT_EQ(tp.platform().registry.setValue(key, "InstPath", platform::RegType::String,
                                              platform::regStringBytes(install.string())),
              platform::RegStatus::Ok);
    osko::Worker worker;
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        std::string frame;
        ASSERT_TRUE(PayloadFrame::build(tarnboxRequest().dump(), 512, frame));
        ASSERT_EQ(::send(pair[1], frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
        worker.recvTcp("192.168.3.7", pair[0]);  // owns and closes pair[0]
        ::close(pair[1]);
        // The prompt could not be started: the request ended by the error, and the Worker is free
        // for the next phone (the second attempt reaches the prompt again instead of "busy").
        EXPECT_TRUE(worker.m_isCanConnectDevice.load());
    }
    EXPECT_FALSE(tp.debugOutput().contains("now connecting another"));
}
