// The classic Bluetooth connect flow: the version exchange and the busy check, and the flow run by
// the Worker for each phone that opens the PC's RFCOMM service. The phones are simulated: the test
// holds the phone's end of a real socket pair and speaks the frames itself.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <nlohmann/json.hpp>

#include "AnotherAccount.h"
#include "BluetoothConnect/NetworkShare/ApShare.h"
#include "BluetoothConnect/NetworkShare/WfdShare.h"
#include "BluetoothRfcommConnect/BluetoothClassicConnectFlow.h"
#include "ConsentPrompts.h"
#include "EventManager.h"
#include "GeneralEvent.h"
#include "LocalHttpSupport.h"
#include "StartRecord.h"
#include "TestPlatform.h"
#include "Worker.h"
#include "platform/sim_adapters.h"
#include "platform/sim_rfcomm.h"
#include "platform/sim_sessions.h"
#include "platform/sim_tethering.h"
#include "platform/sim_wifi_direct.h"
#include "platform/sim_wlan.h"

using namespace std::chrono_literals;
using platform::sim::SimRfcommLink;
using platform::testing::waitUntil;

namespace {

const std::vector<std::uint8_t> kBtMac{0x02, 0x48, 0x42, 0x00, 0x00, 0x01};

std::string frame(std::uint8_t tag, const std::string& value) {
    const auto n = static_cast<std::uint32_t>(value.size());
    std::string out(1, static_cast<char>(tag));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    return out + value;
}

std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

const std::string kDisconnect = bytes({0, 0, 0, 0, 0});
const std::string kNotSupported = bytes({0xFF, 0, 0, 0, 0});
const std::string kBusySameType = bytes({3, 0, 0, 0, 1, 0x01});
const std::string kBusyOtherType = bytes({3, 0, 0, 0, 1, 0x0A});

std::string versionText(int appsource, int version, std::optional<int> deviceType = std::nullopt) {
    nlohmann::json j{{"min", 1}, {"max", 15}, {"appsource", appsource}, {"version", version}};
    if (deviceType) j["deviceType"] = *deviceType;
    return j.dump();
}

std::string pcVersionAnswer(int appsource) {
    return frame(1, "{\"appsource\":" + std::to_string(appsource) + ",\"max\":15,\"min\":1,\"version\":1}");
}

struct ClassicFlowBase : ::testing::Test {
    platform::testing::TestPlatform tp;
    platform::sim::SimWorld& world = tp.host().simWorld();

    bool logged(const std::string& text) { return tp.debugOutput().contains(text); }
    // Where the log stands now, and whether a line since then holds text (a table's case looks
    // only at its own lines, never at an earlier case's).
    std::size_t logMark() { return tp.debugOutput().lines().size(); }
    bool loggedSince(std::size_t mark, const std::string& text) {
        const auto lines = tp.debugOutput().lines();
        return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines.size())), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    void installClient(const std::string& keyPath) {
        const platform::RegKey key{platform::RegHive::LocalMachine, keyPath, platform::RegView::Wow64_32};
        ASSERT_EQ(tp.platform().registry.createKey(key), platform::RegStatus::Ok);
        ASSERT_EQ(tp.platform().registry.setValue(key, "InstPath", platform::RegType::String,
                                                  platform::regStringBytes((tp.stateDir() / "client").string())),
                  platform::RegStatus::Ok);
    }
};

// ---- the version exchange, one step on its own ----

struct VersionExchange : ClassicFlowBase {
    std::atomic<bool> canConnect{true};
    std::atomic<int> deviceType{0};
    std::shared_ptr<BluetoothClassicConnectFlow> flow;
    SimRfcommLink phone;

    void SetUp() override {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        flow = std::make_shared<BluetoothClassicConnectFlow>(fds[0], 0xA1B2C3D4E5F6, &canConnect, &deviceType, 5s);
        phone = SimRfcommLink(fds[1]);
    }
    // What the PC sent so far (nothing more arriving for a short while ends the read).
    std::string sent() {
        std::string out;
        while (auto got = phone.read(200ms)) {
            if (got->empty()) break;
            out += *got;
        }
        return out;
    }
};

}  // namespace

TEST_F(VersionExchange, AnswersOrRefusesThePhonesVersionFrame) {
    installClient("SOFTWARE\\kapo");
    struct Case {
        const char* what;
        std::string phoneSends;
        bool result;
        std::string pcAnswers;
        int appsource;        // after the step
        int deviceType;       // after the step (the caller set 7)
        int phoneVersion;     // kept by the flow
        const char* logLine;  // empty: none in particular
    } cases[] = {
        {"product client", frame(1, versionText(3, 1)), true, pcVersionAnswer(3), 3, 7, 1,
         "send TAG_VERSION response message to mobile device success!"},
        {"share client, a pad, the last version", frame(1, versionText(2, 15, 1)), true, pcVersionAnswer(2), 2, 1, 15,
         "new an app object: ApplicationOskoshare"},
        {"fractions are cut, booleans count", frame(1, "{\"min\":true,\"max\":15.9,\"appsource\":3.7,\"version\":2}"),
         true, pcVersionAnswer(3), 3, 7, 2, ""},
        {"text after a zero byte is not read", frame(1, versionText(3, 2) + std::string(1, '\0') + "junk"), true,
         pcVersionAnswer(3), 3, 7, 2, ""},
        {"version above 15", frame(1, versionText(3, 16)), false, kNotSupported, 0, 7, 0, "unsupport version"},
        {"negative version", frame(1, versionText(3, -1, 0)), false, kNotSupported, 0, 0, 0, "unsupport version"},
        {"PC suite not installed", frame(1, versionText(1, 1)), false, "", 1, 7, 1, "this app is not installed!"},
        {"unknown client", frame(1, versionText(4, 1)), false, "", 4, 7, 1, ""},
        {"no max", frame(1, "{\"min\":1,\"appsource\":3,\"version\":1}"), false, "", 0, 7, 0,
         "the first version message value is invalid!"},
        {"not an object", frame(1, "[1,15,3,1]"), false, "", 0, 7, 0, "the first version message value is invalid!"},
        {"another tag first", frame(2, versionText(3, 1)), false, "", 0, 7, 0,
         "getTvlMessage in first TAG_VERSION, tag is not equal TAG_VERSION"},
        {"a version frame without value", frame(1, ""), false, "", 0, 7, 0,
         "getTvlMessage in first TAG_VERSION failed! "},
    };
    for (const auto& c : cases) {
        SetUp();
        const std::size_t mark = logMark();
        ASSERT_TRUE(phone.write(c.phoneSends)) << c.what;
        std::int32_t appsource = 0, type = 7;
        EXPECT_EQ(flow->waitAndProcessPhoneVersionMessage(appsource, type), c.result) << c.what;
        EXPECT_EQ(sent(), c.pcAnswers) << c.what;
        EXPECT_EQ(appsource, c.appsource) << c.what;
        EXPECT_EQ(type, c.deviceType) << c.what;
        EXPECT_EQ(flow->phoneVersion(), c.phoneVersion) << c.what;
        if (*c.logLine) {
            EXPECT_TRUE(loggedSince(mark, c.logLine)) << c.what;
        }
        // The step never touches the Worker.
        EXPECT_TRUE(canConnect.load()) << c.what;
    }
}

TEST_F(VersionExchange, AFrameThatIsNoJsonOrOfTheWrongTypeEndsTheStepAsAnError) {
    installClient("SOFTWARE\\kapo");
    const std::string cases[] = {
        "{\"min\":1,",                                                       // not JSON
        "{\"min\":1,\"max\":15,\"appsource\":3,\"version\":\"3\"}",          // a string version
        "{\"min\":1,\"max\":15,\"appsource\":3,\"version\":1,\"deviceType\":\"pad\"}",
        "{\"min\":1,\"max\":15,\"appsource\":3,\"version\":4294967297}",     // no int holds it
    };
    for (const auto& text : cases) {
        SetUp();
        ASSERT_TRUE(phone.write(frame(1, text)));
        std::int32_t appsource = 0, type = 0;
        EXPECT_THROW(flow->waitAndProcessPhoneVersionMessage(appsource, type), nlohmann::json::exception) << text;
        EXPECT_EQ(sent(), "") << text;
        EXPECT_EQ(flow->phoneVersion(), 0) << text;
    }
}

TEST(TransformId, IsTheFirstFourBytesOfTheHostId) {
    platform::testing::TestPlatform tp;
    EXPECT_EQ(buildTransformid("A1B2C3D4E5F6"), "A1B2");
    EXPECT_FALSE(tp.debugOutput().contains("the requesthostId's length is less than 4"));
    EXPECT_EQ(buildTransformid("A1B"), "A1B");
    EXPECT_EQ(buildTransformid(""), "");
    EXPECT_TRUE(tp.debugOutput().contains("the requesthostId's length is less than 4"));
}

TEST(HandOffRecord, IsFilledFromThePhonesNetworkRecord) {
    ShareNetworkInfo network;
    network.phone_ip = "192.168.137.20";
    network.hostname = "Phone";
    network.username = "user";
    network.open_id = "ab12";
    network.extra_info = "{\"port\":\"8080\"}";
    network.psk = "secret";
    osko::DeviceConnectInfo info;
    info.connectMedium = "BLE";
    info.deviceType = "pad";
    info.replyValue = 9;
    info.seqNo = 4;
    info.autoConnect = true;
    fillConnectDeviceInfo(info, network, "A1B2");
    EXPECT_EQ(info.phoneIp, "192.168.137.20");
    EXPECT_EQ(info.phoneName, "Phone");
    EXPECT_EQ(info.transformId, "A1B2");
    EXPECT_EQ(info.account, "user");
    EXPECT_EQ(info.openId, "ab12");
    EXPECT_EQ(info.extraInfo, "{\"port\":\"8080\"}");
    EXPECT_EQ(info.connectMedium, "BLE");
    EXPECT_EQ(info.deviceType, "pad");
    EXPECT_EQ(info.replyValue, 0);
    EXPECT_EQ(info.seqNo, 0);
    EXPECT_FALSE(info.autoConnect);
}

// ---- the whole flow, as the Worker runs it for each phone ----

namespace {

struct ClassicFlowThroughWorker : ClassicFlowBase {
    std::unique_ptr<osko::Worker> worker = std::make_unique<osko::Worker>();

    void SetUp() override {
        worker->setRfcommRetryPause(0ms);
        worker->setClassicFlowTimings({.readTimeout = 10s, .busyDelay = 50ms, .linger = 500ms});
        world.wlan().addInterface({"{5a0e3f4c-0000-4000-8000-000000000001}", "Simulated Wi-Fi Adapter"});
        world.adapters().addAdapter(platform::sim::bluetoothPanAdapter(kBtMac));
        worker->checkAndStartBlePublisher();
        ASSERT_TRUE(worker->m_isRfcommCreated.load());
    }
    void TearDown() override {
        worker->cancelClassicFlows();
        world.drain();
        worker.reset();
    }
    SimRfcommLink openLink(platform::BluetoothAddress phone = 0xA1) {
        auto link = world.rfcomm().openPcService(osko::Worker::kRfcommServiceId, phone);
        if (!link) throw std::runtime_error("the PC's service is not there");
        return std::move(*link);
    }
    // Everything the PC sends until it closes the link.
    static std::string untilClosed(SimRfcommLink& link) { return link.readUpTo(1 << 16, 10s); }
};

}  // namespace

TEST_F(ClassicFlowThroughWorker, APhoneIsToldThePcIsBusyWithAnotherDevice) {
    struct Case {
        int connectingType;
        int phoneType;
        std::string notice;
    } cases[] = {{0, 0, kBusySameType}, {0, 1, kBusyOtherType}, {1, 1, kBusySameType}, {1, 0, kBusyOtherType}};
    for (const auto& c : cases) {
        worker->m_isCanConnectDevice = false;
        worker->m_connectDeviceType = c.connectingType;
        auto phone = openLink();
        ASSERT_TRUE(phone.write(frame(1, versionText(2, 1, c.phoneType))));
        EXPECT_EQ(untilClosed(phone), pcVersionAnswer(2) + c.notice) << c.phoneType;
        // The other connection still holds the Worker.
        EXPECT_FALSE(worker->m_isCanConnectDevice.load());
        EXPECT_EQ(worker->m_connectDeviceType.load(), c.connectingType);
    }
    EXPECT_TRUE(logged("now connecting another same type device, NotifyRemoteBusy"));
    EXPECT_TRUE(logged("now connecting another different type device, NotifyRemoteDiffDeviceBusy"));
}

TEST_F(ClassicFlowThroughWorker, ARefusedVersionIsFollowedByTheDisconnectNotice) {
    worker->m_isCanConnectDevice = false;  // held by another connection: the refusal leaves it so
    auto phone = openLink();
    ASSERT_TRUE(phone.write(frame(1, versionText(3, 16))));
    EXPECT_EQ(untilClosed(phone), kNotSupported + kDisconnect);
    EXPECT_TRUE(waitUntil([&] { return logged("call waitAndProcessPhoneVersionMessage wait over time"); }));
    EXPECT_FALSE(worker->m_isCanConnectDevice.load());
}

TEST_F(ClassicFlowThroughWorker, APhoneThatLeavesOrFallsSilentMidExchangeIsLetGo) {
    worker->setClassicFlowTimings({.readTimeout = 300ms, .closeDelay = 10ms, .busyDelay = 10ms, .linger = 500ms});
    struct Case {
        const char* what;
        std::string sent;
        bool closes;  // the phone drops the link after sending; else it stays silent
    } cases[] = {
        {"nothing sent", "", true},
        {"a tag only", bytes({1}), true},
        {"half a length", bytes({1, 0, 0}), true},
        {"part of the value", frame(1, versionText(3, 1)).substr(0, 20), true},
        {"silent from the start", "", false},
        {"silent in the middle of the value", frame(1, versionText(3, 1)).substr(0, 20), false},
    };
    for (const auto& c : cases) {
        const auto linesBefore = tp.debugOutput().lines().size();
        auto phone = openLink();
        if (!c.sent.empty()) {
            ASSERT_TRUE(phone.write(c.sent)) << c.what;
        }
        if (c.closes) {
            ::shutdown(phone.fd(), SHUT_WR);
            // The PC's notice may or may not reach a phone that is going; the link closes.
            const std::string got = untilClosed(phone);
            EXPECT_TRUE(got.empty() || got == kDisconnect) << c.what;
        } else {
            EXPECT_EQ(untilClosed(phone), kDisconnect) << c.what;
        }
        EXPECT_TRUE(waitUntil([&] {
            const auto lines = tp.debugOutput().lines();
            for (std::size_t i = linesBefore; i < lines.size(); ++i) {
                if (lines[i].find("getTvlMessage in first TAG_VERSION failed! ") != std::string::npos) return true;
            }
            return false;
        })) << c.what;
        EXPECT_TRUE(worker->m_isCanConnectDevice.load()) << c.what;
    }
}

TEST_F(ClassicFlowThroughWorker, AMalformedVersionEndsTheFlowWithoutTakingAnotherConnectionsClaim) {
    const std::string cases[] = {
        "not json",
        "{\"min\":1,\"max\":15,\"appsource\":3,\"version\":\"1\"}",
        "{\"min\":1,\"max\":15,\"appsource\":3,\"version\":1e300}",
    };
    for (const auto& text : cases) {
        worker->m_isCanConnectDevice = false;  // another connection is under way
        auto phone = openLink();
        ASSERT_TRUE(phone.write(frame(1, text)));
        // No frame: the link is let go once the phone had its time to drop it.
        EXPECT_EQ(untilClosed(phone), "") << text;
        EXPECT_TRUE(logged("call waitAndProcessPhoneVersionMessage or DisconnectCommunication error! errorCode as: "
                           "0x8000ffff message as: "))
            << text;
        EXPECT_FALSE(worker->m_isCanConnectDevice.load()) << text;
    }
}

TEST_F(ClassicFlowThroughWorker, ServiceStopEndsTheFlowsUnderWay) {
    worker->setClassicFlowTimings({.readTimeout = 120s, .linger = 120s});
    auto silent = openLink(0xA1);
    auto midway = openLink(0xB2);
    ASSERT_TRUE(midway.write(bytes({1, 0, 0, 0, 60, '{'})));
    EXPECT_TRUE(waitUntil([&] { return logged("socket stream is open!"); }));
    worker->stop();
    EXPECT_EQ(untilClosed(silent), "");
    EXPECT_EQ(untilClosed(midway), "");
    // A phone that comes after the stop finds its link closed at once.
    auto late = openLink(0xC3);
    EXPECT_EQ(untilClosed(late), "");
}

// ---- the connection request, the consent and the hand-off ----

namespace {

const std::string kPhoneRequest =
    R"({"host_id":"a1b2c3d4e5f6","hostname":"Demo Phone","username":"lee","open_id":"1A2B3C4D","connect_mode":"ap"})";
std::string phoneResult(const std::string& ip) {
    return R"({"host_id":"a1b2c3d4e5f6","hostname":"Demo Phone","username":"lee","open_id":"1A2B3C4D","phone_ip":")" + ip +
           R"(","extra_info":"{}"})";
}
const platform::AccessPointConfiguration kHotspot{"osko_616263_QX", "hotspot-pass-77", platform::TetheringBand::Auto};

localhttp::FakeHttpPeer::Answer suiteAnswer(const localhttp::FakeHttpPeer::Seen& seen, const std::string& busyWith) {
    if (seen.uri.rfind("/isConnectBusy", 0) == 0) {
        if (busyWith.empty()) return {200, R"({"code":"000000","data":{"isConnectBusy":false}})"};
        return {200, R"({"code":"000000","data":{"isConnectBusy":true,"deviceType":")" + busyWith + R"("}})"};
    }
    return {200, R"({"code":"000000"})"};
}

// How long the dialogue's tests wait for a state the flow or a started program reaches: far
// beyond what each takes, since a stand-in program's start and record can take seconds on a
// machine whose disk is busy.
constexpr auto kStateBound = 30s;

// A console user, the product client installed (the stand-in program under the client's and
// LinkGlance's names), a PC suite server that the test scripts, and the Worker's RFCOMM service.
struct ClassicDialogue : ::testing::Test {
    std::mutex busyMutex;
    std::string suiteBusyWith;  // the device type the PC suite says it is busy with; empty: free
    localhttp::FakeHttpPeer suite{[this](const localhttp::FakeHttpPeer::Seen& seen) {
        std::lock_guard lock(busyMutex);
        return suiteAnswer(seen, suiteBusyWith);
    }};
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) { h.editSettings().portTarnbox = suite.port(); }};
    platform::sim::SimWorld& world = tp.host().simWorld();
    std::filesystem::path kapoDir = tp.stateDir() / "Program Files" / "kapo";
    std::filesystem::path records = tp.stateDir() / "records";
    std::unique_ptr<osko::Worker> worker = std::make_unique<osko::Worker>();

    void SetUp() override {
        world.sessions().configure(tp.stateDir(), "alice");
        std::filesystem::create_directories(records);
        world.sessions().setUserEnvironment("alice", "ARGV_RECORDER_OUT", records.string());
        worker->setRfcommRetryPause(0ms);
        worker->setClassicFlowTimings({.readTimeout = 10s, .busyDelay = 10ms, .consentWait = 10s,
                                       .clientResultWait = 10s, .linger = 500ms});
        world.wlan().addInterface({"{5a0e3f4c-0000-4000-8000-000000000001}", "Simulated Wi-Fi Adapter"});
        world.adapters().addAdapter(platform::sim::bluetoothPanAdapter(kBtMac));
        ApShare::releaseInstance();
        worker->checkAndStartBlePublisher();
        ASSERT_TRUE(worker->m_isRfcommCreated.load());
    }
    void TearDown() override {
        worker->cancelClassicFlows();
        world.drain();
        worker.reset();
        ApShare::releaseInstance();
        // No started program outlives the test. A program still starting writes its record to a
        // temporary file first and renames it when whole: wait for those, then read the records.
        // A program ended while it wrote (a prompt whose attempt gave up first) leaves its
        // temporary file, named after its process id, behind: that one is not waited for.
        const auto writing = [&] {
            for (const auto& record : std::filesystem::directory_iterator(records)) {
                const std::string name = record.path().filename().string();
                const auto at = name.find(".tmp.");
                if (at != std::string::npos && running(std::atoi(name.c_str() + at + 5))) return true;
            }
            return false;
        };
        EXPECT_TRUE(waitUntil([&] { return !writing(); }, 30s));
        for (const auto& record : std::filesystem::directory_iterator(records)) {
            if (record.path().extension() != ".json") continue;
            const auto started = platform::testing::startRecord(record.path());
            if (!started.contains("pid")) continue;
            const int pid = started["pid"].get<int>();
            EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }, 30s));
        }
    }
    bool logged(const std::string& text) { return tp.debugOutput().contains(text); }
    // The last lines of the log, for a failure's message: where a flow that did not come stands.
    std::string logTail(std::size_t count = 40) {
        const auto lines = tp.debugOutput().lines();
        std::string out;
        for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) out += lines[i] + "\n";
        return out;
    }
    // Where the log stands now, and whether a line since then holds text (a table's case looks
    // only at its own lines, never at an earlier case's).
    std::size_t logMark() { return tp.debugOutput().lines().size(); }
    bool loggedSince(std::size_t mark, const std::string& text) {
        const auto lines = tp.debugOutput().lines();
        return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines.size())), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    void installKapo() {
        for (const char* name : {"kapo.exe", "LinkGlance.exe"}) {
            std::filesystem::create_directories(kapoDir);
            std::filesystem::copy_file(ARGV_RECORDER_PATH, kapoDir / name,
                                       std::filesystem::copy_options::overwrite_existing);
        }
        const platform::RegKey key{platform::RegHive::LocalMachine, "SOFTWARE\\kapo", platform::RegView::Wow64_32};
        ASSERT_EQ(tp.platform().registry.createKey(key), platform::RegStatus::Ok);
        ASSERT_EQ(tp.platform().registry.setValue(key, "InstPath", platform::RegType::String,
                                                  platform::regStringBytes(kapoDir.string())),
                  platform::RegStatus::Ok);
    }
    SimRfcommLink openLink() {
        auto link = world.rfcomm().openPcService(osko::Worker::kRfcommServiceId, 0xA1);
        if (!link) throw std::runtime_error("the PC's service is not there");
        return std::move(*link);
    }
    // Reads one whole frame the PC sent: tag and value.
    static std::optional<std::pair<int, std::string>> readFrame(SimRfcommLink& link) {
        const std::string head = link.readUpTo(5, 10s);
        if (head.size() != 5) return std::nullopt;
        const auto* b = reinterpret_cast<const unsigned char*>(head.data());
        const std::uint32_t n = (std::uint32_t{b[1]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 8) | b[4];
        std::string value = link.readUpTo(n, 10s);
        if (value.size() != n) return std::nullopt;
        return std::make_pair(static_cast<int>(b[0]), value);
    }
    // The PC's network answer to the phone's request, as JSON; null, with the frame and the flow's
    // last lines as a failure, when the PC sent anything else (a refusal, the end of the link).
    nlohmann::json networkAnswer(SimRfcommLink& link) {
        const auto answer = readFrame(link);
        if (!answer || answer->first != 2) {
            ADD_FAILURE() << "no network answer: "
                          << (answer ? "tag " + std::to_string(answer->first) + ", " + std::to_string(answer->second.size()) + " bytes"
                                     : std::string("nothing"))
                          << "\nthe flow's last lines:\n" << logTail();
            return nullptr;
        }
        return nlohmann::json::parse(answer->second, nullptr, false);
    }
    static std::string untilClosed(SimRfcommLink& link) { return link.readUpTo(1 << 16, 10s); }
    // Plays the prompt (or the PC client): answers through the named rendezvous once the flow
    // waits on it (a new wait since the last answer), as a prompt started by the flow would.
    std::map<std::string, std::size_t> waitsAnswered;
    void answerRendezvous(const std::string& name, const std::string& text) {
        const std::string line = " start event " + name + " wait";
        const auto waits = [&] {
            std::size_t n = 0;
            for (const auto& l : tp.debugOutput().lines()) n += l.find(line) != std::string::npos;
            return n;
        };
        ASSERT_TRUE(waitUntil([&] { return waits() > waitsAnswered[name]; }, kStateBound))
            << name << " was not waited on; the flow's last lines:\n" << logTail();
        waitsAnswered[name] = waits();
        auto event = EventManager::getInstance().getEvent(name);
        ASSERT_TRUE(event) << name;
        // The user's answer to the prompt is taken while the flow waits for it.
        if (name == "ALLOWWINDOWEVENT") {
            EXPECT_TRUE(consentPromptOpen(ConsentKind::Connect));
        }
        event->setStrData(text);
        event->setEnable();
    }
    // A phone of the client of appsource opens the link, exchanges versions and asks to connect.
    SimRfcommLink phoneAsksToConnect(int appsource) {
        auto phone = openLink();
        EXPECT_TRUE(phone.write(frame(1, versionText(appsource, 0))));
        EXPECT_TRUE(readFrame(phone));
        EXPECT_TRUE(phone.write(frame(2, kPhoneRequest)));
        return phone;
    }
    // The prompt programs stay open until they are ended, as a prompt the user does not answer.
    void leavePromptsOpen() {
        world.sessions().setUserEnvironment("alice", "ARGV_RECORDER_HOLD", (tp.stateDir() / "never").string());
    }
    // The process id of the prompt program started last (its record is taken away).
    int promptPid() {
        const auto record = platform::testing::startRecord(records / "LinkGlance.exe.json");
        if (!record.contains("pid")) return -1;
        std::filesystem::remove(records / "LinkGlance.exe.json");
        return record["pid"].get<int>();
    }
    static bool running(int pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }
    // The process id of the prompt program a flow ended with its attempt since the log's mark; -1
    // when none was ended within the suite's bound.
    int endedPromptPid(std::size_t mark) {
        static const std::string kEnded = "the prompt program ";
        int pid = -1;
        waitUntil([&] {
            const auto lines = tp.debugOutput().lines();
            for (std::size_t i = std::min(mark, lines.size()); i < lines.size(); ++i) {
                const auto at = lines[i].find(kEnded);
                if (at == std::string::npos || lines[i].find(" was ended with its attempt", at) == std::string::npos) continue;
                pid = std::atoi(lines[i].c_str() + at + kEnded.size());
                return true;
            }
            return false;
        }, kStateBound);
        return pid;
    }
    void expectNoPassphraseLogged() {
        for (const auto& line : tp.debugOutput().lines()) EXPECT_EQ(line.find(kHotspot.passphrase), std::string::npos) << line;
    }
};

}  // namespace

TEST_F(ClassicDialogue, TheShareClientGetsTheHotspotWithoutPromptAndTheLinkIsClosed) {
    world.tethering().setInternetConnection(true);
    world.tethering().setConfiguration(kHotspot);
    world.tethering().setOn(true);
    auto phone = openLink();
    ASSERT_TRUE(phone.write(frame(1, versionText(2, 1))));
    ASSERT_EQ(readFrame(phone), std::make_pair(1, std::string(R"({"appsource":2,"max":15,"min":1,"version":1})")));
    ASSERT_TRUE(phone.write(frame(2, kPhoneRequest)));
    const auto pc = networkAnswer(phone);
    ASSERT_TRUE(pc.is_object());
    EXPECT_EQ(pc["ssid"], kHotspot.ssid);
    EXPECT_EQ(pc["psk"], kHotspot.passphrase);
    EXPECT_EQ(pc["connect_mode"], "ap");
    EXPECT_EQ(pc["host_id"], "024842000001");
    EXPECT_FALSE(worker->m_isCanConnectDevice.load());  // held while the phone is connecting
    ASSERT_TRUE(phone.write(frame(2, phoneResult("192.168.137.20"))));
    EXPECT_EQ(untilClosed(phone), kDisconnect);
    EXPECT_TRUE(waitUntil([&] { return worker->m_isCanConnectDevice.load(); }));
    // The share client is asked nothing through the PC suite.
    EXPECT_TRUE(suite.seen().empty());
    EXPECT_TRUE(logged("exitOskoshareAllowWindow  is -1"));
    expectNoPassphraseLogged();
}

TEST_F(ClassicDialogue, ThePcSuiteBeingBusyTurnsThePhoneAway) {
    installKapo();
    struct Case {
        std::string busyWith;
        int phoneType;
        std::string notice;
    } cases[] = {{"phone", 0, kBusySameType}, {"pad", 0, kBusyOtherType}, {"pad", 1, kBusySameType}};
    for (const auto& c : cases) {
        {
            std::lock_guard lock(busyMutex);
            suiteBusyWith = c.busyWith;
        }
        auto phone = openLink();
        ASSERT_TRUE(phone.write(frame(1, versionText(3, 1, c.phoneType))));
        ASSERT_TRUE(readFrame(phone));
        ASSERT_TRUE(phone.write(frame(2, kPhoneRequest)));
        EXPECT_EQ(untilClosed(phone), c.notice + kDisconnect) << c.busyWith;
        EXPECT_TRUE(waitUntil([&] { return worker->m_isCanConnectDevice.load(); })) << c.busyWith;
    }
    EXPECT_EQ(suite.seen().front().uri, "/isConnectBusy?deviceType=phone");
}

TEST_F(ClassicDialogue, TheUsersAnswerDecidesWhatThePhoneHears) {
    installKapo();
    struct Case {
        const char* what;
        std::string answer;
        std::string phoneHears;  // after the PC's version answer, until the link closes
    } cases[] = {
        {"refused", R"({"Qt_Refuse":true,"autoConnect":false})", bytes({3, 0, 0, 0, 0}) + kDisconnect},
        {"no answer text", "", bytes({3, 0, 0, 0, 0}) + kDisconnect},
        {"an answer that is no JSON", "Qt_Agree", kDisconnect},
    };
    for (const auto& c : cases) {
        auto phone = openLink();
        ASSERT_TRUE(phone.write(frame(1, versionText(3, 0))));
        ASSERT_TRUE(readFrame(phone));
        ASSERT_TRUE(phone.write(frame(2, kPhoneRequest)));
        answerRendezvous("ALLOWWINDOWEVENT", c.answer);
        EXPECT_EQ(untilClosed(phone), c.phoneHears) << c.what;
        EXPECT_TRUE(waitUntil([&] { return worker->m_isCanConnectDevice.load(); })) << c.what;
        EXPECT_TRUE(waitUntil([&] { return EventManager::getInstance().getEvent("ALLOWWINDOWEVENT") == nullptr; }))
            << c.what;
        EXPECT_FALSE(consentPromptOpen(ConsentKind::Connect)) << c.what;
    }
    // The request was reported as a usage event before the prompt.
    bool reported = false;
    for (const auto& s : suite.seen()) {
        if (s.uri == "/buryPoint") {
            EXPECT_EQ(s.body, R"([{"eventId":"R688|10159","params":{"finish":1},"type":1}])");
            reported = true;
        }
    }
    EXPECT_TRUE(reported);
}

TEST_F(ClassicDialogue, AnAgreedPhoneIsHandedToTheClientWhoseVerdictThePhoneHears) {
    installKapo();
    struct Case {
        const char* verdict;
        std::string phoneHears;  // after the PC's network answer, until the link closes
        const char* logLine;
    } cases[] = {
        {R"({"connectResult":0,"seqNo":0})", kDisconnect, "connect success"},
        {R"({"connectResult":-3,"seqNo":0})", kBusySameType,
         "failed to connect as pc has connect same type device already!code as: -3"},
        {R"({"connectResult":-1,"seqNo":0})", kDisconnect, "failed to connect ,err code as: -1"},
        {R"({"seqNo":0})", "", "waitAndProcessPhoneConnectResultMessage catch exception, ex: "},
    };
    for (const auto& c : cases) {
        const std::size_t mark = logMark();
        auto phone = openLink();
        ASSERT_TRUE(phone.write(frame(1, versionText(3, 0))));
        ASSERT_TRUE(readFrame(phone));
        ASSERT_TRUE(phone.write(frame(2, kPhoneRequest)));
        answerRendezvous("ALLOWWINDOWEVENT", R"({"Qt_Agree":true,"autoConnect":false})");
        const auto pc = networkAnswer(phone);
        ASSERT_TRUE(pc.is_object()) << c.verdict;
        // Mode 0 opens no network: only the PC's identity.
        EXPECT_EQ(pc["ssid"], "") << c.verdict;
        EXPECT_EQ(pc["connect_mode"], "") << c.verdict;
        EXPECT_EQ(pc["host_id"], "024842000001") << c.verdict;
        ASSERT_TRUE(phone.write(frame(2, phoneResult("192.168.137.20"))));
        answerRendezvous("FrontendConnectDevice", c.verdict);
        if (c.phoneHears.empty()) {
            EXPECT_EQ(untilClosed(phone), "") << c.verdict;
        } else {
            EXPECT_EQ(phone.readUpTo(c.phoneHears.size(), 10s), c.phoneHears) << c.verdict;
            phone.close();  // the phone ends the link after the last frame
        }
        EXPECT_TRUE(waitUntil([&] { return loggedSince(mark, c.logLine); })) << c.verdict;
        EXPECT_TRUE(waitUntil([&] { return worker->m_isCanConnectDevice.load(); })) << c.verdict;
    }
    // The client was not running: it was started with the phone on its command line.
    const auto started = platform::testing::startRecord(records / "kapo.exe.json");
    ASSERT_TRUE(started.is_object()) << "kapo was not started";
    EXPECT_NE(started.dump().find("--h=192.168.137.20"), std::string::npos) << started.dump();
}

// Another account runs a program of the product client's name and listens on the client's port
// while the client is away: the phone goes to the real client, started with it, and nothing of it
// to the other account.
TEST_F(ClassicDialogue, AProgramOfAnotherAccountNamedLikeTheClientGetsNothingAndTheClientIsStarted) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "the other account's programs take its ids");
    installKapo();
    std::filesystem::permissions(tp.stateDir(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_exec);
    const std::filesystem::path copy = tp.stateDir() / "elsewhere" / "kapo.exe";
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(ARGV_RECORDER_PATH, copy);
    const std::filesystem::path release = tp.stateDir() / "release";
    std::uint32_t error = 0;
    const auto namesake = tp.platform().processes.start(
        {copy, {}, std::vector<std::string>{"ARGV_RECORDER_HOLD=" + release.string()}, {},
         platform::RunAs{anotheraccount::kNobody, anotheraccount::kNobody, {}}},
        error);
    ASSERT_TRUE(namesake) << error;
    ASSERT_TRUE(waitUntil([&] {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(namesake->pid()) + "/exe", ec) == copy;
    }, 30s));
    const std::uint16_t port = localhttp::unusedPort();
    anotheraccount::AccountChild squatter =
        anotheraccount::serveHttp(anotheraccount::kNobody, anotheraccount::kNobody, port, "1#0");
    ASSERT_EQ(squatter.readReport(30s), 'R');
    tp.host().editSettings().portKapo = port;

    auto phone = phoneAsksToConnect(3);
    answerRendezvous("ALLOWWINDOWEVENT", R"({"Qt_Agree":true,"autoConnect":false})");
    ASSERT_TRUE(readFrame(phone));
    ASSERT_TRUE(phone.write(frame(2, phoneResult("192.168.137.20"))));
    const auto started = platform::testing::startRecord(records / "kapo.exe.json");
    ASSERT_TRUE(started.is_object()) << "kapo was not started";
    EXPECT_EQ(started["exe"], (kapoDir / "kapo.exe").string());
    EXPECT_EQ(started["argv"][1], "--h=192.168.137.20");
    answerRendezvous("FrontendConnectDevice", R"({"connectResult":0,"seqNo":0})");
    EXPECT_EQ(phone.readUpTo(kDisconnect.size(), 10s), kDisconnect);
    phone.close();
    EXPECT_TRUE(waitUntil([&] { return worker->m_isCanConnectDevice.load(); }));
    EXPECT_EQ(squatter.finish(), 0) << "the other account's server was sent something";
    std::ofstream(release).put('x');
    EXPECT_TRUE(namesake->wait(30s));
}

TEST_F(ClassicDialogue, AfterTheHandOffTheNetworkStaysWhateverTheClientSays) {
    // A client that starts cold may take longer than the verdict's wait: the phone it was handed
    // keeps the hotspot the flow opened for it. Before the hand-off a failure closes it.
    installKapo();
    worker->setClassicFlowTimings({.readTimeout = 10s, .busyDelay = 10ms, .consentWait = 10s,
                                   .clientResultWait = 1s, .linger = 500ms});
    world.tethering().setInternetConnection(true);
    world.tethering().setConfiguration(kHotspot);
    const struct Case {
        const char* what;
        std::string result;       // the phone's result frame
        bool handedOver;
    } cases[] = {
        {"no verdict in time", phoneResult("192.168.137.20"), true},
        {"a result without the phone's address", phoneResult(""), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t mark = logMark();
        world.tethering().setOn(false);
        auto phone = openLink();
        ASSERT_TRUE(phone.write(frame(1, versionText(3, 1))));
        ASSERT_TRUE(readFrame(phone));
        ASSERT_TRUE(phone.write(frame(2, kPhoneRequest)));
        answerRendezvous("ALLOWWINDOWEVENT", R"({"Qt_Agree":true,"autoConnect":false})");
        const auto pc = networkAnswer(phone);
        ASSERT_TRUE(pc.is_object());
        EXPECT_EQ(pc["connect_mode"], "ap");
        ASSERT_EQ(world.tethering().state(), platform::TetheringState::On) << "the flow opened the hotspot";
        ASSERT_TRUE(phone.write(frame(2, c.result)));
        EXPECT_EQ(untilClosed(phone), "");
        ASSERT_TRUE(waitUntil([&] { return worker->m_isCanConnectDevice.load(); }));
        if (c.handedOver) {
            EXPECT_TRUE(loggedSince(mark, "electro connect phone over time !"));
            EXPECT_EQ(world.tethering().state(), platform::TetheringState::On) << "the handed-over phone lost its network";
        } else {
            EXPECT_TRUE(loggedSince(mark, "mobile device ip is empty"));
            EXPECT_TRUE(waitUntil([&] { return world.tethering().state() == platform::TetheringState::Off; }));
        }
    }
}

TEST_F(ClassicDialogue, APhoneThatAsksForWifiDirectGetsAGroupAndItsAddressReachesTheClient) {
    installKapo();
    WfdShare::releaseInstance();
    world.adapters().addAdapter(platform::sim::wifiDirectAdapter({0x72, 0x1A, 0xB8, 0x0A, 0x0B, 0x0C}));
    world.wifiDirect().setLegacySettings({"DIRECT-hb-PC", "group-pass-42"});
    auto phone = openLink();
    ASSERT_TRUE(phone.write(frame(1, versionText(3, 2))));
    ASSERT_TRUE(readFrame(phone));
    ASSERT_TRUE(phone.write(frame(2, kPhoneRequest)));
    answerRendezvous("ALLOWWINDOWEVENT", R"({"Qt_Agree":true,"autoConnect":false})");
    const auto pc = networkAnswer(phone);
    ASSERT_TRUE(pc.is_object());
    EXPECT_EQ(pc["connect_mode"], "wifiDirect");
    EXPECT_EQ(pc["ssid"], "DIRECT-hb-PC");
    EXPECT_EQ(pc["psk"], "group-pass-42");
    EXPECT_TRUE(WfdShare::getInstance()->isStarted());
    // The phone joins the group; the PC records it under the phone's transform id.
    platform::sim::SimWfdPhone wfdPhone;
    wfdPhone.id = "wfd#1";
    wfdPhone.remoteHosts = {"192.168.49.20"};
    ASSERT_TRUE(world.wifiDirect().requestConnection(wfdPhone));
    ASSERT_TRUE(waitUntil([] { return WfdShare::getInstance()->getWfdDeviceCount() == 1; }));
    // The phone's own report carries another address: the group's peer address wins.
    ASSERT_TRUE(phone.write(frame(2, phoneResult("10.9.9.9"))));
    answerRendezvous("FrontendConnectDevice", R"({"connectResult":0,"seqNo":0})");
    EXPECT_EQ(phone.readUpTo(kDisconnect.size(), 10s), kDisconnect);
    phone.close();
    const auto started = platform::testing::startRecord(records / "kapo.exe.json");
    ASSERT_TRUE(started.is_object()) << "kapo was not started";
    EXPECT_NE(started.dump().find("--h=192.168.49.20"), std::string::npos) << started.dump();
    EXPECT_TRUE(waitUntil([&] { return worker->m_isCanConnectDevice.load(); }));
    EXPECT_TRUE(WfdShare::getInstance()->isStarted()) << "a connected phone keeps its group";
    for (const auto& line : tp.debugOutput().lines()) EXPECT_EQ(line.find("group-pass-42"), std::string::npos) << line;
    WfdShare::getInstance()->stop();
    WfdShare::releaseInstance();
}

TEST_F(ClassicDialogue, AGroupTheFlowOpenedIsClosedWhenThePhoneGivesUp) {
    WfdShare::releaseInstance();
    world.adapters().addAdapter(platform::sim::wifiDirectAdapter({0x72, 0x1A, 0xB8, 0x0A, 0x0B, 0x0C}));
    auto phone = openLink();
    ASSERT_TRUE(phone.write(frame(1, versionText(2, 2))));
    ASSERT_TRUE(readFrame(phone));
    ASSERT_TRUE(phone.write(frame(2, kPhoneRequest)));
    ASSERT_TRUE(readFrame(phone));
    EXPECT_TRUE(WfdShare::getInstance()->isStarted());
    // The phone never joins: after the look-ups the flow ends and takes the group down again.
    ASSERT_TRUE(phone.write(frame(2, phoneResult(""))));
    EXPECT_TRUE(waitUntil([&] { return logged("a1b2 Wfd device not found!"); }));
    EXPECT_TRUE(waitUntil([&] { return worker->m_isCanConnectDevice.load(); }));
    EXPECT_FALSE(WfdShare::getInstance()->isStarted());
    EXPECT_TRUE(logged("the attempt failed: close the Wi-Fi Direct group it opened"));
    WfdShare::releaseInstance();
}

TEST_F(ClassicDialogue, APhoneThatAsksForWifiDirectOnAPcWithoutItOrHasNoAddressIsLetGo) {
    // No Wi-Fi Direct adapter: the group cannot be made.
    auto phone = openLink();
    ASSERT_TRUE(phone.write(frame(1, versionText(2, 2))));
    ASSERT_TRUE(readFrame(phone));
    ASSERT_TRUE(phone.write(frame(2, kPhoneRequest)));
    EXPECT_EQ(untilClosed(phone), kDisconnect);
    EXPECT_TRUE(logged("canCreateWFDNow return false, error code is WIFI_SUPPORTWFD_NO"));
    EXPECT_FALSE(WfdShare::getInstance()->isStarted());
    // The first attempt gives the PC back once its flow has ended; a phone that came before that
    // would rightly hear that the PC is busy.
    ASSERT_TRUE(waitUntil([&] { return worker->m_isCanConnectDevice.load(); }));

    // Mode 0, the share client: a result without the phone's address ends the flow without a frame.
    auto second = openLink();
    ASSERT_TRUE(second.write(frame(1, versionText(2, 0))));
    const auto version = readFrame(second);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->first, 1);
    ASSERT_TRUE(second.write(frame(2, kPhoneRequest)));
    const auto network = readFrame(second);
    ASSERT_TRUE(network);
    ASSERT_EQ(network->first, 2) << "the PC answers the request with its network, not that it is busy";
    ASSERT_TRUE(second.write(frame(2, phoneResult(""))));
    EXPECT_EQ(untilClosed(second), "");
    EXPECT_TRUE(waitUntil([&] { return logged("mobile device ip is empty"); }));
    EXPECT_TRUE(waitUntil([&] { return worker->m_isCanConnectDevice.load(); }));
}

TEST_F(ClassicDialogue, ARequestMemberOfTheWrongTypeEndsTheFlowAndFreesThePc) {
    auto phone = openLink();
    ASSERT_TRUE(phone.write(frame(1, versionText(2, 0))));
    ASSERT_TRUE(readFrame(phone));
    ASSERT_TRUE(phone.write(frame(2, R"({"host_id":"a1b2","token":"5"})")));
    // No frame; the link goes once the phone had its time to drop it.
    EXPECT_EQ(untilClosed(phone), "");
    EXPECT_TRUE(logged("call waitProcessPhoneConnectionRequestMessage or DisconnectCommunication error!"));
    EXPECT_TRUE(worker->m_isCanConnectDevice.load());
}

TEST_F(ClassicDialogue, ServiceStopEndsAFlowWaitingForTheUser) {
    installKapo();
    worker->setClassicFlowTimings({.consentWait = 120s, .linger = 120s});
    auto phone = openLink();
    ASSERT_TRUE(phone.write(frame(1, versionText(3, 0))));
    ASSERT_TRUE(readFrame(phone));
    ASSERT_TRUE(phone.write(frame(2, kPhoneRequest)));
    ASSERT_TRUE(waitUntil([&] { return logged("exitcodeAllowWindow  is "); }, 30s));
    worker->cancelClassicFlows();
    EXPECT_EQ(untilClosed(phone), "");
    EXPECT_TRUE(worker->m_isCanConnectDevice.load());
}

// The prompt program lives no longer than its attempt: the product client's LinkGlance, whose end
// the flow waits for, and the prompt the flow does not wait for, whether the user answered, the
// wait for the answer gave up, or the service stopped.
TEST_F(ClassicDialogue, TheStopEndsTheWaitForAnOpenPromptAndThePromptWithIt) {
    installKapo();
    leavePromptsOpen();
    worker->setClassicFlowTimings({.consentWait = 120s, .linger = 120s});
    auto phone = phoneAsksToConnect(3);
    const int pid = promptPid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(running(pid));
    // As the service's stop does: the flows are cancelled and joined.
    auto stop = std::async(std::launch::async, [&] { worker->cancelClassicFlows(); });
    ASSERT_EQ(stop.wait_for(20s), std::future_status::ready) << "the stop waited for the prompt program's end";
    EXPECT_TRUE(waitUntil([&] { return !running(pid); }, kStateBound)) << "the prompt outlived its attempt";
    EXPECT_FALSE(logged("exitcodeAllowWindow  is 0"));
    EXPECT_EQ(untilClosed(phone), "");
    EXPECT_TRUE(worker->m_isCanConnectDevice.load());
}

TEST_F(ClassicDialogue, APromptTheFlowDoesNotWaitForEndsWithItsAttempt) {
    // The PC suite with its own prompt program.
    const auto suiteDir = tp.stateDir() / "Program Files" / "tarnbox";
    std::filesystem::create_directories(suiteDir / "LinkGlance");
    for (const auto& file : {suiteDir / "tarnbox.exe", suiteDir / "LinkGlance" / "LinkGlance.exe"}) {
        std::filesystem::copy_file(ARGV_RECORDER_PATH, file);
    }
    const platform::RegKey key{platform::RegHive::LocalMachine, "SOFTWARE\\tarnbox", platform::RegView::Wow64_32};
    ASSERT_EQ(tp.platform().registry.createKey(key), platform::RegStatus::Ok);
    ASSERT_EQ(tp.platform().registry.setValue(key, "InstPath", platform::RegType::String,
                                              platform::regStringBytes(suiteDir.string())),
              platform::RegStatus::Ok);
    leavePromptsOpen();
    struct Case {
        const char* what;
        std::optional<std::string> answer;  // none: the user never answers
        std::chrono::milliseconds consentWait;  // long where the answer, not the wait, ends it
    } cases[] = {
        {"refused", R"({"Qt_Refuse":true,"autoConnect":false})", 10s},
        {"no answer in time", std::nullopt, 300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        worker->setClassicFlowTimings({.readTimeout = 10s, .busyDelay = 10ms, .consentWait = c.consentWait,
                                       .promptGrace = 50ms, .clientResultWait = 10s, .linger = 500ms});
        const std::size_t mark = logMark();
        auto phone = phoneAsksToConnect(1);
        if (c.answer) answerRendezvous("ALLOWWINDOWEVENT", *c.answer);
        untilClosed(phone);
        EXPECT_TRUE(waitUntil([&] { return worker->m_isCanConnectDevice.load(); }));
        // The program the attempt ended, by the flow's own word: on a slow machine the wait may end
        // before the program has even written its record, which it then never does.
        const int pid = endedPromptPid(mark);
        ASSERT_GT(pid, 0) << logTail();
        EXPECT_TRUE(waitUntil([&] { return !running(pid); }, kStateBound)) << "the prompt outlived its attempt";
    }
}
