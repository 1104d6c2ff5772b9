/*
 * Pins the exact debug-output lines that TagLogsOutstreams writes for a tag and its value. The
 * fixture's logFor notes how many lines exist, makes the call and returns the texts of the newer
 * lines, so several calls in one test don't see each other's output. The first test covers the
 * wording for each listed tag and the silence for unknown ones, the second the masking of the
 * passphrase.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestPlatform.h"
#include "Utils/SocketStreamUtils/TvlTag.h"
#include "Utils/Utils.h"

namespace {

// The texts that follow the line prefix of every debug-output line written after `from`.
std::vector<std::string> textsSince(const platform::testing::CapturingDebugOutput& out, std::size_t from) {
    // A line without this marker is kept with "<unprefixed>" in front, so it fails the comparison
    // and shows its text instead of being dropped.
    const std::string marker = "[osko::Utils::TagLogsOutstreams]:";
    std::vector<std::string> texts;
    const auto lines = out.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
        const auto at = lines[i].find(marker);
        // Cuts after the marker, which also drops whatever comes before it on the line.
        texts.push_back(at == std::string::npos ? "<unprefixed> " + lines[i] : lines[i].substr(at + marker.size()));
    }
    return texts;
}

struct TagLogs : ::testing::Test {
    platform::testing::TestPlatform tp;

    std::vector<std::string> logFor(std::int32_t tag, const std::string& value) {
        // Taken before the call: this count is the index of the first line the call adds.
        const std::size_t before = tp.debugOutput().lines().size();
        osko::Utils::TagLogsOutstreams(tag, value);
        return textsSince(tp.debugOutput(), before);
    }
};

}  // namespace

TEST_F(TagLogs, EachTagLogsItsNameAndMeaning) {
    struct Case {
        std::int32_t tag;
        std::vector<std::string> lines;
    };
    // Every row is logged with the same version text, but only TAG_VERSION repeats it. Its first
    // line also ends without a newline, unlike the first lines of the other named tags. The last
    // three rows expect no line at all.
    const std::vector<Case> cases = {
        {TAG_DISCONNECT_BLUETOOTH,
         {"tag is TAG_DISCONNECT_BLUETOOTH\n", "Computer tell the phone to cut off the bluetooth\n"}},
        {TAG_COMPUTER_REFUSE,
         {"tag is TAG_COMPUTER_REFUSE\n", "Computer refuse connection when phone searching computer\n"}},
        {TAG_PHONE_CANCEL, {"tag is TAG_PHONE_CANCEL\n", "Phone is cancel to connect computer\n"}},
        {TAG_PHONE_CONNECT_AP_FAIL, {"tag is TAG_PHONE_CONNECT_AP_FAIL\n", "Phone is failed to connect AP\n"}},
        {TAG_CREATE_P2P_FAILE, {"tag is TAG_CREATE_P2P_FAILE\n", "Computer is failed to create wifip2p\n"}},
        {TAG_CREATE_AP_FAILE, {"tag is TAG_CREATE_AP_FAILE\n", "Computer is failed to create AP\n"}},
        {TAG_NOT_SUPPORT_VERSION, {"tag is TAG_NOT_SUPPORT_VERSION\n", "Phone and PC's version is not matched\n"}},
        {TAG_VERSION,
         {"tag is TAG_VERSION",
          "tag is TAG_VERSION,  send version info to phone is:{\"appsource\":3,\"max\":15,\"min\":1,\"version\":1}\n"}},
        {6, {}},
        {-1, {}},
        {256, {}},  // not a tag byte: the whole 32-bit value is compared
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logFor(c.tag, "{\"appsource\":3,\"max\":15,\"min\":1,\"version\":1}"), c.lines) << c.tag;
    }
}

TEST_F(TagLogs, NetworkInfoIsLoggedWithoutItsPassphrase) {
    // The host name holds bytes outside ASCII, which have to come through the masking unchanged,
    // as do the other keys and their order.
    const std::string value =
        "{\"connect_mode\":\"ap\",\"hostname\":\"\xE7\x94\xB5\xE8\x84\x91\",\"psk\":\"s3cret-Passphrase\","
        "\"ssid\":\"HARBO-1234\",\"token\":0}";
    const auto lines = logFor(TAG_NET_MODE, value);
    // Stops the test here if a line is missing, since both are indexed below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "tag is TAG_NET_MODE");
    EXPECT_EQ(lines[1],
              "tag is TAG_NET_MODE,  send net info to phone is:{\"connect_mode\":\"ap\",\"hostname\":\"\xE7\x94\xB5"
              "\xE8\x84\x91\",\"psk\":\"****\",\"ssid\":\"HARBO-1234\",\"token\":0}\n");
    // Searches the whole captured output, so the passphrase may not appear in any other line
    // either.
    EXPECT_FALSE(tp.debugOutput().contains("s3cret"));

    // A value without a passphrase, or one that is not a JSON object, is logged as it is.
    EXPECT_EQ(logFor(TAG_NET_MODE, "{\"psk\":\"\",\"ssid\":\"x\"}").at(1),
              "tag is TAG_NET_MODE,  send net info to phone is:{\"psk\":\"\",\"ssid\":\"x\"}\n");
    // An empty value still gives the second line, with nothing after the colon; at(1) throws if
    // that line is missing.
    EXPECT_EQ(logFor(TAG_NET_MODE, "").at(1), "tag is TAG_NET_MODE,  send net info to phone is:\n");
    // The value must not be used as a format string: "%s" comes out as typed.
    EXPECT_EQ(logFor(TAG_VERSION, "100%s").at(1), "tag is TAG_VERSION,  send version info to phone is:100%s\n");
}
