/*
 * Converts, shortens, hashes, generates and parses text, and writes the log lines for tagged
 * messages. abbreviate() and shortenAccount() make their cuts through cutBefore() and cutAfter(),
 * which both rest on splitSequenceStart() so that no UTF-8 character is left in halves.
 * TagLogsOutstreams() passes values through loggableFrameValue() before they reach the log. The
 * functions keep no state between calls. Lengths and cut positions are counted in bytes, not
 * characters.
 */
#include <climits>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <random>
#include <string_view>

#include "Utils/LogMacros.h"
#include "Utils/SocketStreamUtils/TvlTag.h"
#include "Utils/Utils.h"
#include "platform/outside_json.h"
#include "platform/utf.h"

namespace osko {
namespace {

// Digits, then capital letters, then small letters: the alphabet of generated ids and pins.
constexpr std::string_view kRandomAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Continuation bytes have the bits 10xxxxxx: 0xA9 & 0xC0 is 0x80, while ASCII and lead bytes give
// another result.
bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The number of bytes a UTF-8 lead byte announces; 1 for anything that is not a lead byte.
std::size_t announcedLength(unsigned char b) {
    // The leading one bits give the length: 0xC3 (110xxxxx) announces 2 bytes, 0xE4 (1110xxxx) 3.
    // Only the bit pattern is judged, not whether the sequence is valid.
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    return 1;
}

// When a cut before byte p would split a UTF-8 sequence, the index of that sequence's lead byte;
// otherwise p. Stray continuation bytes (already invalid input) do not move the cut.
std::size_t splitSequenceStart(std::string_view s, std::size_t p) {
    // A cut at either end of the text, or before a byte that starts a character, splits nothing.
    if (p == 0 || p >= s.size() || !isContinuation(static_cast<unsigned char>(s[p]))) return p;
    std::size_t start = p;
    // Three steps back are enough, since a UTF-8 sequence has at most four bytes.
    for (int back = 0; back < 3 && start > 0; ++back) {
        --start;
        const auto b = static_cast<unsigned char>(s[start]);
        // The lead byte must announce enough bytes to reach p. In 61 C3 A9 with p = 2, C3 at 1
        // announces 2, more than the distance of 1, so the answer is 1. In 61 A9 with p = 1, 61
        // announces 1, which does not reach, and p stays.
        if (!isContinuation(b)) return announcedLength(b) > p - start ? start : p;
    }
    return p;
}

// Text kept up to p holds only whole sequences: the cut moves back to the split sequence's start.
std::size_t cutBefore(std::string_view s, std::size_t p) { return splitSequenceStart(s, p); }

// Text kept from p on holds only whole sequences: the rest of a split sequence is skipped.
std::size_t cutAfter(std::string_view s, std::size_t p) {
    const std::size_t start = splitSequenceStart(s, p);
    if (start == p) return p;
    // The skip ends at the announced length, at the first byte that is no continuation, or at the
    // end of the text, so a truncated sequence does not swallow the character after it. In 61 C3
    // A9 62 with p = 2, end is 3 and the kept text starts at 62.
    const std::size_t end = start + announcedLength(static_cast<unsigned char>(s[start]));
    while (p < s.size() && p < end && isContinuation(static_cast<unsigned char>(s[p]))) ++p;
    return p;
}

// The value as it may appear in the log: a network record's passphrase is replaced by "****".
std::string loggableFrameValue(const std::string& value) {
    nlohmann::json j = platform::outsidejson::parseOrDiscard(value);
    // Text that is not a JSON object is returned unchanged, as is an object whose psk is absent or
    // an empty string. A psk that is not a string is still masked.
    if (j.is_discarded() || !j.is_object()) return value;
    auto psk = j.find("psk");
    if (psk == j.end() || (psk->is_string() && psk->get_ref<const std::string&>().empty())) return value;
    *psk = "****";
    // The masked record is written out anew, so spacing and key order may differ from the value
    // given. The replace handler keeps invalid UTF-8 from throwing.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Strict, unlike wstringToUtf8(): invalid UTF-8 yields an empty string, so an empty result alone
// does not tell an error from empty input.
std::u16string Utils::utf8ToWstring(const std::string& utf8) {
    const std::string_view head(utf8.c_str());  // up to the first NUL
    auto wide = platform::utf::utf8ToUtf16(head);
    return wide ? std::move(*wide) : std::u16string();
}

// Appends to out instead of replacing it, so the caller clears it first if needed. The text ends
// at the first NUL.
void Utils::wstringToUtf8(const std::u16string& wide, std::string& out) {
    out += platform::utf::utf16ToUtf8Lossy(std::u16string_view(wide.c_str()));
}

std::u16string Utils::bytesToWstring(std::string bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    // Each byte becomes one unit of the same value, with no decoding. Without the step through
    // unsigned char, a signed char of 0xE9 would be sign-extended to 0xFFE9 instead of 0x00E9.
    for (const char c : bytes) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return out;
}

// Two lower-case digits per byte, high half first: 0x3F gives "3f". A null pointer gives an empty
// string whatever the length says.
std::string Utils::bytesToHex(const std::uint8_t* bytes, std::size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    if (bytes == nullptr) return out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return out;
}

std::optional<std::array<std::uint8_t, 32>> Utils::sha256Digest(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    std::array<std::uint8_t, 32> out{};
    if (EVP_Digest(text.data(), text.size(), digest, &digestLength, EVP_sha256(), nullptr) != 1 ||
        digestLength != out.size()) {
        OSKO_LOG(4, "sha256 digest failed");
        return std::nullopt;
    }
    std::copy_n(digest, out.size(), out.begin());
    return out;
}

// Despite the name, out receives raw bytes, not hex text: the first 4 of the digest's 32. Failure
// fills it with zeros, so callers must go by the return value, not the bytes.
bool Utils::sha256Hex(std::string text, std::array<std::uint8_t, 4>& out) {
    const auto digest = sha256Digest(text);
    if (!digest) {
        out.fill(0);
        return false;
    }
    std::copy_n(digest->begin(), out.size(), out.begin());
    return true;
}

void Utils::abbreviate(std::size_t head, std::size_t tail, std::string& text, bool stars) {
    // Text that head and tail would cover completely is left as it is. Testing each one against
    // the size first keeps their sum from wrapping around.
    if (head > text.size() || tail > text.size() || head + tail >= text.size()) return;
    // A cut inside a character moves outwards from the kept part, so the character is dropped
    // whole and fewer than head or tail bytes may remain. With head 3, tail 2 and stars,
    // "abcdefghij" becomes "abc****ij".
    const std::size_t headEnd = cutBefore(text, head);
    const std::size_t tailStart = cutAfter(text, text.size() - tail);
    std::string out = text.substr(0, headEnd);
    if (stars) out += "****";
    out += text.substr(tailStart);
    text = std::move(out);
}

// Up to 10 bytes stay unchanged; "12345678901" becomes "1234567901", losing the 8 at index 7.
void Utils::shortenAccount(std::string& account) {
    if (account.size() <= 10) return;
    // Bytes 0..6, then 8..10: the byte at 7 and everything after 10 are dropped.
    const std::size_t firstEnd = cutBefore(account, 7);
    // A four-byte character starting at byte 7 is dropped whole, because this cut moves from 8 to
    // 11.
    const std::size_t secondStart = cutAfter(account, 8);
    // The maximum keeps secondEnd from falling below secondStart, where the unsigned subtraction
    // in the next step would wrap.
    const std::size_t secondEnd = std::max(secondStart, cutBefore(account, 11));
    account = account.substr(0, firstEnd) + account.substr(secondStart, secondEnd - secondStart);
}

std::string Utils::randomString(std::size_t n) {
    try {
        std::random_device device;
        // Both bounds are inclusive, hence the minus one: the 62 characters have indexes 0 to 61.
        // Every character is drawn straight from the random device, not from a seeded generator.
        std::uniform_int_distribution<std::size_t> pick(0, kRandomAlphabet.size() - 1);
        std::string out;
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) out.push_back(kRandomAlphabet[pick(device)]);
        return out;
    } catch (const std::exception& e) {
        // Opening the device or drawing from it can throw. The result is then empty, never a
        // shorter string, so a caller that asked for n > 0 can test for that.
        OSKO_LOG(4, "no random source: %s", e.what());
        return std::string();
    }
}

// On failure out keeps its old value, so the result must be checked before using it.
bool Utils::randomFourDigits(int& out) {
    try {
        std::random_device device;
        // 8999 values from 1000: 9999 is never drawn.
        std::uniform_int_distribution<int> pick(1000, 9998);
        out = pick(device);
        return true;
    } catch (const std::exception& e) {
        OSKO_LOG(4, "no random source: %s", e.what());
        return false;
    }
}

std::string Utils::readIbufferAsString(std::span<const std::uint8_t> buffer) {
    OSKO_LOG(2, "Characteristic_ValueChanged IBuffer len: %d", static_cast<int>(buffer.size()));
    if (buffer.empty()) return std::string();
    // The text stops before the first zero byte; without one, find returns the end and the whole
    // buffer is taken.
    const auto end = std::find(buffer.begin(), buffer.end(), std::uint8_t{0});
    return std::string(buffer.begin(), end);
}

std::string Utils::formatMacAddress(std::uint64_t address) {
    // Six pairs and five colons make 17 characters, plus the NUL. The highest of the six bytes
    // comes first, each padded to two digits, so 0x0102 gives "00:00:00:00:01:02"; bits above the
    // lowest 48 are ignored.
    char text[18];
    std::snprintf(text, sizeof text, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", static_cast<unsigned>((address >> 40) & 0xFF),
                  static_cast<unsigned>((address >> 32) & 0xFF), static_cast<unsigned>((address >> 24) & 0xFF),
                  static_cast<unsigned>((address >> 16) & 0xFF), static_cast<unsigned>((address >> 8) & 0xFF),
                  static_cast<unsigned>(address & 0xFF));
    return text;
}

// Only writes log lines; nothing is sent from here. value is used for TAG_VERSION and TAG_NET_MODE
// alone, and an unknown tag logs nothing.
void Utils::TagLogsOutstreams(std::int32_t tag, std::string value) {
    switch (tag) {
        case TAG_DISCONNECT_BLUETOOTH:
            OSKO_LOG(2, "tag is TAG_DISCONNECT_BLUETOOTH\n");
            OSKO_LOG(2, "Computer tell the phone to cut off the bluetooth\n");
            break;
        case TAG_VERSION: {
            OSKO_LOG(2, "tag is TAG_VERSION");
            const std::string line = " send version info to phone is:" + loggableFrameValue(value) + "\n";
            OSKO_LOG(2, "tag is TAG_VERSION, %s", line.c_str());
            break;
        }
        case TAG_NET_MODE: {
            OSKO_LOG(2, "tag is TAG_NET_MODE");
            const std::string line = " send net info to phone is:" + loggableFrameValue(value) + "\n";
            OSKO_LOG(2, "tag is TAG_NET_MODE, %s", line.c_str());
            break;
        }
        case TAG_COMPUTER_REFUSE:
            OSKO_LOG(2, "tag is TAG_COMPUTER_REFUSE\n");
            OSKO_LOG(2, "Computer refuse connection when phone searching computer\n");
            break;
        case TAG_PHONE_CANCEL:
            OSKO_LOG(2, "tag is TAG_PHONE_CANCEL\n");
            OSKO_LOG(2, "Phone is cancel to connect computer\n");
            break;
        case TAG_PHONE_CONNECT_AP_FAIL:
            OSKO_LOG(2, "tag is TAG_PHONE_CONNECT_AP_FAIL\n");
            OSKO_LOG(2, "Phone is failed to connect AP\n");
            break;
        case TAG_CREATE_P2P_FAILE:
            OSKO_LOG(2, "tag is TAG_CREATE_P2P_FAILE\n");
            OSKO_LOG(2, "Computer is failed to create wifip2p\n");
            break;
        case TAG_CREATE_AP_FAILE:
            OSKO_LOG(2, "tag is TAG_CREATE_AP_FAILE\n");
            OSKO_LOG(2, "Computer is failed to create AP\n");
            break;
        case TAG_NOT_SUPPORT_VERSION:
            OSKO_LOG(2, "tag is TAG_NOT_SUPPORT_VERSION\n");
            OSKO_LOG(2, "Phone and PC's version is not matched\n");
            break;
        default:
            break;
    }
}

// Reads blanks, an optional sign and digits, and ignores what follows: "12ab" gives 12. Text
// without a leading number gives 0, the same as a real zero.
long long Utils::atoiSaturated(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    std::size_t i = 0;
    while (i < text.size() && blank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Stopping here keeps value far from overflowing long long, however many digits follow.
        // The extra one lets 2147483648 through, because its negative is exactly INT_MIN.
        if (value > static_cast<long long>(INT_MAX) + 1) break;
    }
    value = negative ? -value : value;
    // Out-of-range numbers end at the nearest limit: "2147483648" gives 2147483647, while
    // "-2147483648" is kept as it is.
    return std::clamp<long long>(value, INT_MIN, INT_MAX);
}

}  // namespace osko
