#include "DeviceHandler/WlanFarawayDevice.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "DeviceHandler/LanDialRule.h"
#include "PreConnect/PreConnectLog.h"
#include "SocketBase/TcpSocketBase.h"
#include "Utils/JsonInt.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"

std::optional<int> WlanFarawayDevice::messageKind(const nlohmann::json& message) {
    if (!message.is_object()) return std::nullopt;
    const auto bytes = message.find("bytes");
    if (bytes == message.end() || !bytes->is_array() || bytes->empty() || !(*bytes)[0].is_number_integer()) {
        return std::nullopt;
    }
    try {
        return osko::jsonint::toInt((*bytes)[0]);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

WlanFarawayDevice::WlanFarawayDevice() : FarawayDeviceBase(EConnectType::WLAN) {}

WlanFarawayDevice::WlanFarawayDevice(const Record& record) : FarawayDeviceBase(EConnectType::WLAN) {
    copyInfo(record);
}

WlanFarawayDevice::~WlanFarawayDevice() { stopLoops(); }

nlohmann::json WlanFarawayDevice::messageRecord(int kind) {
    const PcIdentity pc = pcIdentity();
    return {{"account", pc.account},       {"bytes", nlohmann::json::array({kind})},
            {"channel", 0},                {"deviceName", pc.deviceName},
            {"id", kMessageId},            {"open_Id", pc.openId},
            {"service_id", kServiceId},    {"target_id", pc.businessId},
            {"type", 1}};
}

void WlanFarawayDevice::logPreConnectStart() {
    const std::vector<InetInfo> inets = getInets();
    OSKO_LOG(2, "preConnect type is: FARAWAYWLAN, deviceId is: %s, device ip: %s", getDeviceId().c_str(),
             inets.empty() ? "" : inets.front().localInet.c_str());
}

void WlanFarawayDevice::createClient() { setClient(std::make_shared<TcpSocketBase>()); }

bool WlanFarawayDevice::initClient() {
    const std::uint16_t port = platform::isInstalled() ? platform::current().settings.portLan : std::uint16_t{10191};
    const std::string id = getDeviceId();
    const auto client = std::dynamic_pointer_cast<TcpSocketBase>(getClient());
    // The addresses come from the connection center: only those a phone on one of the PC's own
    // networks can have are dialled (each once), and a refusal is logged once for the phone.
    const landial::PcNetworks pc = landial::PcNetworks::current();
    std::vector<std::string> dialable;
    std::string refused;
    for (const InetInfo& inet : getInets()) {
        if (inet.localInet.empty()) continue;
        const landial::Verdict verdict = landial::judge(inet.localInet, pc);
        if (verdict == landial::Verdict::Dial) {
            if (std::find(dialable.begin(), dialable.end(), inet.localInet) == dialable.end()) {
                dialable.push_back(inet.localInet);
            }
            continue;
        }
        std::string shown = inet.localInet.substr(0, kAddressLogBytes);
        for (char& c : shown) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '.';
        }
        if (!refused.empty()) refused += ", ";
        refused += "\"" + shown + "\" (" + landial::describe(verdict) + ")";
    }
    if (!refused.empty() && refused != refusedNoted_) {
        refusedNoted_ = refused;
        OSKO_LOG(3, "id %s: listed addresses not dialled, as they are not on one of this PC's networks as a phone's "
                    "must be: %s", id.c_str(), refused.c_str());
    }
    // One round dials at most kDialsPerRound addresses together, within one connect time-out; the
    // next round goes on where this one stopped, so a phone that lists many addresses holds a
    // worker no longer than one that lists a single one.
    std::vector<std::string> round;
    if (!dialable.empty()) {
        const std::size_t first = dialRound_ % dialable.size();
        for (std::size_t i = 0; i < dialable.size() && i < kDialsPerRound; ++i) {
            round.push_back(dialable[(first + i) % dialable.size()]);
        }
        dialRound_ = dialable.size() > kDialsPerRound ? first + kDialsPerRound : 0;
    }
    std::string connected;
    if (client && !round.empty() && client->connectFirst(round, port, kConnectSeconds, connected)) {
        OSKO_LOG(2, "tcpSocketBase init success-----------------, id is %s", id.c_str());
        setConnectIp(connected);
        return true;
    }
    OSKO_LOG(2, "tcpSocketBase init failed, id is %s", id.c_str());
    return false;
}

void WlanFarawayDevice::abortTransport(ISocketBase& client) {
    if (auto* tcp = dynamic_cast<TcpSocketBase*>(&client)) {
        tcp->cancel();
    } else {
        client.close();
    }
}

bool WlanFarawayDevice::hasAddress() {
    for (const InetInfo& inet : getInets()) {
        if (!inet.localInet.empty()) return true;
    }
    return false;
}

bool WlanFarawayDevice::canPreConnect() { return hasAddress() && !isConnected(); }

bool WlanFarawayDevice::responseDataBuild(const std::string& cmd, const std::string& code,
                                          const std::string& /*reqId*/, std::string& frame) {
    nlohmann::json record = messageRecord(static_cast<int>(osko::Utils::atoiSaturated(code)));
    if (code == "27") record["extra_info"] = cmd;
    const std::string text = compact(record);
    OSKO_LOG(2, "[INTERACTION][CONNSERVERT_TO_MOBILEPHONE] WLAN preconnect channel send data is: %s",
             preconnectlog::masked(record).c_str());
    return buildPcFrame(text, frame);
}

bool WlanFarawayDevice::DeviceInfoDataBuild(std::string& frame) {
    return buildPcFrame(compact(messageRecord(LanMessageKind::DeviceInfoRequest)), frame);
}

bool WlanFarawayDevice::DeviceInfoDataParser(const std::string& answer) {
    const std::optional<nlohmann::json> reply = readHandshakeAnswer(answer, "FARAWAYWLAN");
    if (!reply) return false;
    const std::optional<int> kind = messageKind(*reply);
    if (kind != LanMessageKind::DeviceInfoReply) {
        OSKO_LOG(2, "the phone's device-info answer is of kind %d, not %d", kind.value_or(-1),
                 LanMessageKind::DeviceInfoReply);
        return false;
    }
    const auto phoneOpenId = reply->find("open_Id");
    return isPcOpenId(phoneOpenId != reply->end() ? &*phoneOpenId : nullptr);
}

void WlanFarawayDevice::handleMessage(const nlohmann::json& message, const std::string& text) {
    const auto cmd = message.find("cmd");
    const auto bytes = message.find("bytes");
    if (bytes != message.end() && !bytes->is_array() && !bytes->is_null()) {
        if (logsTraffic()) OSKO_LOG(3, "id %s: a message whose \"bytes\" is no array dropped", getDeviceId().c_str());
        return;
    }
    const bool ask = (cmd != message.end() && cmd->is_string() && *cmd == "mobile_ask_connect_pc") ||
                     messageKind(message) == LanMessageKind::AskConnect;
    if (ask) {
        if (logsTraffic()) OSKO_LOG(2, "pc recv mobile_ask_connect_pc request, id is %s ...", getDeviceId().c_str());
        queueRequest(message);
        return;
    }
    // The answers to a connect request (and anything else of the record's shape) go to the flow
    // that waits for them.
    if (bytes != message.end()) getMsgPublisher()->notifySubscribers(text);
}

void WlanFarawayDevice::mobileAskConnectPC(nlohmann::json /*message*/) {
    OSKO_LOG(2, "pc recv wlan_mobile_ask_connect_pc request...");
    std::string frame;
    if (responseDataBuild("", std::to_string(LanMessageKind::AskConnectAck), "", frame)) sendFrame(frame);
    const nlohmann::json result = askPcSuiteToConnect(kAskConnectEventId);
    if (responseDataBuild(compact(result), std::to_string(LanMessageKind::AskConnectResult), "", frame)) {
        sendFrame(frame);
    }
}

bool WlanFarawayDevice::isSameWifi() {
    std::string ssid;
    osko::Utils::getWlanConnection(ssid);
    if (ssid.empty()) return false;
    for (const InetInfo& inet : getInets()) {
        if (inet.ssid == ssid) return true;
    }
    return false;
}

bool WlanFarawayDevice::receiveTimedOut(ISocketBase& /*client*/, int flag) {
    return flag == ETIMEDOUT || flag == EAGAIN || flag == EINTR;
}
