#include "DeviceHandler/FarawayDeviceBase.h"

#include <Poco/UUIDGenerator.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "Constants.h"
#include "NetworkInteraction.h"
#include "PreConnect/PreConnectDirectory.h"
#include "PreConnect/PreConnectLog.h"
#include "PreConnect/PreConnectionAbnormalPublisher.h"
#include "SocketBase/ISocketBase.h"
#include "Sqlite3/DatabaseContent.h"
#include "Utils/HttpExchange.h"
#include "Utils/JsonInt.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"
#include "platform/outside_json.h"

namespace {

const char* channelLogName(EConnectType type) {
    return type == EConnectType::Bluetooth ? "FARAWAYBT" : "FARAWAYWLAN";
}

// Joins t unless it is the calling thread, which cannot join itself: then it is handed back.
void joinUnlessSelf(std::thread& t, std::vector<std::thread>& keep) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
        keep.push_back(std::move(t));
        return;
    }
    t.join();
}

std::string randomUniqueId() {
    try {
        return Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
    } catch (const Poco::Exception& e) {
        OSKO_LOG(3, "no random connect id: %s", e.displayText().c_str());
        return std::string();
    }
}

}  // namespace

struct FarawayDeviceBase::Session {
    bool ownThreads = true;  // false: the caller runs the session's turns (pumpSession)
    std::atomic<bool> stopping{false};
    std::mutex mutex;  // guards what follows
    std::condition_variable wake;
    bool messagesArrived = false;
    std::deque<nlohmann::json> requests;
    // The PC suite's answers the request thread waits for: the session's end ends them at once.
    httpexchange::CancelGroup suiteRequests;
    // Set once, under the channel's state lock, before the session is published.
    std::thread receiver;
    std::thread dispatcher;
    std::thread requester;

    void signal(bool messages) {
        {
            std::lock_guard lock(mutex);
            if (messages) messagesArrived = true;
        }
        wake.notify_all();
    }
};

FarawayDeviceBase::FarawayDeviceBase(EConnectType type) : type_(type), step_(Step::builtIn()) {}

FarawayDeviceBase::~FarawayDeviceBase() {
    stopLoops();
    destoryClient();
}

// ---------------------------------------------------------------------------------------------
// The record

void FarawayDeviceBase::copyInfo(const FarawayDeviceBase& other) {
    if (&other == this) return;
    copyInfo(other.record());
}

void FarawayDeviceBase::copyInfo(const Record& record) {
    Record copy = record;
    std::lock_guard lock(recordMutex_);
    record_ = std::move(copy);
}

FarawayDeviceBase::Record FarawayDeviceBase::record() const {
    std::lock_guard lock(recordMutex_);
    return record_;
}

std::string FarawayDeviceBase::shortDeviceId(const std::string& businessId) {
    std::uint8_t bytes[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < 4 && i < businessId.size(); ++i) bytes[i] = static_cast<std::uint8_t>(businessId[i]);
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

std::uint64_t FarawayDeviceBase::parseBluetoothAddress(const std::string& colonFree) {
    std::uint64_t value = 0;
    int digits = 0;
    for (char c : colonFree) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else break;
        if (++digits > 16) break;
        value = (value << 4) | static_cast<std::uint64_t>(d);
    }
    return value;
}

std::string FarawayDeviceBase::payloadText(const std::string& payload) {
    return payload.substr(0, std::min(payload.find('\0'), payload.size()));
}

std::optional<FarawayDeviceBase::Record> FarawayDeviceBase::readRecord(const nlohmann::json& entry) {
    const char* bad = nullptr;
    const auto text = [&](const nlohmann::json& obj, const char* key, bool nullable, std::string& out) {
        const auto it = obj.find(key);
        if (it == obj.end()) {
            if (!bad) bad = key;
        } else if (it->is_string()) {
            out = it->get<std::string>();
        } else if (!(nullable && it->is_null())) {
            if (!bad) bad = key;
        }
    };
    if (!entry.is_object()) {
        OSKO_LOG(3, "device list entry is not a JSON object, dropped");
        return std::nullopt;
    }
    Record r;
    text(entry, "userId", false, r.userId);
    if (const auto biz = entry.find("bizInfo"); biz != entry.end() && biz->is_object()) {
        if (const auto base = biz->find("conn_base"); base != biz->end() && base->is_object()) {
            if (const auto id = base->find("businessId"); id != base->end()) {
                if (id->is_string()) r.deviceId = shortDeviceId(id->get<std::string>());
                else bad = "businessId";
            }
            if (const auto cloud = base->find("cloudConnectionSupported"); cloud != base->end() && cloud->is_boolean()) {
                r.cloudConnectionSupported = cloud->get<bool>();
            }
        }
    }
    if (const auto ext = entry.find("ext"); ext != entry.end()) r.ext = *ext;
    else if (!bad) bad = "ext";
    text(entry, "deviceId", false, r.cloudDeviceId);
    if (const auto type = entry.find("type"); type != entry.end() && (type->is_number() || type->is_boolean())) {
        int t = 0;
        try {
            t = osko::jsonint::toInt(*type);
        } catch (const nlohmann::json::exception&) {
            t = 0;
        }
        r.type = t == 1 ? StepResultWords::PHONE : t == 2 ? StepResultWords::PAD : t == 3 ? StepResultWords::PC : "unknowed";
    } else if (!bad) {
        bad = "type";
    }
    text(entry, "name", false, r.name);
    text(entry, "bluetooth", true, r.bluetooth);
    text(entry, "company", false, r.company);
    text(entry, "model", false, r.model);
    text(entry, "reportTime", false, r.reportTime);
    if (const auto inets = entry.find("inets"); inets == entry.end()) {
        if (!bad) bad = "inets";
    } else if (inets->is_array()) {
        for (const auto& element : *inets) {
            if (!element.is_object()) {
                if (!bad) bad = "inets";
                break;
            }
            InetInfo info;
            text(element, "inet", true, info.inet);
            text(element, "localInet", true, info.localInet);
            text(element, "netmark", true, info.netmark);
            text(element, "ssid", true, info.ssid);
            r.inets.push_back(std::move(info));
        }
    } else if (!inets->is_null()) {
        if (!bad) bad = "inets";
    }
    const auto switchValue = [&](const char* key, int& out) {
        const auto it = entry.find(key);
        if (it == entry.end() || !it->is_number()) return false;
        try {
            out = osko::jsonint::toInt(*it);
            return true;
        } catch (const nlohmann::json::exception&) {
            return false;
        }
    };
    switchValue("btSwitch", r.btSwitch);
    const bool wifiSwitchRead = switchValue("wifiSwitch", r.wifiSwitch);
    if (bad) {
        OSKO_LOG(3, "device list entry dropped: \"%s\" is missing or of another type", bad);
        return std::nullopt;
    }
    r.bluetooth.erase(std::remove(r.bluetooth.begin(), r.bluetooth.end(), ':'), r.bluetooth.end());
    r.bluetoothAddress = parseBluetoothAddress(r.bluetooth);
    r.discoverTime = platform::isInstalled() ? static_cast<std::uint64_t>(platform::current().clock.steadyNowMs()) : 0;
    if (!wifiSwitchRead) OSKO_LOG(2, "deviceId %s report wifiSwitch is null\n", r.deviceId.c_str());
    return r;
}

bool FarawayDeviceBase::setAllInfo(const nlohmann::json& entry) {
    std::optional<Record> r = readRecord(entry);
    if (!r) return false;
    std::lock_guard lock(recordMutex_);
    record_ = std::move(*r);
    return true;
}

nlohmann::json FarawayDeviceBase::getAllInfo() {
    const Record r = record();
    nlohmann::json j = {{"userId", r.userId},
                        {"deviceId", r.deviceId},
                        {"cloudDeviceId", r.cloudDeviceId},
                        {"type", r.type},
                        {"name", r.name},
                        {"bluetooth", r.bluetooth},
                        {"deviceDiscoverTime", r.discoverTime},
                        {"btSwitch", r.btSwitch},
                        {"wifiSwitch", r.wifiSwitch},
                        {"reportTime", r.reportTime},
                        {"ext", r.ext},
                        {"model", r.model}};
    if (!r.inets.empty()) {
        nlohmann::json inets = nlohmann::json::array();
        for (const auto& i : r.inets) {
            inets.push_back({{"inet", i.inet}, {"localInet", i.localInet}, {"netmark", i.netmark}, {"ssid", i.ssid}});
        }
        j["inets"] = std::move(inets);
    }
    return j;
}

bool FarawayDeviceBase::isValid() { return !getDeviceId().empty(); }

std::string FarawayDeviceBase::getDeviceId() {
    std::lock_guard lock(recordMutex_);
    return record_.deviceId;
}

std::vector<InetInfo> FarawayDeviceBase::getInets() {
    std::lock_guard lock(recordMutex_);
    return record_.inets;
}

int FarawayDeviceBase::getWifiSwitch() {
    std::lock_guard lock(recordMutex_);
    return record_.wifiSwitch;
}

std::string FarawayDeviceBase::getType() {
    std::lock_guard lock(recordMutex_);
    return record_.type;
}

std::string FarawayDeviceBase::getName() {
    std::lock_guard lock(recordMutex_);
    return record_.name;
}

std::string FarawayDeviceBase::getBluetooth() {
    std::lock_guard lock(recordMutex_);
    return record_.bluetooth;
}

std::string FarawayDeviceBase::getReportTime() {
    std::lock_guard lock(recordMutex_);
    return record_.reportTime;
}

std::string FarawayDeviceBase::getModel() {
    std::lock_guard lock(recordMutex_);
    return record_.model;
}

std::uint64_t FarawayDeviceBase::getDiscoverTime() {
    std::lock_guard lock(recordMutex_);
    return record_.discoverTime;
}

FarawayDeviceBase::PcIdentity FarawayDeviceBase::pcIdentity() {
    PcIdentity pc;
    const DatabaseContent::Record account = DatabaseContent::getInstance()->snapshot();
    pc.account = account.account;
    pc.openId = account.openId;
    osko::Utils::getComputerName(pc.deviceName);
    osko::Utils::getDeviceId(pc.businessId);
    return pc;
}

std::string FarawayDeviceBase::compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool FarawayDeviceBase::buildFrame(std::string_view payload, std::string& frame) {
    if (PayloadFrame::build(payload, kFrameBufferSize, frame)) return true;
    OSKO_LOG(3, "a message of %zu bytes does not fit a frame of %zu bytes, not sent", payload.size(), kFrameBufferSize);
    return false;
}

bool FarawayDeviceBase::buildPcFrame(const std::string& json, std::string& frame) const {
    return buildFrame(std::string(pcFramePrefix()) + json, frame);
}

bool FarawayDeviceBase::sendFrameData(const std::string& json) {
    OSKO_LOG(2, "send a frame of data= %s", preconnectlog::masked(json).c_str());
    std::string frame;
    return buildPcFrame(json, frame) && sendFrame(frame);
}

std::optional<nlohmann::json> FarawayDeviceBase::readHandshakeAnswer(const std::string& answer, const char* logHead) {
    const bool refused = answer.find("#bri") != std::string::npos;
    OSKO_LOG(2, "%s recv data is: %s", logHead, preconnectlog::excerpt(answer).c_str());
    if (refused) return std::nullopt;
    nlohmann::json reply = platform::outsidejson::parseOrDiscard(answer);
    if (reply.is_discarded()) {
        OSKO_LOG(2, "json parse_error");
        return std::nullopt;
    }
    if (!reply.is_object()) {
        OSKO_LOG(2, "the phone's device-info answer is not a JSON object");
        return std::nullopt;
    }
    return reply;
}

bool FarawayDeviceBase::isPcOpenId(const nlohmann::json* value) {
    const std::string openId = pcIdentity().openId;
    if (openId.empty() || !value || !value->is_string() || value->get_ref<const std::string&>() != openId) {
        OSKO_LOG(2, "moblie device openId is different of PC");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Channel state

std::string FarawayDeviceBase::getConnectUniqueId() {
    std::lock_guard lock(stateMutex_);
    return connectUniqueId_;
}

void FarawayDeviceBase::setConnectUniqueId(const std::string& id) {
    std::lock_guard lock(stateMutex_);
    connectUniqueId_ = id;
}

std::string FarawayDeviceBase::getConnectIp() {
    std::lock_guard lock(stateMutex_);
    return connectIp_;
}

void FarawayDeviceBase::setConnectIp(const std::string& ip) {
    std::lock_guard lock(stateMutex_);
    connectIp_ = ip;
}

bool FarawayDeviceBase::isConnected() { return connected_.load(); }

void FarawayDeviceBase::setConnected(const bool& connected) {
    OSKO_LOG(2, "Device setIsConnected: %d", connected ? 1 : 0);
    connected_.store(connected);
}

std::string FarawayDeviceBase::getConnectSteps() {
    std::lock_guard lock(stateMutex_);
    return connectSteps_;
}

void FarawayDeviceBase::setConnectSteps(const std::string& steps) {
    std::lock_guard lock(stateMutex_);
    connectSteps_ = steps;
}

const StepRecord* FarawayDeviceBase::stepRecordFor(const std::string& stepName) const {
    struct Entry {
        const char* name;
        StepRecord Step::*bt;
        StepRecord Step::*wlan;
    };
    static const Entry kEntries[] = {
        {"CONNECT_ADDRESS", &Step::BT_CONNECT_BLUETOOTH_ADDRESS, &Step::WLAN_CONNECT_ADDRESS},
        {"SEND_DEVICE_INFO", &Step::BT_SEND_DEVICE_INFO, &Step::WLAN_SEND_DEVICE_INFO},
        {"RECV_DEVICE_INFO", &Step::BT_RECV_DEVICE_INFO, &Step::WLAN_RECV_DEVICE_INFO},
        {"PARSER_DEVICE_INFO", &Step::BT_PARSER_DEVICE_INFO, &Step::WLAN_PARSER_DEVICE_INFO},
    };
    for (const auto& e : kEntries) {
        if (stepName == e.name) return &(step_.*(type_ == EConnectType::Bluetooth ? e.bt : e.wlan));
    }
    return nullptr;
}

void FarawayDeviceBase::recordConnectStep(const bool& result, const std::string& stepName) {
    if (result) return;
    const StepRecord* record = stepRecordFor(stepName);
    if (!record) return;
    setConnectSteps(step_.getStepCode(*record) + step_.getConnectResult(*record, StepResultWords::FAILED));
}

// ---------------------------------------------------------------------------------------------
// Transport

std::shared_ptr<ISocketBase> FarawayDeviceBase::getClient() {
    std::lock_guard lock(stateMutex_);
    return client_;
}

void FarawayDeviceBase::setClient(std::shared_ptr<ISocketBase> client) {
    std::shared_ptr<ISocketBase> old;
    {
        std::lock_guard lock(stateMutex_);
        old = std::exchange(client_, std::move(client));
    }
    if (old) old->close();
}

bool FarawayDeviceBase::destoryClient() {
    OSKO_LOG(1, "destoryClient");
    std::shared_ptr<ISocketBase> old;
    {
        std::lock_guard lock(stateMutex_);
        old = std::move(client_);
        client_.reset();
    }
    // A thread still inside a call on it holds its own reference; the close wakes that call.
    if (old) old->close();
    return true;
}

bool FarawayDeviceBase::sendMsg(const char* data, const int& length) {
    const std::shared_ptr<ISocketBase> client = getClient();
    if (!client) {
        OSKO_LOG(4, "client == null");
        return false;
    }
    std::lock_guard lock(sendMutex_);
    return client->sendMsg(data, length);
}

bool FarawayDeviceBase::sendFrame(const std::string& frame) {
    return sendMsg(frame.data(), static_cast<int>(frame.size()));
}

bool FarawayDeviceBase::recvMsg(const int& timeoutSeconds, char* buffer, int& flag) {
    const std::shared_ptr<ISocketBase> client = getClient();
    if (!client) {
        OSKO_LOG(4, "client == null");
        return false;
    }
    return receiveInto(*client, timeoutSeconds, buffer, flag) > 0;
}

long FarawayDeviceBase::receiveInto(ISocketBase& client, int timeoutSeconds, char* buffer, int& flag) {
    return client.recvBytes(timeoutSeconds, buffer, kReceiveSize, flag);
}

bool FarawayDeviceBase::disconnect() {
    {
        // A pre-connect that is about to start its session sees this and opens nothing.
        std::lock_guard lock(stateMutex_);
        countEnd();
    }
    endCounted();
    return true;
}

void FarawayDeviceBase::countEnd() {
    ++disconnects_;
    ++endsUnderWay_;
}

void FarawayDeviceBase::endCounted() {
    struct Over {
        FarawayDeviceBase& channel;
        ~Over() {
            {
                std::lock_guard lock(channel.stateMutex_);
                --channel.endsUnderWay_;
            }
            channel.endsOver_.notify_all();
        }
    } over{*this};
    endChannel();
}

bool FarawayDeviceBase::disconnectEnded(std::uint64_t opening) {
    bool openedSince = false;
    {
        // The check and the count are one step: an attempt that begins after it sees the count.
        std::lock_guard lock(stateMutex_);
        openedSince = openings_ != opening;
        if (!openedSince) countEnd();
    }
    if (openedSince) {
        OSKO_LOG(2, "id %s: the channel that ended was opened again since; the new one stays", getDeviceId().c_str());
        return false;
    }
    endCounted();
    return true;
}

std::uint64_t FarawayDeviceBase::openingCount() const {
    std::lock_guard lock(stateMutex_);
    return openings_;
}

std::uint64_t FarawayDeviceBase::beginOpening() {
    std::unique_lock lock(stateMutex_);
    // An end still closing the channel's client would close the one this attempt makes next (a
    // re-open that comes while the report of the channel's end is still handled).
    if (!endsOver_.wait_for(lock, kEndWait, [this] { return endsUnderWay_ == 0; })) {
        OSKO_LOG(3, "the channel's end is still under way after %lld s; the attempt goes on",
                 static_cast<long long>(kEndWait.count()));
    }
    ++openings_;
    return disconnects_;
}

void FarawayDeviceBase::endChannel() {
    const std::string id = getDeviceId();
    OSKO_LOG(2, "Disconnect one device preconnect, device id: %s", id.c_str());
    stopLoops();
    destoryClient();
    setConnected(false);
    // This end was asked for: it is not reported as an abnormal one.
    PreConnectionAbnormalPublisher::getInstance().removeDeviceId(id, type_);
    PreConnectDirectory::getInstance().channelEnded(id, type_, false);
}

// ---------------------------------------------------------------------------------------------
// The attempt

void FarawayDeviceBase::logStatistics(int node) {
    const std::string id = getDeviceId();
    const char* name = type_ == EConnectType::Bluetooth ? "bt" : "wlan";
    if (node == 0) {
        const nlohmann::json label = {{"name", getName()}};
        OSKO_LOG(2, "$$[Statistical][preconnectionspeed][%s][node0][%s]$$-$$$%s$$$", name, id.c_str(),
                 compact(label).c_str());
    } else {
        OSKO_LOG(2, "$$[Statistical][preconnectionspeed][%s][node%d][%s]$$", name, node, id.c_str());
    }
}

void FarawayDeviceBase::abortAttempt() {
    attemptAborted_ = true;
    // Only a dial or handshake under way is cut here. An open channel is closed by its disconnect,
    // which says the end was asked for; cutting its transport here would read as the phone's end.
    if (isConnected()) return;
    if (const auto client = getClient()) abortTransport(*client);
}

void FarawayDeviceBase::abortTransport(ISocketBase& client) { client.close(); }

std::uint64_t FarawayDeviceBase::disconnectCount() const {
    std::lock_guard lock(stateMutex_);
    return disconnects_;
}

bool FarawayDeviceBase::preConnect() {
    if (isConnected()) return true;
    if (attemptAborted()) return false;
    // A disconnect from here on, while the attempt runs, wins over it.
    const std::uint64_t epoch = beginOpening();
    setConnectUniqueId(randomUniqueId());
    // Threads of an earlier connection that ended by itself go first, and with them its client.
    stopLoops();
    destoryClient();
    assembler_.reset();
    handshakeLeftover_.clear();
    logPreConnectStart();
    createClient();
    logStatistics(0);

    // An abort that came before the client was made did not reach it: looked at once more here
    // (one that comes later reaches the client itself).
    bool ok = !attemptAborted() && initClient();
    recordConnectStep(ok, "CONNECT_ADDRESS");
    if (ok) {
        logStatistics(1);
        std::string frame;
        ok = DeviceInfoDataBuild(frame) && sendFrame(frame);
        recordConnectStep(ok, "SEND_DEVICE_INFO");
        logStatistics(2);
    }
    if (ok) {
        std::optional<std::string> answer = receiveHandshakeFrame();
        bool accepted = answer && DeviceInfoDataParser(payloadText(*answer));
        if (answer && !accepted) {
            // One more answer may follow a refused one: the phone's second word counts.
            answer = receiveHandshakeFrame();
            accepted = answer && DeviceInfoDataParser(payloadText(*answer));
        }
        if (!answer) {
            recordConnectStep(false, "RECV_DEVICE_INFO");
            ok = false;
        } else {
            logStatistics(3);
            recordConnectStep(accepted, "PARSER_DEVICE_INFO");
            ok = accepted;
        }
    }
    if (ok && attemptAborted()) ok = false;
    if (ok) {
        logStatistics(4);
        if (startSession(epoch)) return true;
    }
    destoryClient();
    return false;
}

bool FarawayDeviceBase::adoptConnection(std::shared_ptr<ISocketBase> client, bool ownThreads) {
    if (isConnected() || !client) return false;
    const std::uint64_t epoch = beginOpening();
    stopLoops();
    setClient(std::move(client));
    assembler_.reset();
    handshakeLeftover_.clear();
    return startSession(epoch, ownThreads);
}

bool FarawayDeviceBase::pumpSession(int receiveSeconds) {
    const std::shared_ptr<Session> s = currentSession();
    if (!s || s->ownThreads) return false;
    char buffer[kFrameBufferSize];
    const Received received = receiveOnce(s, receiveSeconds, buffer);
    if (received == Received::Ended) channelEnded(s, true);
    drainMessages();
    while (std::optional<nlohmann::json> request = nextRequest(s, false)) serveRequest(s, std::move(*request));
    return !s->stopping && isConnected();
}

std::optional<std::string> FarawayDeviceBase::receiveHandshakeFrame() {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(kHandshakeReceiveSeconds);
    char buffer[kFrameBufferSize];
    while (handshakeLeftover_.empty()) {
        const std::shared_ptr<ISocketBase> client = getClient();
        if (!client) {
            OSKO_LOG(4, "client == null");
            return std::nullopt;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        const int seconds = static_cast<int>((left + 999) / 1000);
        std::memset(buffer, 0, sizeof buffer);
        int flag = 0;
        const long n = receiveInto(*client, seconds, buffer, flag);
        if (n == 0) return std::nullopt;  // the phone closed the link
        if (n < 0) {
            if (receiveTimedOut(*client, flag)) continue;
            return std::nullopt;
        }
        takeFrames(assembler_.feed(std::string_view(buffer, static_cast<std::size_t>(n))), nullptr);
    }
    std::string frame = std::move(handshakeLeftover_.front());
    handshakeLeftover_.pop_front();
    return frame;
}

bool FarawayDeviceBase::logsTraffic() {
    std::size_t heldBack = 0;
    if (!trafficLog_.take(heldBack)) return false;
    if (heldBack > 0) {
        OSKO_LOG(2, "id %s: %zu lines about the phone's messages left out", getDeviceId().c_str(), heldBack);
    }
    return true;
}

void FarawayDeviceBase::takeFrames(FrameAssembler::Result result, Session* session) {
    const std::string id = getDeviceId();
    if (result.oversizeFrames && logsTraffic()) {
        OSKO_LOG(3, "id %s: %zu frame(s) longer than %zu bytes dropped", id.c_str(), result.oversizeFrames,
                 kMaxPhonePayload);
    }
    if (result.skippedBytes && logsTraffic()) {
        OSKO_LOG(3, "id %s: %zu bytes outside any frame dropped", id.c_str(), result.skippedBytes);
    }
    for (auto& payload : result.payloads) {
        if (!session) {
            // Frames that came with the handshake's answer wait for the channel's loops.
            if (handshakeLeftover_.size() < SafeMessageQueue::kMaxMessages) handshakeLeftover_.push_back(std::move(payload));
            continue;
        }
        const std::string text = payloadText(payload);
        if (logsTraffic()) {
            OSKO_LOG(2, "[INTERACTION][MOBILEPHONE_TO_CONNSERVER] id %s recvMessageAndHeartbeatLoop %s recv data is: %s",
                     id.c_str(), channelLogName(type_), preconnectlog::excerpt(text).c_str());
        }
        if (!messages_.push(text) && logsTraffic()) {
            OSKO_LOG(3, "id %s: %zu messages wait already, one dropped", id.c_str(), SafeMessageQueue::kMaxMessages);
        }
    }
    if (session && !result.payloads.empty()) session->signal(true);
}

// ---------------------------------------------------------------------------------------------
// The session

std::shared_ptr<FarawayDeviceBase::Session> FarawayDeviceBase::currentSession() const {
    std::lock_guard lock(stateMutex_);
    return session_;
}

bool FarawayDeviceBase::startSession(std::uint64_t epoch, bool ownThreads) {
    messages_.clear();
    for (auto& payload : handshakeLeftover_) messages_.push(payloadText(payload));
    const bool pending = !handshakeLeftover_.empty();
    handshakeLeftover_.clear();
    const std::string id = getDeviceId();
    auto s = std::make_shared<Session>();
    s->ownThreads = ownThreads;
    if (pending) s->messagesArrived = true;
    bool started = false;
    {
        // The session, its end registration and the connected mark are published in one step under
        // the state lock: a disconnect finds all three or none, and one that came during the
        // attempt leaves it unopened.
        std::lock_guard lock(stateMutex_);
        if (disconnects_ == epoch && client_) {
            PreConnectionAbnormalPublisher::getInstance().addDeviceId(id, type_);
            // Set before the threads start: their loops run while the channel is connected.
            connected_.store(true);
            try {
                if (ownThreads) {
                    s->receiver = std::thread([this, s] { receiveLoop(s); });
                    s->dispatcher = std::thread([this, s] { dispatchLoop(s); });
                    s->requester = std::thread([this, s] { requestLoop(s); });
                }
                started = true;
            } catch (const std::system_error& e) {
                OSKO_LOG(4, "the channel's threads cannot start: %s", e.what());
                s->stopping = true;
                s->signal(false);
                connected_.store(false);
                PreConnectionAbnormalPublisher::getInstance().removeDeviceId(id, type_);
            }
            session_ = s;  // stopLoops joins whatever did start
        }
    }
    if (!started) {
        OSKO_LOG(2, "id %s: the channel was disconnected while it opened; it stays closed", id.c_str());
        return false;
    }
    OSKO_LOG(2, "Device setIsConnected: %d", 1);
    return true;
}

void FarawayDeviceBase::stopLoops() {
    std::shared_ptr<Session> s;
    std::vector<std::thread> earlier;
    {
        std::lock_guard lock(stateMutex_);
        s = std::move(session_);
        session_.reset();
        earlier = std::move(unjoined_);
        unjoined_.clear();
    }
    std::vector<std::thread> keep;
    if (s) {
        s->stopping = true;
        s->suiteRequests.cancel();
        s->signal(false);
        // Wakes a receive that waits on the link.
        if (const auto client = getClient()) client->close();
        joinUnlessSelf(s->receiver, keep);
        joinUnlessSelf(s->dispatcher, keep);
        joinUnlessSelf(s->requester, keep);
    }
    for (auto& t : earlier) joinUnlessSelf(t, keep);
    if (!keep.empty()) {
        std::lock_guard lock(stateMutex_);
        for (auto& t : keep) unjoined_.push_back(std::move(t));
    }
}

void FarawayDeviceBase::recvMessageAndHeartbeatLoop() {
    if (const auto s = currentSession()) receiveLoop(s);
}

void FarawayDeviceBase::consumeMessageLoop() {
    if (const auto s = currentSession()) dispatchLoop(s);
}

FarawayDeviceBase::Received FarawayDeviceBase::receiveOnce(const std::shared_ptr<Session>& s, int timeoutSeconds,
                                                             char* buffer) {
    if (s->stopping || !isConnected()) return Received::Stopped;
    const std::shared_ptr<ISocketBase> client = getClient();
    if (!client) return Received::Stopped;
    std::memset(buffer, 0, kFrameBufferSize);
    int flag = 0;
    const long n = receiveInto(*client, timeoutSeconds, buffer, flag);
    if (n > 0) {
        takeFrames(assembler_.feed(std::string_view(buffer, static_cast<std::size_t>(n))), s.get());
        return Received::Data;
    }
    if (s->stopping || !isConnected()) return Received::Stopped;
    if (n < 0 && receiveTimedOut(*client, flag)) return Received::Waiting;
    return Received::Ended;  // closed by the phone, or the link failed
}

void FarawayDeviceBase::channelEnded(const std::shared_ptr<Session>& s, bool byPhone) {
    const std::string id = getDeviceId();
    OSKO_LOG(2, "device %s heartbeat is alnormal", id.c_str());
    if (!byPhone) return;
    // Read while the channel still counts as connected, so no later attempt has begun: the report
    // handled later ends this channel, never one opened after it.
    const std::uint64_t opening = openingCount();
    // Nothing is left to receive: the channel is over. Its threads are joined by whoever next
    // disconnects or pre-connects it.
    s->stopping = true;
    setConnected(false);
    if (const auto client = getClient()) client->close();
    s->signal(false);
    PreConnectionAbnormalPublisher::getInstance().notifySubscribers(id, type_, opening);
    PreConnectDirectory::getInstance().channelEnded(id, type_, true);
}

void FarawayDeviceBase::receiveLoop(const std::shared_ptr<Session>& s) {
    char buffer[kFrameBufferSize];
    Received received;
    do {
        received = receiveOnce(s, kLoopReceiveSeconds, buffer);
    } while (received == Received::Data || received == Received::Waiting);
    channelEnded(s, received == Received::Ended);
}

void FarawayDeviceBase::drainMessages() {
    std::string text;
    while (popMessage(text)) {
        try {
            const nlohmann::json message = platform::outsidejson::parseOrDiscard(text);
            if (message.is_discarded()) {
                if (logsTraffic()) OSKO_LOG(2, "json parse_error");
            } else if (message.is_object()) {
                handleMessage(message, text);
            }
        } catch (const nlohmann::json::exception& e) {
            if (logsTraffic()) OSKO_LOG(3, "malformed phone message dropped (JSON error %d)", e.id);
        } catch (const std::exception& e) {
            if (logsTraffic()) OSKO_LOG(3, "phone message dropped: %s", e.what());
        }
    }
}

void FarawayDeviceBase::dispatchLoop(const std::shared_ptr<Session>& s) {
    while (true) {
        {
            std::unique_lock lock(s->mutex);
            s->wake.wait_for(lock, dispatchInterval(), [&] { return s->stopping.load() || s->messagesArrived; });
            s->messagesArrived = false;
        }
        // What arrived before the end is still handled.
        drainMessages();
        if (s->stopping || !isConnected()) break;
    }
}

nlohmann::json FarawayDeviceBase::askPcSuiteToConnect(const nlohmann::json& eventId) {
    const nlohmann::json request = {{"deviceId", getDeviceId()}, {"eventId", eventId}, {"requestSource", "preconnect"}};
    nlohmann::json answer;
    osko::NetworkInteraction::ConnectDevice(request, answer);
    int code = 20000;
    try {
        code = osko::jsonint::toInt(answer.at("code"));
    } catch (const nlohmann::json::exception&) {
        OSKO_LOG(3, "the PC suite's code does not fit an int; %d sent", code);
    }
    return {{"retCode", code}, {"retMsg", answer.value("reason", std::string("UNKNOWN"))}};
}

bool FarawayDeviceBase::queueRequest(nlohmann::json request) {
    const std::shared_ptr<Session> s = currentSession();
    if (!s) return false;
    {
        std::lock_guard lock(s->mutex);
        if (s->requests.size() >= kMaxPendingRequests) {
            if (logsTraffic()) {
                OSKO_LOG(3, "id %s: %zu requests to connect wait already, one dropped", getDeviceId().c_str(),
                         kMaxPendingRequests);
            }
            return false;
        }
        s->requests.push_back(std::move(request));
    }
    s->wake.notify_all();
    return true;
}

std::optional<nlohmann::json> FarawayDeviceBase::nextRequest(const std::shared_ptr<Session>& s, bool wait) {
    std::unique_lock lock(s->mutex);
    while (wait && !s->stopping && s->requests.empty()) s->wake.wait_for(lock, std::chrono::seconds(1));
    if (s->stopping) {
        if (!s->requests.empty()) {
            OSKO_LOG(2, "%zu requests to connect dropped: the channel ended", s->requests.size());
        }
        s->requests.clear();
        return std::nullopt;
    }
    if (s->requests.empty()) return std::nullopt;
    nlohmann::json request = std::move(s->requests.front());
    s->requests.pop_front();
    return request;
}

void FarawayDeviceBase::serveRequest(const std::shared_ptr<Session>& s, nlohmann::json request) {
    try {
        httpexchange::Scope scope(s->suiteRequests);
        mobileAskConnectPC(std::move(request));
    } catch (const nlohmann::json::exception& e) {
        OSKO_LOG(3, "malformed request to connect dropped (JSON error %d)", e.id);
    }
}

void FarawayDeviceBase::requestLoop(const std::shared_ptr<Session>& s) {
    while (std::optional<nlohmann::json> request = nextRequest(s, true)) serveRequest(s, std::move(*request));
}

bool FarawayDeviceBase::popMessage(std::string& out) { return messages_.pop(out); }

void FarawayDeviceBase::clearMessages() { messages_.clear(); }

// ---------------------------------------------------------------------------------------------

bool SafeMessageQueue::push(std::string text) {
    std::lock_guard lock(mutex_);
    if (messages_.size() >= kMaxMessages) return false;
    messages_.push_back(std::move(text));
    return true;
}

bool SafeMessageQueue::pop(std::string& out) {
    std::lock_guard lock(mutex_);
    if (messages_.empty()) return false;
    out = std::move(messages_.front());
    messages_.pop_front();
    return true;
}

bool SafeMessageQueue::empty() const {
    std::lock_guard lock(mutex_);
    return messages_.empty();
}

std::size_t SafeMessageQueue::size() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
}

void SafeMessageQueue::clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
}
