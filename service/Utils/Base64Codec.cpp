/*
 * Decodes Base64 text in a single pass: a table built at compile time turns each character into
 * six bits, and a running sextet count decides how these join the bits carried over from the
 * previous one.
 */
#include "Utils/Base64Codec.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace {

// Cannot clash with a real value, since sextets end at 63.
constexpr std::uint8_t kSkip = 0xFF;

// Sextet value of every byte; kSkip for white space, "=" and every byte outside the alphabet.
constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = kSkip;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = static_cast<std::uint8_t>(c - 'A');
    for (int c = 'a'; c <= 'z'; ++c) table[c] = static_cast<std::uint8_t>(26 + c - 'a');
    for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::uint8_t>(52 + c - '0');
    table['+'] = 62;
    table['/'] = 63;
    return table;
}

constexpr std::array<std::uint8_t, 256> kDecodeTable = makeDecodeTable();

}  // namespace

Base64Codec::Base64Codec(std::string alphabet) : alphabet_(std::move(alphabet)) {}

std::string Base64Codec::decode(std::string_view text, std::size_t limit) const {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::size_t count = 0;  // sextets taken so far; padding does not reset it
    std::uint8_t carry = 0;
    // The limit counts input characters, skipped ones included, not decoded bytes.
    const std::size_t end = std::min(text.size(), limit);
    for (std::size_t i = 0; i < end && text[i] != '\0'; ++i) {
        const char c = text[i];
        if (c == '=') {
            // A single "=" after a lone sextet cannot end any byte: the text is malformed.
            const bool doubled = i + 1 < end && text[i + 1] == '=';
            if (!doubled && count % 4 == 1) return std::string();
            continue;
        }
        // Where char is signed, bytes from 0x80 up would give a negative index without the cast.
        const std::uint8_t sextet = kDecodeTable[static_cast<unsigned char>(c)];
        if (sextet == kSkip) continue;
        // "TWFu" gives 19, 22, 5, 46: 76|1 is 'M', 96|1 is 'a', 64|46 is 'n'.
        switch (count % 4) {
            case 0:
                carry = static_cast<std::uint8_t>(sextet << 2);
                break;
            case 1:
                out.push_back(static_cast<char>(carry | (sextet >> 4)));
                carry = static_cast<std::uint8_t>(sextet << 4);
                break;
            case 2:
                out.push_back(static_cast<char>(carry | (sextet >> 2)));
                carry = static_cast<std::uint8_t>(sextet << 6);
                break;
            default:
                out.push_back(static_cast<char>(carry | sextet));
                break;
        }
        ++count;
    }
    // Bits left in carry are dropped, so unpadded "TQ" still yields "M".
    return out;
}
