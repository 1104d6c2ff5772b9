// The built harboService as a whole, in a network namespace of the test's own: it starts in the
// system's order, answers on its command port, finds a simulated phone by multicast and answers the
// phone's connect request, and stops cleanly.
#include <Poco/Base64Encoder.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "ChildProcess.h"
#include "LocalHttpSupport.h"
#include "NetNamespaceSupport.h"
#include "ServiceRun.h"
#include "SimLanPhone.h"
#include "TestPlatform.h"

using nlohmann::json;
using namespace platform::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// These two addresses are repeated as literals, with their /24, in the namespace set-up at the top
// of the test, so a change has to be made in both places. The PC's address also goes into the
// simulated adapter.
constexpr const char* kPcAddress = "10.77.0.2";
constexpr const char* kPhoneAddress = "10.77.0.3";
constexpr const char* kGroup = "239.255.255.250";
constexpr std::uint16_t kSsdpPort = 2200;
constexpr std::uint16_t kLanPort = 10191;


// The encoder holds back an incomplete group of three bytes, so close() has to come before
// out.str(): it writes the last characters and the padding.
std::string base64(const std::string& text) {
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    // Length 0 turns off line wrapping. The encoded advert is longer than a wrapped line, and a
    // break inside it would cut the header line in two.
    enc.rdbuf()->setLineLength(0);
    enc << text;
    enc.close();
    return out.str();
}

std::string phoneAdvert() {
    const json advert = {{"account", "13812345678"}, {"deviceId", "ph0ne-e2e"},  {"deviceName", "osko Demo01"},
                         {"deviceType", "mobile"},   {"openId", "open-1"},      {"pcCustomizedData", "g"},
                         {"serviceRecord", "com.osko.tarnbox.SERVICE"}};
    return "NOTIFY * HTTP/1.1\r\ncompatGsonStr:" + base64(advert.dump()) + "\r\n";
}

// The phone's connect request to the PC's listener; the reply frame's JSON (null without one).
json askToConnect(const SimLanPhone& phone) {
    // Without a connection the result is null, the same as for a reply with no payload, and the
    // caller's is_object() check covers both.
    const int fd = phone.connectTo(kPcAddress, kLanPort);
    if (fd < 0) return nullptr;
    const std::string request = json{{"service_id", "com.osko.tarnbox.SERVICE"}, {"bytes", {0}}, {"target_id", "ABCD"},
                                     {"deviceName", "osko Demo01"},               {"open_Id", ""}, {"account", ""}}
                                    .dump();
    // A frame is this ten-byte tag, a four-byte length and then the JSON, which is why the reply
    // is cut at 14 below.
    std::string frame = "PAY_LOAD_1";
    // The length goes out highest byte first: 300 bytes (0x12C) become 00 00 01 2C.
    for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>((request.size() >> shift) & 0xFF));
    frame += request;
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The reply's length field is not consulted. Whatever arrives until the peer closes, or until
    // the deadline, is taken as one frame.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // The short wait lets the deadline be checked again about every 50 ms while nothing
        // arrives.
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[1024];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is the peer's orderly close and a negative value an error; either ends the reading,
        // and what came before is still used.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (got.size() <= 14) return nullptr;
    // With exceptions off, malformed JSON gives a discarded value instead of throwing, and that
    // fails is_object() too.
    return json::parse(got.substr(14), nullptr, false);
}

}  // namespace

TEST(WholeService, StartsInOrderAnswersFindsAPhoneAndStops) {
    RUN_IN_OWN_NETWORK_NAMESPACE("10.77.0.2/24", "10.77.0.3/24");
    TempDir state;
    const fs::path appData = state.path() / "appdata";
    const fs::path install = state.path() / "Program Files" / "tarnbox";
    fs::create_directories(appData);
    fs::create_directories(install);
    const fs::path world = state.path() / "sim-world.json";
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a program is started that is told of it.
        std::ofstream(world) << json{{"adapters", {{{"name", "sim-eth"},
                                                     {"description", "Simulated Ethernet Adapter"},
                                                     {"type", "ethernet"},
                                                     {"mac", "02:48:42:00:00:05"},
                                                     {"ipv4", {std::string(kPcAddress) + "/24"}},
                                                     {"up", true}}}}}
                                    .dump();
    }
    // The registry tool, the registration run and the service all get this same map, so what the
    // first two store is in the state directory the service uses. The command port is given as 0,
    // and the real one is read from the log.
    const std::map<std::string, std::string> env{{"HARBO_STATE_DIR", state.path().string()},
                                                 {"HARBO_SYSTEMD_DIR", (state.path() / "units").string()},
                                                 {"HARBO_SYSTEMCTL", "/bin/true"},
                                                 {"HARBO_PORT_COMMAND", "0"},
                                                 {"HARBO_ADAPTERS", "none"},
                                                 {"HARBO_PROCESSES", "state"},
                                                 {"HARBO_SIM_WORLD", world.string()}};
    const auto reg = [&](std::vector<std::string> args) {
        args.insert(args.begin(), HARBO_REG_PATH);
        return runProgram(args, env).exitCode;
    };
    // The emulated machine: the PC suite installed (its prompt program is not), its data folder.
    ASSERT_EQ(reg({"add", "HKLM\\SOFTWARE\\tarnbox", "/v", "AppData", "/d", appData.string(), "/reg:32", "/f"}), 0);
    ASSERT_EQ(reg({"add", "HKLM\\SOFTWARE\\tarnbox", "/v", "InstPath", "/d", install.string(), "/reg:32", "/f"}), 0);
    // The key is created without a value; the start-up steps below expect the service to log that
    // it set IGMPVersion.
    ASSERT_EQ(reg({"add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", "/f"}), 0);
    ASSERT_EQ(runProgram({HARBO_SERVICE_PATH, "/RegServer"}, env).exitCode, 0);

    // The phone is opened before the service starts, so that it is already there when the PC
    // begins to advertise.
    SimLanPhone phone(kPhoneAddress, kGroup, kSsdpPort);
    ASSERT_TRUE(phone.ok());
    BackgroundProcess svc({HARBO_SERVICE_PATH}, env, (state.path() / "svc").string());
    const fs::path log = platform::testing::todaysServiceLog(appData);
    // The match holds iterators into text, so both live outside the lambda, and text must not
    // change between the successful search and the reading of the port.
    std::smatch m;
    std::string text;
    ASSERT_TRUE(waitUntil([&] {
        text = readFile(log);
        return std::regex_search(text, m, std::regex("http server listening on 127\\.0\\.0\\.1:([0-9]+)")) &&
               text.find("notifySubscribers event is: DeviceListUpdate") != std::string::npos;
    })) << svc.err();
    const auto port = static_cast<std::uint16_t>(std::stoi(m[1].str()));

    // The start-up in the system's order.
    const std::vector<std::string> order = {"[RunMessageLoop] Start harboService, current version is: 3.5.0.0",
                                            "Set reg IGMPVersion success",
                                            "[getBleApSsid] get osko AP ssid: osko_",
                                            "tarnbox install state: 1 ",
                                            "notifySubscribers event is: DeviceListUpdate"};
    // Each search begins where the previous step was found, so a step logged only before its
    // predecessor counts as missing. An earlier extra occurrence does no harm if another follows
    // in its place.
    std::size_t at = 0;
    for (const auto& step : order) {
        at = text.find(step, at);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << step;
    }

    const auto call = [&](const json& request) {
        const std::string body = request.dump();
        // The body is its length in bytes, '#', then the JSON: the device query goes out as
        // 24#{"event":"SSDPQueryAll"}.
        const std::string framed =
            localhttp::rawExchange(port, localhttp::httpRequest("POST", std::to_string(body.size()) + "#" + body, {"Connection: close"})).body;
        // If the reply has no '#', find gives npos, and npos + 1 wraps to 0, so the whole text is
        // parsed.
        return json::parse(framed.substr(framed.find('#') + 1), nullptr, false);
    };
    EXPECT_EQ(call({{"event", "heartBeat"}, {"args", {0}}})["error_message"], "http Alive");

    // The PC advertises itself on the phone's network, and finds the phone's advert.
    EXPECT_TRUE(phone.receiveFrom(kPcAddress, 20s).has_value());
    // Declared outside the lambda so that a failed wait can print the last answer.
    json list;
    ASSERT_TRUE(waitUntil(
        [&] {
            // The advert is sent again on each round, since multicast delivery is not acknowledged
            // and one datagram may be lost.
            phone.multicast(phoneAdvert());
            list = call({{"event", "SSDPQueryAll"}});
            // is_object() has to come first, because indexing a discarded value by key throws. A
            // missing "data" becomes null and simply counts as not found yet.
            return list.is_object() && list["data"].is_array() && !list["data"].empty();
        },
        30s))
        << list.dump();
    // The advert's JSON has no address field, so this value cannot have been copied from it.
    EXPECT_EQ(list["data"][0]["ip"], json::array({kPhoneAddress}));

    // The phone asks to connect; with no prompt program the PC answers "reject".
    const json reply = askToConnect(phone);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["bytes"], json::array({4}));

    ASSERT_TRUE(svc.signal(SIGTERM));
    const auto status = svc.wait(e2e::kStopBound);
    ASSERT_TRUE(status.has_value()) << "did not stop; its threads:\n" << e2e::threadsOf(svc.pid());
    // The exit code has a meaning only after a normal exit, so a death by signal fails here as
    // well.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // The log is read afresh after the process has ended, because the copy in text dates from the
    // start-up.
    EXPECT_NE(readFile(log).find("OnStop end ..."), std::string::npos);
}
