// The commands of the BLE road: the scan commands that restart the scanner and list the phones it
// found, and "connect", which runs one BLE connection attempt on the request thread.

#include <optional>

#include <nlohmann/json.hpp>

#include "BluetoothAdvertisement/BleScanner.h"
#include "BluetoothConnect/BleConnectFlow.h"
#include "BluetoothConnect/NetworkShare/WfdShare.h"
#include "CurrentClientApp.h"
#include "MsgHandler/CommandArgs.h"
#include "MsgHandler/CommandReply.h"
#include "MsgHandler/HandlerSupport.h"
#include "MsgHandler/MsgHandler.h"
#include "Utils/LogMacros.h"
#include "Worker.h"
#include "platform/Platform.h"

using handlersupport::forLog;
using handlersupport::unknownReply;

namespace {

// A network-share stop is waited for at most this many looks, this far apart.
constexpr int kStopLooks = 59;
constexpr std::chrono::milliseconds kStopLookPause{100};

// The refusals of a BLE connect carry the first step of the attempt.
std::string bleRefusal(osko::Worker& worker, int code, const std::string& message) {
    CommandReply r(code, message);
    r.connection_steps = worker.m_step.getNextStepCode(worker.m_step.BLE_GET_CONNECT_STATE) +
                         worker.m_step.getConnectResult(worker.m_step.BLE_GET_CONNECT_STATE, "FAILED");
    return r.toJson();
}

// The phone's id, and the attempt's unique id when one is given; false for a malformed request.
bool readConnectArguments(const nlohmann::json& argument, std::string& phoneId, std::optional<std::string>& uniqueId) {
    if (!argument.is_array() || argument.empty() || !argument[0].is_string()) return false;
    phoneId = argument[0].get<std::string>();
    if (argument.size() >= 2) {
        if (!argument[1].is_string()) return false;
        uniqueId = argument[1].get<std::string>();
    }
    return true;
}

}  // namespace

// ---- scanning ----

std::string MsgHandler::scanCommand(const char* name, const char* noDeviceMessage, const CommandContext& context) {
    OSKO_LOG(2, "Start %s: scanning phones...", name);
    osko::Worker* worker = worker_.load();
    if (!worker) {
        OSKO_LOG(2, "leave %s handler ...", name);
        return unknownReply();
    }
    BleScanner& scanner = *worker->m_bleScanner;
    // One step: of two scan commands that arrive together, the second answers at once.
    if (!scanner.claimScanningFlag()) {
        OSKO_LOG(2, "leave %s handler ...", name);
        return CommandReply(CommandReplyCode::OK, "").toJson();
    }
    scanner.stop(false);
    scanner.start();
    std::string list;
    const bool empty = worker->queryDevices(list, context.clientKind);
    scanner.setScanningFlag(false);
    OSKO_LOG(2, "leave %s handler ...", name);
    if (empty) return CommandReply(CommandReplyCode::NO_DEVICE_FOUND, noDeviceMessage).toJson();
    return list.empty() ? unknownReply() : list;
}

std::string MsgHandler::onStartScan(nlohmann::json&, const CommandContext& context) {
    return scanCommand("startScan", "kapo no device found", context);
}

std::string MsgHandler::onStartScanTarnbox(nlohmann::json&, const CommandContext& context) {
    return scanCommand("startScanTarnbox", "Tarnbox no device found", context);
}

std::string MsgHandler::onStopScan(nlohmann::json&, const CommandContext&) {
    OSKO_LOG(2, "Stop the ble scanning...");
    osko::Worker* worker = worker_.load();
    if (!worker) {
        OSKO_LOG(2, "leave stopScan handler ...");
        return unknownReply();
    }
    BleScanner& scanner = *worker->m_bleScanner;
    if (scanner.getScanningFlag()) {
        // A scan command is restarting the scanner: it is left running.
        OSKO_LOG(2, "leave stopScan handler ...");
        return CommandReply(CommandReplyCode::OK, "").toJson();
    }
    scanner.stop(true);
    OSKO_LOG(2, "leave stopScan handler ...");
    return CommandReply(CommandReplyCode::OK, "ok").toJson();
}

// ---- connect ----

std::string MsgHandler::onConnect(nlohmann::json& argument, const CommandContext& context) {
    OSKO_LOG(2, " Start the ble connect");
    osko::Worker* worker = worker_.load();
    if (!worker) {
        OSKO_LOG(2, "leave connect handler ...");
        return unknownReply();
    }
    if (worker->m_isCanceling.load()) {
        OSKO_LOG(2, " Now is canceling, can not connect to other device");
        OSKO_LOG(2, "leave connect handler ...");
        return bleRefusal(*worker, CommandReplyCode::PC_CANCELING, CommandReplyText::PC_CANCELING);
    }
    // A running stop of the Wi-Fi Direct group is waited for, within bounds.
    bool stopping = worker->m_isStoppingNetworkShare.load();
    for (int look = 1; stopping && look < kStopLooks; ++look) {
        platform::current().clock.sleepFor(kStopLookPause);
        stopping = worker->m_isStoppingNetworkShare.load();
    }
    if (stopping) {
        platform::current().clock.sleepFor(kStopLookPause);
        if (worker->m_isStoppingNetworkShare.load()) platform::current().clock.sleepFor(kStopLookPause);
        worker->setIsStoppingNetworkShare(false);
        OSKO_LOG(2, "leave connect handler ...");
        return bleRefusal(*worker, CommandReplyCode::PC_STOP_P2P_BUSY, CommandReplyText::PC_STOP_P2P_BUSY);
    }
    // The arguments are read before the Worker is claimed: a malformed request never holds it.
    std::string phoneId;
    std::optional<std::string> uniqueId;
    if (!readConnectArguments(argument, phoneId, uniqueId)) {
        OSKO_LOG(2, "connect: the phone id is missing or not a text");
        OSKO_LOG(2, "leave connect handler ...");
        return bleRefusal(*worker, CommandReplyCode::UNKNOWN, "args is error");
    }
    const osko::Worker::AttemptClaim claim(*worker);
    if (!claim.claimed()) {
        OSKO_LOG(2, "leave connect handler ...");
        return bleRefusal(*worker,
                          worker->getConnectDeviceType() == 1 ? CommandReplyCode::PC_STATE_BUSY_PAD
                                                              : CommandReplyCode::PC_STATE_BUSY_PHONE,
                          CommandReplyText::PC_STATE_BUSY);
    }
    OSKO_LOG(2, "Ble connect to %s ...", forLog(phoneId).c_str());
    std::string reply;
    try {
        if (uniqueId) {
            // The group's usage events of this phone carry them.
            const auto wfd = WfdShare::getInstance();
            wfd->setConnectUniqueId(phoneId, *uniqueId);
            wfd->setConnectType(phoneId, "BLE");
        }
        std::string mode;
        BleConnectFlow flow(worker->bleConnectTimings());
        reply = flow.start(phoneId, worker->deviceId(), worker->deviceName(), mode, worker->m_connectDeviceType,
                           context.clientKind);
        OSKO_LOG(2, "connect %s end,connect mode as %s \t strData as %s ...", forLog(phoneId).c_str(), mode.c_str(),
                 reply.c_str());
        OSKO_LOG(2, " Statistical test8\n");
    } catch (const std::exception& e) {
        OSKO_LOG(2, "catch ble connect error, connect end...");
        CommandReply r(CommandReplyCode::UNKNOWN, "error message, unknow");
        r.connection_steps = "";
        reply = r.toJson();
    }
    worker->postWorkerMessage(osko::Worker::kMsgConnectDone, 0, 0);
    OSKO_LOG(2, "leave connect handler ...");
    return reply;
}
