/*
 * Checks the conversions between UTF-8 and UTF-16, the one-line percent form of arbitrary bytes,
 * and the registry's string bytes. The strict conversions give no value for malformed text, while
 * the lossy ones always give valid text with U+FFFD for what could not be read. The cases are
 * mostly edge values, and the tests share no state.
 */
#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/utf.h"

using namespace platform;

TEST(Utf, RoundTripsValidText) {
    // Characters of one, two, three and four bytes, so that each length of UTF-8 sequence makes
    // the trip.
    for (const std::string s : {"", "abc", "\xC3\xA9t\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80 smile"}) {
        auto wide = utf::utf8ToUtf16(s);
        ASSERT_TRUE(wide) << s;
        EXPECT_EQ(utf::utf16ToUtf8(*wide), s);
    }
    EXPECT_EQ(utf::utf8ToUtf16("\xF0\x9F\x98\x80")->size(), 2u);  // a surrogate pair
}

TEST(Utf, RejectsMalformedInput) {
    // In order: a continuation byte alone, a lead byte alone, '/' overlong in two and in three
    // bytes, the surrogate U+D800, U+110000 just above the last code point, and a byte that UTF-8
    // never uses.
    const std::string bad[] = {"\x80", "\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"};
    for (const auto& s : bad) EXPECT_FALSE(utf::utf8ToUtf16(s)) << testing::PrintToString(s);
    EXPECT_FALSE(utf::utf16ToUtf8(std::u16string(1, char16_t(0xD800))));
    EXPECT_FALSE(utf::utf16ToUtf8(std::u16string(1, char16_t(0xDC00))));
    // The literals are split because b is a hexadecimal digit: unsplit, the escape before it would
    // swallow it.
    EXPECT_EQ(utf::utf16ToUtf8Lossy(u"a\xD800" u"b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf::utf8ToUtf16Lossy("a\xC3" "b\xE4\xB8\xAD"), u"a\xFFFD" u"b\x4E2D");
}

TEST(Utf, TextFromOutsideIsMadeValidByteByByte) {
    // Each byte that is not part of a valid character gets its own U+FFFD (EF BF BD), so the two
    // bytes left of a cut three-byte character give two of them.
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"Demo \xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "Demo \xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},  // valid: as it is
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"X\xFFX", "X\xEF\xBF\xBDX"},
        {"\x80\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                            // stray continuation bytes
        {"ab\xE4\xB8", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},                          // a character cut at the end
        {"\xE4\xB8" "c\xE4\xB8\xAD", "\xEF\xBF\xBD\xEF\xBF\xBD" "c\xE4\xB8\xAD"},  // cut, then a whole one
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                            // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},            // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        const std::string out = utf::utf8Lossy(c.in);
        EXPECT_EQ(out, c.out) << testing::PrintToString(c.in);
        EXPECT_TRUE(utf::isUtf8(out)) << testing::PrintToString(c.in);
        // Valid text is exactly the text that comes out unchanged; this ties isUtf8 to utf8Lossy
        // in both directions.
        EXPECT_EQ(utf::isUtf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
        // The same as a trip through UTF-16 and back.
        EXPECT_EQ(out, utf::utf16ToUtf8Lossy(utf::utf8ToUtf16Lossy(c.in))) << testing::PrintToString(c.in);
    }
}

// Every byte as one line holds it: printable ASCII stays, everything else is "%XX"; with '%'
// escaped too the line reads back to the very bytes, and kept it stays as an escape already written.
TEST(Utf, EveryByteAsOneLineHoldsItReadsBackWhenItsPercentIsEscaped) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    for (const auto percent : {utf::Percent::Escaped, utf::Percent::Kept}) {
        const std::string line = utf::percentEscaped(all, percent);
        for (const char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << testing::PrintToString(line);
        EXPECT_EQ(line.substr(0, 6), "%00%01");
        EXPECT_NE(line.find(" !\"#$"), std::string::npos);
        // The upper edge of what stays: 0x7e is '~' and is kept, 0x7f is escaped. The digits are
        // lower case.
        EXPECT_NE(line.find("}~%7f%80"), std::string::npos);
        EXPECT_EQ(line.substr(line.size() - 3), "%ff");
        // With Kept, a '%' of the input looks like the start of an escape, so that line cannot
        // promise the same bytes back.
        if (percent == utf::Percent::Escaped) {
            EXPECT_EQ(utf::percentDecoded(line), all);
        }
    }
    // Kept leaves the written "%0a" and turns the newline into the same three characters; Escaped
    // makes the first "%250a", so the two stay apart.
    EXPECT_EQ(utf::percentEscaped("50%0a\n", utf::Percent::Kept), "50%0a%0a");
    EXPECT_EQ(utf::percentEscaped("50%0a\n", utf::Percent::Escaped), "50%250a%0a");
}

TEST(Utf, RegistryStringsAreUtf16WithTerminator) {
    // Low byte first: U+00E9 becomes E9 00, and the terminator is two zero bytes.
    EXPECT_EQ(regStringBytes("A\xC3\xA9"), (std::vector<std::uint8_t>{'A', 0, 0xE9, 0, 0, 0}));
    const std::vector<std::uint8_t> noTerminator{'h', 0, 'i', 0};
    EXPECT_EQ(regStringFromBytes(noTerminator), "hi");
    const std::vector<std::uint8_t> stopsAtNul{'h', 0, 0, 0, 'i', 0};
    EXPECT_EQ(regStringFromBytes(stopsAtNul), "h");
    // Half a UTF-16 unit at the end is dropped, not read past.
    const std::vector<std::uint8_t> oddLength{'h', 0, 'i'};
    EXPECT_EQ(regStringFromBytes(oddLength), "h");
}
