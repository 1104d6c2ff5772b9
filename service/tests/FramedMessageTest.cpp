#include <gtest/gtest.h>

#include "MsgServer/FramedMessage.h"

TEST(FramedMessage, WritesTheByteLengthAndNeverAnEmptyPayload) {
    std::string out = "untouched";
    EXPECT_FALSE(frameHttpBody("", out));
    EXPECT_EQ(out, "untouched");
    ASSERT_TRUE(frameHttpBody(R"({"args":[0],"event":"heartBeat"})", out));
    EXPECT_EQ(out, R"(32#{"args":[0],"event":"heartBeat"})");
    // "é" is two bytes: the prefix counts bytes, not characters.
    ASSERT_TRUE(frameHttpBody("{\"a\":\"\xC3\xA9\"}", out));
    EXPECT_EQ(out, "10#{\"a\":\"\xC3\xA9\"}");
}

TEST(FramedMessage, ReadingRule) {
    struct Case {
        const char* text;
        std::optional<std::string> payload;
    };
    const Case cases[] = {
        {R"({"event":"heartBeat"})", R"({"event":"heartBeat"})"},     // bare JSON object
        {R"(21#{"event":"heartBeat"})", R"({"event":"heartBeat"})"},  // exact prefix
        {R"(99#{"event":"heartBeat"})", R"({"event":"heartBeat"})"},  // longer: what is there
        {R"(3#{"event":"heartBeat"})", R"({"e)"},                      // shorter: cut
        {R"(0#{"event":"heartBeat"})", ""},                            // zero: empty payload
        {R"(#{"x":1})", R"({"x":1})"},                                 // empty prefix: all
        {R"(-5#{"x":1})", R"({"x":1})"},                               // negative: all
        {R"(  +2#{"x":1})", R"({")"},                                  // atoi: blanks and a sign
        {R"(3abc#{"x":1})", R"({"x)"},                                 // atoi stops at a non-digit
        {R"(abc#{"x":1})", ""},                                        // no digit: 0
        {R"(99999999999999999999999999#{"x":1})", R"({"x":1})"},      // beyond int: saturates
        {R"(-99999999999999999999999999#{"x":1})", R"({"x":1})"},
        {"2#ab#cd", "ab"},                                             // the first "#" separates
        {R"({"event":"heartBeat"} )", std::nullopt},                   // neither bare nor framed
        {"heartBeat", std::nullopt},
        {"", std::nullopt},
        {"{", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = FramedMessage::read(c.text);
        ASSERT_EQ(got.has_value(), c.payload.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(std::string(*got), *c.payload) << c.text;
        }
    }
}
