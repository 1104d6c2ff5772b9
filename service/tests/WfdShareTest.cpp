#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "BluetoothConnect/NetworkShare/NetworkShareState.h"
#include "BluetoothConnect/NetworkShare/WfdShare.h"
#include "LocalHttpSupport.h"
#include "TestPlatform.h"

using localhttp::FakeHttpPeer;
using platform::sim::SimWfdPhone;
using platform::sim::WfdStartReport;
using platform::sim::WifiDirectOperation;
using platform::testing::waitUntil;
using nlohmann::json;

namespace {

// A clock the test moves by hand whose sleeps can be held at a gate: a sleeper waits there until
// the gate opens (bounded), so a test can act while a timed wait is in progress.
class GateClock final : public platform::IClock {
public:
    std::int64_t steadyNowMs() const override { return ms_.load(); }
    std::chrono::system_clock::time_point wallNow() const override {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms_.load()));
    }
    void sleepFor(std::chrono::milliseconds d) override {
        std::unique_lock lock(mutex_);
        ++sleepers_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(20),
                          [this] { return open_ || (holdFrom_ >= 0 && ms_.load() < holdFrom_); });
        --sleepers_;
        ms_ += d.count();
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    // Closed, the gate holds only the sleeps that begin at this time or later.
    void holdFrom(std::int64_t ms) {
        std::lock_guard lock(mutex_);
        holdFrom_ = ms;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    int sleepers() const {
        std::lock_guard lock(mutex_);
        return sleepers_;
    }

private:
    std::atomic<std::int64_t> ms_{1000000};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    std::int64_t holdFrom_ = -1;
    int sleepers_ = 0;
};

FakeHttpPeer::Script accepting() {
    return [](const FakeHttpPeer::Seen&) { return FakeHttpPeer::Answer{200, R"({"code":"000000","data":{}})"}; };
}

SimWfdPhone wfdPhone(const std::string& id, const std::string& ip) {
    SimWfdPhone p;
    p.id = id;
    p.name = "Phone " + id;
    p.remoteHosts = {ip, "192.168.137.1"};
    return p;
}

// The PC with its simulated Wi-Fi Direct and the PC suite on an ephemeral port of 127.0.0.1.
struct WfdShareFixture : ::testing::Test {
    FakeHttpPeer suite{accepting()};
    GateClock clock;
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) { h.useClock(clock); },
                                       [this](platform::Settings& s) { s.portTarnbox = suite.port(); }};
    platform::sim::SimWifiDirect& wifiDirect = tp.host().simWorld().wifiDirect();

    WfdShareFixture() {
        WfdShare::releaseInstance();
        wifiDirect.setLegacySettings({"DIRECT-xQ-HARBOPC", "wfd-secret-4417"});
    }
    ~WfdShareFixture() override {
        clock.open();
        tp.host().simWorld().drain();
        WfdShare::releaseInstance();
    }

    std::shared_ptr<WfdShare> wfd() { return WfdShare::getInstance(); }
    bool logged(const std::string& text) { return tp.debugOutput().contains(text); }
    bool drain() { return tp.host().simWorld().drain(); }
    // A phone joins under key and the handler has finished with it.
    void join(const std::string& key, const SimWfdPhone& p) {
        wfd()->setDeviceKey(key);
        ASSERT_TRUE(wifiDirect.requestConnection(p));
        ASSERT_TRUE(drain());
    }
    std::vector<json> buryPoints() {
        std::vector<json> out;
        for (const auto& s : suite.seen()) {
            if (s.uri == "/buryPoint") out.push_back(json::parse(s.body));
        }
        return out;
    }
    void expectNoSecretLogged() {
        for (const auto& l : tp.debugOutput().lines()) EXPECT_EQ(l.find("wfd-secret-4417"), std::string::npos) << l;
    }
};

}  // namespace

TEST_F(WfdShareFixture, StartsAsAutonomousGroupOwnerAndStops) {
    EXPECT_FALSE(wfd()->isStarted());
    ASSERT_TRUE(wfd()->start());
    EXPECT_TRUE(wfd()->isStarted());
    EXPECT_TRUE(NetworkShareState::isWfdStarted());
    EXPECT_TRUE(wifiDirect.advertising());
    EXPECT_TRUE(wifiDirect.lastStartAutonomous());
    EXPECT_EQ(wifiDirect.activeListeners(), 1);
    // The network the connect flows send to the phone: exactly what the group advertises.
    EXPECT_EQ(wfd()->legacySsid(), "DIRECT-xQ-HARBOPC");
    EXPECT_EQ(wfd()->legacyPassphrase(), "wfd-secret-4417");
    EXPECT_TRUE(logged(R"(waitForAdvertisementPublisherStarted, data is: {"data":{"state":"Started"},)"
                       R"("eventType":"WfdAdvertisementPublisherStatusCallBack"} )"));

    join("PHONE-1", wfdPhone("wfd#1", "192.168.137.20"));
    EXPECT_EQ(wfd()->getWfdDeviceCount(), 1);

    ASSERT_TRUE(NetworkShareState::stopWfd());
    EXPECT_FALSE(wfd()->isStarted());
    EXPECT_FALSE(wifiDirect.advertising());
    EXPECT_EQ(wifiDirect.activeListeners(), 0);
    EXPECT_EQ(wifiDirect.openDevices(), 0);
    EXPECT_EQ(wfd()->getWfdDeviceCount(), 0);
    // The network stays known; a second stop finds nothing to stop and asks the platform nothing.
    EXPECT_EQ(wfd()->legacySsid(), "DIRECT-xQ-HARBOPC");
    const int stops = wifiDirect.publisherStops();
    EXPECT_FALSE(wfd()->stop());
    EXPECT_EQ(wifiDirect.publisherStops(), stops);
    EXPECT_TRUE(logged("wifi direct haven't opened"));

    // The group can be opened again.
    ASSERT_TRUE(wfd()->start());
    EXPECT_TRUE(wifiDirect.advertising());
    expectNoSecretLogged();
}

TEST_F(WfdShareFixture, APhoneThatJoinsIsRecordedWithItsAddressUnderTheFlowsKey) {
    ASSERT_TRUE(wfd()->start());
    join("PHONE-1", wfdPhone("wfd#1", "192.168.137.20"));

    WfdDeviceRecord r;
    ASSERT_TRUE(wfd()->getWfdDevice("PHONE-1", r));
    EXPECT_EQ(r.deviceId, "wfd#1");
    EXPECT_EQ(r.ip, "192.168.137.20");  // the first endpoint pair's remote host
    EXPECT_TRUE(NetworkShareState::wfdHasDevice("PHONE-1"));
    EXPECT_EQ(wfd()->findWfdKeyByDeviceId("wfd#1"), "PHONE-1");
    const auto params = wifiDirect.lastOpenParameters();
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ(params->groupOwnerIntent, 15);
    EXPECT_EQ(params->preferredPairingProcedure, platform::WfdPairingProcedure::GroupOwnerNegotiation);
    EXPECT_TRUE(logged("] add device to WfdDeviceMap, device id is: wfd#1, ip is: 192.168.137.20\t"));

    // A second connection under the same key keeps one entry, the newer one.
    join("PHONE-1", wfdPhone("wfd#2", "192.168.137.33"));
    EXPECT_EQ(wfd()->getWfdDeviceCount(), 1);
    ASSERT_TRUE(wfd()->getWfdDevice("PHONE-1", r));
    EXPECT_EQ(r.deviceId, "wfd#2");
    EXPECT_EQ(r.ip, "192.168.137.33");
    EXPECT_TRUE(logged("] update WfdDeviceMap, device id is: wfd#2, ip is: 192.168.137.33\t"));

    // A phone that joins before any flow named its key is kept under the empty key.
    join("", wfdPhone("wfd#3", "192.168.137.40"));
    ASSERT_TRUE(wfd()->getWfdDevice("", r));
    EXPECT_EQ(r.ip, "192.168.137.40");
    EXPECT_EQ(wfd()->getWfdDeviceCount(), 2);
}

TEST_F(WfdShareFixture, APhoneThatLeavesIsForgottenAndReportedToThePcSuite) {
    ASSERT_TRUE(wfd()->start());
    struct Case {
        std::string key;
        std::string type;  // recorded by a connect command, or none
        std::string uniqueId;
        int connectType;
    };
    const Case cases[] = {
        {"PHONE-BLE", "BLE", "u-100", 1},
        {"PHONE-BT", "BT", "u-200", 2},
        {"PHONE-NONE", "", "", 2},
        {"", "", "", 2},  // joined before a key was named: still forgotten when it leaves
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        if (!c.type.empty()) wfd()->setConnectType(c.key, c.type);
        if (!c.uniqueId.empty()) wfd()->setConnectUniqueId(c.key, c.uniqueId);
        const std::string id = "wfd#" + std::to_string(++n);
        join(c.key, wfdPhone(id, "192.168.137." + std::to_string(50 + n)));
        ASSERT_EQ(wfd()->getWfdDeviceCount(), 1);

        ASSERT_TRUE(wifiDirect.disconnect(id));
        ASSERT_TRUE(drain());
        EXPECT_EQ(wfd()->getWfdDeviceCount(), 0);
        WfdDeviceRecord r;
        EXPECT_FALSE(wfd()->getWfdDevice(c.key, r));
        const auto sent = buryPoints();
        ASSERT_EQ(sent.size(), static_cast<std::size_t>(n));
        const json expected = json::array({{{"eventId", "R688|10272"},
                                            {"params",
                                             {{"connect_status", 2},
                                              {"connect_type", c.connectType},
                                              {"connect_unique_id", c.uniqueId}}},
                                            {"type", 1}}});
        EXPECT_EQ(sent.back(), expected);
    }
    // Written compactly with the keys in order.
    EXPECT_TRUE(logged(R"(WfdDisconnect sendBuryPoint, buryPointStr is: [{"eventId":"R688|10272","params":)"
                       R"({"connect_status":2,"connect_type":1,"connect_unique_id":"u-100"},"type":1}])"));
    EXPECT_TRUE(logged("sendBuryPoint success"));
    // The group stays open when its phones leave.
    EXPECT_TRUE(wfd()->isStarted());
}

TEST_F(WfdShareFixture, ARequestThatCannotBePairedRecordsNothing) {
    ASSERT_TRUE(wfd()->start());
    struct Case {
        const char* name;
        std::function<void(SimWfdPhone&)> script;
        int opens;          // attempts made
        bool recorded;
        const char* logLine;
    };
    const Case cases[] = {
        {"refused", [](SimWfdPhone& p) { p.refusesPairing = true; }, 5, false,
         "FromIdAsync return null, pairRetryCount is: 4 "},
        {"open fails", [this](SimWfdPhone&) { wifiDirect.setFailure(WifiDirectOperation::OpenDevice, 0x80070005); },
         1, false, "error during negotiateWifiDirectPairing::hresult_error 0x80070005 message simulated failure"},
        {"no endpoints", [](SimWfdPhone& p) { p.remoteHosts.clear(); }, 1, false,
         "Connection Requested EndPointPair size < 1 "},
        {"third try", [](SimWfdPhone& p) { p.emptyOpens = 2; }, 3, true, "FromIdAsync return null, pairRetryCount is: 1 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimWfdPhone p = wfdPhone(std::string("wfd-") + c.name, "192.168.137.77");
        c.script(p);
        const int before = wifiDirect.openAttempts();
        join(c.name, p);
        wifiDirect.setFailure(WifiDirectOperation::OpenDevice, 0);
        EXPECT_EQ(wifiDirect.openAttempts() - before, c.opens);
        WfdDeviceRecord r;
        EXPECT_EQ(wfd()->getWfdDevice(c.name, r), c.recorded);
        EXPECT_TRUE(logged(c.logLine));
    }
    EXPECT_TRUE(logged("Connection pairing failed, connectedDevice is null "));
}

TEST_F(WfdShareFixture, AnAdvertisementThatNeverStartsTimesOut) {
    wifiDirect.setStartReport(WfdStartReport::Nothing);
    const std::int64_t before = clock.steadyNowMs();
    EXPECT_FALSE(wfd()->start());
    EXPECT_EQ(clock.steadyNowMs() - before, 5000);  // fifty polls on the platform clock
    EXPECT_TRUE(logged("wifi direct not started within 5000 ms"));
    EXPECT_FALSE(wfd()->isStarted());
    EXPECT_FALSE(wfd()->stop());
    EXPECT_TRUE(logged("wifi direct haven't opened"));

    // The report comes late: the next start takes it first and is done at once.
    wifiDirect.reportPublisherStatus(platform::WfdPublisherStatus::Started);
    ASSERT_TRUE(drain());
    const std::int64_t again = clock.steadyNowMs();
    EXPECT_TRUE(wfd()->start());
    EXPECT_EQ(clock.steadyNowMs(), again);
    EXPECT_TRUE(wfd()->isStarted());
}

// The wait looks once more when its time is up: a report that came during its last sleep came
// within the time-out.
TEST_F(WfdShareFixture, AStartReportedDuringTheWaitsLastSleepIsTaken) {
    wifiDirect.setStartReport(WfdStartReport::Nothing);
    const std::int64_t before = clock.steadyNowMs();
    clock.holdFrom(before + 4900);
    clock.close();
    auto started = std::async(std::launch::async, [&] { return wfd()->start(); });
    ASSERT_TRUE(platform::testing::waitUntil([&] { return clock.sleepers() == 1 && clock.steadyNowMs() == before + 4900; }));
    wifiDirect.reportPublisherStatus(platform::WfdPublisherStatus::Started);
    ASSERT_TRUE(drain());
    clock.open();
    EXPECT_TRUE(started.get());
    EXPECT_EQ(clock.steadyNowMs() - before, 5000);
    EXPECT_TRUE(wfd()->isStarted());
}

TEST_F(WfdShareFixture, OldReportsAreTakenInOrderBeforeTheNewStart) {
    ASSERT_TRUE(wfd()->start());
    // Reports after the start wait for the next one; the group counts as started until a stop.
    wifiDirect.reportPublisherStatus(platform::WfdPublisherStatus::Other, 9);
    wifiDirect.reportPublisherStatus(platform::WfdPublisherStatus::Aborted);
    ASSERT_TRUE(drain());
    EXPECT_TRUE(wfd()->isStarted());
    ASSERT_TRUE(wfd()->stop());
    ASSERT_TRUE(drain());

    wifiDirect.setStartReport(WfdStartReport::Aborted);
    EXPECT_FALSE(wfd()->start());
    EXPECT_EQ(wfd()->publisherState(), "Aborted");
    EXPECT_TRUE(logged("wifiDirectAdvertisementPublisherStatus error status 9 "));
    // Every report reached the wait and was logged there in turn.
    const std::string marker = "waitForAdvertisementPublisherStarted, data is: ";
    std::vector<std::string> states;
    for (const auto& l : tp.debugOutput().lines()) {
        const auto at = l.find(marker);
        if (at != std::string::npos) states.push_back(json::parse(l.substr(at + marker.size()))["data"]["state"]);
    }
    const std::vector<std::string> expected = {"Started", "Error", "Aborted", "Aborted"};
    EXPECT_EQ(states, expected);
}

TEST_F(WfdShareFixture, PlatformFailuresEndStartAndStopAsFailures) {
    for (auto op : {WifiDirectOperation::CreatePublisher, WifiDirectOperation::StartPublisher,
                    WifiDirectOperation::CreateListener}) {
        wifiDirect.setFailure(op, 0x8007048F, "no adapter");
        EXPECT_FALSE(wfd()->start());
        EXPECT_FALSE(wfd()->isStarted());
        wifiDirect.setFailure(op, 0);
    }
    EXPECT_TRUE(logged("start wifi direct catch error: no adapter "));

    ASSERT_TRUE(wfd()->start());
    wifiDirect.setFailure(WifiDirectOperation::StopPublisher, 0x8000FFFF, "busy");
    EXPECT_FALSE(wfd()->stop());
    EXPECT_TRUE(logged("stop wifi direct::hresult_error 0x8000ffff message busy"));
    EXPECT_TRUE(wfd()->isStarted());  // still open: a later stop may succeed
    wifiDirect.setFailure(WifiDirectOperation::StopPublisher, 0);
    EXPECT_TRUE(wfd()->stop());
    EXPECT_FALSE(wifiDirect.advertising());
}

TEST_F(WfdShareFixture, AStopDuringAStartWaitsAndThenStopsWhatTheStartOpened) {
    wifiDirect.setStartReport(WfdStartReport::Nothing);
    clock.close();
    auto started = std::async(std::launch::async, [this] { return wfd()->start(); });
    ASSERT_TRUE(waitUntil([&] { return clock.sleepers() > 0; }));
    auto stopped = std::async(std::launch::async, [this] { return wfd()->stop(); });
    ASSERT_TRUE(waitUntil([&] { return logged("stop wifi direct ..."); }));
    // The advertisement comes up while the start waits for it.
    wifiDirect.reportPublisherStatus(platform::WfdPublisherStatus::Started);
    ASSERT_TRUE(drain());
    clock.open();
    EXPECT_TRUE(started.get());
    EXPECT_TRUE(stopped.get());
    EXPECT_FALSE(wfd()->isStarted());
    EXPECT_FALSE(wifiDirect.advertising());
    EXPECT_EQ(wifiDirect.activeListeners(), 0);
}

TEST_F(WfdShareFixture, ReleasingTheObjectDoesNotStopTheGroup) {
    ASSERT_TRUE(wfd()->start());
    join("PHONE-1", wfdPhone("wfd#1", "192.168.137.20"));
    // A handler already under way when the object goes still finishes with it.
    const auto held = wfd();
    WfdShare::releaseInstance();
    EXPECT_EQ(wifiDirect.publisherStops(), 0);
    ASSERT_TRUE(wifiDirect.disconnect("wfd#1"));
    ASSERT_TRUE(drain());
    EXPECT_EQ(held->getWfdDeviceCount(), 0);
    // The next user finds a new object that knows no group.
    EXPECT_FALSE(wfd()->isStarted());
    EXPECT_EQ(wfd()->getWfdDeviceCount(), 0);
}
