// The network-share and version records as JSON texts: what the PC writes, what it reads back, and
// how a phone's bad text is refused.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BluetoothRfcommConnect/ShareNetworkInfo.h"
#include "BluetoothRfcommConnect/VersionInfo.h"

namespace {

// Compares the exact JSON the two records produce, and runs good and bad texts through both their
// own fromJsonText and the JSON library's typed read. A sample record with all fourteen members
// set feeds the round trip and the bad UTF-8 case, and tables of texts cover the refusals. The two
// records fail differently: a refused ShareNetworkInfo read keeps the members set before the bad
// key, while a refused VersionInfo read leaves its target as it was. fromJsonText reports a
// refusal by returning false with an error text, the library's read by an exception.
ShareNetworkInfo fullRecord() {
    ShareNetworkInfo r;
    r.hostname = "\xE7\x94\xB5\xE8\x84\x91-PC";  // non-ASCII stays raw UTF-8
    r.ssid = "osko_313233_QK";
    r.psk = "90817263";
    r.mac = "D4:3B:04:11:22:33";
    r.host_id = "a1b2c3d4e5f6";
    r.phone_ip = "192.168.137.20";
    r.username = "user \"quoted\"";
    r.connect_from = "phone";
    r.connect_mode = "wifiDirect";
    r.open_id = "oid-1";
    r.connectionType = "bt";
    r.extra_info = "{\"k\":1}";
    r.openid_verify = true;
    r.token = -7;
    return r;
}

}  // namespace

TEST(ShareNetworkInfoJson, ANewRecordWritesAllFourteenKeysInByteOrder) {
    ShareNetworkInfo r;
    r.ssid = "x";
    std::string text, error;
    ASSERT_TRUE(r.toJsonText(text, error));
    // Unset members are written as empty values, not left out. In byte order '_' (0x5F) sorts
    // before 'i' (0x69), so connect_mode comes before connectionType and open_id before
    // openid_verify.
    EXPECT_EQ(text,
              "{\"connect_from\":\"\",\"connect_mode\":\"\",\"connectionType\":\"\",\"extra_info\":\"\",\"host_id\":\"\","
              "\"hostname\":\"\",\"mac\":\"\",\"open_id\":\"\",\"openid_verify\":false,\"phone_ip\":\"\",\"psk\":\"\","
              "\"ssid\":\"x\",\"token\":0,\"username\":\"\"}");
}

TEST(ShareNetworkInfoJson, RoundTripKeepsEveryMemberButTheModeItNeverReads) {
    const ShareNetworkInfo sent = fullRecord();
    std::string text, error;
    ASSERT_TRUE(sent.toJsonText(text, error));
    EXPECT_NE(text.find("\"hostname\":\"\xE7\x94\xB5\xE8\x84\x91-PC\""), std::string::npos);

    ShareNetworkInfo back;
    // The text carries "wifiDirect", so starting from another value tells a mode left alone from
    // one copied out of the text.
    back.connect_mode = "ap";
    ASSERT_TRUE(ShareNetworkInfo::fromJsonText(text, back, error)) << error;
    ShareNetworkInfo expected = sent;
    expected.connect_mode = "ap";  // a read keeps the mode the record had
    EXPECT_EQ(back, expected);

    // The library's own read starts from a new record.
    const auto viaLibrary = nlohmann::json::parse(text).get<ShareNetworkInfo>();
    // get<> fills a default-made record, so the mode that is never read ends up empty here instead
    // of "ap".
    expected.connect_mode = "";
    EXPECT_EQ(viaLibrary, expected);
}

TEST(ShareNetworkInfoJson, BadAndPartialTextsFromAPhone) {
    struct Case {
        const char* text;
        bool ok;
        const char* errorHas;  // part of the error when !ok
        std::function<void(ShareNetworkInfo&)> expect;  // applied to a new record: what the read leaves
    };
    // Missing keys, unknown keys and even texts that are no object are accepted and change
    // nothing. Members are filled one after another until one fails: a string token still leaves
    // ssid at "x", but a bad openid_verify stops the read before extra_info. 4294967295 and 1e300
    // parse as numbers and are refused at the token, while 1e3000 does not fit a double and
    // already fails in the parser.
    const std::vector<Case> cases = {
        {"{}", true, "", [](auto&) {}},
        {"[1,2]", true, "", [](auto&) {}},
        {"\"ssid\"", true, "", [](auto&) {}},
        {"null", true, "", [](auto&) {}},
        {"{\"connect_mode\":\"wifiDirect\"}", true, "", [](auto&) {}},
        {"{\"token\":3.9,\"openid_verify\":true}", true, "",
         [](auto& r) {
             // A fraction is cut toward zero: 3.9 gives 3, and -3.9 in the next row gives -3, not
             // -4.
             r.token = 3;
             r.openid_verify = true;
         }},
        {"{\"token\":-3.9}", true, "", [](auto& r) { r.token = -3; }},
        {"{\"token\":true}", true, "", [](auto& r) { r.token = 1; }},
        {"{\"phone_ip\":\"10.0.0.2\",\"unknown\":[1]}", true, "", [](auto& r) { r.phone_ip = "10.0.0.2"; }},
        {"{\"ssid\":\"x\",\"token\":\"5\"}", false, "\"token\": [json.exception.type_error.302] type must be number, but is string",
         [](auto& r) { r.ssid = "x"; }},
        {"{\"hostname\":\"h\",\"psk\":12345678}", false, "\"psk\": [json.exception.type_error.302] type must be string, but is number",
         [](auto& r) { r.hostname = "h"; }},
        {"{\"openid_verify\":\"yes\",\"extra_info\":\"e\"}", false, "type must be boolean, but is string", [](auto&) {}},
        {"{\"open_id\":null}", false, "type must be string, but is null", [](auto&) {}},
        {"{\"token\":null}", false, "type must be number, but is null", [](auto&) {}},
        {"{\"token\":4294967295}", false, "\"token\":", [](auto&) {}},
        {"{\"token\":1e300}", false, "\"token\":", [](auto&) {}},
        {"{\"ssid\":\"a\",\"psk\":\"Sup3r-secret", false, "not a JSON text", [](auto&) {}},
        {"", false, "not a JSON text", [](auto&) {}},
        {"{\"ssid\":\"a\",\"token\":1e3000}", false, "not a JSON text (a number out of range)", [](auto&) {}},
        {"{\"ssid\":\"\\ud800\"}", false, "not a JSON text", [](auto&) {}},
    };
    for (const auto& c : cases) {
        ShareNetworkInfo read, expected;
        // Both records start out new, so the row's function states the whole result, including
        // what a refused read has already stored.
        c.expect(expected);
        std::string error;
        EXPECT_EQ(ShareNetworkInfo::fromJsonText(c.text, read, error), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_NE(error.find(c.errorHas), std::string::npos) << c.text << " -> " << error;
        }
        // The library's parse errors quote the text read last, which for the row cut off inside
        // its psk would put the password into the message.
        EXPECT_EQ(error.find("Sup3r"), std::string::npos) << error;
        EXPECT_EQ(read, expected) << c.text;
    }
}

TEST(ShareNetworkInfoJson, TheLibraryReadRaisesItsTypeErrorAtTheBadKey) {
    ShareNetworkInfo r;
    try {
        nlohmann::json::parse("{\"ssid\":\"x\",\"token\":\"5\"}").get_to(r);
        FAIL() << "no type error";
    } catch (const nlohmann::json::type_error& e) {
        EXPECT_EQ(e.id, 302);
        // This is the library's bare message; fromJsonText puts the key in front of it, as in
        // "\"token\": [json.exception...".
        EXPECT_STREQ(e.what(), "[json.exception.type_error.302] type must be number, but is string");
    }
    // The exception undoes nothing: ssid was stored before token failed.
    EXPECT_EQ(r.ssid, "x");
}

TEST(ShareNetworkInfoJson, ATextMemberThatIsNotUtf8IsNotWrittenNorQuoted) {
    ShareNetworkInfo r = fullRecord();
    // The literal is split because a hex escape takes in every hex digit that follows, so
    // "\xFFcdef" would read as one oversized escape.
    r.psk = "ab\xFF" "cdefgh";
    std::string text = "before", error;
    EXPECT_FALSE(r.toJsonText(text, error));
    // A refused write leaves the caller's text alone, and the error below names the key without
    // its value.
    EXPECT_EQ(text, "before");
    EXPECT_EQ(error, "\"psk\" is not valid UTF-8");
}

TEST(VersionInfoJson, ThePcsAnswerIsTheFixedFortyFourByteText) {
    const std::string text = VersionInfo::pcAnswer(3).toJsonText();
    EXPECT_EQ(text, "{\"appsource\":3,\"max\":15,\"min\":1,\"version\":1}");
    EXPECT_EQ(text.size(), 44u);

    VersionInfo back;
    std::string error;
    ASSERT_TRUE(VersionInfo::fromJsonText(text, back, error)) << error;
    EXPECT_EQ(back, VersionInfo::pcAnswer(3));
    EXPECT_EQ(nlohmann::json::parse(text).get<VersionInfo>(), VersionInfo::pcAnswer(3));
}

TEST(VersionInfoJson, APhonesVersionTextIsCheckedKeyByKey) {
    struct Case {
        const char* text;
        std::optional<VersionInfo> read;  // nullopt: refused
        const char* errorHas;
    };
    // The braces list min, max, version, appsource, which is not the order in the texts: the
    // second row's version 16 and appsource 2 become {1, 15, 16, 2}. Numbers convert as in the
    // other record (1.9 to 1, true to 1), but here a missing key or a text that is no object is
    // refused. With both min and version absent, min is the one reported.
    const std::vector<Case> cases = {
        {"{\"min\":1,\"max\":15,\"appsource\":3,\"version\":1}", VersionInfo{1, 15, 1, 3}, ""},
        {"{\"min\":1,\"max\":15,\"appsource\":2,\"version\":16,\"deviceType\":1}", VersionInfo{1, 15, 16, 2}, ""},
        {"{\"min\":1.9,\"max\":true,\"appsource\":1,\"version\":-1}", VersionInfo{1, 1, -1, 1}, ""},
        {"{\"min\":1,\"appsource\":3,\"version\":1}", std::nullopt, "\"max\" is missing"},
        {"{\"max\":1,\"appsource\":3}", std::nullopt, "\"min\" is missing"},
        {"{\"min\":1,\"max\":15,\"appsource\":3,\"version\":\"3\"}", std::nullopt,
         "\"version\": [json.exception.type_error.302] type must be number, but is string"},
        {"{\"min\":1,\"max\":15,\"appsource\":[3],\"version\":1}", std::nullopt, "type must be number, but is array"},
        {"{\"min\":1,\"max\":15,\"appsource\":3,\"version\":9999999999}", std::nullopt, "\"version\":"},
        {"[1,15,3,1]", std::nullopt, "not a JSON object but array"},
        {"{\"min\":1", std::nullopt, "not a JSON text"},
        {"{\"min\":1,\"max\":-1e999,\"appsource\":3,\"version\":1}", std::nullopt, "a number out of range"},
    };
    for (const auto& c : cases) {
        // The sevens match no accepted row, so a refused read that stored even one member, such as
        // min before a bad version, fails the comparison below.
        VersionInfo read{7, 7, 7, 7};
        std::string error;
        EXPECT_EQ(VersionInfo::fromJsonText(c.text, read, error), c.read.has_value()) << c.text;
        EXPECT_EQ(read, c.read.value_or(VersionInfo{7, 7, 7, 7})) << c.text;
        if (!c.read) {
            EXPECT_NE(error.find(c.errorHas), std::string::npos) << c.text << " -> " << error;
        }
    }
}
