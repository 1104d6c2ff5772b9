/*
 * Asks a preconnected phone to accept a full connection and turns the outcome into one JSON reply.
 * start clears the cancel flag, looks the device up and takes the WLAN road when that link is up,
 * else the Bluetooth road. Both roads build a framed request, register an AnswerWait, send, wait
 * and translate the answer into a reply code; a WLAN link that fails leads to one more attempt
 * over a fresh socket. The steps string is handed down by reference and grows as steps are
 * recorded, so the reply shows how far the flow came. The shared cancel flag is polled between
 * steps and inside the waits.
 */
#include "PreConnect/ConnectFlow.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "BluetoothConnect/NetworkShare/ApShare.h"
#include "BluetoothConnect/NetworkShare/TarnboxApWFDStrategy.h"
#include "BluetoothConnect/NetworkShare/WfdShare.h"
#include "ConnectStateFlags.h"
#include "Constants.h"
#include "DeviceHandler/BtFarawayDevice.h"
#include "DeviceHandler/DeviceWaitForPreConnect.h"
#include "DeviceHandler/DeviceWaitForPreConnectManager.h"
#include "DeviceHandler/WlanFarawayDevice.h"
#include "EventNotify/MsgPublisher.h"
#include "MsgHandler/CommandReply.h"
#include "PayloadFrame.h"
#include "PreConnect/FrameAssembler.h"
#include "PreConnect/PreConnectLog.h"
#include "SocketBase/TcpSocketBase.h"
#include "Utils/LogMacros.h"
#include "Utils/Utils.h"
#include "platform/Platform.h"
#include "platform/outside_json.h"

namespace {

using Clock = std::chrono::steady_clock;

// This counts the header too: of 1024 bytes, 14 go to the header and 1010 remain for the payload.
constexpr std::size_t kFrameLimit = PayloadFrame::kRememberedFrameSize;

// These three kinds end a wait for the phone. Any other kind, and the -1 that wlanDataParser gives
// for unreadable text, leaves the wait running.
bool isAnswerKind(int kind) {
    return kind == LanMessageKind::Accepted || kind == LanMessageKind::Rejected || kind == LanMessageKind::Busy;
}

// A LAN message whose kind answers a connect request.
bool isLanAnswer(const std::string& text) {
    // Text without a readable kind gives false here, so the subscriber passes it over and the wait
    // goes on.
    const nlohmann::json message = platform::outsidejson::parseOrDiscard(text);
    const std::optional<int> kind = WlanFarawayDevice::messageKind(message);
    return kind && isAnswerKind(*kind);
}

// A Bluetooth message that answers the request with this id. The phone's answer need not name the
// request; one that does must name this one.
bool answersRequest(const std::string& text, const std::string& reqId) {
    const nlohmann::json message = platform::outsidejson::parseOrDiscard(text);
    if (!message.is_object()) return false;
    const auto id = message.find("reqId");
    if (id == message.end()) return true;
    if (id->is_string()) return id->get_ref<const std::string&>() == reqId;
    // A numeric id is compared through its decimal text: 12345 in the answer matches the reqId
    // "12345".
    if (id->is_number_integer()) return id->dump() == reqId;
    return false;
}

// The connection-speed statistics line of one node of a road. The first WLAN lines carry the
// statistics parser's own "[[" before the id.
void marker(const char* road, int node, const std::string& id, bool doubleBracket = false) {
    if (doubleBracket) {
        OSKO_LOG(2, "$$[Statistical][connectionspeed][%s][node%d][[%s]$$", road, node, id.c_str());
    } else {
        OSKO_LOG(2, "$$[Statistical][connectionspeed][%s][node%d][%s]$$", road, node, id.c_str());
    }
}


}  // namespace

// The subscriber of one answer: registered as it is made (before the request goes out), removed
// (only itself) when it goes. The channel it listens on must outlive it.
class ConnectFlow::AnswerWait {
public:
    AnswerWait(MsgPublisher& publisher, MsgSubscriber::Filter accepts)
        : publisher_(publisher), subscriber_(std::move(accepts)) {
        publisher_.addSubscriber(&subscriber_);
    }
    ~AnswerWait() { publisher_.removeSubscriber(&subscriber_); }
    // The publisher holds the address of subscriber_, which a copy would not share, so the object
    // stays where it was made.
    AnswerWait(const AnswerWait&) = delete;
    AnswerWait& operator=(const AnswerWait&) = delete;

    // Waits in slices so that a cancel or a lost channel is noticed long before the timeout: with
    // a timeout of 1000 ms and a slice of 200 ms, the checks run about every 200 ms. A message is
    // looked for first, so an answer that has arrived wins over a cancel or a dropped link seen in
    // the same round. The clamp turns a negative remainder into 0 and needs a slice that is not
    // negative.
    Wait wait(std::chrono::milliseconds timeout, std::chrono::milliseconds slice, const std::function<bool()>& alive,
              std::string& answer) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (subscriber_.waitMsg(std::clamp(left, std::chrono::milliseconds(0), slice))) {
                answer = subscriber_.getMsg();
                return Wait::Answered;
            }
            if (cancelled()) return Wait::Cancelled;
            if (!alive()) return Wait::ChannelGone;
            // The deadline is tested last, so even a timeout of 0 looks once for a message that is
            // already there.
            if (Clock::now() >= deadline) return Wait::TimedOut;
        }
    }

private:
    MsgPublisher& publisher_;
    MsgSubscriber subscriber_;
};

namespace {

// A function-local static is built on first use, so the defaults can be set or read during the
// start-up of other static objects.
std::mutex& defaultTimingsMutex() {
    static std::mutex m;
    return m;
}

ConnectFlow::Timings& defaultTimingsSlot() {
    static ConnectFlow::Timings t;
    return t;
}

}  // namespace

void ConnectFlow::setDefaultTimings(const Timings& t) {
    // The whole set is copied under the lock, as it is in defaultTimings, so a reader never gets a
    // mix of old and new values.
    std::lock_guard lock(defaultTimingsMutex());
    defaultTimingsSlot() = t;
}

ConnectFlow::Timings ConnectFlow::defaultTimings() {
    std::lock_guard lock(defaultTimingsMutex());
    return defaultTimingsSlot();
}

ConnectFlow::ConnectFlow() = default;

ConnectFlow::~ConnectFlow() = default;

// The flag belongs to the ConnectStateFlags singleton and not to one flow, so this can be static
// and AnswerWait can call it without a flow object.
bool ConnectFlow::cancelled() { return ConnectStateFlags::getInstance().getPrimaryCancel(); }

// Sleeps in pieces of at most timings_.poll and returns false as soon as a cancel is seen. With a
// duration of 500 ms and a poll of 200 ms it sleeps 200, 200 and 100 ms. poll must be above zero,
// or the remainder would never shrink.
bool ConnectFlow::pause(std::chrono::milliseconds duration) const {
    auto& clock = platform::current().clock;
    for (auto left = duration; left.count() > 0; left -= timings_.poll) {
        if (cancelled()) return false;
        clock.sleepFor(std::min(left, timings_.poll));
    }
    return !cancelled();
}

// Appends the step's code and its result word together. The WLAN retry appends the two halves
// separately, because there the step is opened before its result is known.
void ConnectFlow::record(std::string& steps, const StepRecord& step, const std::string& word) const {
    steps += step_.getNextStepCode(step) + step_.getConnectResult(step, word);
}

// data carries the phone's address on success and "3" when the phone rejected the request; the
// other replies leave it empty.
std::string ConnectFlow::buildResult(int code, const std::string& message, const std::string& steps,
                                     const std::string& data) {
    CommandReply reply(code, message);
    reply.data = data;
    reply.connection_steps = steps;
    return reply.toJson();
}

void ConnectFlow::start(std::string& reply, const std::string& deviceId, std::string& deviceType,
                        const std::string& isAutoConnect, const DeviceTypeSeen& seen) {
    // A cancel that came before this flow is forgotten.
    ConnectStateFlags::getInstance().setPrimaryCancel(false);
    marker("bt", 0, deviceId);
    marker("wlan", 0, deviceId, true);
    std::string steps;
    if (!findPreonnectDevice(deviceId, steps)) {
        reply = buildResult(CommandReplyCode::NOT_FOUND, "Preconnect device not find", steps, "");
        return;
    }
    // deviceType keeps the caller's value when the device has no WLAN side. seen is told the type
    // before any road is taken, so it hears it even if the flow is then cancelled, but not when
    // the device was not found.
    if (const auto wlan = device_->getWlanDevice()) deviceType = wlan->getType();
    if (seen) seen(deviceType);
    if (cancelled()) {
        reply = buildResult(CommandReplyCode::CANCEL, CommandReplyText::CANCEL, steps, "");
    } else if (device_->isWlanConnected()) {
        reply = wlanRoad(deviceId, isAutoConnect, steps);
    } else if (device_->isBtConnected()) {
        reply = btRoad(deviceId, isAutoConnect, steps);
    } else {
        // Reached when neither link reports itself connected, for instance because it dropped
        // after the lookup.
        reply = buildResult(CommandReplyCode::UNKNOWN, "Preconnect type is unknow", steps, "");
    }
}

// Sets device_, which both roads use without a null check, so they may run only after this
// returned true. The two failures leave different words in steps: FAILED for an unknown id,
// PRECONNECT_ERROR for a known device that is not connected.
bool ConnectFlow::findPreonnectDevice(const std::string& deviceId, std::string& steps) {
    OSKO_LOG(2, "Find preconnect device by deviceId :%s !", deviceId.c_str());
    device_ = DeviceWaitForPreConnectManager::getInstance()->getDevice(deviceId);
    if (!device_) {
        OSKO_LOG(2, "Preconnect device not find!");
        record(steps, step_.PRIMARY_FIND_DEVICES, StepResultWords::FAILED);
        return false;
    }
    if (!device_->isConnected()) {
        OSKO_LOG(2, "device is not preconnect!");
        record(steps, step_.PRIMARY_FIND_DEVICES, StepResultWords::PRECONNECT_ERROR);
        return false;
    }
    record(steps, step_.PRIMARY_FIND_DEVICES, StepResultWords::OK);
    OSKO_LOG(2, "preconnect device find, deviceId as:%s !", deviceId.c_str());
    return true;
}

// ---------------------------------------------------------------------------------------------
// WLAN

bool ConnectFlow::wlanBuildSendData(std::string& frame, const std::string& isAutoConnect) const {
    nlohmann::json request = WlanFarawayDevice::messageRecord(LanMessageKind::ConnectRequest);
    // extra_info is a string that itself holds JSON, not a nested object: isAutoConnect "1"
    // travels as the text {"isAutoConnect":"1"}, which the receiver has to parse a second time.
    request["extra_info"] = FarawayDeviceBase::compact({{"isAutoConnect", isAutoConnect}});
    OSKO_LOG(2, "[INTERACTION][CONNSERVER_TO_MOBILEPHONE] ConnectFlow wlan send connect data: %s",
             preconnectlog::masked(request).c_str());
    // The limit applies to the finished text, so an oversized request is refused whole and never
    // cut short.
    if (PayloadFrame::build(FarawayDeviceBase::compact(request), kFrameLimit, frame)) return true;
    OSKO_LOG(3, "the connect request does not fit a frame of %zu bytes: not sent", kFrameLimit);
    return false;
}

// Gives the message kind, or -1 when the text yields none. It records no step itself; the callers
// do that from the returned kind.
int ConnectFlow::wlanDataParser(const std::string& reply) {
    OSKO_LOG(2, "wlan recv form phone server: %s", preconnectlog::masked(reply).c_str());
    return WlanFarawayDevice::messageKind(platform::outsidejson::parseOrDiscard(reply)).value_or(-1);
}

// Sends the request over the existing WLAN link and waits for the phone's decision. A failed send,
// a lost link or a timeout drops the link and hands over to retryRoad, whose reply becomes the
// result. A rejection or a busy phone is a real answer and is not tried again.
std::string ConnectFlow::wlanRoad(const std::string& deviceId, const std::string& isAutoConnect, std::string& steps) {
    marker("wlan", 1, deviceId, true);
    const auto wlan = device_->getWlanDevice();
    std::string frame;
    // No retry here: the second attempt would build the same request and hit the same limit.
    if (!wlanBuildSendData(frame, isAutoConnect)) {
        record(steps, step_.WLAN_SEND_REQUEST, StepResultWords::FAILED);
        return buildResult(CommandReplyCode::UNKNOWN, kRequestTooLong, steps, "");
    }
    std::string answer;
    Wait outcome = Wait::TimedOut;
    {
        // Listening begins before the send, so a quick answer is not missed. wlan is held outside
        // this block, which keeps the publisher alive until the wait has unsubscribed.
        AnswerWait wait(*wlan->getMsgPublisher(), isLanAnswer);
        if (!wlan->sendMsg(frame.data(), static_cast<int>(frame.size()))) {
            // The link that could not carry the request is dropped first; the retry opens a
            // connection of its own.
            device_->disconnect(EConnectType::WLAN);
            record(steps, step_.WLAN_SEND_REQUEST, StepResultWords::FAILED);
            OSKO_LOG(2, "Wlan send connect message failed!");
            return retryRoad(isAutoConnect, steps);
        }
        record(steps, step_.WLAN_SEND_REQUEST, StepResultWords::OK);
        marker("wlan", 2, deviceId);
        if (cancelled()) return buildResult(CommandReplyCode::CANCEL, CommandReplyText::CANCEL, steps, "");
        outcome = wait.wait(timings_.wlanReply, timings_.poll, [&] { return wlan->isConnected(); }, answer);
    }
    if (outcome == Wait::Cancelled) return buildResult(CommandReplyCode::CANCEL, CommandReplyText::CANCEL, steps, "");
    // A timeout and a lost channel are treated alike: the old link is given up and a fresh
    // connection is tried.
    if (outcome != Wait::Answered) {
        record(steps, step_.WLAN_RECV_RESPONSE_PRECONNECT, StepResultWords::FAILED);
        device_->disconnect(EConnectType::WLAN);
        OSKO_LOG(2, "Wlan recv connect message failed!");
        return retryRoad(isAutoConnect, steps);
    }
    record(steps, step_.WLAN_RECV_RESPONSE_PRECONNECT, StepResultWords::OK);
    marker("wlan", 3, deviceId);
    if (cancelled()) return buildResult(CommandReplyCode::CANCEL, CommandReplyText::CANCEL, steps, "");
    // isLanAnswer has already let through only Accepted, Rejected and Busy, so those cases decide
    // the reply.
    switch (wlanDataParser(answer)) {
        case -1:
            record(steps, step_.WLAN_PARSER_RESPONSE, StepResultWords::FAILED);
            return buildResult(CommandReplyCode::UNKNOWN, "parser phone data failed, catch error", steps, "");
        case LanMessageKind::Accepted: {
            record(steps, step_.WLAN_PARSER_RESPONSE, StepResultWords::OK);
            // An acceptance is of use only with an address to connect to. Without one the reply is
            // PHONE_REFUSED with empty data, although the parser step was recorded as OK.
            const std::string address = wlan->getConnectIp();
            if (address.empty()) return buildResult(CommandReplyCode::PHONE_REFUSED, "Wlan ip is null\n", steps, "");
            marker("wlan", 4, deviceId);
            return buildResult(CommandReplyCode::OK, "", steps, address);
        }
        case LanMessageKind::Rejected:
            record(steps, step_.WLAN_PARSER_RESPONSE, StepResultWords::REJECT);
            return buildResult(CommandReplyCode::PHONE_REFUSED, "phone is rejected\n", steps, "3");
        case LanMessageKind::Busy:
            record(steps, step_.WLAN_PARSER_RESPONSE, StepResultWords::BUSY);
            return buildResult(CommandReplyCode::STATE_BUSY, "phone is busy\n", steps, "");
        default: return buildResult(CommandReplyCode::PHONE_REFUSED, "Wlan ip is null\n", steps, "");
    }
}

// Turns the kind found by retryWlanConnect into the reply. That method has already written the
// code of the receive step once its socket was connected, so only the result word is added here,
// not a full record, which would write the code twice.
std::string ConnectFlow::retryRoad(const std::string& isAutoConnect, std::string& steps) {
    OSKO_LOG(2, "retry wlan connect ...");
    const int kind = retryWlanConnect(steps, isAutoConnect);
    const StepRecord& answered = step_.WLAN_RECV_RESPONSE;
    switch (kind) {
        case LanMessageKind::Accepted:
            steps += step_.getConnectResult(answered, StepResultWords::OK);
            return buildResult(CommandReplyCode::OK, "", steps, device_->getWlanDevice()->getConnectIp());
        case LanMessageKind::Rejected:
            steps += step_.getConnectResult(answered, StepResultWords::REJECT);
            return buildResult(CommandReplyCode::PHONE_REFUSED, "phone is rejected\n", steps, "3");
        case LanMessageKind::Busy:
            steps += step_.getConnectResult(answered, StepResultWords::BUSY);
            return buildResult(CommandReplyCode::STATE_BUSY, "phone is busy\n", steps, "");
        // A cancel adds no result word, so the last opened step stays without one in the reply.
        case kCancelled: return buildResult(CommandReplyCode::CANCEL, CommandReplyText::CANCEL, steps, "");
        default:
            steps += step_.getConnectResult(answered, StepResultWords::TIMEOUT);
            return buildResult(CommandReplyCode::UNKNOWN, "parser phone data failed, catch error", steps, "");
    }
}

// Makes one new TCP connection to the phone, sends the request again and reads until an answer, a
// cancel, an error or the deadline. Returns the answer's kind, kCancelled, or -1 for the failures,
// which retryRoad reports as a timeout.
int ConnectFlow::retryWlanConnect(std::string& steps, const std::string& isAutoConnect) {
    const std::string address = device_->getWlanDevice()->getConnectIp();
    steps += step_.getNextStepCode(step_.WLAN_CONNECT_SERVER);
    TcpSocketBase socket;
    // The socket takes whole seconds and the division drops the rest: 2500 ms becomes 2, while 400
    // ms would become 0 and is raised to 1.
    const int connectSeconds = static_cast<int>(std::max<std::int64_t>(1, timings_.retryConnect.count() / 1000));
    if (address.empty() || !socket.init(address, platform::current().settings.portLan, connectSeconds)) {
        OSKO_LOG(2, "Retry wlan connect, tcp socket init failed!");
        return -1;
    }
    OSKO_LOG(2, "Retry wlan connect, tcp socket init success!");
    steps += step_.getConnectResult(step_.WLAN_CONNECT_SERVER, StepResultWords::OK) +
             step_.getNextStepCode(step_.WLAN_RECV_RESPONSE);
    // The connection is closed on every way out.
    struct Closer {
        TcpSocketBase& s;
        ~Closer() { s.close(); }
    } closer{socket};
    std::string frame;
    if (!wlanBuildSendData(frame, isAutoConnect) || !socket.sendMsg(frame.data(), static_cast<int>(frame.size()))) {
        OSKO_LOG(2, "Retry wlan connect, tcp socket send message failed!");
        return -1;
    }
    OSKO_LOG(2, "Retry wlan connect, tcp socket send message success!");
    // TCP keeps no message borders, so a frame may arrive in parts or several may come at once.
    // The assembler lives outside the loop to carry a partial frame to the next receive, and its
    // limit is 1024 - 14 = 1010 payload bytes.
    FrameAssembler assembler(kFrameLimit - PayloadFrame::kHeaderSize);
    const auto deadline = Clock::now() + timings_.retryReply;
    char buffer[kFrameLimit];
    // The deadline is tested between receives, so the loop can run past it by about the one second
    // a receive may take.
    while (Clock::now() < deadline) {
        if (cancelled()) return kCancelled;
        int flag = 0;
        // Receives of at most a second, so the cancel is seen in between. A receive writes a zero
        // byte after what it got, so it may take one byte less than the buffer holds.
        const long n = socket.recvBytes(1, buffer, static_cast<int>(sizeof buffer - 1), flag);
        if (n == 0) break;  // the phone closed the connection
        if (n < 0) {
            // These codes mean that nothing arrived in this second or that a signal interrupted
            // the call, so the connection is still usable. Other errors end the retry.
            if (flag == ETIMEDOUT || flag == EAGAIN || flag == EINTR) continue;
            break;
        }
        for (const std::string& payload : assembler.feed(std::string_view(buffer, static_cast<std::size_t>(n))).payloads) {
            const std::string text = FarawayDeviceBase::payloadText(payload);
            OSKO_LOG(2, "FARAWAYWLAN recv data is: %s", preconnectlog::masked(text).c_str());
            // A payload containing "#bri" ends the retry before it is parsed, with the same -1 as
            // a failed receive.
            if (text.find("#bri") != std::string::npos) return -1;
            const int kind = wlanDataParser(text);
            // Only an answer to the request counts; other messages are passed over.
            if (isAnswerKind(kind)) {
                OSKO_LOG(2, "Retry wlan connect, tcp socket recv message success!");
                return kind;
            }
        }
    }
    OSKO_LOG(2, "Retry wlan connect, tcp socket recv message failed!");
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Bluetooth

bool ConnectFlow::setNetworkShare(const std::string& deviceId, std::string& steps) {
    // canCreateWFDNow reports through code what stands in the way. Two obstacles are cleared here:
    // a Wi-Fi radio that is off is switched on, and a hotspot without devices is stopped. Any
    // other code is recorded as OPEN_AP and ends the road, so a hotspot in use is not torn down.
    int code = -1;
    if (!TarnboxApWFDStrategy::canCreateWFDNow(nullptr, code)) {
        if (code == WIFI_SWITCH_OFF) {
            if (!osko::Utils::openWifiRadio()) {
                OSKO_LOG(2, "wifi is switchoff,switch wifi on failed!");
                record(steps, step_.BT_CREATE_WIFIP2P, StepResultWords::OPEN_WIFI_ERROR);
                return false;
            }
        } else if (code == WIFI_AP_CONN_NODEVICE) {
            // A hotspot nobody uses makes room for the group.
            if (!ApShare::getInstance()->stop()) {
                record(steps, step_.BT_CREATE_WIFIP2P, StepResultWords::FAILED);
                return false;
            }
        } else {
            record(steps, step_.BT_CREATE_WIFIP2P, StepResultWords::OPEN_AP);
            return false;
        }
        // Gives the radio change time to take effect before the group is started. The return value
        // is not needed, as btRoad checks for a cancel once this method is done.
        pause(timings_.settle);
    }
    const auto wfd = WfdShare::getInstance();
    // A running group is reused, which keeps its name and passphrase. The device key is set in
    // both cases and before the request goes out, so it is in place when the phone joins and
    // waitForPeerAddress looks for that key.
    if (!wfd->isStarted()) {
        OSKO_LOG(2, "wifi direct haven't opened, open now");
        if (!wfd->start()) {
            record(steps, step_.BT_CREATE_WIFIP2P, StepResultWords::FAILED);
            return false;
        }
    }
    // The phone that joins the group is recorded under this key.
    wfd->setDeviceKey(deviceId);
    record(steps, step_.BT_CREATE_WIFIP2P, StepResultWords::OK);
    return true;
}

bool ConnectFlow::btBuildSendData(std::string& frame, const std::string& isAutoConnect, const std::string& reqId) const {
    // The name and passphrase come from the group, so setNetworkShare must have succeeded first.
    // reqId goes into the request so that answersRequest can tell its answer from the answer to
    // another one.
    const auto wfd = WfdShare::getInstance();
    const nlohmann::json request = BtFarawayDevice::pcRequest("connect_primary", reqId,
                                                              {{"connect_type", "1"},
                                                               {"ssid", wfd->legacySsid()},
                                                               {"password", wfd->legacyPassphrase()},
                                                               {"deviceAddress", osko::Utils::getWiFiDirect()},
                                                               {"isAutoConnect", isAutoConnect}});
    // The passphrase, the account and its open id show masked.
    OSKO_LOG(2, "[INTERACTION][CONNSERVER_TO_MOBILEPHONE] ConnectFlow bt send connect data: %s",
             preconnectlog::masked(request).c_str());
    // The marker stands in front of the JSON inside the payload and so counts towards the 1010
    // bytes.
    if (PayloadFrame::build(std::string(BtFarawayDevice::kPcMarker) + FarawayDeviceBase::compact(request), kFrameLimit,
                            frame)) {
        return true;
    }
    OSKO_LOG(3, "the connect request does not fit a frame of %zu bytes: not sent", kFrameLimit);
    return false;
}

// Returns 0 for accepted, 1 for busy, 4 for refused, 5 for an unreadable answer and 6 when the
// phone could not join the group. Unlike wlanDataParser it records the step itself, so btRoad only
// picks the reply.
int ConnectFlow::btDataParser(const std::string& reply, std::string& steps) {
    OSKO_LOG(2, "bt recv form phone server: %s", preconnectlog::masked(reply).c_str());
    const nlohmann::json answer = platform::outsidejson::parseOrDiscard(reply);
    if (answer.is_discarded()) OSKO_LOG(2, "json parse_error");
    // find is called on an object only; for anything else the end iterator stands in, and the test
    // below returns before code is dereferenced.
    const auto code = answer.is_object() ? answer.find("code") : answer.end();
    if (!answer.is_object() || code == answer.end()) {
        record(steps, step_.BT_PARSER_RESPONSE, StepResultWords::FAILED);
        return 5;
    }
    // The choice is optional: {"code":"0000"} alone gives 0, while the same code with
    // "userDialogSelectResult":"refuse" in data gives 4. A choice other than "busy" and "refuse"
    // also counts as accepted.
    if (code->is_string() && *code == "0000") {
        std::string choice;
        if (const auto data = answer.find("data"); data != answer.end() && data->is_object()) {
            if (const auto c = data->find("userDialogSelectResult"); c != data->end() && c->is_string()) {
                choice = c->get<std::string>();
            }
        }
        if (choice == "busy") {
            record(steps, step_.BT_PARSER_RESPONSE, StepResultWords::BUSY);
            return 1;
        }
        if (choice == "refuse") {
            record(steps, step_.BT_PARSER_RESPONSE, StepResultWords::REJECT);
            return 4;
        }
        record(steps, step_.BT_PARSER_RESPONSE, StepResultWords::OK);
        return 0;
    }
    if (code->is_string() && *code == "0001") {
        // The answer was readable, so the failure is recorded under the address step and not under
        // the parser step.
        record(steps, step_.BT_GET_WIFIP2P_IP, StepResultWords::FAILED);
        return 6;
    }
    // Any other code counts as busy, and so does a code that is not a string: the number 0 ends
    // here, not in the "0000" branch.
    record(steps, step_.BT_PARSER_RESPONSE, StepResultWords::BUSY);
    return 1;
}

// Returns the phone's address from the group's peer table, or an empty string when it did not
// appear in time or the flow was cancelled. wasCancelled tells these two apart.
std::string ConnectFlow::waitForPeerAddress(const std::string& deviceId, bool& wasCancelled) const {
    wasCancelled = false;
    auto& clock = platform::current().clock;
    WfdDeviceRecord peer;
    const bool found = WfdShare::getInstance()->awaitWfdDevice(deviceId, timings_.peerTable,
                                                               [&] {
                                                                   // awaitWfdDevice calls this between its looks at the
                                                                   // table: false ends the wait, true lets it go on.
                                                                   // The sleep sets the pace, so a cancel is noticed
                                                                   // within about one poll.
                                                                   if (cancelled()) {
                                                                       wasCancelled = true;
                                                                       return false;
                                                                   }
                                                                   clock.sleepFor(timings_.poll);
                                                                   return true;
                                                               },
                                                               peer);
    if (!found) return std::string();
    OSKO_LOG(2, "wifip2p paired ip is: %s", peer.ip.c_str());
    return peer.ip;
}

// Opens a Wi-Fi Direct group, sends its credentials over Bluetooth, waits for the phone's decision
// and then for the phone to join. The address in the reply comes from the peer table, not from the
// phone's answer. There is no second attempt as on the WLAN road.
std::string ConnectFlow::btRoad(const std::string& deviceId, const std::string& isAutoConnect, std::string& steps) {
    marker("bt", 1, deviceId);
    if (!setNetworkShare(deviceId, steps)) return buildResult(CommandReplyCode::CREATE_GO_FAILED, "Create GO failed", steps, "");
    marker("bt", 2, deviceId);
    if (cancelled()) return buildResult(CommandReplyCode::CANCEL, CommandReplyText::CANCEL, steps, "");
    const auto bt = device_->getBtDevice();
    // The steady clock in milliseconds gives requests made at different times different ids, so a
    // late answer that names an earlier request is not taken for this one.
    const std::string reqId = std::to_string(platform::steadyNowMs());
    std::string frame;
    if (!btBuildSendData(frame, isAutoConnect, reqId)) {
        record(steps, step_.BT_SEND_WIFIP2P_INFO, StepResultWords::FAILED);
        return buildResult(CommandReplyCode::UNKNOWN, kRequestTooLong, steps, "");
    }
    std::string answer;
    Wait outcome = Wait::TimedOut;
    {
        AnswerWait wait(*bt->getMsgPublisher(), [reqId](const std::string& text) { return answersRequest(text, reqId); });
        // The result word tells a send that failed on a live connection (FAILED) from a device
        // that is gone (PRECONNECT_ERROR).
        if (!bt->sendMsg(frame.data(), static_cast<int>(frame.size()))) {
            record(steps, step_.BT_SEND_WIFIP2P_INFO,
                   device_->isConnected() ? StepResultWords::FAILED : StepResultWords::PRECONNECT_ERROR);
            return buildResult(CommandReplyCode::UNKNOWN, "Bt send data failed", steps, "");
        }
        record(steps, step_.BT_SEND_WIFIP2P_INFO, StepResultWords::OK);
        marker("bt", 3, deviceId);
        if (cancelled()) return buildResult(CommandReplyCode::CANCEL, CommandReplyText::CANCEL, steps, "");
        outcome = wait.wait(timings_.btReply, timings_.poll, [&] { return device_->isConnected(); }, answer);
    }
    if (outcome == Wait::Cancelled) return buildResult(CommandReplyCode::CANCEL, CommandReplyText::CANCEL, steps, "");
    // Recorded before the connection is checked, so steps can show an OK followed by
    // PRECONNECT_ERROR when the link fell right after the answer.
    if (outcome == Wait::Answered) record(steps, step_.BT_RECV_RESPONSE, StepResultWords::OK);
    if (!device_->isConnected()) {
        // The link went while the phone was asked: an answer that came does not count.
        record(steps, step_.BT_RECV_RESPONSE, StepResultWords::PRECONNECT_ERROR);
        return buildResult(CommandReplyCode::UNKNOWN, "Bt recv data failed", steps, "");
    }
    if (outcome != Wait::Answered) {
        record(steps, step_.BT_RECV_RESPONSE, StepResultWords::FAILED);
        return buildResult(CommandReplyCode::UNKNOWN, "Bt recv data failed", steps, "");
    }
    marker("bt", 4, deviceId);
    if (cancelled()) return buildResult(CommandReplyCode::CANCEL, CommandReplyText::CANCEL, steps, "");
    // btDataParser has recorded the outcome already, so these cases add no step. Its 5 for an
    // unreadable answer falls to the default.
    switch (btDataParser(answer, steps)) {
        case 0: OSKO_LOG(2, "phone response wifip2p paired success"); break;
        case 1: return buildResult(CommandReplyCode::STATE_BUSY, "phone is busy\n", steps, "");
        case 4: return buildResult(CommandReplyCode::PHONE_REFUSED, "phone is rejected\n", steps, "3");
        case 6: return buildResult(CommandReplyCode::UNKNOWN, "phone connect wifip2p failed\n", steps, "");
        default: return buildResult(CommandReplyCode::UNKNOWN, "parser phone data failed, catch error", steps, "");
    }
    // The phone joins the group after it accepted: its entry appears in the peer table shortly.
    bool wasCancelled = !pause(timings_.settle);
    // A cancel during the pause skips the peer table altogether; otherwise waitForPeerAddress sets
    // wasCancelled anew. The flag is read once more below for a cancel that came after the address
    // was found.
    const std::string address = wasCancelled ? std::string() : waitForPeerAddress(deviceId, wasCancelled);
    if (wasCancelled || cancelled()) return buildResult(CommandReplyCode::CANCEL, CommandReplyText::CANCEL, steps, "");
    // The phone accepted but did not show up in the group within timings_.peerTable. The code is
    // the one for a rejection, but data stays empty instead of "3".
    if (address.empty()) {
        record(steps, step_.BT_GET_WIFIP2P_IP, StepResultWords::FAILED);
        return buildResult(CommandReplyCode::PHONE_REFUSED, "phone do not send ip to PC\n", steps, "");
    }
    record(steps, step_.BT_GET_WIFIP2P_IP, StepResultWords::OK);
    marker("bt", 5, deviceId);
    return buildResult(CommandReplyCode::OK, "", steps, address);
}
