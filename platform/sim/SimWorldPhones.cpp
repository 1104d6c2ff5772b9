#include "platform/sim_world_phones.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "platform/safe_files.h"
#include "platform/sim_lan_phone.h"
#include "platform/sim_world.h"

namespace platform::sim {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The phone's GATT layout: the characteristics its service carries.
constexpr Guid kNotifyCharacteristic = *Guid::parse("{0CB26B4E-864F-42A7-B400-7037B87205DD}");
constexpr Guid kWriteCharacteristic = *Guid::parse("{CA71F41F-A830-4DE8-899F-65791F1762F0}");
constexpr Guid kCancelCharacteristic = *Guid::parse("{C64DA13A-9C13-4ED6-B637-BE5FE456220D}");

// The classic dialogue's frame tags.
constexpr std::uint8_t kTagVersion = 1;
constexpr std::uint8_t kTagNetMode = 2;
constexpr std::uint8_t kTagDisconnect = 0;
constexpr std::uint8_t kTagComputerRefuse = 3;
// The longest frame a phone reads from the PC.
constexpr std::uint32_t kMaxFrame = 64 * 1024;
constexpr const char* kLanService = "com.osko.tarnbox.SERVICE";
// How a PC's advert on the discovery group begins, and how often a LAN phone answers one at most.
constexpr std::string_view kPcAdvertStart = "RESPONSE ";
constexpr auto kLeastAnswerGap = std::chrono::milliseconds(100);

// The members of the PC's texts that are secrets: never written to the report.
bool isSecretKey(const std::string& key) {
    for (const char* secret : {"psk", "passphrase", "password", "open_Id", "openId", "open_id", "token", "verify",
                               "verifyString"}) {
        if (key == secret) return true;
    }
    return false;
}

void maskSecrets(json& j) {
    if (j.is_object()) {
        for (auto& [key, value] : j.items()) {
            if (isSecretKey(key)) value = "***";
            else maskSecrets(value);
        }
    } else if (j.is_array()) {
        for (auto& element : j) maskSecrets(element);
    }
}

// A text the PC sent, fit for the report: the secrets of a JSON object replaced, at any depth.
std::string masked(const std::string& text) {
    json j = json::parse(text, nullptr, false);
    if (!j.is_object()) return text;
    maskSecrets(j);
    return j.dump();
}

// A payload as the LAN channels frame it: "PAY_LOAD_1", its 4-byte big-endian length, the bytes.
std::string payloadFrame(const std::string& payload) {
    std::string frame = "PAY_LOAD_1";
    for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
    return frame + payload;
}

std::string tvlFrame(std::uint8_t tag, const std::string& value) {
    const auto n = static_cast<std::uint32_t>(value.size());
    std::string out(1, static_cast<char>(tag));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    return out + value;
}

std::uint32_t bigEndian32(const std::string& bytes, std::size_t at) {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(bytes[at + i]);
    return n;
}

// The phone's end of a link: reads whole frames of the PC while the phones run.
struct LinkReader {
    SimScriptedPhones& phones;
    SimRfcommLink& link;

    // Collects count bytes; empty when the PC closed, the phones stop or nothing came in time.
    std::optional<std::string> bytes(std::size_t count, std::chrono::milliseconds timeout) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < count && !phones.stopping() && std::chrono::steady_clock::now() < deadline) {
            auto got = link.read(100ms, count - out.size());
            if (!got) continue;
            if (got->empty()) return std::nullopt;
            out += *got;
        }
        if (out.size() < count) return std::nullopt;
        return out;
    }
    std::optional<std::pair<int, std::string>> frame(std::chrono::milliseconds timeout = 120s) {
        const auto head = bytes(5, timeout);
        if (!head) return std::nullopt;
        const std::uint32_t n = bigEndian32(*head, 1);
        if (n > kMaxFrame) return std::nullopt;
        const auto value = n == 0 ? std::optional<std::string>("") : bytes(n, timeout);
        if (!value) return std::nullopt;
        return std::make_pair(static_cast<int>(static_cast<unsigned char>((*head)[0])), *value);
    }
};

void recordFrame(SimScriptedPhones& phones, const std::string& name, const std::pair<int, std::string>& f) {
    phones.record(name, "classic", ("frame " + std::to_string(f.first)).c_str(), masked(f.second));
}

// ---- BLE ----

void playBle(SimScriptedPhones& phones, const std::string& name, const SimBlePhoneScript& s) {
    auto air = phones.world().bleScanning().addPhone(s.address);
    auto gatt = air->gatt();
    gatt->addCharacteristic(s.service, kNotifyCharacteristic, gattprop::kNotify);
    gatt->addCharacteristic(s.service, kWriteCharacteristic, gattprop::kWrite);
    gatt->addCharacteristic(s.service, kCancelCharacteristic, gattprop::kWrite);
    std::size_t writesSeen = 0, cancelsSeen = 0;
    auto nextAdvert = std::chrono::steady_clock::now();
    while (!phones.stopping()) {
        if (std::chrono::steady_clock::now() >= nextAdvert) {
            air->advertiseManufacturer(s.companyId, s.advertisement);
            if (!s.scanResponse.empty()) air->scanResponse(s.companyId, s.scanResponse);
            nextAdvert = std::chrono::steady_clock::now() + s.every;
        }
        const auto cancels = gatt->writes(kCancelCharacteristic);
        for (; cancelsSeen < cancels.size(); ++cancelsSeen) phones.record(name, "ble", "cancel", masked(cancels[cancelsSeen]));
        const auto writes = gatt->writes(kWriteCharacteristic);
        for (; writesSeen < writes.size(); ++writesSeen) {
            phones.record(name, "ble", "network", masked(writes[writesSeen]));
            if (s.replyDelay.count() > 0 && !phones.pause(s.replyDelay)) return;
            switch (s.behaviour) {
                case SimPhoneBehaviour::Accepts:
                    gatt->notify(kNotifyCharacteristic, R"({"response_code":0,"state":0})");
                    gatt->notify(kNotifyCharacteristic,
                                 json{{"response_code", 2}, {"ssid", s.ip}, {"state", 0}}.dump());
                    break;
                case SimPhoneBehaviour::Busy: gatt->notify(kNotifyCharacteristic, R"({"response_code":0,"state":3})"); break;
                case SimPhoneBehaviour::Refuses:
                    gatt->notify(kNotifyCharacteristic, R"({"response_code":1,"state":0})");
                    break;
                case SimPhoneBehaviour::Silent: break;
            }
        }
        // The PC's next write is answered as soon as it comes; the adverts and the stop are seen
        // within 20 ms.
        gatt->waitForWrites(kWriteCharacteristic, writesSeen + 1, 20ms);
        if (phones.stopping()) return;
    }
}

// ---- classic Bluetooth ----

enum class Visit { Ended, ToldBusy };

// The PC's busy notice carries one byte (another phone of the same or of another type); its
// refusal carries none.
bool isBusyNotice(const std::pair<int, std::string>& frame) {
    return frame.first == kTagComputerRefuse && frame.second.size() == 1;
}

// One visit of the phone to the PC's service. Told the PC is busy with another phone, it closes the
// link and, where it may ask again, says so; every other end is recorded here.
Visit visitPc(SimScriptedPhones& phones, const std::string& name, const SimClassicPhoneScript& s, bool mayAskAgain) {
    std::optional<SimRfcommLink> opened;
    while (!(opened = phones.world().rfcomm().openPcService(s.pcService, s.address))) {
        if (!phones.pause(200ms)) return Visit::Ended;
    }
    SimRfcommLink& link = *opened;
    phones.record(name, "classic", "opened", "");
    LinkReader read{phones, link};
    const auto closed = [&] {
        phones.record(name, "classic", "closed", "");
        return Visit::Ended;
    };
    // A refusal (the PC is busy with another phone) or anything unexpected: the phone goes.
    const auto leave = [&](const std::pair<int, std::string>& frame) {
        link.close();
        return mayAskAgain && isBusyNotice(frame) ? Visit::ToldBusy : closed();
    };
    json version{{"min", 1}, {"max", 15}, {"appsource", s.appsource}, {"version", s.version}};
    if (s.deviceType != 0) version["deviceType"] = s.deviceType;
    if (!link.write(tvlFrame(kTagVersion, version.dump()))) return Visit::Ended;
    auto answer = read.frame();
    if (!answer) return closed();
    recordFrame(phones, name, *answer);
    if (answer->first != kTagVersion) return leave(*answer);
    if (s.behaviour == SimPhoneBehaviour::Busy || s.behaviour == SimPhoneBehaviour::Refuses) {
        link.close();
        phones.record(name, "classic", "left", "");
        return Visit::Ended;
    }
    if (s.behaviour == SimPhoneBehaviour::Silent) {
        while (!phones.stopping() && link.read(100ms, 1) != std::optional<std::string>("")) {
        }
        return closed();
    }
    char hostId[13];
    std::snprintf(hostId, sizeof hostId, "%012llX", static_cast<unsigned long long>(s.address));
    json request{{"host_id", hostId},         {"hostname", s.hostname}, {"username", s.username},
                 {"open_id", s.openId},       {"connect_mode", s.version == 2 ? "wifiDirect" : "ap"}};
    // The PC answers the version first and only then looks whether it is free: its busy notice may
    // already be on its way, and is read even where the PC closed the link before this request.
    const bool sent = link.write(tvlFrame(kTagNetMode, request.dump()));
    answer = read.frame();
    if (!answer) return sent ? closed() : Visit::Ended;
    recordFrame(phones, name, *answer);
    if (answer->first != kTagNetMode || !sent) return leave(*answer);
    request["phone_ip"] = s.ip;
    request["extra_info"] = "{}";
    request.erase("connect_mode");
    if (!link.write(tvlFrame(kTagNetMode, request.dump()))) return Visit::Ended;
    // What the PC sends until it lets the phone go: the phone drops the link at the PC's
    // disconnect or refusal notice, as the phones do.
    while (auto f = read.frame()) {
        recordFrame(phones, name, *f);
        if (f->first == kTagDisconnect || f->first == kTagComputerRefuse) {
            link.close();
            break;
        }
    }
    return closed();
}

void playClassic(SimScriptedPhones& phones, const std::string& name, const SimClassicPhoneScript& s) {
    if (!phones.pause(s.opensAfter)) return;
    for (int asksLeft = s.asksAgainWhenBusy; visitPc(phones, name, s, asksLeft > 0) == Visit::ToldBusy; --asksLeft) {
        phones.record(name, "classic", "asks again", "");
        if (!phones.pause(s.askAgainAfter)) return;
    }
}

// ---- LAN ----

void answerLanRequest(SimScriptedPhones& phones, const std::string& name, const SimLanPhoneScript& s, int fd) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!phones.stopping() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[2048];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        if (got.size() >= 14 && got.size() >= 14 + std::min<std::size_t>(bigEndian32(got, 10), kMaxFrame)) break;
        if (got.size() > kMaxFrame) break;
    }
    phones.record(name, "lan", "request", masked(got.size() > 14 ? got.substr(14) : got));
    std::string reply;
    switch (s.behaviour) {
        case SimPhoneBehaviour::Accepts: reply = json{{"bytes", {1}}, {"service_id", kLanService}}.dump(); break;
        case SimPhoneBehaviour::Busy: reply = R"({"bytes":[11]})"; break;
        case SimPhoneBehaviour::Refuses: reply = R"({"bytes":[4]})"; break;
        case SimPhoneBehaviour::Silent: break;
    }
    if (!reply.empty()) {
        const std::string frame = payloadFrame(reply);
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    // The link stays until the PC closes it.
    while (!phones.stopping()) {
        pollfd p{fd, POLLIN, 0};
        char buf[256];
        if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
}

void playLan(SimScriptedPhones& phones, const std::string& name, const SimLanPhoneScript& s) {
    SimLanPhone lan(s.address, s.group, s.ssdpPort);
    if (!lan.ok()) return phones.record(name, "lan", "error", "cannot join " + s.group + " on " + s.address);
    const int listener = lan.listenOn(s.lanPort);
    if (listener < 0) phones.record(name, "lan", "error", "cannot listen on port " + std::to_string(s.lanPort));
    const std::string datagram = lanAdvertDatagram(s.advert);
    bool heardPc = false;
    auto nextAdvert = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> lastAnswer;
    while (!phones.stopping()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextAdvert) {
            lan.multicast(datagram);
            nextAdvert = now + s.every;
        }
        // Other phones' adverts are passed over: answering them, two phones would answer each other.
        if (auto d = lan.receiveFromOther(0ms); d && d->rfind(kPcAdvertStart, 0) == 0) {
            // A PC's advert is answered at once, so a PC that has just started lists the phone at
            // its first discovery pass (the adverts sent before it listened went unheard).
            if (!lastAnswer || now - *lastAnswer >= kLeastAnswerGap) {
                lan.multicast(datagram);
                lastAnswer = now;
            }
            if (!heardPc) {
                heardPc = true;
                // Only its start line: the rest carries the PC's account (its open id) in Base64.
                phones.record(name, "lan", "heard", d->substr(0, d->find_first_of("\r\n")));
            }
        }
        if (listener >= 0) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    answerLanRequest(phones, name, s, fd);
                    ::close(fd);
                }
            }
        } else if (!phones.pause(20ms)) {
            break;
        }
    }
    if (listener >= 0) ::close(listener);
}


// ---- USB ----

// The phone's answer to the fast connection when it does not take it.
constexpr std::uint16_t kResponseAccessDenied = 0x200F;

// What the phone's fast connection answers, by its behaviour; nullopt: no answer at all.
std::optional<std::uint16_t> fastConnectionAnswer(SimPhoneBehaviour behaviour) {
    switch (behaviour) {
        case SimPhoneBehaviour::Accepts: return mtp::kResponseOk;
        case SimPhoneBehaviour::Busy: return mtp::kResponseDeviceBusy;
        case SimPhoneBehaviour::Refuses: return kResponseAccessDenied;
        case SimPhoneBehaviour::Silent: return std::nullopt;
    }
    return std::nullopt;
}

void scriptMtpPhone(const std::shared_ptr<SimMtpPhone>& mtpPhone, const SimUsbPhoneScript& s) {
    SimMtpPhone& phone = *mtpPhone;
    mtp::DeviceInfo info = phone.deviceInfo();
    info.manufacturer = s.manufacturer;
    info.model = s.model;
    info.deviceVersion = s.deviceVersion;
    info.serialNumber = s.serialNumber;
    info.vendorExtensionDesc = s.vendorExtensionDesc;
    phone.setDeviceInfo(std::move(info));
    if (!s.fastConnection) return;
    if (const auto answer = fastConnectionAnswer(s.behaviour)) {
        phone.offerFastConnection(*answer);
        return;
    }
    // Silent: takes the PC's data and holds its answer, so the PC's transfer times out. The
    // phone is not kept alive by its own operation.
    std::weak_ptr<SimMtpPhone> self = mtpPhone;
    phone.addOperation(SimMtpPhone::kFastConnectOperation, MtpDataPhase::DataToWrite,
                       [self](const SimMtpPhone::Request&) {
                           if (auto p = self.lock()) p->holdAnswers(true);
                           return SimMtpPhone::Answer{};
                       });
}

// What a verify string the PC sent looks like in the report: the size of the data phase (an MTP
// String: a count of UTF-16 units with the terminator, then the units) and the characters it
// holds, never the text.
std::string verifyReport(const std::vector<std::uint8_t>& data) {
    const std::size_t characters = data.empty() || data[0] == 0 ? 0 : data[0] - 1u;
    return "*** (an MTP string of " + std::to_string(characters) + " characters, " + std::to_string(data.size()) +
           " bytes)";
}

// Takes the request to plug the phone in again: the file is there, a regular file of this
// process's account (no link is followed or taken) in a folder that no other account can change
// (judged again at each look), and now gone.
bool takePlugAgainRequest(const std::filesystem::path& file) {
    const int folder = openWorldFileFolder(file, nullptr);
    if (folder < 0) return false;
    struct stat st {};
    const std::string name = file.filename().string();
    const bool taken = ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                       st.st_uid == ::geteuid() && ::unlinkat(folder, name.c_str(), 0) == 0;
    ::close(folder);
    return taken;
}

void playUsb(SimScriptedPhones& phones, const std::string& name, const SimUsbPhoneScript& s) {
    if (!phones.pause(s.pluggedInAfter)) return;
    SimUsbBus& bus = phones.world().usbBus();
    std::shared_ptr<SimMtpPhone> phone;  // while plugged in
    std::size_t seen = 0;
    std::optional<std::chrono::steady_clock::time_point> unplugAt;
    const auto plugIn = [&] {
        phone = bus.mtpPhone(s.device);
        if (phone) scriptMtpPhone(phone, s);
        seen = 0;
        // Noted as it goes in: the PC hears of it while it is plugged in.
        phones.record(name, "usb", "plugged", s.device.mtp && s.device.adb ? "mtp+adb" : s.device.mtp ? "mtp" : "adb");
        bus.plug(s.device);
        unplugAt = s.unplugAfter ? std::optional(std::chrono::steady_clock::now() + *s.unplugAfter) : std::nullopt;
    };
    bool pluggedIn = true;
    const auto pullOut = [&] {
        bus.unplug(s.device);
        phone.reset();
        pluggedIn = false;
        phones.record(name, "usb", "unplugged", "");
    };
    plugIn();
    auto nextLook = std::chrono::steady_clock::now();
    while (!phones.stopping()) {
        if (phone) {
            const auto requests = phone->requests();
            for (; seen < requests.size(); ++seen) {
                const auto& r = requests[seen];
                if (r.code == mtp::kOpGetDeviceInfo) phones.record(name, "usb", "deviceInfo", "");
                // The verify string is the PC's secret: only its size reaches the report.
                if (r.code == SimMtpPhone::kFastConnectOperation) phones.record(name, "usb", "verify", verifyReport(r.data));
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (pluggedIn && unplugAt && now >= *unplugAt) {
            pullOut();
            if (!s.plugAgainFile) return;
        }
        if (s.plugAgainFile && now >= nextLook) {
            nextLook = now + std::chrono::milliseconds(250);
            if (takePlugAgainRequest(*s.plugAgainFile)) {
                // Out (a moment, as a hand takes it), and in again.
                if (pluggedIn) {
                    pullOut();
                    if (!phones.pause(std::chrono::milliseconds(500))) return;
                }
                plugIn();
                pluggedIn = true;
            }
        }
        if (!phones.pause(20ms)) return;
    }
}

// ---- a remembered phone's pre-connect channel ----

// The LAN message record's kinds the phone speaks, and its record id.
constexpr int kKindConnectRequest = 0;
constexpr int kKindAccepted = 1;
constexpr int kKindRejected = 2;
constexpr int kKindBusy = 11;
constexpr int kKindDeviceInfoRequest = 22;
constexpr int kKindDeviceInfoReply = 23;
constexpr int kKindAskConnect = 24;
constexpr int kLanMessageId = 50629384;
// Links the phone serves at once (the PC's channel, and a fresh connection it may open beside it).
constexpr std::size_t kMaxRememberedLinks = 4;
// Answers a link holds back for their delay; requests beyond them go unanswered.
constexpr std::size_t kMaxDelayedAnswers = 16;

// One link the PC opened to the phone, served by the phone's one thread.
struct RememberedLink {
    int fd = -1;
    std::string pending;  // bytes of the PC not yet a whole frame
    bool closed = false;
    std::optional<std::chrono::steady_clock::time_point> askAt;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> answers;  // due, payload
};

// The whole frames in the link's bytes; a link whose bytes are not the PC's framing is closed.
std::vector<std::string> takeFrames(RememberedLink& link) {
    std::vector<std::string> out;
    while (link.pending.size() >= 14) {
        if (link.pending.compare(0, 10, "PAY_LOAD_1") != 0) {
            link.closed = true;
            break;
        }
        const std::uint32_t n = bigEndian32(link.pending, 10);
        if (n > kMaxFrame) {
            link.closed = true;
            break;
        }
        if (link.pending.size() < 14 + std::size_t{n}) break;
        out.push_back(link.pending.substr(14, n));
        link.pending.erase(0, 14 + std::size_t{n});
    }
    return out;
}

json rememberedRecord(const std::string& name, int kind) {
    return {{"bytes", {kind}}, {"channel", 0}, {"deviceName", name}, {"id", kLanMessageId}, {"type", 1}};
}

void sendPayload(RememberedLink& link, const std::string& payload) {
    const std::string frame = payloadFrame(payload);
    if (::send(link.fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
        link.closed = true;
    }
}

// One frame of the PC: written to the report, answered as the phone's behaviour says.
void answerPcFrame(SimScriptedPhones& phones, const std::string& name, const SimRememberedPhoneScript& s,
                   RememberedLink& link, bool& asked, const std::string& payload) {
    const json message = json::parse(payload, nullptr, false);
    std::optional<int> kind;
    if (message.is_object() && message.contains("bytes") && message["bytes"].is_array() && !message["bytes"].empty() &&
        message["bytes"][0].is_number_integer()) {
        kind = message["bytes"][0].get<int>();
    }
    phones.record(name, "remembered", kind ? ("kind " + std::to_string(*kind)).c_str() : "frame", masked(payload));
    const auto now = std::chrono::steady_clock::now();
    if (kind == kKindDeviceInfoRequest) {
        // The handshake is answered whatever the behaviour: the phone is the PC's account's.
        json reply = rememberedRecord(name, kKindDeviceInfoReply);
        reply["open_Id"] = s.openId;
        sendPayload(link, reply.dump());
        if (s.asksAfter && !asked && s.behaviour != SimPhoneBehaviour::Silent) {
            asked = true;
            link.askAt = now + *s.asksAfter;
        }
    } else if (kind == kKindConnectRequest) {
        int answer = -1;
        switch (s.behaviour) {
            case SimPhoneBehaviour::Accepts: answer = kKindAccepted; break;
            case SimPhoneBehaviour::Busy: answer = kKindBusy; break;
            case SimPhoneBehaviour::Refuses: answer = kKindRejected; break;
            case SimPhoneBehaviour::Silent: break;
        }
        if (answer >= 0 && link.answers.size() < kMaxDelayedAnswers) {
            json reply = rememberedRecord(name, answer);
            reply["service_id"] = kLanService;
            link.answers.emplace_back(now + s.replyDelay, reply.dump());
        }
    }
}

// Sends what has come due on a link: a delayed answer, the phone's request to connect.
void sendDue(SimScriptedPhones& phones, const std::string& name, const SimRememberedPhoneScript& s,
             RememberedLink& link) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = link.answers.begin(); it != link.answers.end() && !link.closed;) {
        if (it->first > now) {
            ++it;
            continue;
        }
        sendPayload(link, it->second);
        it = link.answers.erase(it);
    }
    if (link.askAt && *link.askAt <= now && !link.closed) {
        link.askAt.reset();
        json ask = rememberedRecord(name, kKindAskConnect);
        ask["open_Id"] = s.openId;
        sendPayload(link, ask.dump());
        phones.record(name, "remembered", "asked", "");
    }
}

void playRemembered(SimScriptedPhones& phones, const std::string& name, const SimRememberedPhoneScript& s) {
    const int listener = listenTcpOn(s.address, s.port);
    if (listener < 0) {
        return phones.record(name, "remembered", "error",
                             "cannot listen on " + s.address + ":" + std::to_string(s.port));
    }
    std::vector<RememberedLink> links;
    bool asked = false;  // the phone asks once, on the first channel that completes the handshake
    while (!phones.stopping()) {
        // A phone with every link taken leaves the next in the listener's queue (not polled meanwhile).
        std::vector<pollfd> waits{{links.size() < kMaxRememberedLinks ? listener : -1, POLLIN, 0}};
        for (const auto& l : links) waits.push_back({l.fd, POLLIN, 0});
        if (::poll(waits.data(), waits.size(), 20) > 0) {
            for (std::size_t i = 0; i < links.size(); ++i) {
                if (!(waits[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                const ssize_t n = ::recv(links[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    links[i].closed = true;
                    continue;
                }
                links[i].pending.append(buf, static_cast<std::size_t>(n));
                for (const auto& payload : takeFrames(links[i])) answerPcFrame(phones, name, s, links[i], asked, payload);
            }
            if (waits[0].revents & POLLIN) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    links.emplace_back();
                    links.back().fd = fd;
                    phones.record(name, "remembered", "opened", "");
                }
            }
        }
        for (auto& l : links) sendDue(phones, name, s, l);
        for (auto it = links.begin(); it != links.end();) {
            if (!it->closed) {
                ++it;
                continue;
            }
            // An ask that never went out goes with the next link's handshake.
            if (it->askAt) asked = false;
            ::close(it->fd);
            phones.record(name, "remembered", "closed", "");
            it = links.erase(it);
        }
    }
    for (const auto& l : links) ::close(l.fd);
    ::close(listener);
}

}  // namespace

std::string lanAdvertDatagram(const std::string& advertJson) {
    static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    std::size_t i = 0;
    for (; i + 2 < advertJson.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(advertJson[i])} << 16) |
                                (std::uint32_t{static_cast<unsigned char>(advertJson[i + 1])} << 8) |
                                static_cast<unsigned char>(advertJson[i + 2]);
        for (int shift : {18, 12, 6, 0}) b64.push_back(kAlphabet[(v >> shift) & 0x3F]);
    }
    if (const std::size_t rest = advertJson.size() - i; rest > 0) {
        std::uint32_t v = std::uint32_t{static_cast<unsigned char>(advertJson[i])} << 16;
        if (rest == 2) v |= std::uint32_t{static_cast<unsigned char>(advertJson[i + 1])} << 8;
        b64.push_back(kAlphabet[(v >> 18) & 0x3F]);
        b64.push_back(kAlphabet[(v >> 12) & 0x3F]);
        b64.push_back(rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=');
        b64.push_back('=');
    }
    return "NOTIFY * HTTP/1.1\r\ncompatGsonStr:" + b64 + "\r\n";
}

bool SimScriptedPhones::add(SimPhoneScript phone) {
    std::lock_guard lock(mutex_);
    if (started_ || phones_.size() >= kMaxPhones) return false;
    phones_.push_back(std::move(phone));
    return true;
}

namespace {

// A report file of this process's own (appended to across runs): a plain file with one name.
bool ownReport(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1; }

}  // namespace

int openWorldFileFolder(const std::filesystem::path& file, std::string* why) {
    const std::string name = file.filename().string();
    if (!file.is_absolute() || name.empty() || name == "." || name == "..") {
        if (why != nullptr) *why = file.string() + ": not the absolute path of a file";
        return -1;
    }
    return openFolderSafeFor(file.parent_path(), static_cast<std::uint32_t>(::geteuid()), why);
}

bool SimScriptedPhones::setReportFile(const std::filesystem::path& file, std::string& error) {
    std::error_code ec;
    const std::filesystem::path whole = std::filesystem::absolute(file, ec);
    std::string why;
    const int folder = ec ? -1 : openWorldFileFolder(whole, &why);
    if (folder < 0) {
        error = "cannot open the phones' report " + file.string() + ": " + (ec ? ec.message() : why);
        return false;
    }
    // What stands at the name already is judged now, so a report that cannot be written is said
    // before anything plays; the file is opened (made when missing) when the phones start.
    struct stat st {};
    const bool there = ::fstatat(folder, whole.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    ::close(folder);
    if (there && !ownReport(st)) {
        error = "cannot open the phones' report " + file.string() + ": not a regular file of this account";
        return false;
    }
    std::lock_guard lock(mutex_);
    reportFile_ = whole;
    return true;
}

std::string SimScriptedPhones::openReport() {
    // Without blocking: a pipe planted at the name would wait for a reader. Only a regular file is
    // written to; writes block again afterwards.
    std::string why;
    const int folder = openWorldFileFolder(reportFile_, &why);
    if (folder < 0) return "the phones' report " + reportFile_.string() + " is not written: " + why;
    const int fd = ::openat(folder, reportFile_.filename().c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    const int saved = errno;
    ::close(folder);
    if (fd < 0) return "the phones' report " + reportFile_.string() + " is not written: " + std::strerror(saved);
    struct stat st {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !ownReport(st) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return "the phones' report " + reportFile_.string() + " is not written: not a regular file of this account";
    }
    // The file is appended to across runs: each run's lines begin with a line that says so.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char started[32] = {};
    std::strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S", &local);
    const std::string line = json{{"run", "started"}, {"time", started}, {"pid", ::getpid()}}.dump() + "\n";
    [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
    reportFd_ = fd;
    return {};
}

std::string SimScriptedPhones::start() {
    std::lock_guard lock(mutex_);
    if (started_ || stopping_) return {};
    started_ = true;
    const std::string note = reportFile_.empty() ? std::string() : openReport();
    for (const auto& phone : phones_) {
        if (phone.ble) threads_.emplace_back([this, &phone] { playBle(*this, phone.name, *phone.ble); });
        if (phone.classic) threads_.emplace_back([this, &phone] { playClassic(*this, phone.name, *phone.classic); });
        if (phone.lan) threads_.emplace_back([this, &phone] { playLan(*this, phone.name, *phone.lan); });
        if (phone.usb) threads_.emplace_back([this, &phone] { playUsb(*this, phone.name, *phone.usb); });
        if (phone.remembered) {
            threads_.emplace_back([this, &phone] { playRemembered(*this, phone.name, *phone.remembered); });
        }
    }
    return note;
}

void SimScriptedPhones::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard lock(mutex_);
    if (reportFd_ >= 0) ::close(reportFd_);
    reportFd_ = -1;
}

std::size_t SimScriptedPhones::size() const {
    std::lock_guard lock(mutex_);
    return phones_.size();
}

std::vector<std::string> SimScriptedPhones::report() const {
    std::lock_guard lock(mutex_);
    return report_;
}

void SimScriptedPhones::record(const std::string& phone, const char* road, const char* what, const std::string& value) {
    const auto atUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
    const std::string line =
        json{{"phone", phone}, {"road", road}, {"what", what}, {"value", value}, {"atUs", atUs.count()}}.dump(
            -1, ' ', false, json::error_handler_t::replace) +
        "\n";
    std::lock_guard lock(mutex_);
    if (report_.size() < kMaxReportLines) report_.push_back(line.substr(0, line.size() - 1));
    if (reportFd_ >= 0) {
        // One write per line: readers of the file see whole lines.
        [[maybe_unused]] const ssize_t n = ::write(reportFd_, line.data(), line.size());
    }
}

bool SimScriptedPhones::pause(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, timeout, [this] { return stopping_.load(); });
}

}  // namespace platform::sim
