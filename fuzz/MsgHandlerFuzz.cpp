// The command dispatcher without a Worker: unframing, JSON, the command's name and argument, and
// every handler's answer before the service has its Worker.
#include <unistd.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzPlatform.h"
#include "MsgHandler/MsgHandler.h"
#include "MsgServer/FramedMessage.h"

// Sent as the service's own account, so every command's handler is reached.
static const RequestCaller kServiceAccount([] { return std::optional<std::uint32_t>(::geteuid()); });

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzPlatform platform;
    static MsgHandler dispatcher;
    const std::string body(reinterpret_cast<const char*>(data), size);
    std::string reply;
    if (dispatcher.Start(body, reply, kServiceAccount) != DispatchResult::Reply) return 0;
    // A reply is a framed CommandReply.
    const std::optional<std::string_view> payload = FramedMessage::read(reply);
    FUZZ_CHECK(payload.has_value());
    const nlohmann::json answer = nlohmann::json::parse(*payload, nullptr, false);
    FUZZ_CHECK(answer.is_object() && answer.contains("error") && answer["error"].is_number_integer());
    return 0;
}
