// Commands for the maker's relay program and the ping helper.

#include <nlohmann/json.hpp>

#include "MsgHandler/CommandArgs.h"
#include "MsgHandler/CommandReply.h"
#include "MsgHandler/HandlerSupport.h"
#include "MsgHandler/MsgHandler.h"
#include "OskoRelayObserver.h"
#include "ProcessObserverRegistry.h"
#include "Utils/LogMacros.h"
#include "platform/utf.h"

using handlersupport::unknownReply;

namespace {

std::string relayReply(int error, const char* message) { return CommandReply(error, message).toJson(); }

}  // namespace

std::string MsgHandler::onStartOskoRelay(nlohmann::json& argument, const CommandContext&) {
    if (!worker_.load()) return unknownReply();
    const nlohmann::json& a0 = commandargs::at(argument, 0);
    // A text of another type ends the request without a reply (the JSON type error).
    const std::string line = a0.is_null() ? std::string() : a0.get<std::string>();
    // The system's code page here is UTF-8: what does not convert becomes U+FFFD.
    const std::string commandLine = platform::utf::utf8Lossy(line);

    auto& registry = ProcessObserverRegistry::getInstance();
    const auto observer = registry.findOrAdd(OskoRelayObserver::kRegistryKey, [] {
        OSKO_LOG(2, "oskorelay is not exist, start to launch oskorelay...");
        return std::make_shared<OskoRelayObserver>();
    });
    switch (startProcessObserver(observer, commandLine)) {
        case 0: return relayReply(0, "oskoRelay alreay exist");
        case -1: return relayReply(-1, "startOskoRelay failed");
        default: return relayReply(0, "startOskoRelay success");
    }
}

std::string MsgHandler::onStopOskoRelay(nlohmann::json&, const CommandContext&) {
    if (!worker_.load()) return unknownReply();
    std::shared_ptr<IProcessObserver> observer;
    if (!ProcessObserverRegistry::getInstance().find(OskoRelayObserver::kRegistryKey, observer)) {
        return relayReply(0, "oskoRelay is not exist");
    }
    if (observer->isRunning() && observer->stop() == 1) return relayReply(0, "stopOskoRelay success");
    return relayReply(CommandReplyCode::UNKNOWN, "stopOskoRelay failed or oskorelay is not running!");
}

std::string MsgHandler::onStopPingCmd(nlohmann::json&, const CommandContext&) {
    OSKO_LOG(2, "stop ping command...");
    return CommandReply(CommandReplyCode::OK, "stop ping command success").toJson();
}
