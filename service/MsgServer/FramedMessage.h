#pragma once

#include <optional>
#include <string>
#include <string_view>

// Local text framing of every message between the service and the PC clients: the payload's
// length in bytes as decimal digits, "#", then the payload (a JSON text).
class FramedMessage {
public:
    // The framed form of payload. False, and out untouched, for an empty payload: an empty
    // payload is never framed.
    static bool write(std::string_view payload, std::string& out);

    // The payload of a received text:
    // - a text that starts with "{" and ends with "}" is a bare payload, taken whole;
    // - otherwise the text needs a "#" (nullopt without one); the prefix before the first "#" is
    //   read the way C atoi reads a number (leading blanks and a sign allowed, reading stops at the
    //   first non-digit, 0 without digits; values beyond the int range saturate). An empty or
    //   negative prefix takes everything after the "#"; otherwise at most that many bytes.
    // The result views into text; nothing is copied, whatever the prefix claims.
    static std::optional<std::string_view> read(std::string_view text);
};

// The framed form of text; false and no output for an empty text.
bool frameHttpBody(const std::string& text, std::string& framed);
