#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/utf.h"

using namespace platform;

TEST(Utf, RoundTripsValidText) {
    for (const std::string s : {"", "abc", "\xC3\xA9t\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80 smile"}) {
        auto wide = utf::utf8ToUtf16(s);
        ASSERT_TRUE(wide) << s;
        EXPECT_EQ(utf::utf16ToUtf8(*wide), s);
    }
    EXPECT_EQ(utf::utf8ToUtf16("\xF0\x9F\x98\x80")->size(), 2u);  // a surrogate pair
}

TEST(Utf, RejectsMalformedInput) {
    const std::string bad[] = {"\x80", "\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"};
    for (const auto& s : bad) EXPECT_FALSE(utf::utf8ToUtf16(s)) << testing::PrintToString(s);
    EXPECT_FALSE(utf::utf16ToUtf8(std::u16string(1, char16_t(0xD800))));
    EXPECT_FALSE(utf::utf16ToUtf8(std::u16string(1, char16_t(0xDC00))));
    EXPECT_EQ(utf::utf16ToUtf8Lossy(u"a\xD800" u"b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf::utf8ToUtf16Lossy("a\xC3" "b\xE4\xB8\xAD"), u"a\xFFFD" u"b\x4E2D");
}

TEST(Utf, TextFromOutsideIsMadeValidByteByByte) {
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
        EXPECT_EQ(utf::isUtf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
        // The same as a trip through UTF-16 and back.
        EXPECT_EQ(out, utf::utf16ToUtf8Lossy(utf::utf8ToUtf16Lossy(c.in))) << testing::PrintToString(c.in);
    }
}

TEST(Utf, RegistryStringsAreUtf16WithTerminator) {
    EXPECT_EQ(regStringBytes("A\xC3\xA9"), (std::vector<std::uint8_t>{'A', 0, 0xE9, 0, 0, 0}));
    const std::vector<std::uint8_t> noTerminator{'h', 0, 'i', 0};
    EXPECT_EQ(regStringFromBytes(noTerminator), "hi");
    const std::vector<std::uint8_t> stopsAtNul{'h', 0, 0, 0, 'i', 0};
    EXPECT_EQ(regStringFromBytes(stopsAtNul), "h");
    const std::vector<std::uint8_t> oddLength{'h', 0, 'i'};
    EXPECT_EQ(regStringFromBytes(oddLength), "h");
}
