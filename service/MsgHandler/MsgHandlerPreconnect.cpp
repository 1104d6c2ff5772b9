// Commands that work with the remembered phones: list them, pre-connect one the user picked,
// connect one over its open pre-connect channel, and drop one's channels.

#include <nlohmann/json.hpp>

#include "BluetoothConnect/NetworkShare/WfdShare.h"
#include "ConnectClaim.h"
#include "Constants.h"
#include "DeviceHandler/DeviceWaitForPreConnect.h"
#include "DeviceHandler/DeviceWaitForPreConnectManager.h"
#include "DeviceHandler/ReportDevicesV2.h"
#include "EventNotify/EventPublisher.h"
#include "MsgHandler/CommandArgs.h"
#include "MsgHandler/CommandReply.h"
#include "MsgHandler/HandlerSupport.h"
#include "MsgHandler/MsgHandler.h"
#include "PreConnect/ConnectFlow.h"
#include "PreConnect/StrategyDevicePreconnect.h"
#include "Utils/LogMacros.h"
#include "Worker.h"
#include "platform/Platform.h"

using handlersupport::forLog;
using handlersupport::LeaveLine;
using handlersupport::unknownReply;

namespace {

// A network-share stop under way is waited for at most this many checks, kStopCheck apart.
constexpr int kStopChecks = 60;
constexpr std::chrono::milliseconds kStopCheck{100};
// "preconnect_startScan" waits at most this many seconds for the refreshed list.
constexpr int kScanChecks = 5;

std::string reply(int code, const std::string& message) { return CommandReply(code, message).toJson(); }

// The primary connection of one claimed command: the flow's reply, the list pushed afterwards.
std::string runConnectFlow(osko::Worker& worker, const std::string& deviceId, const std::string& isAutoConnect) {
    std::string result;
    std::string deviceType = worker.primaryDeviceType();
    ConnectFlow flow;
    flow.start(result, deviceId, deviceType, isAutoConnect,
               [&worker](const std::string& type) { worker.setPrimaryDeviceType(type); });
    // A flow that ends while the service stops finds the list's reporter gone with the rest (its
    // threads joined): nothing is pushed then, and no reporter is made again.
    if (const auto reporter = ReportDevicesV2::peekInstance()) reporter->update();
    return result;
}

}  // namespace

std::string MsgHandler::onPreconnectConnect(nlohmann::json& argument, const CommandContext&) {
    osko::Worker* worker = worker_.load();
    if (!worker) return unknownReply();
    auto& clock = platform::current().clock;
    for (int check = 1; worker->m_isStoppingNetworkShare.load(); ++check) {
        clock.sleepFor(kStopCheck);
        if (check == kStopChecks) {
            // The next command is not held up by a stop that never ends.
            worker->setIsStoppingNetworkShare(false);
            OSKO_LOG(2, "PC stop wifip2p busy ...");
            return reply(CommandReplyCode::PC_STOP_P2P_BUSY, CommandReplyText::PC_STOP_P2P_BUSY);
        }
    }
    if (worker->m_isPrimaryCancel.load()) {
        OSKO_LOG(2, "Now is preconnect_canceling, can not preconnect_connect to other device");
        return reply(CommandReplyCode::PC_CANCELING, CommandReplyText::PC_CANCELING);
    }
    // One compare-and-exchange: of two connects that come together only one goes on; the claim is
    // given back on every way out, a malformed argument included.
    ConnectClaim claim(worker->m_isCanPrimaryConnect);
    if (!claim) {
        CommandReply busy(worker->primaryDeviceType() == StepResultWords::PAD ? CommandReplyCode::PC_STATE_BUSY_PAD
                                                                               : CommandReplyCode::PC_STATE_BUSY_PHONE,
                          CommandReplyText::PC_STATE_BUSY);
        const Step& s = worker->m_step;
        busy.connection_steps = s.getNextStepCode(s.PRIMARY_GET_CONNECT_STATE) +
                                s.getConnectResult(s.PRIMARY_GET_CONNECT_STATE, StepResultWords::BUSY);
        return busy.toJson();
    }
    const std::string deviceId = commandargs::at(argument, 0).get<std::string>();
    OSKO_LOG(2, "preconnect_connect device id %s", forLog(deviceId).c_str());
    const std::size_t count = handlersupport::argumentCount(argument);
    const std::string isAutoConnect = count > 2 ? argument[2].get<std::string>() : std::string();
    if (count > 3) {
        const std::string uniqueId = argument[3].get<std::string>();
        const auto wfd = WfdShare::getInstance();
        wfd->setConnectUniqueId(deviceId, uniqueId);
        wfd->setConnectType(deviceId, "BT");
    }
    const std::string result = runConnectFlow(*worker, deviceId, isAutoConnect);
    claim.release();
    OSKO_LOG(2, "[INTERACTION][CONNSERVER_TO_TARNBOX] connect %s end, strData as %s ...", forLog(deviceId).c_str(),
             result.c_str());
    return result;
}

std::string MsgHandler::onPreconnectPreconnectConnect(nlohmann::json& argument, const CommandContext&) {
    osko::Worker* worker = worker_.load();
    if (!worker) return unknownReply();
    const std::string deviceId = commandargs::at(argument, 0).get<std::string>();
    const auto device = DeviceWaitForPreConnectManager::getInstance()->getDevice(deviceId);
    if (!device) return reply(CommandReplyCode::NOT_FOUND, "preconnect_preconnect-connect device not found");
    bool preconnected = false;
    if (device->isConnected()) {
        // This command connects only a phone it pre-connected itself.
        OSKO_LOG(2, "This device is already preconnect");
    } else {
        preconnected = StrategyDevicePreconnect::addUserPickPreconnectDeviceId(deviceId);
    }
    if (!preconnected) {
        OSKO_LOG(2, "preconnect_preconnect-connect %s failed, leave preconnect_preconnect-connect handler ...",
                 forLog(deviceId).c_str());
        return reply(CommandReplyCode::UNKNOWN, "preconnect_preconnect failed");
    }
    ConnectClaim claim(worker->m_isCanPrimaryConnect);
    if (!claim) return reply(CommandReplyCode::STATE_BUSY, CommandReplyText::STATE_BUSY);
    // The second argument is the connection's unique id; this command passes no auto-connect text.
    if (handlersupport::argumentCount(argument) > 1) {
        WfdShare::getInstance()->setConnectUniqueId(deviceId, argument[1].get<std::string>());
    }
    const std::string result = runConnectFlow(*worker, deviceId, std::string());
    claim.release();
    OSKO_LOG(2, "connect %s end, strData as %s ...", forLog(deviceId).c_str(), result.c_str());
    return result;
}

std::string MsgHandler::onPreconnectStartScan(nlohmann::json&, const CommandContext&) {
    if (!worker_.load()) return unknownReply();
    // The subscribers refresh the list on threads of their own.
    EventPublisher::getInstance().notifySubscribers("DeviceListUpdate");
    const auto manager = DeviceWaitForPreConnectManager::getInstance();
    for (int check = 0; check < kScanChecks && manager->getFarawayDeviceCount() == 0; ++check) {
        platform::current().clock.sleepFor(std::chrono::milliseconds(1000));
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& device : manager->getFarawayDevices()) list.push_back(device->toDeviceListJson());
    CommandReply answer(CommandReplyCode::OK, "preconnect_startScan success");
    answer.data = std::move(list);
    return answer.toJson();
}

std::string MsgHandler::onPreconnectPreconnect(nlohmann::json& argument, const CommandContext&) {
    if (!worker_.load()) return unknownReply();
    const std::string deviceId = commandargs::at(argument, 0).get<std::string>();
    const auto device = DeviceWaitForPreConnectManager::getInstance()->getDevice(deviceId);
    if (!device) return reply(CommandReplyCode::NOT_FOUND, "preconnect_preconnect device not found");
    if (device->isConnected()) {
        OSKO_LOG(2, "This device is already preconnect");
        return reply(CommandReplyCode::OK, "This device is already preconnect");
    }
    return StrategyDevicePreconnect::addUserPickPreconnectDeviceId(deviceId)
               ? reply(CommandReplyCode::OK, "This device preconnect_preconnect success")
               : reply(CommandReplyCode::UNKNOWN, "This device preconnect_preconnect failed");
}

std::string MsgHandler::onPreconnectDisconnect(nlohmann::json& argument, const CommandContext&) {
    OSKO_LOG(2, "preconnect_disconnect device ...");
    LeaveLine leave{"leave preconnect_disconnect handler ..."};
    if (!worker_.load()) return unknownReply();
    const std::string deviceId = commandargs::at(argument, 0).get<std::string>();
    if (const auto device = DeviceWaitForPreConnectManager::getInstance()->getDevice(deviceId);
        device && device->isConnected()) {
        device->disconnectAll();
        if (const auto reporter = ReportDevicesV2::peekInstance()) reporter->update();
    }
    return reply(CommandReplyCode::OK, "preconnect_disconnect success");
}
