#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ConsentPrompts.h"
#include "MsgHandler/CommandReply.h"
#include "Utils/LogMacros.h"

struct CommandContext;

namespace handlersupport {

// The number of elements of a command's argument taken as an array: null counts as empty; an
// argument of another type raises a JSON type error (the request then ends without a reply).
inline std::size_t argumentCount(const nlohmann::json& argument) {
    if (argument.is_null()) return 0;
    if (!argument.is_array()) {
        throw nlohmann::json::type_error::create(302, "command argument must be an array, but is " +
                                                          std::string(argument.type_name()),
                                                 &argument);
    }
    return argument.size();
}

// Outside text as a log line shows it: at most 256 bytes, control bytes as ".".
inline std::string forLog(std::string_view text) {
    constexpr std::size_t kMax = 256;
    std::string out;
    for (const char c : text.substr(0, kMax)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '.' : c;
    if (text.size() > kMax) out += "...";
    return out;
}

// Logs the handler's exit line on every way out.
struct LeaveLine {
    const char* text;
    ~LeaveLine() { OSKO_LOG(2, "%s", text); }
};

// The reply of a handler that has no Worker to ask, or whose Worker operation failed.
inline std::string unknownReply() {
    return CommandReply(CommandReplyCode::UNKNOWN, CommandReplyText::UNKNOWN).toJson();
}

// The reply of a query whose answer is empty.
inline std::string notFoundReply() {
    return CommandReply(CommandReplyCode::NOT_FOUND, CommandReplyText::NOT_FOUND).toJson();
}

// Whether the request's sender may act for the user: a program of the user at the console or of
// the service's own account (isUserCaller). A refusal is logged, naming the account.
bool callerActsForUser(const CommandContext& context, const char* command);

// Whether an answer given for the user ("QtAgree", "QtRefuse", "UsbAgree", "UsbRefuse") acts: a
// prompt of its kind waits for it and its sender is the user at the console or the service's own
// account (ConsentPrompts.h). A refused answer is logged and changes nothing; the command then
// gives its failure reply and the prompt goes on waiting.
bool consentAnswerTaken(ConsentKind kind, const CommandContext& context, const char* command);

}  // namespace handlersupport
