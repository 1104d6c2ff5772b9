#include "MsgHandler/MsgHandler.h"

#include <array>

#include "CurrentClientApp.h"
#include "MsgHandler/CommandReply.h"
#include "MsgHandler/HandlerSupport.h"
#include "MsgServer/FramedMessage.h"
#include "Utils/LogMacros.h"
#include "platform/outside_json.h"

namespace {

// A short, printable excerpt of outside text for a log line: request bodies may carry tokens,
// so only the head and tail of a long text are shown, control bytes as ".".
std::string logExcerpt(std::string_view text) {
    constexpr std::size_t kHead = 24;
    constexpr std::size_t kTail = 8;
    std::string out;
    auto append = [&out](std::string_view part) {
        for (const char c : part) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '.' : c;
    };
    if (text.size() <= kHead + kTail) {
        append(text);
    } else {
        append(text.substr(0, kHead));
        out += "****";
        append(text.substr(text.size() - kTail));
    }
    return out;
}

}  // namespace

std::span<const MsgHandler::CommandEntry> MsgHandler::commandTable() {
    // Registration order. A handler is registered by putting its method in its row.
    static constexpr std::array<CommandEntry, 49> kTable{{
        {"QtAgree", "onQtAgree", &MsgHandler::onQtAgree, CommandAccess::User},
        {"QtRefuse", "onQtRefuse", &MsgHandler::onQtRefuse, CommandAccess::User},
        {"UsbAgree", "onUsbAgree", &MsgHandler::onUsbAgree, CommandAccess::User},
        {"UsbRefuse", "onUsbRefuse", &MsgHandler::onUsbRefuse, CommandAccess::User},
        {"queryAll", "onQueryAll", &MsgHandler::onQueryAll, CommandAccess::Anyone},
        {"queryAdapter", "onQueryAdapter", &MsgHandler::onQueryAdapter, CommandAccess::Anyone},
        {"connect", "onConnect", &MsgHandler::onConnect, CommandAccess::User},
        {"startScan", "onStartScan", &MsgHandler::onStartScan, CommandAccess::User},
        {"startScanTarnbox", "onStartScanTarnbox", &MsgHandler::onStartScanTarnbox, CommandAccess::User},
        {"stopScan", "onStopScan", &MsgHandler::onStopScan, CommandAccess::User},
        {"reportNFCConnectResult", "onReportNFCConnectResult", &MsgHandler::onReportNFCConnectResult, CommandAccess::User},
        {"cancelConnect", "onCancelConnect", &MsgHandler::onCancelConnect, CommandAccess::User},
        {"open", "onOpen", &MsgHandler::onOpen, CommandAccess::User},
        {"enable", "onEnable", &MsgHandler::onEnable, CommandAccess::User},
        {"disconnect", "onDisconnect", &MsgHandler::onDisconnect, CommandAccess::User},
        {"queryServiceInfo", "onQueryServiceInfo", &MsgHandler::onQueryServiceInfo, CommandAccess::Anyone},
        {"openWifi", "onOpenWifi", &MsgHandler::onOpenWifi, CommandAccess::User},
        {"startSSDPScan", "onStartSSDPScan", &MsgHandler::onStartSSDPScan, CommandAccess::User},
        {"SSDPQueryAll", "onSSDPQueryAll", &MsgHandler::onSSDPQueryAll, CommandAccess::Anyone},
        {"SSDPQueryAdapter", "onSSDPQueryAdapter", &MsgHandler::onSSDPQueryAdapter, CommandAccess::Anyone},
        {"stopSSDPScan", "onStopSSDPScan", &MsgHandler::onStopSSDPScan, CommandAccess::User},
        {"connectSSDP", "onConnectSSDP", &MsgHandler::onConnectSSDP, CommandAccess::User},
        {"cancelSSDPConnect", "onCancelSSDPConnect", &MsgHandler::onCancelSSDPConnect, CommandAccess::User},
        {"startWifiDirect", "onStartWifiDirect", &MsgHandler::onStartWifiDirect, CommandAccess::User},
        {"stopWifiDirect", "onStopWifiDirect", &MsgHandler::onStopWifiDirect, CommandAccess::User},
        {"usbFastConnect", "onUsbFastConnect", &MsgHandler::onUsbFastConnect, CommandAccess::User},
        {"heartBeat", "onHeartBeat", &MsgHandler::onHeartBeat, CommandAccess::Anyone},
        {"stopNetworkShare", "onStopNetworkShare", &MsgHandler::onStopNetworkShare, CommandAccess::User},
        {"startOskoRelay", "onStartOskoRelay", &MsgHandler::onStartOskoRelay, CommandAccess::User},
        {"stopOskoRelay", "onStopOskoRelay", &MsgHandler::onStopOskoRelay, CommandAccess::User},
        {"RF2RH_BLE_CLIENT_CMD", "onRF2RHBleClientCmd", &MsgHandler::onRF2RHBleClientCmd, CommandAccess::User},
        {"startPingCmd", "onStartPingCmd", &MsgHandler::onStartPingCmd, CommandAccess::Anyone},
        {"stopPingCmd", "onStopPingCmd", &MsgHandler::onStopPingCmd, CommandAccess::Anyone},
        {"sendAppData", "onSendAppData", &MsgHandler::onSendAppData, CommandAccess::User},
        {"preconnect_enterConnectCenter", "onPreconnectEnterConnectCenter", &MsgHandler::onPreconnectEnterConnectCenter, CommandAccess::User},
        {"preconnect_connect", "onPreconnectConnect", &MsgHandler::onPreconnectConnect, CommandAccess::User},
        {"preconnect_cancel", "onPreconnectCancel", &MsgHandler::onPreconnectCancel, CommandAccess::User},
        {"preconnect_startScan", "onPreconnectStartScan", &MsgHandler::onPreconnectStartScan, CommandAccess::User},
        {"preconnect_preconnect", "onPreconnectPreconnect", &MsgHandler::onPreconnectPreconnect, CommandAccess::User},
        {"preconnect_disconnect", "onPreconnectDisconnect", &MsgHandler::onPreconnectDisconnect, CommandAccess::User},
        {"opush", "onOpush", &MsgHandler::onOpush, CommandAccess::User},
        {"connectCenterEventCreate", "onConnectCenterEventCreate", &MsgHandler::onConnectCenterEventCreate, CommandAccess::User},
        {"connectCenterEventReport", "onConnectCenterEventReport", &MsgHandler::onConnectCenterEventReport, CommandAccess::User},
        {"ConnectCenterEventGet", "onConnectCenterEventGet", &MsgHandler::onConnectCenterEventGet, CommandAccess::User},
        {"preconnect_preconnect-connect", "onPreconnectPreconnectConnect", &MsgHandler::onPreconnectPreconnectConnect, CommandAccess::User},
        {"accountChange", "onAccountChange", &MsgHandler::onAccountChange, CommandAccess::User},
        {"getSystemStatus", "onGetSystemStatus", &MsgHandler::onGetSystemStatus, CommandAccess::Anyone},
        {"historyPhoneChange", "onHistoryPhoneChange", &MsgHandler::onHistoryPhoneChange, CommandAccess::User},
        {"getConnectionServiceBaseInfo", "onGetConnectionServiceBaseInfo", &MsgHandler::onGetConnectionServiceBaseInfo, CommandAccess::Anyone},
    }};
    return kTable;
}

MsgHandler::MsgHandler() { InitFunctionMap(); }

MsgHandler::~MsgHandler() { released_.store(true); }

void MsgHandler::InitFunctionMap() {
    for (const CommandEntry& entry : commandTable()) {
        if (!entry.handler) continue;
        const HandlerMethod method = entry.handler;
        registerFunction(
            std::string(entry.command),
            [this, method](nlohmann::json& argument, const CommandContext& context) {
                return (this->*method)(argument, context);
            },
            entry.access);
    }
}

std::string MsgHandler::refusalReply(std::string_view command) {
    // The commands whose failure reply says more than "UNKNOWN".
    static constexpr struct {
        std::string_view command;
        int code;
        std::string_view message;
    } kOwnFailure[] = {
        {"connect", CommandReplyCode::UNKNOWN, "error message, unknow"},
        {"stopNetworkShare", CommandReplyCode::UNKNOWN, "stopNetworkShare failed"},
        {"startOskoRelay", CommandReplyCode::FAILED, "startOskoRelay failed"},
        {"stopOskoRelay", CommandReplyCode::UNKNOWN, "stopOskoRelay failed or oskorelay is not running!"},
        {"RF2RH_BLE_CLIENT_CMD", CommandReplyCode::BLE_CLIENT_CMD_FAILED, "RF2RH_BLE_CLIENT_CMD failed"},
        {"preconnect_preconnect", CommandReplyCode::UNKNOWN, "preconnect_preconnect failed"},
        {"connectCenterEventCreate", CommandReplyCode::UNKNOWN, "created failed"},
        {"connectCenterEventReport", CommandReplyCode::UNKNOWN, "report failed"},
        {"ConnectCenterEventGet", CommandReplyCode::UNKNOWN, "get failed"},
        {"startSSDPScan", CommandReplyCode::UNKNOWN, "SSDP Init fail."},
        {"stopSSDPScan", CommandReplyCode::UNKNOWN, "Init SSDP fail."},
    };
    for (const auto& own : kOwnFailure) {
        if (own.command == command) return CommandReply(own.code, std::string(own.message)).toJson();
    }
    return handlersupport::unknownReply();
}

void MsgHandler::setWorker(osko::Worker* worker) { worker_.store(worker); }

void MsgHandler::registerFunction(const std::string& name, CommandHandler handler, CommandAccess access) {
    if (name.empty() || !handler) return;
    if (functions_.try_emplace(name, std::move(handler)).second) access_.emplace(name, access);
}

bool MsgHandler::buildReply(const std::string& reply, std::string& framed) { return FramedMessage::write(reply, framed); }

DispatchResult MsgHandler::Start(const std::string& body, std::string& reply, const RequestCaller& caller) {
    if (body.empty()) return DispatchResult::Failure;
    const std::optional<std::string_view> payload = FramedMessage::read(body);
    if (!payload) {
        OSKO_LOG(2, "Irrlegal input data:%s", logExcerpt(body).c_str());
        return DispatchResult::Failure;
    }
    nlohmann::json request = platform::outsidejson::parseOrDiscard(*payload);
    if (request.is_discarded()) {
        OSKO_LOG(2, "request is not valid JSON (%zu bytes), no reply", payload->size());
        return DispatchResult::NoReply;
    }
    if (!request.is_object()) {
        OSKO_LOG(2, "request is not a JSON object, no reply");
        return DispatchResult::NoReply;
    }
    const auto cmd = request.find("cmd");
    const auto name = cmd != request.end() ? cmd : request.find("event");
    if (name == request.end() || !name->is_string()) {
        OSKO_LOG(2, "request names no command, no reply");
        return DispatchResult::NoReply;
    }
    const std::string command = name->get<std::string>();

    CommandContext context;
    context.caller = &caller;
    const auto handler = functions_.find(command);
    // A request the command does not take from its caller changes nothing, the client kind included.
    if (handler != functions_.end() && access_.at(command) == CommandAccess::User &&
        !handlersupport::callerActsForUser(context, command.c_str())) {
        const std::string refused = refusalReply(command);
        return buildReply(refused, reply) ? DispatchResult::Reply : DispatchResult::Failure;
    }
    if (const auto app = request.find("app"); app != request.end() && app->is_string()) {
        context.clientKind = app->get<std::string>();
    }
    CurrentClientApp::set(context.clientKind);

    nlohmann::json& argument = request.contains("param") ? request["param"] : request["args"];

    if (handler == functions_.end()) {
        OSKO_LOG(2, "no handler for command %s", logExcerpt(command).c_str());
        return DispatchResult::Failure;
    }
    std::string text;
    try {
        text = handler->second(argument, context);
    } catch (const std::exception& e) {
        OSKO_LOG(2, "command %s failed: %s, no reply", logExcerpt(command).c_str(), e.what());
        return DispatchResult::NoReply;
    } catch (...) {
        OSKO_LOG(2, "command %s failed, no reply", logExcerpt(command).c_str());
        return DispatchResult::NoReply;
    }
    if (!buildReply(text, reply)) return DispatchResult::Failure;
    return DispatchResult::Reply;
}

// ---- query commands ----

std::string MsgHandler::onHeartBeat(nlohmann::json& /*argument*/, const CommandContext& /*context*/) {
    OSKO_LOG(2, " http HeartBeat");
    const CommandReply reply = worker_.load() ? CommandReply(CommandReplyCode::OK, "http Alive")
                                              : CommandReply(CommandReplyCode::UNKNOWN, CommandReplyText::UNKNOWN);
    OSKO_LOG(2, "leave heartBeat handler ...");
    return reply.toJson();
}
