#include <nlohmann/json.hpp>

#include "ConnectStateFlags.h"
#include "DeviceHandler/WlanDeviceObservers.h"
#include "MsgHandler/CommandArgs.h"
#include "MsgHandler/CommandReply.h"
#include "MsgHandler/HandlerSupport.h"
#include "MsgHandler/MsgHandler.h"
#include "SSDPSocket/oskoAdapterManager.h"
#include "Utils/LogMacros.h"
#include "WlanDevicesManager.h"
#include "Worker.h"
#include "platform/outside_json.h"

namespace {

// The refusals of a LAN connect carry the first step of the attempt.
std::string lanRefusal(osko::Worker& worker, int code, const std::string& message) {
    CommandReply r(code, message);
    r.connection_steps = worker.m_step.getNextStepCode(worker.m_step.WLAN_GET_CONNECT_STATE) +
                         worker.m_step.getConnectResult(worker.m_step.WLAN_GET_CONNECT_STATE, "FAILED");
    return r.toJson();
}

}  // namespace

std::string MsgHandler::onConnectSSDP(nlohmann::json& argument, const CommandContext&) {
    OSKO_LOG(2, "Enter SSDP connect process");
    osko::Worker* worker = worker_.load();
    if (!worker) {
        OSKO_LOG(2, "leave connectSSDP handler ...");
        return handlersupport::unknownReply();
    }
    if (worker->m_isCanceling.load()) {
        OSKO_LOG(2, " now is canceling, can not connect to other device");
        OSKO_LOG(2, "leave connectSSDP handler ...");
        return lanRefusal(*worker, CommandReplyCode::PC_CANCELING, CommandReplyText::PC_CANCELING);
    }
    // Read the phone before the Worker is claimed, so a malformed request leaves it idle.
    const std::string phone = commandargs::at(argument, 0).get<std::string>();
    bool idle = true;
    if (!worker->m_isCanConnectDevice.compare_exchange_strong(idle, false)) {
        OSKO_LOG(2, "leave connectSSDP handler ...");
        return lanRefusal(*worker,
                          worker->getConnectDeviceType() == 1 ? CommandReplyCode::PC_STATE_BUSY_PAD
                                                              : CommandReplyCode::PC_STATE_BUSY_PHONE,
                          CommandReplyText::PC_STATE_BUSY);
    }
    // Claimed: the watchdog counts from here, as for any attempt. Given back on every way out,
    // an exception of the attempt included.
    worker->SetIsCanConnectDeivce(false);
    struct GiveBack {
        osko::Worker* worker;
        ~GiveBack() {
            if (worker) worker->SetIsCanConnectDeivce(true);
        }
    } giveBack{worker};
    // Only a cancel made during this attempt counts (the service's stop, whenever it came).
    worker->m_cancelSsdpConnect.exchange(ConnectStateFlags::getInstance().serviceStopping());
    OSKO_LOG(2, "SSDP connect to %s ...", handlersupport::forLog(phone).c_str());
    std::string reply;
    if (!oskoAdapterManager::getInstance()->hasAdapters()) {
        CommandReply r(CommandReplyCode::UNKNOWN, CommandReplyText::UNKNOWN);
        r.connection_steps = "";
        reply = r.toJson();
    } else {
        reply = worker->connectSSDP(phone);
        if (worker->m_cancelSsdpConnect.load()) {
            OSKO_LOG(2, "connect %s cancel ... \n", handlersupport::forLog(phone).c_str());
            const nlohmann::json done = platform::outsidejson::parseOrDiscard(reply);
            CommandReply r(CommandReplyCode::CANCEL, CommandReplyText::CANCEL);
            r.connection_steps = done.is_object() && done.contains("connection_steps") && done["connection_steps"].is_string()
                                     ? done["connection_steps"].get<std::string>()
                                     : std::string();
            reply = r.toJson();
        } else {
            OSKO_LOG(2, "connect %s end ...", handlersupport::forLog(phone).c_str());
            worker->postWorkerMessage(osko::Worker::kMsgConnectDone, 0, 0);
        }
    }
    giveBack.worker = nullptr;
    worker->SetIsCanConnectDeivce(true);
    OSKO_LOG(2, "leave connectSSDP handler ...");
    return reply;
}

std::string MsgHandler::onCancelSSDPConnect(nlohmann::json&, const CommandContext&) {
    OSKO_LOG(2, "Cancel the SSDP connecting to a device...");
    osko::Worker* worker = worker_.load();
    if (!worker) {
        OSKO_LOG(2, "leave cancelSSDPConnect handler ...");
        return handlersupport::unknownReply();
    }
    worker->m_isCanceling.exchange(true);
    const std::string reply = worker->cancelSSDPConnect();
    worker->m_isCanceling.exchange(false);
    OSKO_LOG(2, "cancelConnect enter mutex ...");
    OSKO_LOG(2, "leave cancelSSDPConnect handler ...");
    return reply.empty() ? handlersupport::unknownReply() : reply;
}

std::string MsgHandler::onStartSSDPScan(nlohmann::json&, const CommandContext&) {
    OSKO_LOG(2, "Start SSDP scanning phones...");
    bool wiredHasAddress = false;
    if (!osko::Utils::hasWlanInterface() && !osko::Utils::isWiredNetConnected(wiredHasAddress)) {
        OSKO_LOG(2, "leave startSSDPScan handler ...");
        return CommandReply(CommandReplyCode::NOT_FOUND, "Wifi adapter or Wired adapter not_found").toJson();
    }
    if (!oskoAdapterManager::getInstance()->hasAdapters()) {
        lanScan_.exchange(0);
        OSKO_LOG(2, "leave startSSDPScan handler ...");
        return CommandReply(CommandReplyCode::UNKNOWN, "SSDP Init fail.").toJson();
    }
    // A new search starts from an empty list, and the PC suite is told so.
    WlanDevicesManager::getInstance()->clearDevices();
    WlanDeviceObservers().notifyAll();
    lanScan_.exchange(1);
    OSKO_LOG(2, "leave startSSDPScan handler ...");
    return CommandReply(CommandReplyCode::OK, "").toJson();
}

std::string MsgHandler::onStopSSDPScan(nlohmann::json&, const CommandContext&) {
    OSKO_LOG(2, "Stop the SSDP scanning...");
    if (lanScan_.load() == 0) {
        OSKO_LOG(2, "leave stopSSDPScan handler ...");
        return CommandReply(CommandReplyCode::OK, "").toJson();
    }
    lanScan_.exchange(0);
    if (!oskoAdapterManager::getInstance()->hasAdapters()) {
        OSKO_LOG(2, "leave stopSSDPScan handler ...");
        return CommandReply(CommandReplyCode::UNKNOWN, "Init SSDP fail.").toJson();
    }
    OSKO_LOG(2, "[SSDPSocket::cancelSSDPScan] cancelSSDPScan end ...");
    if (osko::Utils::hasWlanInterface()) WlanDevicesManager::getInstance()->clearDevices();
    OSKO_LOG(2, "leave stopSSDPScan handler ...");
    return CommandReply(CommandReplyCode::OK, "ok").toJson();
}

std::string MsgHandler::onSSDPQueryAll(nlohmann::json&, const CommandContext&) {
    OSKO_LOG(2, "Query all SSDP devices...");
    osko::Worker* worker = worker_.load();
    if (worker && oskoAdapterManager::getInstance()->hasAdapters()) {
        std::string reply;
        worker->queryAllSSDP(reply);
        if (!reply.empty()) {
            OSKO_LOG(2, "leave SSDPQueryAll handler ...");
            return reply;
        }
    }
    OSKO_LOG(2, "leave SSDPQueryAll handler ...");
    return handlersupport::notFoundReply();
}

std::string MsgHandler::onSSDPQueryAdapter(nlohmann::json&, const CommandContext&) {
    OSKO_LOG(2, "Query adapter info...");
    if (!oskoAdapterManager::getInstance()->hasAdapters()) {
        OSKO_LOG(2, "leave SSDPQueryAdapter handler ...");
        return handlersupport::notFoundReply();
    }
    std::string reply;
    {
        std::lock_guard lock(mutex_);
        int channel = 0;
        CommandReply r(CommandReplyCode::OK, "");
        r.data = nlohmann::json{{"wlan", osko::Utils::hasWlanInterface()}, {"wlan_enable", osko::Utils::enableWifi(channel)}};
        reply = r.toJson();
    }
    OSKO_LOG(2, "leave SSDPQueryAdapter handler ...");
    return reply;
}
