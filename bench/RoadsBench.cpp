// The roads' own times through the built harboService with phones of the simulated world file that
// answer at once, in a network namespace of the benchmark's own (loopback only, with the LAN
// phone's addresses on it):
// - BLE: the product client's "connect" of a scanned phone, from the request to the reply;
// - LAN: "connectSSDP" of a listed phone, from the request to the reply;
// - classic: from the phone's open of the PC's RFCOMM service to the hand-off of the phone to the
//   running product client (its local server gets the phone); the real LinkGlance gives the
//   consent from its allowed list;
// - USB: from the phone's plug-in to the verify string (the service's note that the phone took
//   it); a stand-in prompt agrees as soon as it starts;
// - remembered: "preconnect_connect" of a pre-connected phone, from the request to the reply.
// Each road runs --runs N times (3): BLE, LAN and remembered in one service run each (the first
// connect also opens what later ones find open), classic and USB in a service run each time (the
// phone opens, or plugs in, once). Prints Markdown table rows: the median, the runs, and the
// part the flow's own waits (its sleeps and polls) take on that road as the service spends them.
// --road NAME runs one.
// HARBO_BENCH_KEEP names a folder that receives the service logs and the phones' reports.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "DemoPhones.h"
#include "FakeConnectionCenter.h"
#include "NetNamespace.h"
#include "ServiceRunSupport.h"
#include "ServiceUnderTest.h"

using nlohmann::json;
using platform::testing::BuiltServiceRun;
using platform::testing::waitUntil;
namespace demo = platform::testing::demo;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::system_clock;

double msSince(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

Clock::time_point fromUs(std::int64_t us) { return Clock::time_point(std::chrono::microseconds(us)); }

// When the service logged the first line holding text: its log's local time, to the millisecond.
std::optional<Clock::time_point> loggedAt(const std::string& log, const std::string& text) {
    const std::size_t at = log.find(text);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t start = log.rfind("\n[", at);
    const std::string line = log.substr(start == std::string::npos ? 0 : start + 1, 25);
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d]", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec, &ms) != 7)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

// When a phone noted what first, by its report.
std::optional<Clock::time_point> phoneNoted(const BuiltServiceRun& run, const std::string& phone, const std::string& what) {
    for (const auto& line : run.received(phone)) {
        if (line["what"] == what && line.contains("atUs")) return fromUs(line["atUs"].get<std::int64_t>());
    }
    return std::nullopt;
}

// Keeps a run's service log and phones' report, however the run ends, when HARBO_BENCH_KEEP names
// a folder.
struct Keep {
    const BuiltServiceRun& run;
    std::string name;
    ~Keep() {
        const char* folder = std::getenv("HARBO_BENCH_KEEP");
        if (!folder || !*folder) return;
        fs::create_directories(folder);
        std::ofstream(fs::path(folder) / (name + ".log")) << run.log();
        std::error_code ec;
        fs::copy_file(run.report(), fs::path(folder) / (name + ".phones.jsonl"), fs::copy_options::overwrite_existing, ec);
    }
};

// A copy of a long-running program under a PC program's file name, started from its folder, so
// that the service sees that program running.
struct RunningProgram {
    std::unique_ptr<platform::testing::BackgroundProcess> process;
    RunningProgram(BuiltServiceRun& run, const fs::path& exe) {
        fs::create_directories(exe.parent_path());
        fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
        process = std::make_unique<platform::testing::BackgroundProcess>(std::vector<std::string>{exe.string(), "600"}, run.env(),
                                                                         (exe.parent_path() / "out").string());
    }
};

const json kPcRadios = platform::testing::simPcRadios();

struct Road {
    std::string name;
    std::string what;      // what is timed
    std::string waits;     // the flow's own waits on this path, and what the service spends of them
    double spentInWaits;   // ms of those the service spends on every run
    std::function<std::vector<double>(int runs, std::string& error)> measure;
};

// ---- the roads ----

std::vector<double> bleConnect(int runs, std::string& error) {
    BuiltServiceRun run(ServiceUnderTest::servicePath(), HARBO_REG_PATH);
    const Keep kept{run, "ble"};
    json world = kPcRadios;
    world["phones"] = {{{"name", demo::kBlePhone},
                        {"ble",
                         {{"address", "A1:B2:C3:D4:E5:F6"},
                          {"advertisement", demo::kBleAdvertisement},
                          {"everyMs", 200},
                          {"ip", "192.168.137.20"}}}}};
    if (!run.start(world)) return error = "the service did not start: " + run.err(), std::vector<double>{};
    json scan;
    if (!waitUntil([&] {
            scan = run.call({{"cmd", "startScan"}, {"args", json::array()}, {"app", "kapo"}});
            return scan["data"].is_array() && scan["data"].size() == 1;
        }, 60s))
        return error = "the phone was not listed: " + scan.dump(), std::vector<double>{};
    std::vector<double> out;
    for (int i = 0; i < runs; ++i) {
        const auto begin = Clock::now();
        const json reply = run.call({{"cmd", "connect"}, {"args", {"112233445566"}}, {"app", "kapo"}});
        const auto end = Clock::now();
        if (reply["error"] != 0) return error = "connect: " + reply.dump(), std::vector<double>{};
        out.push_back(msSince(begin, end));
    }
    return out;
}

std::vector<double> lanConnect(int runs, std::string& error) {
    BuiltServiceRun run(ServiceUnderTest::servicePath(), HARBO_REG_PATH);
    const Keep kept{run, "lan"};
    // The PC suite installed and running: the service then searches the LAN.
    const fs::path install = run.state() / "Program Files" / "tarnbox";
    RunningProgram suite(run, install / "tarnbox.exe");
    if (run.reg({"add", "HKLM\\SOFTWARE\\tarnbox", "/v", "InstPath", "/d", install.string(), "/reg:32", "/f"}) != 0)
        return error = "harbo-reg failed", std::vector<double>{};
    const json world = {{"adapters",
                         {{{"name", "sim-eth"},
                           {"description", "Simulated Ethernet Adapter"},
                           {"type", "ethernet"},
                           {"mac", "02:48:42:00:00:05"},
                           {"ipv4", {"10.77.0.2/24"}}}}},
                        {"phones",
                         {{{"name", demo::kLanTablet},
                           {"lan", {{"address", "10.77.0.3"}, {"everyMs", 300}, {"advert", {{"deviceId", demo::kLanTabletAdvertisedId}}}}}}}}};
    if (!run.start(world)) return error = "the service did not start: " + run.err(), std::vector<double>{};
    json list;
    if (!waitUntil([&] {
            list = run.call({{"event", "SSDPQueryAll"}});
            return list["data"].is_array() && !list["data"].empty();
        }, 60s))
        return error = "the phone was not listed: " + list.dump(), std::vector<double>{};
    std::vector<double> out;
    for (int i = 0; i < runs; ++i) {
        const auto begin = Clock::now();
        const json reply = run.call({{"event", "connectSSDP"}, {"args", {list["data"][0]["deviceId"]}}});
        const auto end = Clock::now();
        if (reply["error"] != 0) return error = "connectSSDP: " + reply.dump(), std::vector<double>{};
        out.push_back(msSince(begin, end));
    }
    return out;
}

std::vector<double> classicDialogue(int runs, std::string& error) {
    std::vector<double> out;
    for (int i = 0; i < runs; ++i) {
        BuiltServiceRun run(ServiceUnderTest::servicePath(), HARBO_REG_PATH);
        const Keep kept{run, "classic-" + std::to_string(i)};
        // The product client runs: its local server takes the phone, and the time it came.
        std::mutex mutex;
        std::optional<Clock::time_point> handedOver;
        run.kapo.peer.setScript([&](const localhttp::FakeHttpPeer::Seen& seen) {
            if (seen.body.find("nfcConection") != std::string::npos) {
                std::lock_guard lock(mutex);
                if (!handedOver) handedOver = Clock::now();
            }
            return localhttp::FakeHttpPeer::Answer{200, R"({"code":"000000"})"};
        });
        const fs::path kapoDir = run.state() / "Program Files" / "kapo";
        fs::create_directories(kapoDir);
        fs::copy_file(LINK_GLANCE_PATH, kapoDir / "LinkGlance.exe");
        RunningProgram kapo(run, kapoDir / "kapo.exe");
        if (run.reg({"add", "HKLM\\SOFTWARE\\kapo", "/v", "InstPath", "/d", kapoDir.string(), "/reg:32", "/f"}) != 0)
            return error = "harbo-reg failed", std::vector<double>{};
        // The user allowed this phone before: LinkGlance answers from its list at once.
        const fs::path allow = run.state() / "users" / platform::testing::currentAccountName() / "AppData" / "Roaming" / "LinkGlance";
        fs::create_directories(allow);
        std::ofstream(allow / "allow_devices", std::ios::binary) << "A100\r\n";
        json world = kPcRadios;
        world["phones"] = {{{"name", demo::kClassicPhone},
                            {"classic",
                             {{"address", "A1:00:00:00:00:01"}, {"opensAfterMs", 500}, {"appsource", 3}, {"ip", "192.168.137.30"}}}}};
        if (!run.start(world)) return error = "the service did not start: " + run.err(), std::vector<double>{};
        if (!waitUntil([&] {
                std::lock_guard lock(mutex);
                return handedOver.has_value();
            }, 90s))
            return error = "no hand-off; log:\n" + run.log().substr(0, 4000), std::vector<double>{};
        const auto opened = phoneNoted(run, demo::kClassicPhone, "opened");
        if (!opened) return error = "the phone did not note its open", std::vector<double>{};
        {
            std::lock_guard lock(mutex);
            out.push_back(msSince(*opened, *handedOver));
        }
    }
    return out;
}

std::vector<double> usbFastConnection(int runs, std::string& error) {
    std::vector<double> out;
    for (int i = 0; i < runs; ++i) {
        BuiltServiceRun run(ServiceUnderTest::servicePath(), HARBO_REG_PATH);
        const Keep kept{run, "usb-" + std::to_string(i)};
        // The PC suite installed and running; its prompt (a stand-in) agrees as soon as it starts,
        // on the service's command port, as the user's click would.
        const fs::path install = run.state() / "Program Files" / "tarnbox";
        fs::create_directories(install / "LinkGlance");
        {
            std::ofstream prompt(install / "LinkGlance" / "LinkGlance.exe");
            prompt << "#!/bin/bash\n"
                      "body='20#{\"event\":\"UsbAgree\"}'\n"
                      "exec 3<>/dev/tcp/127.0.0.1/$HARBO_PORT_COMMAND\n"
                      "printf 'POST / HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: close\\r\\nContent-Length: %d\\r\\n\\r\\n%s' "
                      "\"${#body}\" \"$body\" >&3\n"
                      "cat <&3 >/dev/null\n";
        }
        fs::permissions(install / "LinkGlance" / "LinkGlance.exe", fs::perms::owner_all);
        RunningProgram suite(run, install / "tarnbox.exe");
        if (run.reg({"add", "HKLM\\SOFTWARE\\tarnbox", "/v", "InstPath", "/d", install.string(), "/reg:32", "/f"}) != 0)
            return error = "harbo-reg failed", std::vector<double>{};
        json world = kPcRadios;
        world["phones"] = {{{"name", demo::kUsbPhone},
                            {"usb",
                             {{"pluggedInAfterMs", 1000},
                              {"deviceName", "1-2"},
                              {"deviceInfo", {{"model", demo::kModel}, {"serialNumber", "SN0123456789"}}}}}}};
        if (!run.start(world)) return error = "the service did not start: " + run.err(), std::vector<double>{};
        const std::string done = "usb fast connect success";
        if (!waitUntil([&] { return run.log().find(done) != std::string::npos; }, 90s))
            return error = "no fast connection; log:\n" + run.log().substr(0, 4000), std::vector<double>{};
        const auto plugged = phoneNoted(run, demo::kUsbPhone, "plugged");
        const auto took = loggedAt(run.log(), done);
        if (!plugged || !took) return error = "no plug-in or verify time", std::vector<double>{};
        out.push_back(msSince(*plugged, *took));
    }
    return out;
}

std::vector<double> rememberedConnect(int runs, std::string& error) {
    using platform::testing::RememberedRoad;
    const std::string phoneAddress = "127.0.24.10";
    if (!centertest::centerCertificate().ok) return error = "no test certificate", std::vector<double>{};
    BuiltServiceRun run(ServiceUnderTest::servicePath(), HARBO_REG_PATH);
    const Keep kept{run, "remembered"};
    const RememberedRoad road(run, phoneAddress);
    if (!road.registered) return error = "harbo-reg failed", std::vector<double>{};
    const json world = {{"adapters", {RememberedRoad::lanAdapter()}},
                        {"phones",
                         {{{"name", demo::kRememberedPhone},
                           {"remembered",
                            {{"address", phoneAddress},
                             {"port", road.lanPort},
                             {"openId", platform::testing::kOpenId},
                             {"asksToConnectAfterMs", 200}}}}}}};
    if (!run.start(world)) return error = "the service did not start: " + run.err(), std::vector<double>{};
    if (const std::string why = road.signIn(run); !why.empty()) return error = why, std::vector<double>{};
    // The pre-connect channel is up and the phone's own ask is over.
    if (!waitUntil([&] { return phoneNoted(run, demo::kRememberedPhone, "kind 27").has_value(); }, 90s))
        return error = "the phone was not pre-connected; log:\n" + run.log().substr(0, 4000), std::vector<double>{};
    std::vector<double> out;
    for (int i = 0; i < runs; ++i) {
        const auto begin = Clock::now();
        const json reply = run.call({{"cmd", "preconnect_connect"}, {"args", {platform::testing::kRememberedId}}});
        const auto end = Clock::now();
        if (reply["error"] != 0) return error = "preconnect_connect: " + reply.dump(), std::vector<double>{};
        out.push_back(msSince(begin, end));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    std::string only;
    std::vector<std::string> arguments;
    for (int i = 1; i + 1 < argc; i += 2) {
        arguments.insert(arguments.end(), {argv[i], argv[i + 1]});
        if (std::strcmp(argv[i], "--runs") == 0 && std::atoi(argv[i + 1]) > 0) {
            runs = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--road") == 0) {
            only = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: %s [--runs N] [--road ble|lan|classic|usb|remembered]\n", argv[0]);
            return 2;
        }
    }
    // Everything below runs again in a network namespace of its own: loopback alone, with the LAN
    // phone's and the PC's LAN addresses on it.
    const auto ns = platform::testing::runProgramInOwnNetworkNamespace(arguments, {"10.77.0.2/24", "10.77.0.3/24"},
                                                                       std::chrono::minutes(30));
    if (!ns.inChild) {
        if (!ns.passed) std::fprintf(stderr, "bench_roads: %s\n", ns.failure.c_str());
        return ns.passed ? 0 : 1;
    }
    if (!ns.passed) {
        std::fprintf(stderr, "bench_roads: %s\n", ns.failure.c_str());
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);

    const std::vector<Road> roads = {
        {"ble", "BLE \"connect\", request to reply",
         "the GATT link's 500 ms pause after closing the phone's device (spent); the two replies' 100 ms polls "
         "(not spent: a reply is taken when it comes)",
         500, bleConnect},
        {"lan", "LAN \"connectSSDP\", request to reply",
         "100 ms after starting the connect thread (not spent: the wait for the phone's answer starts at once)", 0,
         lanConnect},
        {"classic", "classic dialogue, the phone's open to the hand-off to the running product client",
         "none on this path; the consent and result waits end when the answer comes", 0, classicDialogue},
        {"usb", "USB fast connection, plug-in to the verify string",
         "the prompt's answer polls, 2000 ms apart (not spent: the answer ends the wait)", 0, usbFastConnection},
        {"remembered", "remembered phone's \"preconnect_connect\", request to reply",
         "the reply's 100 ms polls, in the connect flow and in the channel's dispatch (not spent: a reply is "
         "taken when it comes)",
         0, rememberedConnect},
    };
    bool ok = true;
    for (const Road& road : roads) {
        if (!only.empty() && road.name != only) continue;
        std::string error;
        std::vector<double> ms = road.measure(runs, error);
        if (ms.empty()) {
            std::fprintf(stderr, "bench_roads: %s: %s\n", road.name.c_str(), error.c_str());
            ok = false;
            continue;
        }
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted[sorted.size() / 2];
        std::string each;
        for (const double v : ms) each += (each.empty() ? "" : ", ") + std::to_string(static_cast<long long>(v + 0.5));
        std::printf("| roads | %s (%d runs) | median %.0f ms (runs in order: %s ms); of it the flow's own waits: %.0f ms, "
                    "the rest: %.0f ms. The flow's own waits on this path: %s |\n",
                    road.what.c_str(), runs, median, each.c_str(), road.spentInWaits, median - road.spentInWaits,
                    road.waits.c_str());
        std::fflush(stdout);
    }
    return ok ? 0 : 1;
}
