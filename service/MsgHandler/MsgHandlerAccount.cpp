// Commands that carry what the PC suite knows: the signed-in account, the push service's messages,
// the user's refusal of a USB connection, texts for same-account phones, and the connection
// center's entry and cancel.

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "ConnectCenter/GatewayServer.h"
#include "DeviceHandler/BleDeviceV2.h"
#include "DeviceHandler/BleDevicesManagerV2.h"
#include "DeviceHandler/bledevice.h"
#include "EventManager.h"
#include "EventNotify/EventPublisher.h"
#include "GeneralEvent.h"
#include "MsgHandler/CommandArgs.h"
#include "MsgHandler/CommandReply.h"
#include "MsgHandler/HandlerSupport.h"
#include "MsgHandler/MsgHandler.h"
#include "MsgHandler/EventRecords.h"
#include "NetworkInteraction.h"
#include "PreConnect/PreConnectLog.h"
#include "PreConnect/StrategyDevicePreconnect.h"
#include "Sqlite3/DatabaseContent.h"
#include "Utils/JsonInt.h"
#include "Utils/LogMacros.h"
#include "UsbAllowedWindow.h"
#include "Worker.h"
#include "platform/outside_json.h"

using handlersupport::forLog;
using handlersupport::LeaveLine;
using handlersupport::unknownReply;

namespace {

// An element of the four account texts: nullopt for null, else the text (a JSON type error for
// anything else, before anything is changed).
std::optional<std::string> optionalText(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}

// A PC client's event record to the connection center: read from the argument object, made the
// signed-in account's (whatever the client sent as "userId"), sent.
template <typename Record>
std::string forwardEventRecord(const nlohmann::json& argument, bool (GatewayServer::*send)(const Record&),
                               const char* sent, const char* failed) {
    if (!argument.is_object()) return CommandReply(CommandReplyCode::UNKNOWN, "Parameter error").toJson();
    Record record = argument.get<Record>();
    record.userId = DatabaseContent::getInstance()->snapshot().openId;
    const bool ok = (GatewayServer::getInstance().get()->*send)(record);
    return CommandReply(ok ? CommandReplyCode::OK : CommandReplyCode::UNKNOWN, ok ? sent : failed).toJson();
}

}  // namespace

std::string MsgHandler::pushEventPhoneId(const std::string& businessId) {
    // The first four bytes as two lower-case hex digits each; a shorter id gives what it has.
    std::string id;
    for (std::size_t i = 0; i < businessId.size() && i < 4; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(businessId[i]));
        id += hex;
    }
    return id;
}

std::string MsgHandler::onAccountChange(nlohmann::json& argument, const CommandContext&) {
    OSKO_LOG(2, "account change ...");
    LeaveLine leave{"leave accountChange handler ..."};
    if (!worker_.load()) return unknownReply();

    const std::size_t count = handlersupport::argumentCount(argument);
    std::optional<std::string> openId, token, account, storageDir;
    if (count == 4) {
        openId = optionalText(argument[0]);
        token = optionalText(argument[1]);
        account = optionalText(argument[2]);
        storageDir = optionalText(argument[3]);
    } else {
        OSKO_LOG(4, "account change param error!");
    }

    const auto content = DatabaseContent::getInstance();
    std::string before, after;
    bool signedIn = false;
    content->modify([&](DatabaseContent::Record& r) {
        before = r.openId;
        if (openId) r.openId = *openId;
        if (token) r.token = *token;
        if (account) r.account = *account;
        if (storageDir) r.storageDir = *storageDir;
        if (r.account.size() > 10) osko::Utils::shortenAccount(r.account);
        if (r.previousStorageDir != r.storageDir) {
            r.previousStorageDir = r.latestStorageDir;
            r.latestStorageDir = r.storageDir;
        }
        after = r.openId;
        signedIn = before.empty() && !after.empty();
        if (signedIn) {
            r.lastOpenId = r.openId;
            r.lastToken = r.token;
        }
    });
    if (signedIn) {
        DatabaseContent::sendQueryClientId(after);
        EventPublisher::getInstance().notifySubscribers("AccountChangeEvent");
    } else if (!before.empty() && !after.empty()) {
        EventPublisher::getInstance().notifySubscribers("TarnboxEvent");
    } else {
        EventPublisher::getInstance().notifySubscribers("AccountChangeEvent");
    }
    return CommandReply(CommandReplyCode::OK, "accountChange success").toJson();
}

std::string MsgHandler::onOpush(nlohmann::json& argument, const CommandContext&) {
    OSKO_LOG(2, "Enter opush message ...");
    LeaveLine leave{"leave opush handler ..."};
    // A missing or non-text "data" is a JSON type error: the request ends without a reply.
    const std::string data = argument.at("data").get<std::string>();
    if (data.empty()) return CommandReply(CommandReplyCode::UNKNOWN, "recv opush data is null").toJson();
    OSKO_LOG(2, "Recv opush data: %s ", forLog(data).c_str());
    const nlohmann::json message = platform::outsidejson::parse(data);
    const std::string cmd = message.at("cmd").get<std::string>();
    if (cmd == "MQTT_CONNECT_SERVER_SUCCESS" || cmd == "QUERY_CLIENT_ID") {
        const nlohmann::json exdata = platform::outsidejson::parse(message.at("exdata").get<std::string>());
        const std::string clientId = exdata.at("clientId").get<std::string>();
        DatabaseContent::getInstance()->modify([&](DatabaseContent::Record& r) { r.clientId = clientId; });
    } else if (cmd == "MQTT_SUBSCRIBE_MSG_ARRIVED") {
        const nlohmann::json event = platform::outsidejson::parse(message.at("exdata").get<std::string>());
        const int type = osko::jsonint::toInt(event.at("type"));
        switch (type) {
            case 1: EventPublisher::getInstance().notifySubscribers("DeviceListUpdate"); break;
            case 2: EventPublisher::getInstance().notifySubscribers("DeviceInfoReport"); break;
            case 4: handlePushConnectRequest(event); break;
            default: OSKO_LOG(2, " Unhandled event = %d ", type); break;
        }
    }
    return CommandReply(CommandReplyCode::OK, "recv opush data success").toJson();
}

void MsgHandler::handlePushConnectRequest(const nlohmann::json& event) {
    const nlohmann::json& ext = event.at("ext");
    const std::string businessId = ext.at("businessId").get<std::string>();
    const std::string phoneId = pushEventPhoneId(businessId);
    const std::string eventId = event.at("eventId").get<std::string>();
    std::string connectType = "0";
    if (ext.is_object()) {
        if (const auto t = ext.find("connectType"); t != ext.end() && t->is_string()) connectType = t->get<std::string>();
    }
    EventReportRecord report;
    report.userId = DatabaseContent::getInstance()->snapshot().openId;
    report.ext = {{"eventId", eventId}};
    report.eventId = eventId;
    if (connectType == "PreConnect") {
        OSKO_LOG(2, "start preConnect by opush message");
        OSKO_LOG(2, "Preconnect device by user choose, device external id %s,internal id: %s", forLog(businessId).c_str(),
                 phoneId.c_str());
        // Blocks until the pre-connect has ended (bounded).
        if (StrategyDevicePreconnect::preconnectDeviceByDeviceId(phoneId)) {
            report.status = 1;
            report.retCode = 0;
        } else {
            report.status = 2;
            report.retCode = 20000;
            report.retMsg = "Preconnect failed";
        }
    } else {
        const nlohmann::json request = {{"deviceId", phoneId}, {"eventId", eventId}, {"requestSource", "opush"}};
        nlohmann::json result;
        osko::NetworkInteraction::ConnectDevice(request, result);
        const auto code = result.find("code");
        const bool success = code != result.end() && code->is_number_integer() && code->get<std::int64_t>() == 0;
        report.status = success ? 1 : 2;
        // The PC suite's own code travels as the result code (20000 when it gave none).
        report.retCode = code != result.end() && code->is_number_integer()
                             ? static_cast<std::uint32_t>(code->get<std::int64_t>())
                             : 20000u;
        if (const auto reason = result.find("reason"); reason != result.end() && reason->is_string()) {
            report.retMsg = reason->get<std::string>();
        }
    }
    OSKO_LOG(2, "opush event report %s", preconnectlog::masked(nlohmann::json(report)).c_str());
    if (!GatewayServer::getInstance()->eventReport(report)) OSKO_LOG(2, "Event reporting failed");
}

std::string MsgHandler::onConnectCenterEventCreate(nlohmann::json& argument, const CommandContext&) {
    OSKO_LOG(2, "connectCenterEventCreate Recv data: %s", forLog(preconnectlog::masked(argument)).c_str());
    return forwardEventRecord<EventCreateRecord>(argument, &GatewayServer::eventCreate, "created successfully",
                                                 "created failed");
}

std::string MsgHandler::onConnectCenterEventGet(nlohmann::json& argument, const CommandContext&) {
    OSKO_LOG(2, "ConnectCenterEventGet Recv data: %s", forLog(preconnectlog::masked(argument)).c_str());
    // A missing or non-text "eventId" is a JSON type error: the request ends without a reply.
    const std::string eventId = argument.at("eventId").get<std::string>();
    if (eventId.empty()) return CommandReply(CommandReplyCode::UNKNOWN, "Parameter error").toJson();
    EventRecord record;
    if (!GatewayServer::getInstance()->eventGet(eventId, record)) {
        return CommandReply(CommandReplyCode::UNKNOWN, "get failed").toJson();
    }
    CommandReply reply(CommandReplyCode::OK, "get successfully");
    reply.data = nlohmann::json(record);
    return reply.toJson();
}

std::string MsgHandler::onConnectCenterEventReport(nlohmann::json& argument, const CommandContext&) {
    OSKO_LOG(2, "connectCenterEventReport Recv data: %s", forLog(preconnectlog::masked(argument)).c_str());
    LeaveLine leave{"leave connectCenterEventReport handler ..."};
    return forwardEventRecord<EventReportRecord>(argument, &GatewayServer::eventReport, "report successfully",
                                                 "report failed");
}

std::string MsgHandler::onUsbRefuse(nlohmann::json&, const CommandContext& context) {
    OSKO_LOG(2, "UsbWindow Refuse Connect");
    LeaveLine leave{"leave UsbRefuse handler ..."};
    if (!worker_.load() || !handlersupport::consentAnswerTaken(ConsentKind::Usb, context, "UsbRefuse")) {
        return unknownReply();
    }
    // The flag, then the text of "USBALLOWWINDOWEVENT", which the USB prompt polls (the event is
    // not signalled).
    usbAllowedWindow().answer(false);
    return CommandReply(CommandReplyCode::OK, "Refuse").toJson();
}

std::string MsgHandler::onRF2RHBleClientCmd(nlohmann::json& argument, const CommandContext&) {
    OSKO_LOG(2, "RF2RH_BLE_CLIENT_CMD...");
    LeaveLine leave{"leave RF2RH_BLE_CLIENT_CMD handler ..."};
    if (!worker_.load()) return unknownReply();
    const std::string type = argument.at("type").get<std::string>();
    const std::string deviceId = argument.at("deviceId").get<std::string>();
    (void)argument.at("data").get<std::string>();
    BleDeviceV2 phone{osko::bledevice{}, std::string()};
    if (type == "TXT_MESSAGE" && BleDevicesManagerV2::getInstance()->getDevice(deviceId, phone) &&
        phone.send(argument.dump())) {
        return CommandReply(CommandReplyCode::OK, "RF2RH_BLE_CLIENT_CMD success").toJson();
    }
    return CommandReply(CommandReplyCode::BLE_CLIENT_CMD_FAILED, "RF2RH_BLE_CLIENT_CMD failed").toJson();
}

std::string MsgHandler::onPreconnectEnterConnectCenter(nlohmann::json&, const CommandContext&) {
    OSKO_LOG(2, "preconnect_enterConnectCenter Request...");
    LeaveLine leave{"leave preconnect_enterConnectCenter handler ..."};
    if (!worker_.load()) return unknownReply();
    EventPublisher::getInstance().notifySubscribers("TarnboxEvent");
    CommandReply reply(CommandReplyCode::OK, "preconnect_enterConnectCenter success");
    reply.data = std::string();
    return reply.toJson();
}

std::string MsgHandler::onPreconnectCancel(nlohmann::json&, const CommandContext&) {
    OSKO_LOG(2, "preconnect_connect device cancel ...");
    LeaveLine leave{"leave preconnect_cancel handler ..."};
    osko::Worker* worker = worker_.load();
    if (!worker) return unknownReply();
    worker->m_isPrimaryCancel.exchange(true);
    const std::string text = worker->cancelPrimaryConnect();
    worker->m_isPrimaryCancel.exchange(false);
    OSKO_LOG(2, "preconnect_cancel leave mutex ...");
    return text;
}
