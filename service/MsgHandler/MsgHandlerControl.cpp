// Commands that steer a connection or the PC: cancel and disconnect, the settings pages and the
// window helpers, the radios, and the network shares.

#include <atomic>
#include <nlohmann/json.hpp>

#include "BluetoothConnect/NetworkShare/NetworkShareState.h"
#include "MsgHandler/BusyMark.h"
#include "MsgHandler/CommandArgs.h"
#include "MsgHandler/CommandReply.h"
#include "MsgHandler/HandlerSupport.h"
#include "MsgHandler/MsgHandler.h"
#include "Utils/LogMacros.h"
#include "Worker.h"
#include "platform/utf.h"

using handlersupport::forLog;
using handlersupport::unknownReply;

namespace {

std::string stateBusy() { return CommandReply(CommandReplyCode::STATE_BUSY, CommandReplyText::STATE_BUSY).toJson(); }

// Holds a Worker byte set for as long as the object lives, on every way out.
class FlagHold {
public:
    explicit FlagHold(std::atomic<bool>& flag) : flag_(flag) { flag_.exchange(true); }
    ~FlagHold() { flag_.exchange(false); }
    FlagHold(const FlagHold&) = delete;
    FlagHold& operator=(const FlagHold&) = delete;

private:
    std::atomic<bool>& flag_;
};

// Starts one of the PC suite's window helpers in the user's session, its bare path as the whole
// command line, without waiting; a failure is only logged.
void startWindowHelper(const std::string& path) {
    std::uint32_t exitCode = 0;
    if (!osko::Utils::StartProcessAsCurrentUser(platform::utf::utf8ToUtf16Lossy(path), false, exitCode, path)) {
        OSKO_LOG(2, "StartProcessAsCurrentUser Error %d\n", static_cast<int>(osko::Utils::lastError()));
        OSKO_LOG(2, "StartProcessAsCurrentUser flase");
    }
}

// Stops the Wi-Fi Direct group while the Worker shows a network-share stop to the connect commands.
bool stopWifiDirectGroup(osko::Worker& worker) {
    worker.setIsStoppingNetworkShare(true);
    const bool stopped = NetworkShareState::stopWfd();
    worker.setIsStoppingNetworkShare(false);
    return stopped;
}

}  // namespace

// ---- cancel and disconnect ----

std::string MsgHandler::onCancelConnect(nlohmann::json&, const CommandContext&) {
    osko::Worker* worker = worker_.load();
    if (!worker) return unknownReply();
    // Connect requests that arrive while the cancel runs are refused.
    FlagHold canceling(worker->m_isCanceling);
    OSKO_LOG(2, "Cancel the ble connecting to a device...");
    return worker->cancelConnect();
}

std::string MsgHandler::onDisconnect(nlohmann::json&, const CommandContext&) {
    osko::Worker* worker = worker_.load();
    if (!worker) return unknownReply();
    OSKO_LOG(2, "Disconnect wifip2p connection...");
    return worker->disconnect();
}

// ---- Wi-Fi Direct: the connect flows open the group themselves ----

std::string MsgHandler::onStartWifiDirect(nlohmann::json&, const CommandContext&) {
    if (!worker_.load()) return unknownReply();
    OSKO_LOG(2, "start to create Wifi Direct!");
    return CommandReply(CommandReplyCode::OK, "Create Wifi Direct Success").toJson();
}

std::string MsgHandler::onStopWifiDirect(nlohmann::json&, const CommandContext&) {
    OSKO_LOG(2, "Stop the Wifi Direct!\n");
    OSKO_LOG(2, "leave stopWifiDirect handler ...");
    return CommandReply(CommandReplyCode::OK, "Stop Wifi Direct Success").toJson();
}

// ---- settings pages and radios ----

std::string MsgHandler::onOpen(nlohmann::json& argument, const CommandContext&) {
    std::string text;
    {
        // The mark covers the settings page only, not the helpers started below.
        BusyMark mark(busyOpen_);
        if (!mark.claimed()) return stateBusy();
        osko::Worker* worker = worker_.load();
        if (!worker) return unknownReply();
        // An absent or non-text kind raises a JSON error: no reply, and the mark is cleared.
        const std::string kind = commandargs::at(argument, 0).get<std::string>();
        const std::optional<std::string> reply = worker->openSetting(kind);
        if (!reply) return unknownReply();
        text = *reply;
    }
    startWindowHelper(osko::Utils::getLuvrinPath());
    startWindowHelper(osko::Utils::getPelmatPath());
    return text;
}

std::string MsgHandler::onOpenWifi(nlohmann::json&, const CommandContext&) {
    std::string text;
    {
        BusyMark mark(busyOpenWifi_);
        if (!mark.claimed()) {
            text = stateBusy();
        } else if (osko::Worker* worker = worker_.load(); !worker) {
            text = unknownReply();
        } else {
            OSKO_LOG(2, "Is hard device opened...");
            text = worker->openSetting("wifi").value_or(unknownReply());
        }
    }
    OSKO_LOG(2, "leave openWifi handler ...");
    return text;
}

std::string MsgHandler::onEnable(nlohmann::json& argument, const CommandContext&) {
    std::string text;
    {
        BusyMark mark(busyEnable_);
        osko::Worker* worker = worker_.load();
        if (!mark.claimed()) {
            text = stateBusy();
        } else if (!worker) {
            text = unknownReply();
        } else {
            OSKO_LOG(2, "Is PC setting opened...");
            // A missing kind, or one of another type, is answered like an unknown kind.
            const nlohmann::json* a0 = argument.is_array() && !argument.empty() ? &argument[0] : nullptr;
            const std::string kind = a0 && a0->is_string() ? a0->get<std::string>() : std::string();
            OSKO_LOG(2, "optionType is %s ...", forLog(kind).c_str());
            if (kind == "ble") {
                text = worker->enableBluetooth();
            } else if (kind == "wifi") {
                text = worker->enableWlan();
            } else {
                text = CommandReply(CommandReplyCode::UNKNOWN, "args is error").toJson();
            }
        }
    }
    OSKO_LOG(2, "leave enable handler ...");
    return text;
}

// ---- network shares ----

std::string MsgHandler::onStopNetworkShare(nlohmann::json& argument, const CommandContext&) {
    OSKO_LOG(2, "Shutting down share network...");
    osko::Worker* worker = worker_.load();
    if (!worker) {
        OSKO_LOG(2, "leave stopNetworkShare handler ...");
        return unknownReply();
    }
    if (!worker->m_isCanConnectDevice.load()) {
        OSKO_LOG(2, "Shutting down share network failed, connecting other devices now");
        OSKO_LOG(2, "leave stopNetworkShare handler ...");
        return CommandReply(CommandReplyCode::STATE_BUSY, "connecting other devices now").toJson();
    }
    const std::size_t count = handlersupport::argumentCount(argument);
    OSKO_LOG(2, "stopNetworkShare param size is: %d", static_cast<int>(count));
    bool stopped = false;
    if (count == 1) {
        if (NetworkShareState::isWfdStarted()) {
            // The group is stopped for a phone it serves, or when it serves none.
            const std::string deviceId = commandargs::at(argument, 0).get<std::string>();
            if (NetworkShareState::wfdHasDevice(deviceId) || NetworkShareState::wfdDeviceCount() == 0) {
                stopped = stopWifiDirectGroup(*worker);
            }
        } else if (NetworkShareState::isApOpen()) {
            // A hotspot that serves other phones stays on.
            if (NetworkShareState::apClientCount() <= 1) stopped = NetworkShareState::stopAp();
        }
    } else if (count == 0) {
        // Without a phone only the Wi-Fi Direct group is stopped; a hotspot stays on.
        if (NetworkShareState::isWfdStarted()) stopped = stopWifiDirectGroup(*worker);
    }
    std::string text;
    if (stopped) {
        OSKO_LOG(2, "stopNetworkShare success");
        text = CommandReply(CommandReplyCode::OK, "stopNetworkShare success").toJson();
    } else {
        OSKO_LOG(2, "stopNetworkShare failed or param size >= 2");
        text = CommandReply(CommandReplyCode::UNKNOWN, "stopNetworkShare failed").toJson();
    }
    OSKO_LOG(2, "leave stopNetworkShare handler ...");
    return text;
}
