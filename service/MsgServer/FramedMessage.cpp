/*
 * Frames outgoing payloads as a byte count, "#" and the payload, and finds the payload again in a
 * received text without copying it.
 */
#include "MsgServer/FramedMessage.h"

#include "Utils/Utils.h"


bool FramedMessage::write(std::string_view payload, std::string& out) {
    if (payload.empty()) return false;
    std::string framed = std::to_string(payload.size());
    framed += '#';
    framed.append(payload);
    out = std::move(framed);
    return true;
}

std::optional<std::string_view> FramedMessage::read(std::string_view text) {
    // Tested before the search, so a "#" inside a bare JSON text is not taken for the separator.
    if (!text.empty() && text.front() == '{' && text.back() == '}') return text;
    const std::size_t hash = text.find('#');
    if (hash == std::string_view::npos) return std::nullopt;
    std::string_view payload = text.substr(hash + 1);
    const std::string_view prefix = text.substr(0, hash);
    if (prefix.empty()) return payload;
    const long long length = osko::Utils::atoiSaturated(prefix);
    if (length < 0) return payload;
    // The prefix can only shorten: "3#abcdef" gives "abc", while "9#abc" gives the three bytes
    // there are.
    if (static_cast<unsigned long long>(length) < payload.size()) payload = payload.substr(0, static_cast<std::size_t>(length));
    return payload;
}

bool frameHttpBody(const std::string& text, std::string& framed) { return FramedMessage::write(text, framed); }
