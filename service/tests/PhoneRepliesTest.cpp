// The phone's two replies during a BLE connection attempt, read by ParserDataV1.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "BluetoothConnect/ParserDataV1.h"
#include "TestPlatform.h"

namespace {

// Feeds the two replies to ParserDataV1 and checks the code each returns. Text that does not parse
// or lacks a needed key gives 5 and an empty text gives -1, but a value of the wrong type leaves
// the parser as an exception. The second parser also fills an address that the caller passes in.
struct PhoneReplies : ::testing::Test {
    // Declared ahead of the parser, so it is built first and destroyed last.
    platform::testing::TestPlatform tp;
    ParserDataV1 parser;
};

}  // namespace

// A state of 0 lets response_code decide (0 gives 0, 1 gives 4), while state 2 gives 1 whatever
// the code. A state of -1 returns the same -1 as an empty text, yet without a response_code it is
// 5.
TEST_F(PhoneReplies, FirstReply) {
    const struct {
        const char* text;
        int result;
    } cases[] = {
        {R"({"state":0,"response_code":0})", 0},
        {R"({"state":0,"response_code":1})", 4},
        {R"({"state":2,"response_code":0})", 1},
        {R"({"state":2,"response_code":7})", 1},
        {R"({"state":-1,"response_code":0})", -1},
        {R"({"state":-1})", 5},
        {R"({"response_code":0})", 5},
        {R"({"state":true,"response_code":0})", 1},
        {R"({"state":false,"response_code":false})", 0},
        {R"({"state":0.9,"response_code":-0.5})", 0},
        {R"({"state":4294967296,"response_code":0})", 0},  // wider integers keep their low 32 bits
        {R"({"state":0,"response_code":0,"extra":[1]})", 0},
        {R"({"State":0,"response_code":0})", 5},
        {R"({"state":0,"response_code":0} x)", 5},
        {R"([0,0])", 5},
        {R"({"state":1e406,"response_code":0})", 5},  // a number the JSON library cannot hold
        {"not json", 5},
        {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(parser.parserFirstData(c.text), c.result) << c.text;
    // Checked once after the loop, so these lines do not tell which row wrote them.
    EXPECT_TRUE(tp.debugOutput().contains("recvData json::parse_error "));
    EXPECT_TRUE(tp.debugOutput().contains("Statistical test6"));
}

// The address comes from the "ssid" key and is copied for response_code 2 alone, after 2.7 is cut
// to 2. Codes 0 and 4 also return 2 but leave the address, so a result of 2 does not prove it was
// filled. The state must be present, though 9 serves as well as 0.
TEST_F(PhoneReplies, SecondReply) {
    const struct {
        const char* text;
        int result;
        std::string address;  // the caller's text started as "before"
    } cases[] = {
        {R"({"state":0,"response_code":2,"ssid":"192.168.137.20"})", 2, "192.168.137.20"},
        {R"({"state":0,"response_code":2,"ssid":""})", 2, ""},
        {R"({"state":0,"response_code":2})", 2, "before"},
        {R"({"state":0,"response_code":3,"ssid":"192.168.137.20"})", 3, "before"},
        {R"({"state":0,"response_code":0,"ssid":"192.168.137.20"})", 2, "before"},
        {R"({"state":0,"response_code":4,"ssid":"192.168.137.20"})", 2, "before"},
        {R"({"state":9,"response_code":2.7,"ssid":"10.0.0.2"})", 2, "10.0.0.2"},
        {R"({"response_code":2,"ssid":"10.0.0.2"})", 5, "before"},
        {"", -1, "before"},
        {"{", 5, "before"},
    };
    for (const auto& c : cases) {
        std::string address = "before";
        EXPECT_EQ(parser.parserSecondData(c.text, address), c.result) << c.text;
        EXPECT_EQ(address, c.address) << c.text;
    }
}

// Numbers and booleans convert into each other, but strings, null and arrays throw instead of
// giving 5, so a caller has to catch type_error.
TEST_F(PhoneReplies, ValuesOfTheWrongTypeRaiseTheJsonTypeError) {
    const char* first[] = {R"({"state":"0","response_code":0})", R"({"state":0,"response_code":null})",
                           R"({"state":[0],"response_code":0})"};
    for (const char* text : first) EXPECT_THROW(parser.parserFirstData(text), nlohmann::json::type_error) << text;
    std::string address;
    const char* second[] = {R"({"state":"x","response_code":3})", R"({"state":0,"response_code":2,"ssid":5})"};
    for (const char* text : second) {
        EXPECT_THROW(parser.parserSecondData(text, address), nlohmann::json::type_error) << text;
    }
}
