#include "MsgServer/FramedMessage.h"

#include <climits>
#include <cstdint>

namespace {

bool isAtoiBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// atoi's reading of a length prefix, saturated instead of overflowing.
long long readLength(std::string_view prefix) {
    std::size_t i = 0;
    while (i < prefix.size() && isAtoiBlank(prefix[i])) ++i;
    bool negative = false;
    if (i < prefix.size() && (prefix[i] == '+' || prefix[i] == '-')) {
        negative = prefix[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < prefix.size() && prefix[i] >= '0' && prefix[i] <= '9'; ++i) {
        value = value * 10 + (prefix[i] - '0');
        if (value > INT_MAX) {
            value = static_cast<long long>(INT_MAX) + 1;
            break;
        }
    }
    return negative ? -value : value;
}

}  // namespace

bool FramedMessage::write(std::string_view payload, std::string& out) {
    if (payload.empty()) return false;
    std::string framed = std::to_string(payload.size());
    framed += '#';
    framed.append(payload);
    out = std::move(framed);
    return true;
}

std::optional<std::string_view> FramedMessage::read(std::string_view text) {
    if (!text.empty() && text.front() == '{' && text.back() == '}') return text;
    const std::size_t hash = text.find('#');
    if (hash == std::string_view::npos) return std::nullopt;
    std::string_view payload = text.substr(hash + 1);
    const std::string_view prefix = text.substr(0, hash);
    if (prefix.empty()) return payload;
    const long long length = readLength(prefix);
    if (length < 0) return payload;
    if (static_cast<unsigned long long>(length) < payload.size()) payload = payload.substr(0, static_cast<std::size_t>(length));
    return payload;
}

bool frameHttpBody(const std::string& text, std::string& framed) { return FramedMessage::write(text, framed); }
