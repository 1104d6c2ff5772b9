/*
 * Runs one attempt to bring a phone onto a network opened by the PC, and turns every outcome into
 * a reply text. start sets the deadline, listens for a cancel and calls run, which goes through
 * lookup, GATT link, network, credentials and the phone's two replies in that order, with a
 * checkpoint between steps. The attempt runs on the caller's thread, while onCancel arrives on the
 * cancelling one; waitMutex_ guards what they share. cancelled_ is not reset once set, so an
 * object serves a single attempt.
 */
#include "BluetoothConnect/BleConnectFlow.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "BluetoothConnect/BluetoothBleClient.h"
#include "BluetoothConnect/BluetoothClassicClient.h"
#include "BluetoothConnect/NetworkShare/WfdShare.h"
#include "BluetoothConnect/ParserDataV1.h"
#include "BluetoothRfcommConnect/ShareNetworkInfo.h"
#include "ConnectStateFlags.h"
#include "DeviceHandler/BleDevicesManager.h"
#include "MsgHandler/CommandReply.h"
#include "MsgHandler/HandlerSupport.h"
#include "Sqlite3/DatabaseContent.h"
#include "Utils/LogMacros.h"
#include "Utils/Utils.h"
#include "platform/Platform.h"
#include "platform/outside_json.h"

namespace {

constexpr const char* kModeHotspot = "ap";
constexpr const char* kModeWifiDirect = "wifiDirect";
constexpr const char* kParserFailed = "[Ble search] parser phone data failed, catch error";


}  // namespace

BleConnectFlow::BleConnectFlow() : BleConnectFlow(Timings{}) {}

// The opener waits through pause, so a cancel or the deadline also ends its waits. The lambda
// keeps this, which stays valid because the class cannot be copied.
BleConnectFlow::BleConnectFlow(Timings timings)
    : timings_(timings), network_([this](std::chrono::milliseconds ms) { return pause(ms); }) {}

BleConnectFlow::~BleConnectFlow() {
    // Destroying the client ends its GATT link.
    client.reset();
    OSKO_LOG(2, "connect destory");
}

// Leaves mode empty when no rule fits; setNetworkShareMode then fails and the attempt ends with
// -10010, after the link has already been made.
void BleConnectFlow::chooseMode(const std::string& clientKind, std::uint8_t version, std::string& mode) {
    if (clientKind.empty() || clientKind == "kapo") {
        mode = kModeHotspot;
        return;
    }
    if (clientKind != "tarnbox") return;
    // The low four bits decide first: 0x81 gives the hotspot and 0x82 Wi-Fi Direct.
    switch (version & 0x0F) {
        case 1: mode = kModeHotspot; break;
        case 2: mode = kModeWifiDirect; break;
        default: OSKO_LOG(2, "the device you want to connect's version is not config to support!"); break;
    }
    // Catches later versions that the switch has only logged: 0x83 has bit 7 set and 3 in the
    // rest, so it gets Wi-Fi Direct, while 0x03 without bit 7 gets nothing.
    if (mode.empty() && (version & 0x80) != 0 && (version & 0x7F) >= 3) mode = kModeWifiDirect;
}

std::string BleConnectFlow::makeReply(int code, const std::string& message, const std::string& steps,
                                      const std::string& data) {
    CommandReply reply(code, message);
    reply.data = data;
    reply.connection_steps = steps;
    return reply.toJson();
}

std::string BleConnectFlow::start(const std::string& phoneId, const std::string& pcDeviceId, const std::string& pcName,
                                  std::string& mode, std::atomic<int>& connectDeviceType,
                                  const std::string& clientKind) {
    // A cancel made before this attempt does not count.
    ConnectStateFlags::getInstance().setCancelConnect(false);
    // Set before the client exists, because connectClient hands this same deadline on to it.
    deadlineMs_ = platform::steadyNowMs() + timings_.attempt.count();
    // A cancel wakes this attempt's waits from the cancelling thread.
    const CancelListenerScope listening([this] { onCancel(); });
    // Declared outside the try block so that a reply made in a handler still carries the steps
    // recorded before the exception.
    std::string steps;
    std::string reply;
    bool succeeded = false;
    try {
        reply = run(phoneId, pcDeviceId, pcName, mode, connectDeviceType, clientKind, steps);
        const nlohmann::json parsed = platform::outsidejson::parseOrDiscard(reply);
        // Success is read back from the reply itself: only an error of 0 counts, and a reply
        // without that field counts as failed, which closes the network below.
        succeeded = parsed.is_object() && parsed.value("error", -1) == 0;
    } catch (const nlohmann::json::exception& e) {
        // A phone reply whose value has the wrong type.
        OSKO_LOG(2, "ble connect catch error! %s", e.what());
        reply = makeReply(CommandReplyCode::UNKNOWN, kParserFailed, steps);
    } catch (const BleGattClient::Error& e) {
        OSKO_LOG(2, "ble  connect::hresult_error 0x%08x message %s", e.code(), e.what());
        reply = makeReply(CommandReplyCode::UNKNOWN, CommandReplyText::UNKNOWN, steps);
    } catch (const std::exception& e) {
        // This handler must stay last: the JSON exceptions derive from std::exception and would
        // otherwise lose their own message.
        OSKO_LOG(2, "ble connect catch error! %s", e.what());
        reply = makeReply(CommandReplyCode::UNKNOWN, CommandReplyText::UNKNOWN, steps);
    }
    // A network left open for a phone that will not use it would stay open: the hotspot has no
    // idle rule. One that was open before the attempt stays as it was.
    if (!succeeded) network_.closeOpened();
    return reply;
}

std::string BleConnectFlow::run(const std::string& phoneId, const std::string& pcDeviceId, const std::string& pcName,
                                std::string& mode, std::atomic<int>& connectDeviceType, const std::string& clientKind,
                                std::string& steps) {
    PhoneFacts phone;
    if (!bleFindDevice(phoneId, phone, steps)) return makeReply(-10002, "Device not find", steps);
    // Any type other than "phone" is reported as 1.
    connectDeviceType.exchange(phone.deviceType == "phone" ? 0 : 1);
    if (auto r = checkpoint(steps)) return *r;

    chooseMode(clientKind, phone.version, mode);
    OSKO_LOG(2, "connect mode is: %s", mode.c_str());

    // An unknown client kind makes no client and leaves this false, so the attempt ends below
    // before client is used.
    bool linked = false;
    if (clientKind.empty() || clientKind == "kapo") {
        linked = connectClient("ble", phone.address, steps, BleGattClient::kServiceProductClient);
    } else if (clientKind == "tarnbox") {
        linked = connectClient("ble", phone.address, steps, BleGattClient::kServicePcSuite);
    }
    if (!linked) {
        // A cancel also makes connectClient fail, so it is told apart here from a link that could
        // not be made.
        if (ConnectStateFlags::getInstance().getCancelConnect()) return makeReply(-10005, "CANCEL", steps);
        return makeReply(-10003, "Bluetooth connect failed", steps);
    }
    // Stops a cancelled or expired attempt before it opens a network.
    if (auto r = checkpoint(steps)) return *r;

    if (!setNetworkShareMode(mode, phoneId, steps)) {
        // A cancel that ended a repair pause is answered as the cancel it is.
        if (auto r = checkpoint(steps)) return *r;
        return makeReply(-10010, "Create " + mode + " fail", steps);
    }
    if (auto r = checkpoint(steps)) return *r;

    const std::string text =
        buildSendData(mode, pcDeviceId, pcName, DatabaseContent::getInstance()->snapshot().account, phone.isOpenIdSame);
    // An empty text is refused before anything is written to the phone; it shares the reply of a
    // failed write.
    if (text.empty() || !client->sendWithSteps(text, steps)) return makeReply(-10000, "write_value_status error", steps);
    if (auto r = checkpoint(steps)) return *r;

    std::string received;
    if (!client->recv(replySeconds(), received, steps)) {
        // The wait can also fail through a cancel, lost Bluetooth or the deadline; those answers
        // take precedence over "No response".
        if (auto r = checkpoint(steps)) return *r;
        return makeReply(-10003, "No response", steps);
    }
    if (auto r = checkpoint(steps)) return *r;

    ParserDataV1 parser;
    // The first reply only says whether the phone takes part; its address comes in the second.
    // Rejection here and the phone's cancel later share code -10004 and differ in data, "3"
    // against "1".
    switch (parser.parserFirstData(received)) {
        case ParserDataV1::kAccepted: break;
        case ParserDataV1::kEmpty: return makeReply(-10003, "[Ble search] no response, maybe BLE disconnect\n", steps);
        case ParserDataV1::kBusy: return makeReply(-10001, "[Ble search] phone is busy\n", steps);
        case ParserDataV1::kRejected: return makeReply(-10004, "[Ble search] phone is rejected\n", steps, "3");
        default: return makeReply(-10000, kParserFailed, steps);
    }
    // Emptied so that nothing of the first reply can be taken for part of the second.
    received.clear();

    if (!client->recv(replySeconds(), received, steps)) {
        if (auto r = checkpoint(steps)) return *r;
        return makeReply(-10004, "Phone do not send ip to PC", steps);
    }
    if (auto r = checkpoint(steps)) return *r;

    std::string address;
    switch (parser.parserSecondData(received, address)) {
        case ParserDataV1::kEmpty: return makeReply(-10004, "[Ble search] phone do not send ip to PC\n", steps);
        case ParserDataV1::kCancelled: return makeReply(-10004, "[Ble search] phone is cancel\n", steps, "1");
        case ParserDataV1::kAddress: break;
        default: return makeReply(-10000, kParserFailed, steps);
    }
    std::string peer;
    if (mode == kModeWifiDirect) {
        // The phone's group connection is recorded by the group's own handlers, on their thread
        // and some time after the phone reported: looked for until peerWait has passed.
        if (!pause(timings_.peerPause)) {
            if (auto r = checkpoint(steps)) return *r;
        }
        WfdDeviceRecord record;
        // Looks the phone up under the id that setNetworkShareMode gave to WfdShare. When it does
        // not appear in time, peer stays empty and the attempt fails below.
        if (WfdShare::getInstance()->awaitWfdDevice(phoneId, timings_.peerWait,
                                                    [this] { return pause(timings_.peerPoll); }, record)) {
            peer = record.ip;
            OSKO_LOG(2, "wifip2p paired ip is: %s", peer.c_str());
        }
        if (auto r = checkpoint(steps)) return *r;
    }

    // The PC client is handed the group's address of the phone: a phone the group does not know
    // has not reached the PC, whatever address it reported.
    const std::string& handed = mode == kModeWifiDirect ? peer : address;
    if (handed.empty()) return makeReply(-10004, "[Ble search] phone do not send ip to PC\n", steps);
    return makeReply(0, "", steps, handed);
}

// The order of the tests decides the answer when several apply: a cancel comes before lost
// Bluetooth, and that before the deadline. Each of them closes the link.
std::optional<std::string> BleConnectFlow::checkpoint(const std::string& steps) {
    const auto& flags = ConnectStateFlags::getInstance();
    if (flags.getCancelConnect()) {
        // There is no client yet at the first checkpoint, which runs before connectClient. The
        // phone is told of the cancel first, since that needs the link still open.
        if (client) {
            client->notifyCancel();
            client->close();
        }
        return makeReply(-10005, "CANCEL", steps);
    }
    if (!flags.isBluetoothAvailable()) {
        if (client) client->close();
        return makeReply(-10000, "Bluetooth has been cut off", steps);
    }
    if (deadlinePassed()) {
        OSKO_LOG(2, "the connection attempt ran out of time");
        if (client) client->close();
        return makeReply(-10000, "Connect attempt timed out", steps);
    }
    return std::nullopt;
}

bool BleConnectFlow::deadlinePassed() const { return platform::steadyNowMs() >= deadlineMs_; }

std::int32_t BleConnectFlow::replySeconds() const {
    const std::int64_t leftMs = std::max<std::int64_t>(deadlineMs_ - platform::steadyNowMs(), 0);
    // Rounded up so that a remainder below a second does not become a wait of 0: 400 ms gives 1 s
    // and 12,300 ms gives 13 s, while 45,000 ms is cut to the reply limit, 30 s by default. The
    // wait may thus pass the deadline by less than a second, which the next checkpoint notices.
    const std::int64_t leftSeconds = (leftMs + 999) / 1000;
    return static_cast<std::int32_t>(std::min<std::int64_t>(timings_.reply.count(), leftSeconds));
}

bool BleConnectFlow::pause(std::chrono::milliseconds ms) {
    const auto& flags = ConnectStateFlags::getInstance();
    const auto left = std::chrono::milliseconds(std::max<std::int64_t>(deadlineMs_ - platform::steadyNowMs(), 0));
    std::unique_lock lock(waitMutex_);
    // The condition is tested before sleeping, so a cancel already made returns at once, and a
    // spurious wake-up goes back to waiting. The result is true only for a cancel; running out of
    // time gives false, and the deadline test below then separates a full pause from one cut
    // short.
    const bool ended = wake_.wait_for(lock, std::min(ms, left), [&] { return cancelled_ || flags.getCancelConnect(); });
    return !ended && !deadlinePassed();
}

// Called on the cancelling thread. Setting cancelled_ under the mutex keeps the wake-up from
// falling between pause's test and its sleep, and holding it during interruptWaits keeps
// connectClient from replacing the client meanwhile.
void BleConnectFlow::onCancel() {
    std::lock_guard lock(waitMutex_);
    cancelled_ = true;
    if (bleClient_) bleClient_->interruptWaits();
    wake_.notify_all();
}

bool BleConnectFlow::bleFindDevice(const std::string& phoneId, PhoneFacts& out, std::string& steps) {
    OSKO_LOG(2, "Find device by deviceId :%s !", handlersupport::forLog(phoneId).c_str());
    auto* registry = BleDevicesManager::getInstance();
    osko::bledevice record;
    if (!registry->getDevice(phoneId, record)) {
        OSKO_LOG(2, "Device not find!");
        // Assigned, not appended: the lookup begins the step record, and setNetworkShareMode later
        // adds to it.
        steps = step.getNextStepCode(step.BLE_FIND_DEVICES) + step.getConnectResult(step.BLE_FIND_DEVICES, "FAILED");
        nlohmann::json all{{"data", nlohmann::json::array()}};
        for (const auto& d : registry->getDevicesByClient("tarnbox")) all["data"].push_back(d.toJson());
        // The replace handler keeps a device name with invalid UTF-8 from making dump throw, which
        // would turn a plain "not found" into an unknown error.
        OSKO_LOG(2, "Now all devices: %s", all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return false;
    }
    steps = step.getNextStepCode(step.BLE_FIND_DEVICES) + step.getConnectResult(step.BLE_FIND_DEVICES, "OK");
    OSKO_LOG(2, "device find, deviceId as:%s !", handlersupport::forLog(phoneId).c_str());
    out.deviceType = record.deviceType;
    out.version = record.version;
    out.address = record.address;
    out.isOpenIdSame = record.isOpenIdSame;
    return true;
}

bool BleConnectFlow::connectClient(const std::string& clientType, std::uint64_t address, std::string& steps,
                                   const platform::Guid& serviceId) {
    if (clientType == "ble") {
        auto ble = std::make_unique<BluetoothBleClient>(timings_.gatt);
        ble->setDeadline(deadlineMs_);
        {
            // The new client is made known to onCancel before the move below destroys any earlier
            // one, so bleClient_ does not point to a destroyed object.
            std::lock_guard lock(waitMutex_);
            bleClient_ = ble.get();
            // A cancel that came before this client existed could not reach it, so it is passed on
            // here, before connect begins to wait.
            if (cancelled_) ble->interruptWaits();
        }
        client = std::move(ble);
    } else if (clientType == "classic") {
        {
            std::lock_guard lock(waitMutex_);
            // Cleared before the GATT client it may point to is replaced.
            bleClient_ = nullptr;
        }
        client = std::make_unique<BluetoothClassicClient>();
    } else {
        return false;
    }
    // Runs without the mutex, so that onCancel can take it and interrupt the connection while it
    // is being made.
    return client->connect(address, steps, serviceId);
}

bool BleConnectFlow::setNetworkShareMode(const std::string& mode, const std::string& phoneId, std::string& steps) {
    // Adds the step's code and result to the record and hands ok back, so that each branch can
    // record and return in one statement.
    const auto record = [&](const StepRecord& r, bool ok) {
        steps += step.getNextStepCode(r) + step.getConnectResult(r, ok ? "OK" : "FAILED");
        return ok;
    };
    if (mode == kModeHotspot) return record(step.BLE_CREATE_AP, network_.openHotspot());
    if (mode == kModeWifiDirect) {
        // The table has no entry of its own for this step: the spare record stands for it.
        if (!network_.openWifiDirect("wifi is switchoff,switch wifi on failed!")) return record(step.SPARE_1, false);
        // The phone's coming group connection is recorded under its id.
        WfdShare::getInstance()->setDeviceKey(phoneId);
        return record(step.SPARE_1, true);
    }
    // An unknown or empty mode fails without a step of its own in the record.
    return false;
}

// Both modes fill the same record; they differ in the network's name and passphrase and in mac,
// which is the PC's device id for the hotspot and the Wi-Fi Direct value from Utils for a group.
std::string BleConnectFlow::buildSendData(const std::string& mode, const std::string& pcDeviceId,
                                          const std::string& pcName, const std::string& account, bool isOpenIdSame) {
    ShareNetworkInfo info;
    if (mode == kModeHotspot) {
        info.ssid = NetworkShareOpener::hotspotSsid();
        info.psk = NetworkShareOpener::hotspotPassphrase();
        info.mac = pcDeviceId;
    } else if (mode == kModeWifiDirect) {
        info.ssid = NetworkShareOpener::groupSsid();
        info.psk = NetworkShareOpener::groupPassphrase();
        info.mac = osko::Utils::getWiFiDirect();
    } else {
        return std::string();
    }
    info.hostname = pcName;
    info.username = account;
    info.host_id = osko::Utils::getRfcommAddressHex();
    info.connect_from = "1";
    info.connect_mode = mode;
    info.openid_verify = isOpenIdSame;
    std::string text, error;
    // A record that cannot be serialised becomes an empty text, which run answers with -10000
    // instead of sending it.
    if (!info.toJsonText(text, error)) {
        OSKO_LOG(2, "the network record does not serialise: %s", error.c_str());
        return std::string();
    }
    return text;
}
