// The world file's LAN phones on addresses of 127.0.0.0/8: their adverts to the discovery group and
// their answers on their own port, each behaviour a field; what they received goes to the report.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <Poco/Base64Decoder.h>
#include <nlohmann/json.hpp>
#include <fstream>
#include <regex>
#include <sstream>

#include "DemoPhones.h"
#include "LoopbackSockets.h"
#include "TestPlatform.h"
#include "platform/sim_lan_phone.h"
#include "platform/sim_world.h"
#include "platform/sim_world_file.h"
#include "platform/usb.h"

using nlohmann::json;
using namespace platform::testing;
using platform::sim::SimLanPhone;
using namespace std::chrono_literals;

namespace {

// A port free on 127.0.0.1 now (of the given socket type); the phones bind it on addresses of their own.
std::uint16_t freePort(int type) {
    // The socket's type matters because TCP and UDP ports are counted apart: a number free for one
    // may be taken for the other. sin_port stays 0, so bind has the kernel choose the number, and
    // localPort reads back which it was.
    Fd fd(::socket(AF_INET, type, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    return localPort(fd.get());
}

// Ten bytes of tag, four bytes of payload length with the highest first, then the payload, so the
// header is 14 bytes. For {"bytes":[11]}, which has 14 characters, the length bytes are 00 00 00
// 0E. ChannelEnd::next reads the same layout.
std::string frame(const std::string& payload) {
    std::string out = "PAY_LOAD_1";
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
    return out + payload;
}

// Takes the advert's JSON out of its datagram: the fixed head and the last two bytes (the line
// end) are cut off and the rest is decoded from Base64. Another kind of datagram gives a null
// value.
json advertOf(const std::string& datagram) {
    const std::string head = "NOTIFY * HTTP/1.1\r\ncompatGsonStr:";
    // The length test keeps the subtraction in the next line from going below zero, where an
    // unsigned size would wrap to a huge one.
    if (datagram.rfind(head, 0) != 0 || datagram.size() < head.size() + 2) return nullptr;
    std::istringstream in(datagram.substr(head.size(), datagram.size() - head.size() - 2));
    Poco::Base64Decoder decoder(in);
    std::string text((std::istreambuf_iterator<char>(decoder)), std::istreambuf_iterator<char>());
    // With exceptions off, text that is no JSON gives a discarded value, so a bad advert shows up
    // in the caller's checks and not as a throw out of this helper.
    return json::parse(text, nullptr, false);
}

}  // namespace

// Every case runs the same talk on a fresh platform: the advert arrives, the PC speaks on the
// group, it connects and sends its request, and the answer and the report are checked. The silent
// phone still advertises, listens and reports the request; what it leaves out is the answer.
TEST(SimWorldPhones, ALanPhoneAdvertisesAndAnswersThePcAsItsBehaviourSays) {
    struct Case {
        const char* behaviour;
        std::string reply;  // the payload of the phone's answer; empty: none
    } cases[] = {
        {"accepts", R"({"bytes":[1],"service_id":"com.osko.tarnbox.SERVICE"})"},
        {"busy", R"({"bytes":[11]})"},
        {"refuses", R"({"bytes":[4]})"},
        {"silent", ""},
    };
    int n = 20;
    for (const auto& c : cases) {
        const std::string phoneAddress = "127.0.0." + std::to_string(n++);
        const std::string pcAddress = "127.0.0." + std::to_string(n++);
        const std::uint16_t ssdpPort = freePort(SOCK_DGRAM);
        const std::uint16_t lanPort = freePort(SOCK_STREAM);
        TestPlatform tp;
        const auto report = tp.stateDir() / "phones.jsonl";
        const json world{{"phoneReport", report.string()},
                         {"phones",
                          {{{"name", "Desk Phone"},
                            {"behaviour", c.behaviour},
                            {"lan",
                             {{"address", phoneAddress},
                              {"ssdpPort", ssdpPort},
                              {"lanPort", lanPort},
                              {"everyMs", 50},
                              {"advert", {{"deviceId", "lan-1"}, {"account", "138****5678"}}}}}}}}};
        // The PC's side of the group, on an address of its own.
        SimLanPhone pc(pcAddress, "239.255.255.250", ssdpPort);
        // The PC is on the group before the world is loaded and its phones start, so the first
        // advert already has a listener.
        ASSERT_TRUE(pc.ok());
        std::string error;
        ASSERT_TRUE(platform::sim::loadSimWorldText(tp.host().simWorld(), world.dump(), error)) << error;
        tp.host().simWorld().scriptedPhones().start();

        const auto datagram = pc.receiveFrom(phoneAddress, 20s);
        ASSERT_TRUE(datagram) << c.behaviour;
        const json advert = advertOf(*datagram);
        EXPECT_EQ(advert["deviceName"], "Desk Phone");
        EXPECT_EQ(advert["deviceId"], "lan-1");
        EXPECT_EQ(advert["account"], "138****5678");
        EXPECT_EQ(advert["serviceRecord"], "com.osko.tarnbox.SERVICE");
        // The PC is heard once it speaks on the group.
        ASSERT_TRUE(pc.multicast("RESPONSE from the PC"));

        // The PC's connect request to the phone's own port.
        int fd = -1;
        // The phone may not be listening yet although it has advertised, so the connect is tried
        // until it gives a descriptor; fd keeps the one that worked for the wait's caller.
        ASSERT_TRUE(waitUntil([&] { return (fd = pc.connectTo(phoneAddress, lanPort)) >= 0; }, 20s)) << c.behaviour;
        Fd link(fd);
        ASSERT_TRUE(sendAll(link.get(), frame(R"({"bytes":[0],"service_id":"com.osko.tarnbox.SERVICE"})")));
        // Waiting for an answer ends as soon as one comes, so 20 seconds cost nothing when all is
        // well. Waiting for silence takes its whole time in every good run, hence the short 500
        // ms.
        const auto answer = receiveSome(link.get(), c.reply.empty() ? 500ms : 20s);
        if (c.reply.empty()) {
            EXPECT_FALSE(answer) << "a silent phone says nothing";
        } else {
            EXPECT_EQ(answer, frame(c.reply)) << c.behaviour;
        }
        link.reset();

        // The "heard" line comes from the multicast and the "request" line from the TCP link.
        // Nothing here fixes which is written first, so both are waited for before the report is
        // read.
        ASSERT_TRUE(waitUntil([&] {
            const std::string text = readFile(report);
            return text.find(R"("what":"request")") != std::string::npos &&
                   text.find(R"("what":"heard")") != std::string::npos;
        }, 20s)) << readFile(report);
        const auto lines = tp.host().simWorld().scriptedPhones().report();
        const auto request = std::find_if(lines.begin(), lines.end(),
                                          [](const std::string& l) { return l.find(R"("what":"request")") != std::string::npos; });
        ASSERT_NE(request, lines.end());
        // The bound below is 1.6e15: a present-day clock in microseconds since 1970 is above it,
        // while the same time in milliseconds, about 1.7e12, would fail. The check thus covers the
        // unit as well as the presence of the field.
        json got = json::parse(*request);
        // When it came, by the system clock.
        EXPECT_GT(got.value("atUs", std::int64_t{0}), std::int64_t{1'600'000'000} * 1'000'000) << got;
        // The time differs from run to run, so it is taken out before the rest of the line is
        // compared as a whole. That comparison also fails on a field too many.
        got.erase("atUs");
        EXPECT_EQ(got, json({{"phone", "Desk Phone"}, {"road", "lan"}, {"what", "request"},
                             {"value", R"({"bytes":[0],"service_id":"com.osko.tarnbox.SERVICE"})"}}));
        struct stat st{};
        ASSERT_EQ(::stat(report.c_str(), &st), 0);
        // The mask drops the file type, which st_mode carries too: a regular file of mode 0600 has
        // st_mode 0100600.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "the report is the user's alone";
    }
}

// The ports are passed in by the run, through the overload of loadSimWorldText that also fills a
// list of notes. A port named in the world file that differs from the run's leaves the load
// successful and is told in a note.
TEST(SimWorldPhones, ALanPhoneTakesTheRunsPortsUnlessItNamesItsOwnWhichIsNoted) {
    const std::uint16_t ssdpPort = freePort(SOCK_DGRAM);
    const std::uint16_t lanPort = freePort(SOCK_STREAM);
    platform::sim::SimWorldRun run;
    run.ssdpPort = ssdpPort;
    run.lanPort = lanPort;
    TestPlatform tp;
    // The first phone names nothing: it meets the run's PC. The second names ports of its own.
    const json world{{"phones",
                      {{{"name", "Desk Tablet"}, {"lan", {{"address", "127.0.0.61"}, {"everyMs", 50}}}},
                       {{"name", "Shelf Phone"},
                        {"lan", {{"address", "127.0.0.62"}, {"ssdpPort", 2200}, {"lanPort", 10191}, {"everyMs", 50}}},
                        {"remembered", {{"address", "127.0.0.63"}, {"port", 10191}, {"openId", "o"}}}}}}};
    // The group comes from the run's own default and not from a literal, so the PC and the phones
    // meet wherever that default points.
    SimLanPhone pc("127.0.0.60", run.ssdpGroup, ssdpPort);
    ASSERT_TRUE(pc.ok());
    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(platform::sim::loadSimWorldText(tp.host().simWorld(), world.dump(), run, notes, error)) << error;
    tp.host().simWorld().scriptedPhones().start();

    EXPECT_TRUE(pc.receiveFrom("127.0.0.61", 20s)) << "the phone advertises on the run's port";
    int fd = -1;
    EXPECT_TRUE(waitUntil([&] { return (fd = pc.connectTo("127.0.0.61", lanPort)) >= 0; }, 20s)) << "and listens on it";
    Fd link(fd);
    // Each port the second phone names is noted with the one the service uses.
    ASSERT_EQ(notes.size(), 3u) << ::testing::PrintToString(notes);
    // The notes follow the phone's entry: the two ports of "lan" first, then the one of
    // "remembered". The first phone names no port and so adds no note, which is why three is the
    // whole count.
    EXPECT_NE(notes[0].find("\"Shelf Phone\" names lan \"ssdpPort\" 2200, but the service uses HARBO_PORT_SSDP " +
                            std::to_string(ssdpPort)),
              std::string::npos)
        << notes[0];
    EXPECT_NE(notes[1].find("lan \"lanPort\" 10191, but the service uses HARBO_PORT_LAN " + std::to_string(lanPort)),
              std::string::npos)
        << notes[1];
    EXPECT_NE(notes[2].find("remembered \"port\" 10191, but the service uses HARBO_PORT_LAN " + std::to_string(lanPort)),
              std::string::npos)
        << notes[2];
}

// The phone's timer is taken out of play by its long period, and its advert at the start is read
// off first. What arrives from its address after that can be put down to the message just sent.
TEST(SimWorldPhones, ALanPhoneAnswersThePcsAdvertAtOnceAndNoOtherPhones) {
    const std::uint16_t ssdpPort = freePort(SOCK_DGRAM);
    platform::sim::SimWorldRun run;
    run.ssdpPort = ssdpPort;
    TestPlatform tp;
    // Its own period is an hour: any advert after its first one is an answer.
    const json world{{"phones", {{{"name", "Desk Tablet"}, {"lan", {{"address", "127.0.0.65"}, {"everyMs", 3600000}}}}}}};
    SimLanPhone pc("127.0.0.64", run.ssdpGroup, ssdpPort);
    ASSERT_TRUE(pc.ok());
    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(platform::sim::loadSimWorldText(tp.host().simWorld(), world.dump(), run, notes, error)) << error;
    tp.host().simWorld().scriptedPhones().start();
    ASSERT_TRUE(pc.receiveFrom("127.0.0.65", 20s)) << "the advert at its start";

    // Another phone's advert goes unanswered; the PC's is answered.
    ASSERT_TRUE(pc.multicast("NOTIFY * HTTP/1.1\r\ncompatGsonStr:e30=\r\n"));
    // The silence is checked before the PC's own message goes out. In the other order an answer to
    // the PC could be taken for an answer to the other phone's advert.
    EXPECT_FALSE(pc.receiveFrom("127.0.0.65", 1s));
    ASSERT_TRUE(pc.multicast("RESPONSE * HTTP/1.1\r\nDATE:2026-12-13 10:00:00\r\n"));
    const auto answer = pc.receiveFrom("127.0.0.65", 20s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rfind("NOTIFY * HTTP/1.1\r\ncompatGsonStr:", 0), 0u) << *answer;
}

// The report lies in a directory that outlives both passes, while each pass has a TestPlatform of
// its own that ends with the pass. The second run therefore finds the first one's lines in the
// file and must add to them.
TEST(SimWorldPhones, EachRunBeginsItsLinesOfTheReportWithALineThatSaysSo) {
    TempDir dir;
    const auto report = dir.path() / "phones.jsonl";
    const json world{{"phoneReport", report.string()},
                     {"phones", {{{"name", demo::kUsbPhone}, {"usb", {{"pluggedInAfterMs", 0}, {"adb", true}}}}}}};
    for (int run = 0; run < 2; ++run) {
        TestPlatform tp;
        std::string error;
        ASSERT_TRUE(platform::sim::loadSimWorldText(tp.host().simWorld(), world.dump(), error)) << error;
        tp.host().simWorld().scriptedPhones().start();
        // Each run appends to the file the run before left.
        ASSERT_TRUE(waitUntil([&] {
            // Occurrences of the word are counted over the whole file: one after the first pass,
            // two after the second. "unplugged" would count as well, but this world sets no
            // unplugging.
            const std::string text = readFile(report);
            std::size_t plugged = 0;
            for (auto at = text.find("plugged"); at != std::string::npos; at = text.find("plugged", at + 1)) ++plugged;
            return plugged == static_cast<std::size_t>(run + 1);
        }, 20s));
    }
    std::vector<json> lines;
    std::istringstream in(readFile(report));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line, nullptr, false));
    // Two lines a run, its start and its plug, make four. The starts are therefore at 0 and 2, and
    // each plug is one further on.
    ASSERT_EQ(lines.size(), 4u) << readFile(report);
    // Both runs live in this test's process, so their start lines carry the same pid.
    for (std::size_t i : {0u, 2u}) {
        EXPECT_EQ(lines[i]["run"], "started") << lines[i];
        EXPECT_EQ(lines[i]["pid"], ::getpid());
        EXPECT_TRUE(std::regex_match(lines[i]["time"].get<std::string>(),
                                     std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")))
            << lines[i];
        EXPECT_EQ(lines[i + 1]["what"], "plugged");
    }
}

// The link points at a name that doesn't exist. Opening the report through it for writing would
// create that file, so its absence afterwards shows that the link wasn't followed, beyond the
// error that the load returns.
TEST(SimWorldPhones, AReportFileThatIsALinkIsNotFollowed) {
    TestPlatform tp;
    const auto target = tp.stateDir() / "elsewhere";
    std::filesystem::create_symlink(target, tp.stateDir() / "phones.jsonl");
    std::string error;
    EXPECT_FALSE(platform::sim::loadSimWorldText(
        tp.host().simWorld(), json{{"phoneReport", (tp.stateDir() / "phones.jsonl").string()}}.dump(), error));
    EXPECT_NE(error.find("cannot open the phones' report"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(target));
}

namespace {

// An MTP String of ASCII text: count of units with the terminator, UTF-16LE units, terminator.
std::vector<std::uint8_t> mtpString(const std::string& text) {
    // "SN" becomes 03 53 00 4E 00 00 00, so n characters take 2n + 3 bytes. The count has one byte
    // and includes the terminator, so the text may have at most 254 characters; one more and the
    // count would wrap to 0.
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(text.size() + 1)};
    for (char c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    out.insert(out.end(), {0, 0});
    return out;
}

// The phones' lines of the report (the run's start line left out).
std::vector<json> reportOf(const TestPlatform& tp) {
    std::vector<json> out;
    std::istringstream in(readFile(tp.stateDir() / "phones.jsonl"));
    for (std::string line; std::getline(in, line);) {
        json j = json::parse(line, nullptr, false);
        if (!j.contains("run")) out.push_back(std::move(j));
    }
    return out;
}

// The arrivals and removals of one interface class the PC hears, in order, while it lives.
class HeardInterfaces {
public:
    // The callback holds a pointer to this object, so the object must stay where it is until it is
    // unregistered. It also keeps a reference to the platform: declare it after the TestPlatform,
    // so that it is destroyed first.
    HeardInterfaces(TestPlatform& tp, std::string_view interfaceClass) : tp_(tp) {
        std::uint32_t error = 0;
        registration_ = tp_.platform().deviceNotifications.registerInterfaceClass(
            std::string(interfaceClass),
            [this](std::uint32_t event, const platform::DeviceInterface& i) {
                // Notifications may arrive on another thread while the test reads the list, so
                // both sides take the same lock and events() hands out a copy.
                std::lock_guard lock(mutex_);
                events_.emplace_back(event, i.id);
            },
            error);
    }
    // The registration ends before the mutex and the list are destroyed, as the callback uses
    // both.
    ~HeardInterfaces() { tp_.platform().deviceNotifications.unregister(registration_); }
    // A copy would hold the same registration and end it a second time, while the callback would
    // go on writing to the first object.
    HeardInterfaces(const HeardInterfaces&) = delete;
    HeardInterfaces& operator=(const HeardInterfaces&) = delete;
    std::vector<std::pair<std::uint32_t, std::string>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The events once `count` have come (bounded): the phones' report notes a plug as it goes in,
    // before the notification of it reaches the registered callbacks.
    std::vector<std::pair<std::uint32_t, std::string>> eventsOnceThereAre(std::size_t count) const {
        // A timeout isn't reported here. The caller gets what has come so far, and its comparison
        // with the expected list then shows what is lacking; more events than asked for are
        // returned too.
        waitUntil([&] { return events().size() >= count; }, 20s);
        return events();
    }

private:
    TestPlatform& tp_;
    int registration_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::uint32_t, std::string>> events_;
};

// The file is read anew at each call, which lets this serve as the condition of a waitUntil.
bool reported(const TestPlatform& tp, const std::string& what) {
    const auto lines = reportOf(tp);
    return std::any_of(lines.begin(), lines.end(), [&](const json& j) { return j["what"] == what; });
}

// The PC's end of a pre-connect channel: whole frames of the phone, read by their length field.
struct ChannelEnd {
    Fd fd;
    // Bytes that were received but not yet returned. TCP keeps no message borders, so one read may
    // bring half a frame or two of them; what is left over waits here for the next call.
    std::string pending;

    // Returns the next frame's JSON, or nothing when the time is up or the read yields no bytes,
    // and the caller can't tell these apart. A wrong tag gives the string "not a frame", and a
    // payload that is no JSON gives a discarded value.
    std::optional<json> next(std::chrono::milliseconds timeout) {
        // One deadline covers the whole call, so a frame that trickles in by pieces can't stretch
        // the wait beyond the timeout.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (pending.size() >= 14) {
                // Each byte is made unsigned before it is widened: as a signed char, one of 0x80
                // or more would turn negative and spoil the higher bits. Length bytes 00 00 01 2C
                // give 256 + 44 = 300.
                const std::size_t n = (std::size_t{static_cast<unsigned char>(pending[10])} << 24) |
                                      (std::size_t{static_cast<unsigned char>(pending[11])} << 16) |
                                      (std::size_t{static_cast<unsigned char>(pending[12])} << 8) |
                                      static_cast<unsigned char>(pending[13]);
                // The bytes stay in pending, so once the stream has lost its frames, later calls
                // return the same string and don't read on from the middle of something.
                if (pending.compare(0, 10, "PAY_LOAD_1") != 0) return json("not a frame");
                if (pending.size() >= 14 + n) {
                    json j = json::parse(pending.substr(14, n), nullptr, false);
                    // One frame is taken off and whatever follows it stays, to be returned by the
                    // next call without reading the socket.
                    pending.erase(0, 14 + n);
                    return j;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            const auto got = receiveSome(fd.get(), left);
            if (!got || got->empty()) return std::nullopt;
            pending += *got;
        }
    }
    bool send(const json& message) { return sendAll(fd.get(), frame(message.dump())); }
};

// The PC's end of a link to the phone, once the phone listens.
std::optional<ChannelEnd> openChannel(const std::string& address, std::uint16_t port) {
    std::optional<ChannelEnd> pc;
    // Each try makes a new socket, because POSIX leaves the state of a socket unspecified after a
    // failed connect. The result is filled in once a connect succeeds; if none does within 20
    // seconds, the caller gets an empty optional.
    waitUntil([&] {
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        pc.emplace();
        pc->fd = std::move(fd);
        return true;
    }, 20s);
    return pc;
}

// The kind is what tells the PC's messages apart: pcRecord(22) carries "bytes":[22], with the
// inner braces making an array of one. The other fields stay the same, the open id among them,
// which the report must mask.
json pcRecord(int kind) {
    return {{"account", "pc-account"}, {"bytes", {kind}}, {"channel", 0}, {"deviceName", "DESK-PC"},
            {"id", 50629384},          {"open_Id", "open-id-of-the-account"}, {"service_id", "com.osko.tarnbox.SERVICE"}};
}

}  // namespace

// The phone is found through the bus, opened, asked for its device info and then sent the verify
// string. The report must show those steps in order but not the string itself, whichever way the
// phone answers.
TEST(SimWorldPhones, AUsbPhoneAnswersTheFastConnectionAsItsBehaviourSaysAndKeepsTheVerifyStringOutOfTheReport) {
    const struct {
        const char* behaviour;
        std::optional<std::uint16_t> answer;  // none: the phone never answers
    } cases[] = {
        {"accepts", platform::mtp::kResponseOk},
        {"busy", platform::mtp::kResponseDeviceBusy},
        {"refuses", 0x200F},  // access denied
        {"silent", std::nullopt},
    };
    // The interface ids are worked out from the device's place and ids, so this description must
    // match the world file: the same "1-4.2", and the ids that a phone gets when its entry names
    // none.
    const platform::sim::SimUsbDevice place{
        .deviceName = "1-4.2", .vendorId = demo::kUsbVendorId, .productId = demo::kUsbProductId};
    const std::string secret = R"({"accountName":"a"}#####20260304050607#####0123abcd)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        TestPlatform tp;
        auto& world = tp.host().simWorld();
        // The transfer timeout is what ends the PC's wait on the silent phone, so it is cut to 300
        // ms; an answer has to fit into it too.
        world.portableDevices().setTimings({.transfer = 300ms, .operation = 2s, .close = 300ms});
        const json file{{"phoneReport", (tp.stateDir() / "phones.jsonl").string()},
                        {"phones",
                         {{{"name", demo::kUsbPhone},
                           {"usb",
                            {{"pluggedInAfterMs", 0},
                             {"deviceName", "1-4.2"},
                             {"behaviour", c.behaviour},
                             {"deviceInfo", {{"model", demo::kModel}, {"serialNumber", "SN42"}}}}}}}}};
        std::string error;
        ASSERT_TRUE(platform::sim::loadSimWorldText(world, file.dump(), error)) << error;
        world.scriptedPhones().start();

        // It comes on the bus with its MTP interface alone, named as its phone.
        platform::CallResult result;
        std::vector<platform::DeviceInterface> present;
        ASSERT_TRUE(waitUntil([&] {
            present = tp.platform().deviceNotifications.presentInterfaces(std::string(platform::usb::kMtpInterfaceClass), result);
            return !present.empty();
        }, 20s));
        EXPECT_EQ(present[0].id, place.mtpInterfaceId());
        EXPECT_EQ(present[0].name, demo::kUsbPhone);
        EXPECT_TRUE(tp.platform().deviceNotifications.presentInterfaces(std::string(platform::usb::kAdbInterfaceClass), result).empty());

        auto device = world.portableDevices().open(place.mtpInterfaceId(), {}, result);
        ASSERT_TRUE(device) << result.code;
        platform::MtpOperation getInfo;
        getInfo.code = platform::mtp::kOpGetDeviceInfo;
        getInfo.dataPhase = platform::MtpDataPhase::DataToRead;
        const auto infoRead = device->execute(getInfo);
        ASSERT_TRUE(infoRead.result.ok());
        const auto info = platform::mtp::decodeDeviceInfo({infoRead.dataIn.bytes.get(), infoRead.dataIn.size});
        EXPECT_EQ(info.model, demo::kModel);
        EXPECT_EQ(info.serialNumber, "SN42");
        EXPECT_EQ(info.manufacturer, "osko");
        // The phone must list the operation before the test uses it: 0xEA78 is the code of the
        // fast connection sent below.
        EXPECT_NE(std::find(info.operationsSupported.begin(), info.operationsSupported.end(), 0xEA78),
                  info.operationsSupported.end());

        // The secret has 51 characters, so the MTP string has 1 + 2 × 51 + 2 = 105 bytes. The
        // report has to name both numbers in place of the text.
        const auto verify = mtpString(secret);
        platform::MtpOperation fastConnect;
        fastConnect.code = 0xEA78;
        fastConnect.dataPhase = platform::MtpDataPhase::DataToWrite;
        fastConnect.dataOut = verify;
        const auto sent = device->execute(fastConnect);
        // The result and the response code say different things. A busy or refusing phone still
        // completes the transfer, so the result is ok and the refusal stands in the code; with the
        // silent phone the transfer itself fails.
        if (c.answer) {
            ASSERT_TRUE(sent.result.ok());
            EXPECT_EQ(sent.responseCode, *c.answer);
        } else {
            EXPECT_FALSE(sent.result.ok()) << "a silent phone leaves the PC waiting until its transfer times out";
            // The failure at the response stage means the string had already gone over, which is
            // why the "verify" line is awaited for the silent phone as well.
            EXPECT_EQ(sent.failedStage, platform::MtpStage::Response);
        }

        ASSERT_TRUE(waitUntil([&] { return reported(tp, "verify"); }, 20s)) << readFile(tp.stateDir() / "phones.jsonl");
        const auto lines = reportOf(tp);
        ASSERT_GE(lines.size(), 3u);
        json plugged = lines[0];
        plugged.erase("atUs");
        EXPECT_EQ(plugged, json({{"phone", demo::kUsbPhone}, {"road", "usb"}, {"what", "plugged"}, {"value", "mtp"}}));
        EXPECT_LE(lines[0]["atUs"], lines[2]["atUs"]);
        EXPECT_EQ(lines[1]["what"], "deviceInfo");
        // What it counts is said: the characters, and the bytes of the MTP string that carried them.
        EXPECT_EQ(lines[2]["value"], "*** (an MTP string of " + std::to_string(secret.size()) + " characters, " +
                                         std::to_string(verify.size()) + " bytes)");
        // The search is for the digits inside the secret and not for all of it. The quotes in it
        // would be escaped within a JSON line, so a search for the full text could miss a leak.
        EXPECT_EQ(readFile(tp.stateDir() / "phones.jsonl").find("20260304050607"), std::string::npos);
    }
}

// The whole stay on the bus is run by the file's times: in at once, out after 400 ms. The arrival
// may be over before a poll would see it, so it is checked through the report and the
// notifications, and the bus is looked at once the phone is gone.
TEST(SimWorldPhones, AUsbPhoneWithDebuggingOnBringsItsDebugInterfaceAndIsPulledOutOnTime) {
    TestPlatform tp;
    auto& world = tp.host().simWorld();
    const json file{{"phoneReport", (tp.stateDir() / "phones.jsonl").string()},
                    {"phones",
                     {{{"name", demo::kUsbPhone},
                       {"usb",
                        {{"pluggedInAfterMs", 0},
                         {"unplugAfterMs", 400},
                         {"adb", true},
                         {"fastConnection", false},
                         // ids other than the simulated bus's defaults: the file's are used
                         {"vendorId", 0x5678},
                         {"productId", 0x1234},
                         {"name", "Demo Phone USB"}}}}}}};
    // Registered before the phone can come, so its arrival and removal are both heard.
    HeardInterfaces heard(tp, platform::usb::kAdbInterfaceClass);
    std::string error;
    ASSERT_TRUE(platform::sim::loadSimWorldText(world, file.dump(), error)) << error;
    world.scriptedPhones().start();
    // The ids repeat those of the file, while "1-1" is the place a phone gets when its entry names
    // none. The interface ids compared below are built from these.
    const platform::sim::SimUsbDevice place{.deviceName = "1-1", .vendorId = 0x5678, .productId = 0x1234, .adb = true};

    ASSERT_TRUE(waitUntil([&] { return reported(tp, "unplugged"); }, 20s)) << readFile(tp.stateDir() / "phones.jsonl");
    const auto lines = reportOf(tp);
    // Nobody opens the device in this test, so no "deviceInfo" line stands between the plug and
    // the unplug.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["value"], "mtp+adb");
    platform::CallResult result;
    EXPECT_TRUE(tp.platform().deviceNotifications.presentInterfaces(std::string(platform::usb::kAdbInterfaceClass), result).empty());
    EXPECT_FALSE(world.portableDevices().hasPhone(place.mtpInterfaceId()));
    EXPECT_EQ(heard.eventsOnceThereAre(2), (std::vector<std::pair<std::uint32_t, std::string>>{
                                  {platform::kDeviceArrival, place.adbInterfaceId()},
                                  {platform::kDeviceRemoveComplete, place.adbInterfaceId()}}));
}

// The file named by plugAgainFile is a request to pull the phone out and put it in again. The link
// is tried first, while the report has its single line, so that any reaction to it would show as a
// line more.
TEST(SimWorldPhones, AUsbPhoneIsPluggedInAgainWhenItsFileAppearsAndAFileItMayNotTakeChangesNothing) {
    TestPlatform tp;
    auto& world = tp.host().simWorld();
    const std::filesystem::path again = tp.stateDir() / "usb-plug-again";
    const json file{{"phoneReport", (tp.stateDir() / "phones.jsonl").string()},
                    {"phones",
                     {{{"name", demo::kUsbPhone},
                       {"usb", {{"pluggedInAfterMs", 0}, {"fastConnection", false}, {"plugAgainFile", again.string()}}}}}}};
    HeardInterfaces heard(tp, platform::usb::kMtpInterfaceClass);
    std::string error;
    ASSERT_TRUE(platform::sim::loadSimWorldText(world, file.dump(), error)) << error;
    world.scriptedPhones().start();
    ASSERT_TRUE(waitUntil([&] { return reported(tp, "plugged"); }, 20s));

    // A link at the file's name is not the user's request: it stays, and so does the phone.
    const std::filesystem::path target = tp.stateDir() / "target";
    { std::ofstream(target) << "x"; }
    std::filesystem::create_symlink(target, again);
    // Nothing is expected to happen, so there is no event to wait for, and a fixed second gives
    // the phone time to react wrongly.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(std::filesystem::is_symlink(again));
    EXPECT_EQ(reportOf(tp).size(), 1u);
    // This removes the link and not its target. Were the link left, the stream opened below would
    // write through it to the target and no plain file would appear at the name.
    std::filesystem::remove(again);

    // The user's file: out and in again, and the file is taken away.
    { std::ofstream(again) << ""; }
    ASSERT_TRUE(waitUntil([&] { return reportOf(tp).size() == 3u; }, 20s)) << readFile(tp.stateDir() / "phones.jsonl");
    // symlink_status looks at the name itself and follows no link, so this holds when nothing at
    // all is left there, not even a dangling link.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(again)));
    EXPECT_TRUE(std::filesystem::exists(target));
    const auto lines = reportOf(tp);
    EXPECT_EQ(lines[1]["what"], "unplugged");
    EXPECT_EQ(lines[2]["what"], "plugged");
    // The world file names neither place nor ids, so a device with its default values has the same
    // interface ids as the phone.
    const platform::sim::SimUsbDevice place{};
    EXPECT_EQ(heard.eventsOnceThereAre(3), (std::vector<std::pair<std::uint32_t, std::string>>{
                                  {platform::kDeviceArrival, place.mtpInterfaceId()},
                                  {platform::kDeviceRemoveComplete, place.mtpInterfaceId()},
                                  {platform::kDeviceArrival, place.mtpInterfaceId()}}));
    EXPECT_TRUE(world.portableDevices().hasPhone(place.mtpInterfaceId()));
}

// One channel carries the whole talk: device info (22, answered by 23), the phone's own ask (24),
// the PC's connect request (0) with its answer, a last message (25) and the close. The report must
// then list these steps in the same order.
TEST(SimWorldPhones, ARememberedPhoneAnswersThePreConnectChannelAsItsBehaviourSays) {
    struct Case {
        const char* behaviour;
        std::optional<int> answer;  // the kind of the phone's answer to a connect request; none: silent
    } cases[] = {{"accepts", 1}, {"busy", 11}, {"refuses", 2}, {"silent", std::nullopt}};
    int n = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        const std::string phoneAddress = "127.0.0." + std::to_string(n++);
        const std::uint16_t port = freePort(SOCK_STREAM);
        TestPlatform tp;
        const auto report = tp.stateDir() / "phones.jsonl";
        const json world{{"phoneReport", report.string()},
                         {"phones",
                          {{{"name", demo::kRememberedPhone},
                            {"behaviour", c.behaviour},
                            {"remembered",
                             {{"address", phoneAddress},
                              {"port", port},
                              {"openId", "open-id-of-the-account"},
                              {"asksToConnectAfterMs", 0}}}}}}};
        std::string error;
        ASSERT_TRUE(platform::sim::loadSimWorldText(tp.host().simWorld(), world.dump(), error)) << error;
        tp.host().simWorld().scriptedPhones().start();

        // The PC opens the channel (the phone listens once its thread runs) and sends its device-info request.
        auto opened = openChannel(phoneAddress, port);
        ASSERT_TRUE(opened);
        ChannelEnd& pc = *opened;
        // The info request is answered by the silent phone as well, so the 23 is demanded in every
        // case; the behaviour governs what comes after it.
        ASSERT_TRUE(pc.send(pcRecord(22)));
        const auto info = pc.next(20s);
        ASSERT_TRUE(info);
        EXPECT_EQ((*info)["bytes"], json::array({23}));
        EXPECT_EQ((*info)["open_Id"], "open-id-of-the-account");
        EXPECT_EQ((*info)["deviceName"], demo::kRememberedPhone);
        // A phone that talks asks the PC to connect; a silent one never does.
        const auto ask = pc.next(c.answer ? 20s : 500ms);
        // The ask is due after 0 ms, so it is read off before the connect request goes out. Left
        // unread, it would be the next frame in the channel and be taken for the answer.
        if (c.answer) {
            ASSERT_TRUE(ask);
            EXPECT_EQ((*ask)["bytes"], json::array({24}));
        } else {
            EXPECT_FALSE(ask);
        }

        ASSERT_TRUE(pc.send(pcRecord(0)));
        const auto answer = pc.next(c.answer ? 20s : 500ms);
        if (c.answer) {
            ASSERT_TRUE(answer);
            EXPECT_EQ((*answer)["bytes"], json::array({*c.answer}));
        } else {
            EXPECT_FALSE(answer) << "a silent phone takes the request and says nothing";
        }
        ASSERT_TRUE(pc.send(pcRecord(25)));
        // Closing the PC's end is what makes the phone write "closed", the line that the wait
        // below takes as the end of the report.
        pc.fd.reset();

        std::vector<json> got;
        ASSERT_TRUE(waitUntil([&] {
            // Each poll gets the full report again, so the lines of the poll before are dropped or
            // they would be counted twice.
            got.clear();
            for (const auto& line : tp.host().simWorld().scriptedPhones().report()) got.push_back(json::parse(line));
            return !got.empty() && got.back()["what"] == "closed";
        }, 20s)) << readFile(report);
        std::vector<std::string> what;
        for (const auto& g : got) what.push_back(g["what"]);
        std::vector<std::string> expected{"opened", "kind 22", "kind 0", "kind 25", "closed"};
        // The ask goes in behind "opened" and "kind 22", which makes six lines for a phone that
        // talks and leaves five for the silent one.
        if (c.answer) expected.insert(expected.begin() + 2, "asked");
        EXPECT_EQ(what, expected);
        // The value of a "kind" line is itself JSON held in a string, so it is parsed a second
        // time. Index 1 is the "kind 22" line, as the order was checked just above.
        const json request = json::parse(got[1]["value"].get<std::string>());
        EXPECT_EQ(request["open_Id"], "***");
        EXPECT_EQ(request["account"], "pc-account");
        // The phone's entry and the PC's messages use the same open id, so one search covers what
        // was sent as well as what was received.
        EXPECT_EQ(readFile(report).find("open-id-of-the-account"), std::string::npos) << "open ids never reach the report";
    }
}

// The load succeeds although the port is taken, since the phone tries to listen after the start.
// The failure therefore arrives as an "error" line, read here from memory because this world names
// no report file.
TEST(SimWorldPhones, ARememberedPhoneThatCannotListenSaysSoInTheReport) {
    // The address and port are held by another socket already.
    Fd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The socket is held to the end of the test, so the phone can't get the port however late it
    // tries.
    ASSERT_EQ(::listen(held.get(), 1), 0);
    TestPlatform tp;
    const json world{{"phones",
                      {{{"name", demo::kRememberedPhone},
                        {"remembered", {{"address", "127.0.0.1"}, {"port", localPort(held.get())}, {"openId", "x"}}}}}}};
    std::string error;
    ASSERT_TRUE(platform::sim::loadSimWorldText(tp.host().simWorld(), world.dump(), error)) << error;
    tp.host().simWorld().scriptedPhones().start();
    ASSERT_TRUE(waitUntil([&] { return !tp.host().simWorld().scriptedPhones().report().empty(); }, 20s));
    const json line = json::parse(tp.host().simWorld().scriptedPhones().report().front());
    EXPECT_EQ(line["what"], "error");
    EXPECT_NE(line["value"].get<std::string>().find("cannot listen on 127.0.0.1:"), std::string::npos);
}

// The ask falls due 1500 ms on, and the first channel closes as soon as its info answer is read.
// An ask that had no channel must not count as made: the phone has to send it on the second one.
TEST(SimWorldPhones, ARememberedPhoneWhoseChannelClosedBeforeItAskedAsksOnTheNextOne) {
    const std::uint16_t port = freePort(SOCK_STREAM);
    TestPlatform tp;
    const json world{{"phones",
                      {{{"name", demo::kRememberedPhone},
                        {"remembered",
                         {{"address", "127.0.0.50"}, {"port", port}, {"openId", "o-1"}, {"asksToConnectAfterMs", 1500}}}}}}};
    std::string error;
    ASSERT_TRUE(platform::sim::loadSimWorldText(tp.host().simWorld(), world.dump(), error)) << error;
    tp.host().simWorld().scriptedPhones().start();
    {
        auto first = openChannel("127.0.0.50", port);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->send(pcRecord(22)));
        // Reading this answer shows that the phone had taken up the channel before it closes;
        // otherwise the test might pass without the phone having noticed the first one.
        ASSERT_TRUE(first->next(20s));
    }  // closed before the ask was due
    auto second = openChannel("127.0.0.50", port);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->send(pcRecord(22)));
    ASSERT_TRUE(second->next(20s));
    // The info answer has been read already, so the next frame can be checked as the ask; the wait
    // leaves ample room above the 1500 ms.
    const auto ask = second->next(30s);
    ASSERT_TRUE(ask);
    EXPECT_EQ((*ask)["bytes"], json::array({24}));
}
