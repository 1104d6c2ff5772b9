#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "TestPlatform.h"
#include "Utils/Utf8Validator.h"
#include "Utils/Utils.h"

using osko::Utils;
using namespace std::string_literals;

namespace {

bool isValidUtf8(const std::string& s) {
    const char* message = nullptr;
    int kind = 0;
    validateUtf8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), message, kind);
    return message == nullptr;
}

std::string hexOf(const std::string& s) {
    return Utils::bytesToHex(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace

TEST(TextConversion, Utf8ToUtf16StopsAtNulAndRejectsInvalidInput) {
    struct Case {
        std::string in;
        std::u16string out;
    };
    const std::vector<Case> cases = {
        {"", u""},
        {"abc", u"abc"},
        {"\xC3\xA9", u"\u00E9"},               // two-byte character
        {"\xE4\xB8\xAD", u"\u4E2D"},           // three-byte character
        {"\xF0\x9F\x98\x80", u"\U0001F600"},   // four bytes become a surrogate pair
        {"ab\0cd"s, u"ab"},                    // up to the first NUL
        {"\0abc"s, u""},
        {"ab\xC3", u""},                       // truncated sequence
        {"\xC0\xAF", u""},                     // overlong form
        {"\xED\xA0\x80", u""},                 // an encoded surrogate
        {"\xF4\x90\x80\x80", u""},             // above U+10FFFF
        {"a\x80z", u""},                       // stray continuation byte
    };
    for (const auto& c : cases) EXPECT_EQ(Utils::utf8ToWstring(c.in), c.out) << hexOf(c.in);
}

TEST(TextConversion, Utf16ToUtf8AppendsAndReplacesLoneSurrogates) {
    struct Case {
        std::u16string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {u"", ""},
        {u"a\u00E9\u4E2D", "a\xC3\xA9\xE4\xB8\xAD"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"ab\0cd"s, "ab"},
        {std::u16string{u'a', char16_t(0xD800), u'b'}, "a\xEF\xBF\xBD" "b"},  // lone high surrogate
        {std::u16string{char16_t(0xDC00)}, "\xEF\xBF\xBD"},                  // lone low surrogate
        {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // pair reversed
    };
    for (const auto& c : cases) {
        std::string out;
        Utils::wstringToUtf8(c.in, out);
        EXPECT_EQ(out, c.out);
    }
    std::string existing = "x";
    Utils::wstringToUtf8(u"yz", existing);
    EXPECT_EQ(existing, "xyz");
}

TEST(TextConversion, BytesWidenOneUnitPerByte) {
    const std::u16string wide = Utils::bytesToWstring("\x00\x7F\x80\xFF\xC3\xA9"s);
    EXPECT_EQ(wide, (std::u16string{0x00, 0x7F, 0x80, 0xFF, 0xC3, 0xA9}));
    EXPECT_EQ(wide.size() * sizeof(char16_t), 12u);  // twice the byte count, no terminator
    EXPECT_TRUE(Utils::bytesToWstring("").empty());
}

TEST(TextConversion, BytesToHex) {
    const std::uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x01, 0x7F, 0x80, 0xAB};
    EXPECT_EQ(Utils::bytesToHex(bytes, 2), "0aff");
    EXPECT_EQ(Utils::bytesToHex(bytes, sizeof bytes), "0aff00017f80ab");
    EXPECT_EQ(Utils::bytesToHex(bytes, 0), "");
    EXPECT_EQ(Utils::bytesToHex(nullptr, 4), "");
}

TEST(Sha256, FirstFourBytesOfKnownVectors) {
    struct Case {
        std::string text;
        std::string firstBytes;
    };
    const std::vector<Case> cases = {
        {"", "e3b0c442"},
        {"abc", "ba7816bf"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "248d6a61"},
        {"a\0b"s, "59b271ae"},  // every byte counts, a NUL included
        {"\xC3\xA9", "4a99557e"},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 4> out{0xEE, 0xEE, 0xEE, 0xEE};
        ASSERT_TRUE(Utils::sha256Hex(c.text, out));
        EXPECT_EQ(Utils::bytesToHex(out.data(), out.size()), c.firstBytes) << hexOf(c.text);
    }
    std::array<std::uint8_t, 4> out{};
    ASSERT_TRUE(Utils::sha256Hex(std::string(1000000, 'a'), out));
    EXPECT_EQ(Utils::bytesToHex(out.data(), out.size()), "cdc76e5c");
}

TEST(Abbreviate, KeepsHeadAndTailBytesWithoutSplittingCharacters) {
    struct Case {
        std::size_t head, tail;
        bool stars;
        std::string in, out;
    };
    const std::string e = "\xC3\xA9";          // é, two bytes
    const std::string zh = "\xE4\xB8\xAD";     // 中, three bytes
    const std::string wen = "\xE6\x96\x87";    // 文
    const std::string zi = "\xE5\xAD\x97";     // 字
    const std::string fu = "\xE7\xAC\xA6";     // 符
    const std::string smile = "\xF0\x9F\x98\x80";  // four bytes
    const std::vector<Case> cases = {
        {3, 4, true, "abcdefgh", "abc****efgh"},
        {3, 4, true, "abcdefg", "abcdefg"},  // head + tail equals the length: unchanged
        {3, 4, false, "abcdefgh", "abcefgh"},
        {3, 3, false, "abcdefg", "abcefg"},  // the advertised account form: 6 bytes
        {3, 3, true, "", ""},
        {0, 0, true, "ab", "****"},
        {3, 3, true, e + e + e + e, e + "****" + e},              // both cuts inside é: é dropped
        {3, 3, true, zh + wen + zi + fu, zh + "****" + fu},       // cuts on boundaries
        {3, 3, true, "a" + zh + wen + zi + "b", "a****b"},        // cuts inside three-byte characters
        {2, 2, true, "a" + zh + "b" + wen + "c", "a****c"},
        {3, 3, true, smile + smile + smile, "****"},              // a four-byte character never fits 3
        {4, 4, true, smile + smile + smile, smile + "****" + smile},
        {3, 3, true, "ab" + e + "xyzw" + e + "c", "ab****" + e + "c"},
        // Not UTF-8 to begin with: plain byte cuts.
        {3, 3, true, "\xFF\xFE\xFD\xFC\xFB\xFA\xF9\xF8", "\xFF\xFE\xFD****\xFA\xF9\xF8"},
        {3, 3, true, std::string(8, '\x80'), "\x80\x80\x80****\x80\x80\x80"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        Utils::abbreviate(c.head, c.tail, text, c.stars);
        EXPECT_EQ(hexOf(text), hexOf(c.out)) << "in " << hexOf(c.in) << " head " << c.head << " tail " << c.tail;
        if (c.in.size() > c.head + c.tail) {
            EXPECT_LE(text.size(), c.head + c.tail + (c.stars ? 4u : 0u));
        }
        if (isValidUtf8(c.in)) {
            EXPECT_TRUE(isValidUtf8(text)) << hexOf(text);
        }
    }
}

TEST(ShortenAccount, DropsTheEighthByteAndEverythingAfterTheEleventh) {
    struct Case {
        std::string in, out;
    };
    const std::string e = "\xC3\xA9";
    const std::string zhang = "\xE5\xBC\xA0", san = "\xE4\xB8\x89", zh = "\xE4\xB8\xAD";
    const std::string smile = "\xF0\x9F\x98\x80";
    const std::vector<Case> cases = {
        {"", ""},
        {"1234567890", "1234567890"},        // 10: unchanged
        {"12345678901", "1234567901"},       // 11 become 10
        {"abcdefghijklmn", "abcdefgijk"},    // 14: bytes 0-6 and 8-10
        {zhang + san + "abcdefg", zhang + san + "acde"},       // characters on the cuts' boundaries
        {"abcdef" + zh + "ghij", "abcdefgh"},                  // a character over bytes 6-8 is dropped
        {"abcdefghij" + e, "abcdefgij"},                       // a character over bytes 10-11 is dropped
        {"abcdefg" + smile + "xyz", "abcdefg"},                // a character over bytes 7-10 is dropped
        {zh + zh + zh + zh, zh + zh},  // the characters over bytes 6-8 and 9-11 are both split
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        Utils::shortenAccount(text);
        EXPECT_EQ(hexOf(text), hexOf(c.out)) << hexOf(c.in);
        EXPECT_TRUE(isValidUtf8(text)) << hexOf(text);
    }
}

TEST(RandomValues, StringsUseTheAlphabetAndDoNotRepeat) {
    const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const std::string pin = Utils::randomString(8);
    ASSERT_EQ(pin.size(), 8u);
    for (char c : pin) EXPECT_NE(alphabet.find(c), std::string::npos) << c;
    EXPECT_EQ(Utils::randomString(0), "");
    // Two draws in the same second differ: the values do not come from a time-seeded generator.
    EXPECT_NE(Utils::randomString(32), Utils::randomString(32));
}

TEST(RandomValues, FourDigitsStayBetween1000And9998) {
    std::set<int> seen;
    for (int i = 0; i < 20000; ++i) {
        int n = -1;
        ASSERT_TRUE(Utils::randomFourDigits(n));
        ASSERT_GE(n, 1000);
        ASSERT_LE(n, 9998);
        seen.insert(n);
    }
    EXPECT_GT(seen.size(), 1000u);
}

TEST(ReadBuffer, BytesUpToTheFirstZero) {
    platform::testing::TestPlatform tp;
    struct Case {
        std::vector<std::uint8_t> in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{'a', 'b'}, "ab"},
        {{'a', 0, 'b'}, "a"},
        {{0, 'a'}, ""},
        {{0xE4, 0xB8, 0xAD, 0xFF}, "\xE4\xB8\xAD\xFF"},  // bytes pass unchanged
    };
    for (const auto& c : cases) EXPECT_EQ(Utils::readIbufferAsString(c.in), c.out);
    EXPECT_TRUE(tp.debugOutput().contains("]:Characteristic_ValueChanged IBuffer len: 0"));
    EXPECT_TRUE(tp.debugOutput().contains("]:Characteristic_ValueChanged IBuffer len: 4"));
}

TEST(FormatMacAddress, SixLowBytesMostSignificantFirst) {
    EXPECT_EQ(Utils::formatMacAddress(0x0000A1B2C3D4E5F6ull), "A1:B2:C3:D4:E5:F6");
    EXPECT_EQ(Utils::formatMacAddress(0xFFFF001122334455ull), "00:11:22:33:44:55");
    EXPECT_EQ(Utils::formatMacAddress(0), "00:00:00:00:00:00");
    EXPECT_EQ(Utils::formatMacAddress(0x0Aull), "00:00:00:00:00:0A");
}
