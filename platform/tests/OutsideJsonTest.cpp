/*
 * Pins down how JSON text from outside is admitted. Two entry points share the same rules and
 * differ only in how they report failure: parseOrDiscard returns a discarded value, parse throws
 * the library's parse_error. Text nested too deeply counts as malformed, while bad UTF-8 inside a
 * string is repaired.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "DeepJson.h"
#include "platform/outside_json.h"

namespace oj = platform::outsidejson;

namespace {

std::string nested(int levels, const std::string& inside = "1") {
    return std::string(static_cast<std::size_t>(levels), '[') + inside + std::string(static_cast<std::size_t>(levels), ']');
}

}  // namespace

TEST(OutsideJson, NestingCountsArraysAndObjectsButNotBracketsInsideStrings) {
    // In the third row the object, array, object and array inside "a" make 4, and "c" only gets
    // back to 2. In the fourth, an escaped quote must not end its string, while the quote after an
    // escaped backslash must. In the last, closing brackets with nothing open do not take the
    // count below zero.
    const struct {
        const char* text;
        int depth;
    } cases[] = {
        {"1", 0},
        {"[]", 1},
        {R"({"a":[{"b":[]}],"c":{}})", 4},
        {R"(["[[[[", "\"[[", "\\", "{"])", 1},
        {R"({"k\"{":[1]})", 2},
        {"]]]][", 1},  // not JSON: refused by the parse whatever the count says
    };
    for (const auto& c : cases) EXPECT_EQ(oj::nestingDepth(c.text), c.depth) << c.text;
    // The count stops once it is past the bound.
    EXPECT_EQ(oj::nestingDepth(platform::testing::nestedArrays()), oj::kMaxDepth + 1);
}

TEST(OutsideJson, DeeperThanTheBoundIsMalformedBothWays) {
    // The bound is inclusive: kMaxDepth levels parse, one more is refused.
    EXPECT_EQ(oj::parseOrDiscard(nested(oj::kMaxDepth)), nlohmann::json::parse(nested(oj::kMaxDepth)));
    EXPECT_TRUE(oj::parseOrDiscard(nested(oj::kMaxDepth + 1)).is_discarded());
    EXPECT_TRUE(oj::parseOrDiscard(platform::testing::nestedArrays()).is_discarded());
    EXPECT_TRUE(oj::parseOrDiscard("{\"a\":").is_discarded());
    EXPECT_TRUE(oj::parseOrDiscard<nlohmann::ordered_json>(nested(oj::kMaxDepth + 1)).is_discarded());

    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ(oj::parse(R"({"a":[1,2]})"), (nlohmann::json{{"a", {1, 2}}}));
    EXPECT_THROW(oj::parse(nested(oj::kMaxDepth + 1)), nlohmann::json::parse_error);
    EXPECT_THROW(oj::parse("[1,"), nlohmann::json::parse_error);
    try {
        oj::parse(platform::testing::nestedArrays());
        FAIL() << "no error";
    } catch (const nlohmann::json::parse_error& e) {
        // 101 is the library's id for a syntax error, so callers that handle malformed text handle
        // excessive depth too.
        EXPECT_EQ(e.id, 101);
        EXPECT_NE(std::string(e.what()).find("nesting deeper than 64 levels"), std::string::npos) << e.what();
    }
}

TEST(OutsideJson, BytesThatAreNotUtf8BecomeReplacementCharactersNotAParseError) {
    // A stray byte, a three-byte character cut after two bytes, and the same character whole. Each
    // bad byte gets its own replacement character, so the cut one yields two.
    const std::string text = "{\"deviceName\":\"X\xFFX\",\"account\":\"ab\xE4\xB8\",\"ok\":\"\xE4\xB8\xAD\"}";
    const nlohmann::json expected = {{"deviceName", "X\xEF\xBF\xBDX"}, {"account", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
                                     {"ok", "\xE4\xB8\xAD"}};
    EXPECT_EQ(oj::parseOrDiscard(text), expected);
    EXPECT_EQ(oj::parse(text), expected);
    EXPECT_EQ(oj::parseOrDiscard<nlohmann::ordered_json>(text).at("deviceName"), "X\xEF\xBF\xBDX");
    // What is built from the value serialises strictly.
    EXPECT_NO_THROW((void)oj::parse(text).dump());
    // A bad byte outside a string still leaves a text that is not JSON.
    EXPECT_TRUE(oj::parseOrDiscard("{\"a\":1\xFF}").is_discarded());
    EXPECT_THROW(oj::parse("[\xFF]"), nlohmann::json::parse_error);
}
