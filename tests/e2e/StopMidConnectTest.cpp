// A stop (SIGTERM) while the service connects a phone that does not answer, on each road: the
// attempt ends as a cancel would, its caller gets its answer, and the process ends within a few
// seconds instead of waiting out the attempt's time-outs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <future>
#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "DemoPhones.h"
#include "FakeConnectionCenter.h"
#include "NetNamespaceSupport.h"
#include "ServiceRun.h"
#include "TestPlatform.h"

using nlohmann::json;
using namespace platform::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace e2e;

namespace {

// The bound on the process's end after the stop signal: far below the attempts' own waits for the
// phone (30 s) that the stop must not wait out. The BLE road's attempt pauses 1.5 s as it ends (the
// GATT link's close and the hotspot's stop take their settling pauses), and a busy machine adds to
// everything: a tighter bound measures the machine, not the stop.
constexpr auto kStopBound = 5s;

bool got(const ServiceRun& run, const std::string& phone, const std::string& what) {
    const auto lines = run.received(phone);
    return std::any_of(lines.begin(), lines.end(), [&](const json& j) { return j.value("what", "") == what; });
}

// Stops the service (SIGTERM, or SIGINT as Ctrl-C sends it) and checks the end: within the bound,
// exit 0, the stop sequence through.
void stopsWithinTheBound(ServiceRun& run, int sig = SIGTERM) {
    const auto status = run.signalAndWait(sig, kStopBound);
    ASSERT_TRUE(status.has_value()) << "still running " << kStopBound.count() << " s after the stop signal\n" << run.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << run.err();
    EXPECT_NE(run.log().find("OnStop end ..."), std::string::npos);
}

// The PC suite installed in the state folder, its program running (a stand-in under its name).
fs::path installSuite(ServiceRun& run) {
    const fs::path install = run.state() / "Program Files" / "tarnbox";
    fs::create_directories(install);
    fs::copy_file("/bin/sleep", install / "tarnbox.exe");
    EXPECT_EQ(run.reg({"add", "HKLM\\SOFTWARE\\tarnbox", "/v", "InstPath", "/d", install.string(), "/reg:32", "/f"}), 0);
    return install;
}

}  // namespace

TEST(StopMidConnect, TheBleConnectToASilentPhoneIsCancelledAndAnswered) {
    ServiceRun run;
    json world = kPcRadios;
    world["phones"] = {{{"name", demo::kBlePhone},
                        {"behaviour", "silent"},
                        {"ble", {{"address", "A1:B2:C3:D4:E5:F6"}, {"advertisement", demo::kBleAdvertisement}, {"everyMs", 200}}}}};
    ASSERT_TRUE(run.start(world)) << run.err();
    ASSERT_TRUE(waitUntil([&] {
        json scan = run.call({{"cmd", "startScan"}, {"args", json::array()}, {"app", "kapo"}});
        return scan["data"].is_array() && !scan["data"].empty();
    }, 60s));

    auto reply = std::async(std::launch::async, [&] {
        return run.call({{"cmd", "connect"}, {"args", {"112233445566"}}, {"app", "kapo"}});
    });
    // The phone has the network and keeps its answer to itself: the PC waits for it.
    ASSERT_TRUE(waitUntil([&] { return got(run, demo::kBlePhone, "network"); }, 60s)) << run.log();
    stopsWithinTheBound(run, SIGINT);
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
    json answer = reply.get();
    EXPECT_EQ(answer["error"], kCancelled) << answer.dump();
}

TEST(StopMidConnect, TheLanConnectToASilentPhoneIsCancelledAndAnswered) {
    RUN_IN_OWN_NETWORK_NAMESPACE("10.77.0.2/24", "10.77.0.3/24");
    ServiceRun run;
    installSuite(run);
    json world = {{"adapters",
                   {{{"name", "sim-eth"},
                     {"description", "Simulated Ethernet Adapter"},
                     {"type", "ethernet"},
                     {"mac", "02:48:42:00:00:05"},
                     {"ipv4", {"10.77.0.2/24"}}}}},
                  {"phones",
                   {{{"name", demo::kLanTablet},
                     {"behaviour", "silent"},
                     {"lan", {{"address", "10.77.0.3"}, {"everyMs", 300}, {"advert", {{"deviceId", demo::kLanTabletAdvertisedId}}}}}}}}};
    ASSERT_TRUE(run.start(world)) << run.err();
    ASSERT_TRUE(waitUntil([&] {
        json list = run.call({{"event", "SSDPQueryAll"}});
        return list["data"].is_array() && !list["data"].empty();
    }, 60s));

    auto reply = std::async(std::launch::async, [&] { return run.call({{"event", "connectSSDP"}, {"args", {"10.77.0.3"}}}); });
    ASSERT_TRUE(waitUntil([&] { return got(run, demo::kLanTablet, "request"); }, 30s)) << run.log();
    stopsWithinTheBound(run);
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
    json answer = reply.get();
    EXPECT_EQ(answer["error"], kCancelled) << answer.dump();
}

TEST(StopMidConnect, ARememberedPhonesConnectThatGetsNoAnswerIsCancelledAndAnswered) {
    ASSERT_TRUE(centertest::centerCertificate().ok);
    const std::string phoneAddress = "127.0.24.40";
    ServiceRun run;
    const RememberedRoad road(run, phoneAddress);
    ASSERT_TRUE(road.registered);
    // The phone takes the pre-connect channel and then answers no connect request.
    const json world = {{"adapters", {RememberedRoad::lanAdapter()}},
                        {"phones",
                         {{{"name", demo::kRememberedPhone},
                           {"behaviour", "silent"},
                           {"remembered", {{"address", phoneAddress}, {"openId", kOpenId}}}}}}};
    ASSERT_TRUE(run.start(world)) << run.err();
    ASSERT_EQ(road.signIn(run), "") << run.log();
    // Pre-connected: the channel took the handshake.
    ASSERT_TRUE(waitUntil([&] { return got(run, demo::kRememberedPhone, "kind 22"); }, 60s)) << run.log();
    ASSERT_TRUE(waitUntil([&] { return run.log().find("Device setIsConnected: 1") != std::string::npos; }, 30s)) << run.log();

    auto reply = std::async(std::launch::async, [&] { return run.call({{"cmd", "preconnect_connect"}, {"args", {kRememberedId}}}); });
    ASSERT_TRUE(waitUntil([&] { return got(run, demo::kRememberedPhone, "kind 0"); }, 30s)) << run.log();
    stopsWithinTheBound(run);
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
    json answer = reply.get();
    EXPECT_EQ(answer["error"], kCancelled) << answer.dump();
}

TEST(StopMidConnect, AClassicPhoneThatFallsSilentHasItsLinkClosed) {
    ServiceRun run;
    // The product client, which the phone asks for, is installed (a stand-in).
    const fs::path kapo = run.state() / "Program Files" / "kapo";
    installStandIn(kapo / "kapo.exe");
    ASSERT_EQ(run.reg({"add", "HKLM\\SOFTWARE\\kapo", "/v", "InstPath", "/d", kapo.string(), "/reg:32", "/f"}), 0);
    json world = kPcRadios;
    world["phones"] = {{{"name", demo::kClassicPhone},
                        {"behaviour", "silent"},
                        {"classic", {{"address", "A1:00:00:00:00:01"}, {"opensAfterMs", 0}, {"appsource", 3}}}}};
    ASSERT_TRUE(run.start(world)) << run.err();
    // The PC answered the phone's version and waits for its request, which does not come.
    ASSERT_TRUE(waitUntil([&] { return got(run, demo::kClassicPhone, "frame 1"); }, 60s)) << run.log();
    stopsWithinTheBound(run);
    // The phone, the caller on this road, sees the PC close the link.
    EXPECT_TRUE(got(run, demo::kClassicPhone, "closed")) << readFile(run.report());
}

TEST(StopMidConnect, TheUsbFastConnectionToASilentPhoneIsGivenUp) {
    ServiceRun run;
    const fs::path install = installSuite(run);
    installStandIn(install / "LinkGlance" / "LinkGlance.exe");
    BackgroundProcess suiteProgram({(install / "tarnbox.exe").string(), "600"}, run.env(), (run.state() / "tarnbox").string());
    json world = kPcRadios;
    world["phones"] = {{{"name", demo::kUsbPhone},
                        {"behaviour", "silent"},
                        {"usb", {{"pluggedInAfterMs", 500}, {"deviceName", "1-2"}, {"deviceInfo", {{"model", demo::kModel}}}}}}};
    ASSERT_TRUE(run.start(world)) << run.err();
    ASSERT_FALSE(standInStart(run.state(), "LinkGlance.exe").empty()) << run.log();
    EXPECT_EQ(run.call({{"event", "UsbAgree"}, {"args", json::array()}})["error"], 0);
    // The phone took the verify string and holds its answer: the PC waits for it.
    ASSERT_TRUE(waitUntil([&] { return got(run, demo::kUsbPhone, "verify"); }, 60s)) << run.log();
    stopsWithinTheBound(run);
    EXPECT_NE(run.log().find("usb fast connect failed, response code is 0"), std::string::npos) << run.log();
}
