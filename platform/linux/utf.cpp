/*
 * Converts text between UTF-8 and UTF-16, one code point at a time, and writes and reads %xx
 * escapes. The strict conversions give nullopt at the first malformed spot; the lossy ones put
 * U+FFFD there and go on. Both kinds share the decoders, which differ on failure: decodeUtf8
 * leaves the index where it was, decodeUtf16 has already moved it past the bad unit. A loop that
 * goes on after a failure has to allow for that, or it would stand still or skip a unit.
 */
#include "platform/utf.h"

#include <cctype>
#include <cstdint>

namespace platform::utf {
namespace {

// Decodes one code point at in[i]; advances i. Returns false on any malformed, overlong or
// surrogate sequence.
bool decodeUtf8(std::string_view in, std::size_t& i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    if (b0 < 0x80) {
        cp = b0;
        ++i;
        return true;
    }
    int len;
    // The smallest code point that needs this length. C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        // A continuation byte without a lead byte, or F8 and above.
        return false;
    }
    // Checked before the loop reads on, as the text may end within a sequence.
    if (i + static_cast<std::size_t>(len) > in.size()) return false;
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(in[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) return false;
        // Six bits from each further byte: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<std::size_t>(len);
    return true;
}

// Does not check cp: callers pass a decoded code point or U+FFFD, so no surrogate gets here.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void appendUtf16(std::u16string& out, char32_t cp) {
    if (cp >= 0x10000) {
        // Leaves 20 bits, ten for each half: 0x1F600 becomes 0xF600, which gives D83D and DE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

// Decodes one code point of UTF-16 at in[i]; false for a lone surrogate.
bool decodeUtf16(std::u16string_view in, std::size_t& i, char32_t& cp) {
    const char16_t u = in[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
        if (i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            i += 2;
            return true;
        }
        // Just the high surrogate is passed over; the unit after it may be a character of its own
        // and is decoded next.
        ++i;
        return false;
    }
    ++i;
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    cp = u;
    return true;
}

}  // namespace

std::optional<std::u16string> utf8ToUtf16(std::string_view in) {
    std::u16string out;
    // Enough for any input: a sequence of one to three bytes becomes one unit, and four bytes
    // become two.
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        char32_t cp;
        if (!decodeUtf8(in, i, cp)) return std::nullopt;
        appendUtf16(out, cp);
    }
    return out;
}

std::u16string utf8ToUtf16Lossy(std::string_view in) {
    std::u16string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        char32_t cp;
        if (!decodeUtf8(in, i, cp)) {
            cp = 0xFFFD;
            // decodeUtf8 did not move, so the loop steps on by one byte. A cut-off E2 82 thus
            // gives two U+FFFD, one for each byte.
            ++i;
        }
        appendUtf16(out, cp);
    }
    return out;
}

bool isUtf8(std::string_view in) {
    std::size_t i = 0;
    char32_t cp;
    while (i < in.size()) {
        if (!decodeUtf8(in, i, cp)) return false;
    }
    return true;
}

std::string utf8Lossy(std::string_view in) {
    if (isUtf8(in)) return std::string(in);
    std::string out;
    out.reserve(in.size() + 8);
    std::size_t i = 0;
    while (i < in.size()) {
        // decodeUtf8 moves i on success, so the start is needed to copy the sequence's own bytes.
        const std::size_t start = i;
        char32_t cp;
        if (decodeUtf8(in, i, cp)) {
            out.append(in.substr(start, i - start));
        } else {
            // U+FFFD in UTF-8, one for each bad byte, as in utf8ToUtf16Lossy.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::optional<std::string> utf16ToUtf8(std::u16string_view in) {
    std::string out;
    // Three bytes are the most a single unit needs; a surrogate pair takes four for its two units.
    out.reserve(in.size() * 3);
    std::size_t i = 0;
    while (i < in.size()) {
        char32_t cp;
        if (!decodeUtf16(in, i, cp)) return std::nullopt;
        appendUtf8(out, cp);
    }
    return out;
}

std::string utf16ToUtf8Lossy(std::u16string_view in) {
    std::string out;
    out.reserve(in.size() * 3);
    std::size_t i = 0;
    while (i < in.size()) {
        char32_t cp;
        // No step forward here: decodeUtf16 has already passed the lone surrogate, and another
        // would lose the next unit.
        if (!decodeUtf16(in, i, cp)) cp = 0xFFFD;
        appendUtf8(out, cp);
    }
    return out;
}

// The result is bytes, not checked text: %ff and %00 are decoded like the rest, and a '+' stays a
// '+'.
std::optional<std::string> percentDecoded(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        // Both digits must lie within the text: "%41" passes, "%4" does not. The digit check also
        // keeps stoi from throwing below.
        if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

// With Percent::Escaped, percentDecoded gives the input back. With Kept, a '%' of the input can't
// be told from one written here.
std::string percentEscaped(std::string_view in, Percent percent) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(in.size());
    for (const char c : in) {
        // char may be signed; as an unsigned byte, C3 compares as 195 and b >> 4 stays a valid
        // index into kHex.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f || b >= 0x80 || (b == '%' && percent == Percent::Escaped)) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace platform::utf
