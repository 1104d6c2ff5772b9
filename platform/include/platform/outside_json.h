#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/utf.h"

// Every JSON text that comes from outside the process (a phone, the connection center, the PC
// clients and their answers, a local caller, a file a user can write) is parsed through these.
//
// The JSON library parses with a stack of its own, but copying, comparing and writing a value
// recurse once per level of nesting: a text nested some ten thousand levels deep parses fine and
// then exhausts the thread's stack wherever it is next copied or logged. So nesting is bounded at
// the parse, far above what any peer of this system sends, and a deeper text is refused as
// malformed, the same way as one that is not JSON at all.
//
// A text that is not valid UTF-8 is parsed with every byte outside a valid sequence replaced by
// U+FFFD (utf::utf8Lossy): one bad byte in a phone's name does not lose its whole message, and
// every string of the value is valid UTF-8, so whatever is built from it serialises.
namespace platform::outsidejson {

// The deepest nesting of arrays and objects taken; a top-level object or array is level 1.
inline constexpr int kMaxDepth = 64;

// The deepest nesting of arrays and objects in text, brackets inside strings not counted. Stops
// looking once it is beyond limit (the result is then limit + 1). For a text that is not JSON the
// count means nothing, but such a text is refused by the parse anyway.
inline int nestingDepth(std::string_view text, int limit = kMaxDepth) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"': inString = true; break;
            case '[':
            case '{':
                if (++depth > deepest) {
                    deepest = depth;
                    if (deepest > limit) return deepest;
                }
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return deepest;
}

// Json::parse(text, nullptr, false): the value, or a discarded one (is_discarded()) for a text
// that is not JSON or nests deeper than kMaxDepth.
template <typename Json = nlohmann::json>
Json parseOrDiscard(std::string_view text) {
    if (nestingDepth(text) > kMaxDepth) return Json(Json::value_t::discarded);
    if (!utf::isUtf8(text)) return Json::parse(utf::utf8Lossy(text), nullptr, false);
    return Json::parse(text, nullptr, false);
}

// Json::parse(text): the value; a text that is not JSON, or nests deeper than kMaxDepth, raises
// the library's parse_error (id 101), as any malformed text does.
template <typename Json = nlohmann::json>
Json parse(std::string_view text) {
    if (nestingDepth(text) > kMaxDepth) {
        throw Json::parse_error::create(101, 0, "nesting deeper than " + std::to_string(kMaxDepth) + " levels",
                                        nullptr);
    }
    if (!utf::isUtf8(text)) return Json::parse(utf::utf8Lossy(text));
    return Json::parse(text);
}

}  // namespace platform::outsidejson
