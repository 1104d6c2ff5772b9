#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "MsgHandler/BusyMark.h"

namespace osko {
class Worker;
}

// What a handler knows of its own request besides the argument. The process-wide
// CurrentClientApp holds the kind of whichever request came last; a handler takes this one.
// Who sent a request, as the server can tell it. Telling costs the server a question to the
// kernel, and few commands need it, so the account is looked up when first asked for, once.
class RequestCaller {
public:
    RequestCaller() = default;  // a sender that cannot be told
    explicit RequestCaller(std::function<std::optional<std::uint32_t>()> lookUp) : lookUp_(std::move(lookUp)) {}

    // The account of the program that sent the request, when it runs on this machine and could
    // be told; nullopt otherwise.
    std::optional<std::uint32_t> uid() const {
        if (!looked_) {
            if (lookUp_) uid_ = lookUp_();
            looked_ = true;
        }
        return uid_;
    }

private:
    std::function<std::optional<std::uint32_t>()> lookUp_;
    mutable bool looked_ = false;
    mutable std::optional<std::uint32_t> uid_;
};

struct CommandContext {
    std::string clientKind;  // the request's "app": "kapo", "tarnbox" or empty
    const RequestCaller* caller = nullptr;

    // The account of the program that sent the request (RequestCaller::uid).
    std::optional<std::uint32_t> callerUid() const { return caller ? caller->uid() : std::nullopt; }
};

// Whose requests a command takes. The command port is open to every account of the PC, and the
// service acts with its own rights: what changes the account, connects, cancels or disconnects a
// phone, starts a program, moves the log or answers a prompt is taken only from the user at the
// console or the service's own account (isUserCaller). The liveness probe and the queries that
// change nothing and give no secret away answer anyone.
enum class CommandAccess {
    Anyone,
    User,
};

// A command handler: takes the command's argument ("param", else "args"; null when neither is
// given) and returns its reply text, a CommandReply JSON. An empty text is a failure. A JSON error
// raised while reading a malformed argument leaves the request unanswered.
using CommandHandler = std::function<std::string(nlohmann::json& argument, const CommandContext& context)>;

// What the server does with a request after the dispatcher has seen it.
enum class DispatchResult {
    Reply,    // the reply text is a framed reply to send
    Failure,  // send the server's fixed failure reply: a body that is neither bare JSON nor framed,
              // a command not in the table, a handler that answered nothing
    NoReply,  // a command text whose JSON is no command (not valid JSON, not an object, no name
              // that is a text, an argument of the wrong type): close without any response
};

class IMsgHandler {
public:
    virtual ~IMsgHandler() = default;
    virtual void setWorker(osko::Worker* worker) = 0;
    virtual DispatchResult Start(const std::string& body, std::string& reply, const RequestCaller& caller) = 0;
    // A request whose sender is not known.
    DispatchResult Start(const std::string& body, std::string& reply) { return Start(body, reply, RequestCaller{}); }
};

// The dispatcher of the local command API: unframes a request body, parses its JSON, finds the
// command ("cmd", else "event") in its table and runs the handler on the request thread. One
// dispatcher serves all request threads of one server run.
class MsgHandler final : public IMsgHandler {
public:
    MsgHandler();
    ~MsgHandler() override;
    MsgHandler(const MsgHandler&) = delete;
    MsgHandler& operator=(const MsgHandler&) = delete;

    void setWorker(osko::Worker* worker) override;
    // The phone id of a push event: the first four bytes of its business id as lower-case hex
    // (a shorter id gives what it has).
    static std::string pushEventPhoneId(const std::string& businessId);
    DispatchResult Start(const std::string& body, std::string& reply, const RequestCaller& caller) override;
    using IMsgHandler::Start;

    // Adds a handler. An empty name is ignored; a name already in the table keeps its first handler.
    // Only before the dispatcher takes requests: the table is read without a lock.
    void registerFunction(const std::string& name, CommandHandler handler,
                          CommandAccess access = CommandAccess::User);
    // The framed form of a reply text; false for an empty text.
    static bool buildReply(const std::string& reply, std::string& framed);

    // One row of the command table: the command, its handler's name, the handler once built, and
    // whose requests it takes.
    using HandlerMethod = std::string (MsgHandler::*)(nlohmann::json& argument, const CommandContext& context);
    struct CommandEntry {
        std::string_view command;
        std::string_view handlerName;
        HandlerMethod handler;  // null: not built yet, so the command is not registered
        CommandAccess access;
    };
    // The reply a command gives a caller it does not take: its own failure reply where it has one,
    // else the generic one.
    static std::string refusalReply(std::string_view command);
    // All commands of the API in registration order.
    static std::span<const CommandEntry> commandTable();

private:
    void InitFunctionMap();

    // ---- consent and USB answers ----
    std::string onQtAgree(nlohmann::json& argument, const CommandContext& context);
    std::string onQtRefuse(nlohmann::json& argument, const CommandContext& context);
    std::string onUsbAgree(nlohmann::json& argument, const CommandContext& context);
    std::string onUsbFastConnect(nlohmann::json& argument, const CommandContext& context);
    // ---- BLE scanning and connect (MsgHandlerBle.cpp) ----
    std::string onStartScan(nlohmann::json& argument, const CommandContext& context);
    std::string onStartScanTarnbox(nlohmann::json& argument, const CommandContext& context);
    std::string onStopScan(nlohmann::json& argument, const CommandContext& context);
    std::string onConnect(nlohmann::json& argument, const CommandContext& context);
    // "startScan" and "startScanTarnbox": they differ in their log lines and no-device message.
    std::string scanCommand(const char* name, const char* noDeviceMessage, const CommandContext& context);
    // ---- connection commands ----
    std::string onReportNFCConnectResult(nlohmann::json& argument, const CommandContext& context);
    // ---- LAN connect and LAN search ----
    std::string onConnectSSDP(nlohmann::json& argument, const CommandContext& context);
    std::string onCancelSSDPConnect(nlohmann::json& argument, const CommandContext& context);
    std::string onStartSSDPScan(nlohmann::json& argument, const CommandContext& context);
    std::string onStopSSDPScan(nlohmann::json& argument, const CommandContext& context);
    std::string onSSDPQueryAll(nlohmann::json& argument, const CommandContext& context);
    std::string onSSDPQueryAdapter(nlohmann::json& argument, const CommandContext& context);
    // ---- query commands ----
    std::string onHeartBeat(nlohmann::json& argument, const CommandContext& context);
    // ---- queries of the PC, its phones and the service (MsgHandlerQuery.cpp) ----
    std::string onQueryAll(nlohmann::json& argument, const CommandContext& context);
    std::string onQueryAdapter(nlohmann::json& argument, const CommandContext& context);
    std::string onGetSystemStatus(nlohmann::json& argument, const CommandContext& context);
    std::string onStartPingCmd(nlohmann::json& argument, const CommandContext& context);
    std::string onQueryServiceInfo(nlohmann::json& argument, const CommandContext& context);
    std::string onGetConnectionServiceBaseInfo(nlohmann::json& argument, const CommandContext& context);
    std::string onHistoryPhoneChange(nlohmann::json& argument, const CommandContext& context);
    std::string onSendAppData(nlohmann::json& argument, const CommandContext& context);
    // ---- cancel, disconnect, settings pages, radios, network shares (MsgHandlerControl.cpp) ----
    std::string onCancelConnect(nlohmann::json& argument, const CommandContext& context);
    std::string onDisconnect(nlohmann::json& argument, const CommandContext& context);
    std::string onStartWifiDirect(nlohmann::json& argument, const CommandContext& context);
    std::string onStopWifiDirect(nlohmann::json& argument, const CommandContext& context);
    std::string onOpen(nlohmann::json& argument, const CommandContext& context);
    std::string onOpenWifi(nlohmann::json& argument, const CommandContext& context);
    std::string onEnable(nlohmann::json& argument, const CommandContext& context);
    std::string onStopNetworkShare(nlohmann::json& argument, const CommandContext& context);
    // ---- account, push messages, USB refusal, same-account texts, connection center
    //      (MsgHandlerAccount.cpp) ----
    std::string onAccountChange(nlohmann::json& argument, const CommandContext& context);
    std::string onOpush(nlohmann::json& argument, const CommandContext& context);
    std::string onUsbRefuse(nlohmann::json& argument, const CommandContext& context);
    std::string onRF2RHBleClientCmd(nlohmann::json& argument, const CommandContext& context);
    std::string onPreconnectEnterConnectCenter(nlohmann::json& argument, const CommandContext& context);
    std::string onPreconnectCancel(nlohmann::json& argument, const CommandContext& context);
    std::string onConnectCenterEventCreate(nlohmann::json& argument, const CommandContext& context);
    std::string onConnectCenterEventGet(nlohmann::json& argument, const CommandContext& context);
    std::string onConnectCenterEventReport(nlohmann::json& argument, const CommandContext& context);
    // A push event's connection request: the PC suite is asked to connect the phone, or the
    // remembered phone is pre-connected.
    void handlePushConnectRequest(const nlohmann::json& event);
    // ---- remembered phones (MsgHandlerPreconnect.cpp) ----
    std::string onPreconnectConnect(nlohmann::json& argument, const CommandContext& context);
    std::string onPreconnectPreconnectConnect(nlohmann::json& argument, const CommandContext& context);
    std::string onPreconnectStartScan(nlohmann::json& argument, const CommandContext& context);
    std::string onPreconnectPreconnect(nlohmann::json& argument, const CommandContext& context);
    std::string onPreconnectDisconnect(nlohmann::json& argument, const CommandContext& context);
    // ---- the relay program and the ping helper (MsgHandlerRelay.cpp) ----
    std::string onStartOskoRelay(nlohmann::json& argument, const CommandContext& context);
    std::string onStopOskoRelay(nlohmann::json& argument, const CommandContext& context);
    std::string onStopPingCmd(nlohmann::json& argument, const CommandContext& context);

    std::map<std::string, CommandHandler, std::less<>> functions_;
    // Which commands take only the user's requests (CommandAccess::User).
    std::map<std::string, CommandAccess, std::less<>> access_;
    // Busy marks of the commands that refuse a second concurrent run (see BusyMark).
    std::atomic<std::uint8_t> busyReportNFCConnectResult_{0};
    std::atomic<std::uint8_t> busyOpen_{0};
    std::atomic<std::uint8_t> busyEnable_{0};
    AccountBusyMarks busyQueryServiceInfo_;  // answers anyone: one mark per account
    std::atomic<std::uint8_t> busyOpenWifi_{0};
    // The LAN phone search was switched on by "startSSDPScan".
    std::atomic<std::uint8_t> lanScan_{0};
    std::atomic<osko::Worker*> worker_{nullptr};
    std::atomic<bool> released_{false};
    std::mutex mutex_;
};
