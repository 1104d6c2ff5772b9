#include "MsgHandler/MsgHandler.h"

#include <array>

#include "CurrentClientApp.h"
#include "MsgHandler/CommandReply.h"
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
        {"QtAgree", "onQtAgree", &MsgHandler::onQtAgree},
        {"QtRefuse", "onQtRefuse", &MsgHandler::onQtRefuse},
        {"UsbAgree", "onUsbAgree", &MsgHandler::onUsbAgree},
        {"UsbRefuse", "onUsbRefuse", &MsgHandler::onUsbRefuse},
        {"queryAll", "onQueryAll", &MsgHandler::onQueryAll},
        {"queryAdapter", "onQueryAdapter", &MsgHandler::onQueryAdapter},
        {"connect", "onConnect", &MsgHandler::onConnect},
        {"startScan", "onStartScan", &MsgHandler::onStartScan},
        {"startScanTarnbox", "onStartScanTarnbox", &MsgHandler::onStartScanTarnbox},
        {"stopScan", "onStopScan", &MsgHandler::onStopScan},
        {"reportNFCConnectResult", "onReportNFCConnectResult", &MsgHandler::onReportNFCConnectResult},
        {"cancelConnect", "onCancelConnect", &MsgHandler::onCancelConnect},
        {"open", "onOpen", &MsgHandler::onOpen},
        {"enable", "onEnable", &MsgHandler::onEnable},
        {"disconnect", "onDisconnect", &MsgHandler::onDisconnect},
        {"queryServiceInfo", "onQueryServiceInfo", &MsgHandler::onQueryServiceInfo},
        {"openWifi", "onOpenWifi", &MsgHandler::onOpenWifi},
        {"startSSDPScan", "onStartSSDPScan", &MsgHandler::onStartSSDPScan},
        {"SSDPQueryAll", "onSSDPQueryAll", &MsgHandler::onSSDPQueryAll},
        {"SSDPQueryAdapter", "onSSDPQueryAdapter", &MsgHandler::onSSDPQueryAdapter},
        {"stopSSDPScan", "onStopSSDPScan", &MsgHandler::onStopSSDPScan},
        {"connectSSDP", "onConnectSSDP", &MsgHandler::onConnectSSDP},
        {"cancelSSDPConnect", "onCancelSSDPConnect", &MsgHandler::onCancelSSDPConnect},
        {"startWifiDirect", "onStartWifiDirect", &MsgHandler::onStartWifiDirect},
        {"stopWifiDirect", "onStopWifiDirect", &MsgHandler::onStopWifiDirect},
        {"usbFastConnect", "onUsbFastConnect", &MsgHandler::onUsbFastConnect},
        {"heartBeat", "onHeartBeat", &MsgHandler::onHeartBeat},
        {"stopNetworkShare", "onStopNetworkShare", &MsgHandler::onStopNetworkShare},
        {"startOskoRelay", "onStartOskoRelay", &MsgHandler::onStartOskoRelay},
        {"stopOskoRelay", "onStopOskoRelay", &MsgHandler::onStopOskoRelay},
        {"RF2RH_BLE_CLIENT_CMD", "onRF2RHBleClientCmd", &MsgHandler::onRF2RHBleClientCmd},
        {"startPingCmd", "onStartPingCmd", &MsgHandler::onStartPingCmd},
        {"stopPingCmd", "onStopPingCmd", &MsgHandler::onStopPingCmd},
        {"sendAppData", "onSendAppData", &MsgHandler::onSendAppData},
        {"preconnect_enterConnectCenter", "onPreconnectEnterConnectCenter", &MsgHandler::onPreconnectEnterConnectCenter},
        {"preconnect_connect", "onPreconnectConnect", &MsgHandler::onPreconnectConnect},
        {"preconnect_cancel", "onPreconnectCancel", &MsgHandler::onPreconnectCancel},
        {"preconnect_startScan", "onPreconnectStartScan", &MsgHandler::onPreconnectStartScan},
        {"preconnect_preconnect", "onPreconnectPreconnect", &MsgHandler::onPreconnectPreconnect},
        {"preconnect_disconnect", "onPreconnectDisconnect", &MsgHandler::onPreconnectDisconnect},
        {"opush", "onOpush", &MsgHandler::onOpush},
        {"connectCenterEventCreate", "onConnectCenterEventCreate", &MsgHandler::onConnectCenterEventCreate},
        {"connectCenterEventReport", "onConnectCenterEventReport", &MsgHandler::onConnectCenterEventReport},
        {"ConnectCenterEventGet", "onConnectCenterEventGet", &MsgHandler::onConnectCenterEventGet},
        {"preconnect_preconnect-connect", "onPreconnectPreconnectConnect", &MsgHandler::onPreconnectPreconnectConnect},
        {"accountChange", "onAccountChange", &MsgHandler::onAccountChange},
        {"getSystemStatus", "onGetSystemStatus", &MsgHandler::onGetSystemStatus},
        {"historyPhoneChange", "onHistoryPhoneChange", &MsgHandler::onHistoryPhoneChange},
        {"getConnectionServiceBaseInfo", "onGetConnectionServiceBaseInfo", &MsgHandler::onGetConnectionServiceBaseInfo},
    }};
    return kTable;
}

MsgHandler::MsgHandler() { InitFunctionMap(); }

MsgHandler::~MsgHandler() { released_.store(true); }

void MsgHandler::InitFunctionMap() {
    for (const CommandEntry& entry : commandTable()) {
        if (!entry.handler) continue;
        const HandlerMethod method = entry.handler;
        registerFunction(std::string(entry.command),
                         [this, method](nlohmann::json& argument, const CommandContext& context) {
                             return (this->*method)(argument, context);
                         });
    }
}

void MsgHandler::setWorker(osko::Worker* worker) { worker_.store(worker); }

void MsgHandler::registerFunction(const std::string& name, CommandHandler handler) {
    if (name.empty() || !handler) return;
    functions_.try_emplace(name, std::move(handler));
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
    if (const auto app = request.find("app"); app != request.end() && app->is_string()) {
        context.clientKind = app->get<std::string>();
    }
    CurrentClientApp::set(context.clientKind);

    nlohmann::json& argument = request.contains("param") ? request["param"] : request["args"];

    const auto handler = functions_.find(command);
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
