/*
 * Runs the classic Bluetooth pre-connect channel to a phone. createClient() has to come before
 * initClient(), which dials the phone's service. DeviceInfoDataBuild() then asks the phone about
 * itself and DeviceInfoDataParser() decides whether its answer lets the channel open. After that
 * handleMessage() sorts what the phone sends into connect requests, disconnects and messages
 * passed on to subscribers. The handshake and a phone's disconnect both write the connection
 * count, the over-range flag and the automatic pre-connect block, so one can undo what the other
 * set.
 */
#include "DeviceHandler/BtFarawayDevice.h"

#include <cerrno>

#include "ConnectStateFlags.h"
#include "PreConnect/PreConnectLog.h"
#include "SocketBase/BluetoothClassicBase.h"
#include "Utils/JsonInt.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"

const platform::Guid BtFarawayDevice::kPhoneServiceClass = *platform::Guid::parse("{8FA9C715-BD1F-596C-A1B0-13162B15C892}");

BtFarawayDevice::BtFarawayDevice(const Record& record) : FarawayDeviceBase(EConnectType::Bluetooth) {
    copyInfo(record);
}

// The loops end here and not in the base destructor: by then this class's members and overrides
// are gone, and a loop still calling handleMessage() would reach a destroyed part.
BtFarawayDevice::~BtFarawayDevice() { stopLoops(); }

void BtFarawayDevice::logPreConnectStart() {
    const Record r = record();
    // Only the low 32 bits of the address are logged: 0xA1B2C3D4E5F6 comes out as c3d4e5f6.
    OSKO_LOG(2, "preConnect type is: FARAWAYBT, deviceId is: %s, device mac address: %4x", r.deviceId.c_str(),
             static_cast<unsigned>(r.bluetoothAddress & 0xFFFFFFFFu));
}

void BtFarawayDevice::createClient() {
    if (getClient()) return;
    // Without an address no client is set, and initClient() then returns false.
    if (getBluetooth().empty()) {
        OSKO_LOG(4, "bluetooth is empty.");
        return;
    }
    setClient(std::make_shared<BluetoothClassicBase>());
}

bool BtFarawayDevice::initClient() {
    // The local shared_ptr keeps the client alive during init() even if another one is set
    // meanwhile.
    const std::shared_ptr<ISocketBase> client = getClient();
    if (!client) return false;
    return client->init(record().bluetoothAddress, kPhoneServiceClass);
}

bool BtFarawayDevice::hasAddress() { return !getBluetooth().empty(); }

bool BtFarawayDevice::canPreConnect() {
    if (!hasAddress() || isConnected()) return false;
    return osko::Utils::hasWlanInterface() && ConnectStateFlags::getInstance().isBluetoothAvailable();
}

bool BtFarawayDevice::responseDataBuild(const std::string& cmd, const std::string& code, const std::string& reqId,
                                        std::string& frame) {
    const nlohmann::json reply = {
        {"reqId", reqId}, {"cmd", cmd}, {"code", code}, {"data", {{"deviceId", pcIdentity().businessId}}}};
    // The frame carries this full text; the log line gets the masked copy.
    const std::string text = compact(reply);
    OSKO_LOG(2, "BT preconnect channel send data is: %s", preconnectlog::masked(reply).c_str());
    return buildPcFrame(text, frame);
}

nlohmann::json BtFarawayDevice::pcRequest(const std::string& cmd, const std::string& reqId, const nlohmann::json& param) {
    const PcIdentity pc = pcIdentity();
    nlohmann::json request = {{"version", "1"},
                              {"reqId", reqId},
                              {"cmd", cmd},
                              {"param",
                               {{"deviceId", pc.businessId},
                                {"deviceName", pc.deviceName},
                                {"accountName", pc.account},
                                {"openId", pc.openId},
                                {"deviceType", "pc"}}}};
    // update() overwrites keys of the same name, so a "deviceName" in param replaces the PC's own.
    // A param that is not a JSON object makes it throw.
    request["param"].update(param);
    return request;
}

bool BtFarawayDevice::DeviceInfoDataBuild(std::string& frame) {
    // The steady clock in milliseconds serves as request id: at 152340 ms it is "152340". With no
    // platform installed it is "0".
    const std::int64_t now = platform::isInstalled() ? platform::current().clock.steadyNowMs() : 0;
    const nlohmann::json request = pcRequest("device_info", std::to_string(now), {{"isConnectNow", isConnectNow()}});
    OSKO_LOG(2, "FARAWAYBT/FARAWAYWLAN send data is: %s", preconnectlog::masked(request).c_str());
    return buildPcFrame(compact(request), frame);
}

// The checks run in the order code, data, connection count, openId. The count and its flags are
// stored before the openId is compared, so an answer refused for its openId has already changed
// them.
bool BtFarawayDevice::DeviceInfoDataParser(const std::string& answer) {
    const std::optional<nlohmann::json> answered = readHandshakeAnswer(answer, "FARAWAYBT/FARAWAYWLAN");
    if (!answered) return false;
    const nlohmann::json& reply = *answered;
    const auto code = reply.find("code");
    if (code == reply.end() || !code->is_string() || *code != "0000") {
        OSKO_LOG(2, "the phone's device-info answer carries no \"code\" \"0000\": refused");
        return false;
    }
    const auto data = reply.find("data");
    if (data != reply.end() && !data->is_object()) {
        OSKO_LOG(2, "the phone's device-info answer has a \"data\" that is no object: refused");
        return false;
    }
    // The library throws when iterators of two different JSON values are compared, so the test
    // below looks at data first and compares count with data->end() only when data exists.
    const auto count = data != reply.end() ? data->find("connectCount") : reply.end();
    if (data != reply.end() && count != data->end()) {
        int n = 0;
        bool readable = count->is_number();
        try {
            // toInt() throws for a number an int can't hold. Caught here, it counts as unreadable:
            // the answer is refused and connectCount keeps its old value.
            if (readable) n = osko::jsonint::toInt(*count);
        } catch (const nlohmann::json::exception&) {
            readable = false;
        }
        if (!readable) {
            OSKO_LOG(2, "the phone's connection count is not a number an int holds: refused");
            return false;
        }
        connectCount = n;
        OSKO_LOG(2, "moblie device connect bt count is: %d", n);
        // With a count of 1 both flags are cleared, which also lifts a block left by an earlier
        // disconnect. With 2 and isConnectNow() set the phone is marked over range but goes on to
        // the openId check. With 2 otherwise, or with 3, automatic pre-connects are blocked and
        // the answer is refused.
        if (n < 2) {
            isMobileBTConnectOverRange = false;
            setAutoPreconnectBlocked(false);
        } else if (n == 2 && isConnectNow()) {
            isMobileBTConnectOverRange = true;
            setAutoPreconnectBlocked(false);
        } else {
            isMobileBTConnectOverRange = true;
            setAutoPreconnectBlocked(true);
            return false;
        }
    } else {
        OSKO_LOG(2, "moblie device return data don't contain connectCount");
    }
    const auto phoneOpenId = data != reply.end() ? data->find("openId") : reply.end();
    if (data == reply.end() || phoneOpenId == data->end()) {
        OSKO_LOG(2, "the phone's device-info answer carries no openId: accepted");
        return true;
    }
    return isPcOpenId(&*phoneOpenId);
}

void BtFarawayDevice::handleMessage(const nlohmann::json& message, const std::string& text) {
    const auto cmdIt = message.find("cmd");
    if (cmdIt != message.end() && !cmdIt->is_string()) {
        if (logsTraffic()) OSKO_LOG(3, "id %s: a message whose \"cmd\" is no text dropped", getDeviceId().c_str());
        return;
    }
    // A message without "cmd" gets an empty string, which matches no command; it can still be a
    // connect request through its "bytes".
    const std::string cmd = cmdIt != message.end() ? cmdIt->get<std::string>() : std::string();
    bool ask = cmd == "mobile_ask_connect_pc";
    if (const auto bytes = message.find("bytes"); !ask && bytes != message.end()) {
        // Type and size are tested before the first element is read. {"bytes": [24, 1], "reqId":
        // "7"} counts as a connect request, even beside another "cmd", because ask is tested first
        // below.
        ask = bytes->is_array() && !bytes->empty() && (*bytes)[0].is_number_integer() && (*bytes)[0] == 24;
    }
    if (ask) {
        if (!message.contains("reqId")) {
            if (logsTraffic()) {
                OSKO_LOG(3, "id %s: a request to connect without \"reqId\" dropped", getDeviceId().c_str());
            }
            return;
        }
        if (logsTraffic()) OSKO_LOG(2, "pc recv mobile_ask_connect_pc request, id is %s ...", getDeviceId().c_str());
        queueRequest(message);
    } else if (cmd == "disconnect") {
        phoneDisconnect(message);
    } else if (cmd == "connect_primary") {
        // Subscribers get the text as received, not the parsed message.
        getMsgPublisher()->notifySubscribers(text);
    }
}

void BtFarawayDevice::phoneDisconnect(const nlohmann::json& message) {
    const auto reqId = message.find("reqId");
    if (reqId == message.end() || !reqId->is_string()) {
        if (logsTraffic()) OSKO_LOG(3, "id %s: a disconnect without a text \"reqId\" dropped", getDeviceId().c_str());
        return;
    }
    // The count is read before any flag changes, so a message that turns out malformed, including
    // one where toInt() throws, leaves the state alone and gets no reply. A missing count is
    // accepted and keeps the old connectCount.
    std::optional<int> count;
    if (const auto param = message.find("param"); param != message.end() && param->is_object()) {
        if (const auto c = param->find("connectCount"); c != param->end()) {
            if (!c->is_number()) {
                if (logsTraffic()) {
                    OSKO_LOG(3, "id %s: a disconnect whose connectCount is no number dropped", getDeviceId().c_str());
                }
                return;
            }
            count = osko::jsonint::toInt(*c);  // a number no int holds makes the message malformed
        }
    }
    OSKO_LOG(2, "pc recv mobile disconnect request...");
    isMobileBTConnectOverRange = true;
    // Within this class the block lasts until a handshake reports fewer than two connections, or
    // exactly two with isConnectNow() set.
    setAutoPreconnectBlocked(true);
    if (count) connectCount = *count;
    std::string frame;
    if (responseDataBuild("disconnect", "0000", reqId->get<std::string>(), frame)) sendFrame(frame);
}

void BtFarawayDevice::mobileAskConnectPC(nlohmann::json message) {
    OSKO_LOG(2, "pc recv bt_mobile_ask_connect_pc request...");
    const nlohmann::json reqId = message.value("reqId", nlohmann::json());
    const nlohmann::json result = askPcSuiteToConnect(reqId);
    const auto cmd = message.find("cmd");
    // The "code" is "0000" whatever the PC suite answered; its result travels in "data". The
    // phone's own "cmd" is echoed, with a default for requests recognised by "bytes" that have
    // none.
    const nlohmann::json reply = {{"reqId", reqId},
                                  {"code", "0000"},
                                  {"cmd", cmd != message.end() ? *cmd : nlohmann::json("mobile_ask_connect_pc")},
                                  {"data", result}};
    sendFrameData(compact(reply));
}

bool BtFarawayDevice::receiveTimedOut(ISocketBase& client, int flag) {
    // A Bluetooth client keeps its own last error, so flag is ignored for it. For another client
    // flag is read as an errno value, and EAGAIN and EINTR also count as a timeout, not a broken
    // link.
    if (auto* bt = dynamic_cast<BluetoothClassicBase*>(&client)) return bt->lastReceiveError() == ETIMEDOUT;
    return flag == ETIMEDOUT || flag == EAGAIN || flag == EINTR;
}
