#include <nlohmann/json.hpp>

#include "Constants.h"
#include "EventManager.h"
#include "GeneralEvent.h"
#include "MsgHandler/BusyMark.h"
#include "MsgHandler/CommandArgs.h"
#include "MsgHandler/CommandReply.h"
#include "MsgHandler/HandlerSupport.h"
#include "MsgHandler/MsgHandler.h"
#include "NamedWin32Events.h"
#include "NetworkInteraction.h"
#include "UsbAllowedWindow.h"
#include "UsbFastConnection.h"
#include "Utils/JsonInt.h"
#include "Utils/LogMacros.h"
#include "Worker.h"

namespace {

std::string noWorker() { return handlersupport::unknownReply(); }

// The usage event of a prompt answer; agree and refuse report the same record.
void reportPromptAnswer() {
    const std::string record = nlohmann::json::array(
        {{{"eventId", BuryPointIds::CONNECT_PROMPT_ANSWERED}, {"params", {{"click", 1}}}, {"type", 1}}}).dump();
    if (osko::NetworkInteraction::sendBuryPoint(record)) OSKO_LOG(2, "sendBuryPoint success");
}

}  // namespace

bool handlersupport::callerActsForUser(const CommandContext& context, const char* command) {
    const auto caller = context.callerUid();
    const CallerVerdict verdict = judgeCaller(caller);
    if (verdict == CallerVerdict::User) return true;
    if (verdict == CallerVerdict::SessionsUnknown) {
        OSKO_LOG(3, "%s refused: it came from account %u, and who is at the console is not known: the user sessions "
                 "were not read yet",
                 command, *caller);
    } else if (caller) {
        OSKO_LOG(3, "%s refused: it came from account %u, not from the user at the console", command, *caller);
    } else {
        OSKO_LOG(3, "%s refused: the account it came from cannot be told", command);
    }
    return false;
}

bool handlersupport::consentAnswerTaken(ConsentKind kind, const CommandContext& context, const char* command) {
    if (!consentPromptOpen(kind)) {
        // Only the user's own programs get this far (the dispatcher turned the others away), and
        // the user who just answered looks in the log for why it did not count: written each time,
        // not held back as a repeat of the last such answer.
        OSKO_LOG_EACH_TIME(3, "%s refused: no %s prompt waits for an answer", command,
                           kind == ConsentKind::Usb ? "USB" : "connection");
        return false;
    }
    return callerActsForUser(context, command);
}

std::string MsgHandler::onQtAgree(nlohmann::json& argument, const CommandContext& context) {
    OSKO_LOG(2, "enter QtAgree handler ...");
    osko::Worker* worker = worker_.load();
    if (!worker || !handlersupport::consentAnswerTaken(ConsentKind::Connect, context, "QtAgree")) {
        OSKO_LOG(2, "leave QtAgree handler ...");
        return noWorker();
    }
    nlohmann::json answer = {{"autoConnect", false}};
    const nlohmann::json& a0 = commandargs::at(argument, 0);
    if (!a0.is_null()) {
        const bool autoConnect = a0.get<std::string>() == "true";
        answer["autoConnect"] = autoConnect;
        OSKO_LOG(2, "autoConnect: %d!", autoConnect ? 1 : 0);
        worker->m_autoConnect.exchange(autoConnect);
    }
    answer["Qt_Agree"] = true;
    if (auto event = EventManager::getInstance().getEvent("ALLOWWINDOWEVENT")) {
        const std::string text = answer.dump();
        event->setStrData(text);
        OSKO_LOG(2, "user agree to connect as: %s...", text.c_str());
        event->setEnable();
    }
    // The answer bytes are written before the waiter of "ALLOW_EVENT" is woken.
    worker->m_allowResult.exchange(true);
    if (auto allow = ALLOW_EVENT()) allow->set();
    reportPromptAnswer();
    OSKO_LOG(2, "leave QtAgree handler ...");
    return CommandReply(CommandReplyCode::OK, "Close").toJson();
}

std::string MsgHandler::onQtRefuse(nlohmann::json&, const CommandContext& context) {
    OSKO_LOG(2, "enter QtRefuse handler ...");
    osko::Worker* worker = worker_.load();
    if (!worker || !handlersupport::consentAnswerTaken(ConsentKind::Connect, context, "QtRefuse")) {
        OSKO_LOG(2, "leave QtRefuse handler ...");
        return noWorker();
    }
    worker->m_autoConnect.exchange(false);
    worker->m_allowResult.exchange(false);
    if (auto allow = ALLOW_EVENT()) allow->set();
    if (auto event = EventManager::getInstance().getEvent("ALLOWWINDOWEVENT")) {
        const std::string text = nlohmann::json{{"Qt_Refuse", true}, {"autoConnect", false}}.dump();
        event->setStrData(text);
        OSKO_LOG(2, "window Refuse as: %s...", text.c_str());
        event->setEnable();
    }
    reportPromptAnswer();
    OSKO_LOG(2, "leave QtRefuse handler ...");
    return CommandReply(CommandReplyCode::OK, "Refuse").toJson();
}

std::string MsgHandler::onUsbAgree(nlohmann::json&, const CommandContext& context) {
    OSKO_LOG(2, "enter UsbAgree handler ...");
    if (!worker_.load() || !handlersupport::consentAnswerTaken(ConsentKind::Usb, context, "UsbAgree")) {
        OSKO_LOG(2, "leave UsbAgree handler ...");
        return noWorker();
    }
    // The flag, then the text of "USBALLOWWINDOWEVENT", which the USB prompt polls (the event is
    // not signalled).
    usbAllowedWindow().answer(true);
    OSKO_LOG(2, "leave UsbAgree handler ...");
    return CommandReply(CommandReplyCode::OK, "Close").toJson();
}

std::string MsgHandler::onUsbFastConnect(nlohmann::json&, const CommandContext&) {
    OSKO_LOG(2, "enter usbFastConnect handler ...");
    osko::Worker* worker = worker_.load();
    if (!worker) {
        OSKO_LOG(2, "leave usbFastConnect handler ...");
        return noWorker();
    }
    // Only the one phone plugged in that offers the fast connection; without the prompt, since the
    // client that asks has asked its user (the command is taken only from the user at the console
    // or the service's own account). An attempt queued behind the phone's own prompt does not run
    // when the user did not agree there.
    std::string deviceId;
    const std::size_t count = UsbFastConnection::mtpDeviceCount(&deviceId);
    if (count == 1) {
        OSKO_LOG(2, "usbFastConnect success, mtpDevice.size() is: %d", static_cast<int>(count));
        UsbFastConnection::startAttempt(deviceId, worker, false);
    } else {
        OSKO_LOG(2, "usbFastConnect failed, mtpDevice.size() is: %d", static_cast<int>(count));
    }
    OSKO_LOG(2, "leave usbFastConnect handler ...");
    return CommandReply(CommandReplyCode::OK, "usbFastConnect").toJson();
}

std::string MsgHandler::onReportNFCConnectResult(nlohmann::json& argument, const CommandContext&) {
    osko::Worker* worker = worker_.load();
    if (!worker) {
        OSKO_LOG(2, "leave reportNFCConnectResult handler ...");
        return noWorker();
    }
    BusyMark mark(busyReportNFCConnectResult_);
    if (!mark.claimed()) {
        OSKO_LOG(2, "leave reportNFCConnectResult handler ...");
        return CommandReply(CommandReplyCode::STATE_BUSY, CommandReplyText::STATE_BUSY).toJson();
    }
    // A malformed number raises a JSON error: no reply, and the mark is cleared on the way out.
    const int result = osko::jsonint::toInt(commandargs::at(argument, 0));
    const int seqNo = osko::jsonint::toInt(commandargs::at(argument, 1));
    worker->setNfcConnectionEvent(result, seqNo);
    OSKO_LOG(2, "reportConnectResult ...seqNo:%d, result:%d", seqNo, result);
    if (auto event = EventManager::getInstance().getEvent("FrontendConnectDevice")) {
        event->setStrData(nlohmann::json{{"connectResult", result}, {"seqNo", seqNo}}.dump());
        event->setEnable();
        OSKO_LOG(2, "reportConnectResult ...seqNo:%d, result:%d", seqNo, result);
    } else {
        OSKO_LOG(2, "未找到此连接事件");
    }
    OSKO_LOG(2, "leave reportNFCConnectResult handler ...");
    return CommandReply(CommandReplyCode::OK, "ok").toJson();
}
