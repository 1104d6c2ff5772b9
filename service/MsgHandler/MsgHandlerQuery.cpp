// Commands that ask about the PC, the phones it has found and the service, and the two that hand
// the service small facts of the PC client (its last phone, its data folder).

#include <filesystem>
#include <nlohmann/json.hpp>

#include "MsgHandler/BusyMark.h"
#include "MsgHandler/CommandArgs.h"
#include "MsgHandler/CommandReply.h"
#include "MsgHandler/HandlerSupport.h"
#include "MsgHandler/MsgHandler.h"
#include "Sqlite3/DatabaseContent.h"
#include "Utils/LogMacros.h"
#include "Worker.h"
#include "platform/safe_files.h"

using handlersupport::forLog;
using handlersupport::notFoundReply;
using handlersupport::unknownReply;

namespace {


// Longest folder text taken from a client; no real folder path is longer.
constexpr std::size_t kMaxFolderBytes = 4096;

// The service writes its log files, with its full rights, under the folder a client names. Only
// the caller's own folder is taken: one that exists, named by an absolute path without ".." parts,
// that belongs to the account of the program that asked and that no other account can write or
// swap (platform::folderOwnedOnlyBy; a group that is the caller's private one, as umask 002 gives,
// is the caller's own). A folder of another user, of root, or a shared one such as /tmp is not the
// caller's to hand over: the service would fill another file system or write where another
// account reads. The folder's real path, or nullopt with the reason in why.
std::optional<std::filesystem::path> acceptableLogFolder(const std::string& text, const CommandContext& context,
                                                         std::string& why) {
    if (text.size() > kMaxFolderBytes || text.find('\0') != std::string::npos) {
        why = "not a folder path";
        return std::nullopt;
    }
    const std::filesystem::path folder(text);
    if (!folder.is_absolute()) {
        why = "not an absolute path";
        return std::nullopt;
    }
    for (const auto& part : folder) {
        if (part == "..") {
            why = "a \"..\" part";
            return std::nullopt;
        }
    }
    const auto caller = context.callerUid();
    if (!caller) {
        why = "the calling program's account is unknown";
        return std::nullopt;
    }
    return platform::folderOwnedOnlyBy(folder, *caller, &why);
}

}  // namespace

// ---- lists and facts from the Worker ----

std::string MsgHandler::onQueryAll(nlohmann::json&, const CommandContext& context) {
    std::string text;
    if (osko::Worker* worker = worker_.load()) worker->queryDevices(text, context.clientKind);
    if (text.empty()) text = notFoundReply();
    OSKO_LOG(2, "leave queryAll handler ...");
    return text;
}

std::string MsgHandler::onQueryAdapter(nlohmann::json&, const CommandContext&) {
    OSKO_LOG(2, " Query adapter info...");
    std::string text;
    if (osko::Worker* worker = worker_.load()) text = worker->queryAdapter();
    if (text.empty()) text = notFoundReply();
    OSKO_LOG(2, "leave queryAdapter handler ...");
    return text;
}

std::string MsgHandler::onGetSystemStatus(nlohmann::json&, const CommandContext&) {
    OSKO_LOG(2, " getSystemStatus ...");
    std::string text;
    if (osko::Worker* worker = worker_.load()) text = worker->getSystemStatus();
    if (text.empty()) text = notFoundReply();
    OSKO_LOG(2, "leave getSystemStatus handler ...");
    return text;
}

std::string MsgHandler::onStartPingCmd(nlohmann::json&, const CommandContext&) {
    OSKO_LOG(2, "Start to ping command...");
    OSKO_LOG(2, "leave startPingCmd handler ...");
    return CommandReply(CommandReplyCode::OK, "start ping command success").toJson();
}

std::string MsgHandler::onQueryServiceInfo(nlohmann::json&, const CommandContext& context) {
    // Anyone may ask: another account's requests must not make the user's answer busy.
    AccountBusyMark mark(busyQueryServiceInfo_, context.callerUid());
    if (!mark.claimed()) return CommandReply(CommandReplyCode::STATE_BUSY, CommandReplyText::STATE_BUSY).toJson();
    OSKO_LOG(2, "Get hardware info...");
    osko::Worker* worker = worker_.load();
    if (!worker) return unknownReply();
    // Anyone may ask what the PC offers; the pin is the user's programs' only.
    const bool withPin = isUserCaller(context.callerUid());
    if (!withPin) OSKO_LOG(2, "queryServiceInfo from another account: answered without the pin");
    // A failure to ask the Bluetooth adapter is answered as a failed command.
    return worker->queryServiceInfo(withPin).value_or(unknownReply());
}

std::string MsgHandler::onGetConnectionServiceBaseInfo(nlohmann::json&, const CommandContext&) {
    if (!worker_.load()) return unknownReply();
    std::string masked;
    // The full host name, not its masked display form.
    const std::string hostname = osko::Utils::getComputerName(masked);
    CommandReply reply(CommandReplyCode::OK, "baseInfo success");
    reply.data = nlohmann::json{{"hostname", hostname}};
    return reply.toJson();
}

// ---- facts of the PC client ----

std::string MsgHandler::onHistoryPhoneChange(nlohmann::json& argument, const CommandContext&) {
    if (!worker_.load()) return unknownReply();
    if (handlersupport::argumentCount(argument) != 2) {
        OSKO_LOG(4, "historyPhoneChange param error!");
        return unknownReply();
    }
    const std::string type = commandargs::at(argument, 1).get<std::string>();
    if (type == "phone") {
        const std::string id = commandargs::at(argument, 0).get<std::string>();
        DatabaseContent::getInstance()->modify([&](DatabaseContent::Record& r) { r.historyPhoneId = id; });
    } else if (type == "pad") {
        const std::string id = commandargs::at(argument, 0).get<std::string>();
        DatabaseContent::getInstance()->modify([&](DatabaseContent::Record& r) { r.historyPadId = id; });
    }
    return CommandReply(CommandReplyCode::OK, "historyPhoneChange success").toJson();
}

std::string MsgHandler::onSendAppData(nlohmann::json& argument, const CommandContext& context) {
    if (!worker_.load()) return unknownReply();
    const std::size_t count = handlersupport::argumentCount(argument);
    for (std::size_t i = 0; i < count; ++i) {
        const nlohmann::json& element = argument[i];
        const std::string path = element.is_null() ? std::string() : element.get<std::string>();
        OSKO_LOG(2, "recv AppData path is: %s", forLog(path).c_str());
        if (path.empty()) return CommandReply(CommandReplyCode::OK, "appdata is NULL").toJson();
        std::string why;
        const auto folder = acceptableLogFolder(path, context, why);
        if (!folder) {
            OSKO_LOG(3, "AppData path %s refused: not an existing absolute folder of the caller's own that no other "
                        "account can write (%s)",
                     forLog(path).c_str(), forLog(why).c_str());
            return unknownReply();
        }
        osko::Utils::initLogger(folder->string());
        osko::Utils::initBleLogger(folder->string());
    }
    return CommandReply(CommandReplyCode::OK, "recv sendAppData path success").toJson();
}
