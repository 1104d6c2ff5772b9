// The command dispatcher with a Worker, so the handlers do their work. Only commands whose
// handlers stay inside this process and 127.0.0.1 are dispatched: a command is added to the list
// once its handler is known to start no program and reach no other address. The no-Worker target
// covers every command.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "FuzzPlatform.h"
#include "MsgHandler/MsgHandler.h"
#include "MsgServer/FramedMessage.h"
#include "Worker.h"

namespace {

constexpr std::array<std::string_view, 14> kSafeCommands{
    "heartBeat",     "QtAgree",       "QtRefuse",           "UsbAgree",
    "UsbRefuse",     "usbFastConnect", "reportNFCConnectResult", "accountChange",
    "RF2RH_BLE_CLIENT_CMD", "preconnect_enterConnectCenter",
    // The BLE road: the simulated air has no phone, so a connect ends at the registry look-up.
    "connect",       "startScan",     "startScanTarnbox",   "stopScan",
};

// The command a body names, as the dispatcher finds it; empty when there is none.
std::string commandOf(const std::string& body) {
    const std::optional<std::string_view> payload = FramedMessage::read(body);
    if (!payload) return std::string();
    const nlohmann::json request = nlohmann::json::parse(*payload, nullptr, false);
    if (!request.is_object()) return std::string();
    auto name = request.find("cmd");
    if (name == request.end()) name = request.find("event");
    return name != request.end() && name->is_string() ? name->get<std::string>() : std::string();
}

struct Setup {
    FuzzPlatform platform;
    osko::Worker worker;
    MsgHandler dispatcher;
    Setup() { dispatcher.setWorker(&worker); }
};

}  // namespace

// Sent as the service's own account, so every command's handler is reached.
static const RequestCaller kServiceAccount([] { return std::optional<std::uint32_t>(::geteuid()); });

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup setup;
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::string command = commandOf(body);
    bool safe = false;
    for (const std::string_view c : kSafeCommands) safe = safe || c == command;
    if (!safe) return -1;  // not kept in the corpus
    std::string reply;
    if (setup.dispatcher.Start(body, reply, kServiceAccount) != DispatchResult::Reply) return 0;
    const std::optional<std::string_view> payload = FramedMessage::read(reply);
    FUZZ_CHECK(payload.has_value());
    const nlohmann::json answer = nlohmann::json::parse(*payload, nullptr, false);
    FUZZ_CHECK(answer.is_object() && answer.contains("error") && answer["error"].is_number_integer());
    return 0;
}
