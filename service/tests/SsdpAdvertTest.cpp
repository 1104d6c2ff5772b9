/*
 * Exercises both directions of the SSDP advert code: the datagram a PC sends about itself, and the
 * datagrams from phones that become records in the device store. Each test gets a fixture that
 * clears the shared store, registers a counting observer and supplies a manual clock and a
 * captured log. Phone tests build a datagram, pass it to handleDatagram with the sender's address
 * and the PC's own open id, then check the stored record, the observer count or the log lines. No
 * socket is opened, so addresses are just strings handed in.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "DeviceHandler/WlanDeviceObservers.h"
#include "SSDPSocket/SSDPSocket.h"
#include "TestPlatform.h"
#include "WlanDevicesManager.h"

using nlohmann::json;
using platform::testing::ManualClock;
using platform::testing::TestPlatform;

namespace {

// The exact text expected for an empty identity. Keys stand in alphabetical order because
// nlohmann's default object is a sorted map, and "extra" holds the four-letter string "null", not
// a JSON null.
constexpr const char* kEmptyIdentityJson =
    R"({"account":"","deviceId":"","deviceName":"","deviceType":"pc","extra":"null","openId":"","port":10191,)"
    R"("serviceRecord":"com.osko.tarnbox.SERVICE--com.osko.share.CONNECT_PC"})";

// Gives 2024-03-05 07:08:09, the DATE line of the expected datagrams. tm_year counts from 1900 and
// tm_mon from zero, so month 2 is March.
std::tm fixedTime() {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    return t;
}

// A phone's advert in the JSON form.
json phoneJson(const std::string& deviceId = "abcdefgh") {
    // The default id matters to the other helpers: its first four bytes, "abcd", written in hex
    // give the store key 61626364 that stored() looks up. Tests needing a separate phone pass an
    // id that differs within those four bytes.
    return {{"account", ""},
            {"deviceId", deviceId},
            {"deviceName", "osko Demo01"},
            {"deviceType", "mobile"},
            {"openId", ""},
            {"pcCustomizedData", "guide-1"},
            {"serviceRecord", "com.osko.tarnbox.SERVICE"}};
}

// Wraps any text, valid JSON or not, in Base64 behind the compatGsonStr header, so tests can also
// send payloads that a json object could never produce.
std::string textDatagram(const std::string& payload) {
    return "NOTIFY * HTTP/1.1\r\nDATE:2024-03-05 07:08:09\r\ncompatGsonStr:" + SSDPSocket::base64Encode(payload) + "\r\n";
}
std::string jsonDatagram(const json& advert) { return textDatagram(advert.dump()); }

// Counts update() calls. The counter is atomic, so it can be read safely even if an update arrives
// on another thread.
class CountingObserver : public IOskoObserver {
public:
    void update() override { ++count; }
    std::atomic<int> count{0};
};

// The store is a singleton that outlives each test, so records must be cleared on both sides of a
// test. Member order matters too: clock is declared before tp because tp's setup hands out a
// reference to it, and it is destroyed after tp for the same reason.
struct AdvertTest : ::testing::Test {
    ManualClock clock;
    TestPlatform tp{[this](platform::PlatformHost& h) { h.useClock(clock); }};
    WlanDevicesManager& store = *WlanDevicesManager::getInstance();
    CountingObserver observer;

    // Clearing comes before registering, so nothing done to leftover records can reach this test's
    // count.
    AdvertTest() {
        store.clearDevices();
        WlanDeviceObservers().add(&observer);
    }
    // The observer was registered by raw pointer to a member, so it must be removed here, before
    // that member is destroyed.
    ~AdvertTest() override {
        WlanDeviceObservers().remove(&observer);
        store.clearDevices();
    }
    // The record the store holds for a phone whose advertised id begins "abcd".
    osko::wlandevice stored(const std::string& key = "61626364") {
        // Returns a copy, which a test can compare with later states. A missing key records a
        // failure but does not stop the test; the caller then gets a record the lookup did not
        // fill.
        osko::wlandevice d;
        EXPECT_TRUE(store.getDevice(key, d)) << key;
        return d;
    }
};

// ---- the PC's advert ----

TEST_F(AdvertTest, PcAdvertJsonIsCompactWithSortedKeys) {
    const std::string text = SSDPSocket::advertJson("", "", "", "", 10191);
    EXPECT_EQ(text, kEmptyIdentityJson);
    // This base size feeds the length sums of the size-limit test: each plain ASCII byte of
    // identity adds one to 172.
    EXPECT_EQ(text.size(), 172u);
}

TEST_F(AdvertTest, PcAdvertDatagramBytes) {
    const std::string datagram = SSDPSocket::buildResponse("TESTPC", "0a1b2c3d4e5f", "", "", 10191, fixedTime());
    EXPECT_EQ(datagram,
              "RESPONSE * HTTP/1.1\r\nDATE:2024-03-05 07:08:09\r\ncompatGsonStr:"
              "eyJhY2NvdW50IjoiIiwiZGV2aWNlSWQiOiIwYTFiMmMzZDRlNWYiLCJkZXZpY2VOYW1lIjoiVEVTVFBDIiwiZGV2aWNlVHlwZSI6InBj"
              "IiwiZXh0cmEiOiJudWxsIiwib3BlbklkIjoiIiwicG9ydCI6MTAxOTEsInNlcnZpY2VSZWNvcmQiOiJjb20ub3Nrby50YXJuYm94LlNF"
              "UlZJQ0UtLWNvbS5vc2tvLnNoYXJlLkNPTk5FQ1RfUEMifQ==\r\n");
}

// A datagram has 63 bytes around the Base64 text: 21 for the first line, 26 for DATE, 14 for
// "compatGsonStr:" and 2 for the closing CRLF. That leaves 448 of the 511 for Base64, which is 336
// bytes of JSON. One byte more would need 452 characters.
TEST_F(AdvertTest, PcAdvertIsWholeUpTo336JsonBytesAndCutAt511) {
    // Four bytes each of name and id give 172 + 8 = 180 bytes of JSON, hence 240 of Base64.
    const std::string shortOne = SSDPSocket::buildResponse("abcd", "abcd", "", "", 10191, fixedTime());
    EXPECT_EQ(SSDPSocket::advertJson("abcd", "abcd", "", "", 10191).size(), 180u);
    EXPECT_EQ(shortOne.size(), 63u + 240u);
    EXPECT_EQ(shortOne.substr(shortOne.size() - 2), "\r\n");

    // 164 bytes of identity make a 336-byte JSON text: the largest whole advert.
    const std::string atLimit = SSDPSocket::buildResponse(std::string(164, 'n'), "", "", "", 10191, fixedTime());
    EXPECT_EQ(atLimit.size(), 511u);
    EXPECT_EQ(atLimit.substr(atLimit.size() - 2), "\r\n");

    // 219 bytes of identity make 391 of JSON and 524 of Base64, 587 in all. The cut at 511 falls
    // inside the Base64, so the closing CRLF is gone.
    const std::string cut = SSDPSocket::buildResponse(std::string(200, 'n'), "0a1b2c3d4e5f", "acc", "open", 10191,
                                                      fixedTime());
    EXPECT_EQ(cut.size(), 511u);
    EXPECT_NE(cut.substr(cut.size() - 2), "\r\n");
}

// By default nlohmann's dump throws on invalid UTF-8, which would leave no advert at all. The
// stray byte 0xFF must instead come out as U+FFFD, the three bytes EF BF BD.
TEST_F(AdvertTest, PcAdvertWithInvalidUtf8IdentityStillGoesOut) {
    const std::string text = SSDPSocket::advertJson("PC\xff", "id", "", "", 10191);
    EXPECT_EQ(json::parse(text).at("deviceName"), "PC\xEF\xBF\xBD");
}

// ---- phones' adverts ----

TEST_F(AdvertTest, JsonAdvertBecomesARecord) {
    // Follows one advert through every conversion: "osko " is dropped from the name, the 11-byte
    // account keeps three bytes at each end around "****", the type "mobile" is stored as "phone",
    // and the open id matches because the third argument to handleDatagram is the same string.
    json advert = phoneJson();
    advert["account"] = "13812345678";
    advert["openId"] = "open-1";
    SSDPSocket::handleDatagram(jsonDatagram(advert), "10.77.0.3", "open-1");
    const auto d = stored();
    EXPECT_EQ(d.deviceId, "61626364");
    EXPECT_EQ(d.deviceName, "Demo01");
    EXPECT_TRUE(d.isDeviceNameFull);
    EXPECT_EQ(d.account, "138****678");
    EXPECT_FALSE(d.isAccountFull);
    EXPECT_EQ(d.openId, "open-1");
    EXPECT_TRUE(d.isOpenIdSame);
    EXPECT_EQ(d.guide, "guide-1");
    EXPECT_EQ(d.deviceType, "phone");
    EXPECT_EQ(d.ips, std::vector<std::string>{"10.77.0.3"});
    EXPECT_EQ(d.lastSeen, static_cast<std::uint64_t>(clock.steadyNowMs()));
    EXPECT_TRUE(tp.debugOutput().contains("New SSDP device deviceId:61626364"));
}

TEST_F(AdvertTest, JsonAdvertFields) {
    struct Case {
        const char* what;
        const char* key;
        json value;
        std::string pcOpenId;
        std::function<void(const osko::wlandevice&)> check;
    };
    // Each case changes one field of the standard advert. Eight bytes of name are shortened and
    // six bytes of account are not. Two empty open ids do not count as the same, so phones and PCs
    // without an account are never matched by accident.
    const std::vector<Case> cases = {
        {"eight-byte model name", "deviceName", "osko ABCDEFGH", "",
         [](const auto& d) {
             EXPECT_EQ(d.deviceName, "ABC****FGH");
             EXPECT_FALSE(d.isDeviceNameFull);
         }},
        {"name with osko and no blank", "deviceName", "oskoPad", "", [](const auto& d) { EXPECT_EQ(d.deviceName, "Pad"); }},
        {"six-byte account", "account", "abcdef", "",
         [](const auto& d) {
             EXPECT_EQ(d.account, "abcdef");
             EXPECT_TRUE(d.isAccountFull);
         }},
        {"pad", "deviceType", "pad", "", [](const auto& d) { EXPECT_EQ(d.deviceType, "pad"); }},
        {"open id on one side only", "openId", "open-1", "", [](const auto& d) { EXPECT_FALSE(d.isOpenIdSame); }},
        {"no open id on either side", "openId", "", "", [](const auto& d) { EXPECT_FALSE(d.isOpenIdSame); }},
        {"a long device id", "deviceId", "abcd-and-much-more", "", [](const auto& d) { EXPECT_EQ(d.deviceId, "61626364"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share the key 61626364, the long id included, so a record left from the
        // previous case could hide an advert that was dropped.
        store.clearDevices();
        json advert = phoneJson();
        advert[c.key] = c.value;
        SSDPSocket::handleDatagram(jsonDatagram(advert), "10.77.0.3", c.pcOpenId);
        c.check(stored());
    }
    // Without an open id the phone's record has none.
    store.clearDevices();
    json advert = phoneJson();
    // A missing openId is accepted, unlike a missing account, deviceId, deviceName or
    // pcCustomizedData, which get the advert dropped.
    advert.erase("openId");
    SSDPSocket::handleDatagram(jsonDatagram(advert), "10.77.0.3", "");
    EXPECT_EQ(stored().openId, "");
}

TEST_F(AdvertTest, PlainAdverts) {
    // The plain form has no compatGsonStr header; fields are read straight from "key:value" lines.
    // A mobile is accepted here without the service word.
    const std::string mobile =
        "deviceName:osko A\r\naccount:13812345678\r\nopenId:open-2\r\npcCustomizedData:g\r\ndeviceId:abcdefgh\r\n"
        "deviceType:mobile\r\n";
    SSDPSocket::handleDatagram(mobile, "10.77.0.4", "open-2");
    auto d = stored();
    EXPECT_EQ(d.deviceName, "osko A");  // the plain form keeps the maker's word
    EXPECT_EQ(d.account, "138****678");
    EXPECT_EQ(d.openId, "open-2");
    EXPECT_TRUE(d.isOpenIdSame);
    EXPECT_EQ(d.guide, "g");
    EXPECT_EQ(d.deviceType, "phone");
    EXPECT_EQ(d.ips, std::vector<std::string>{"10.77.0.4"});

    store.clearDevices();
    // A plain pad does need the service word, here on a line of its own. A missing name is stored
    // as empty, and "wxyz" becomes the key 7778797a.
    SSDPSocket::handleDatagram("deviceId:wxyz1234\r\ndeviceType:pad\r\ncom.osko.tarnbox.SERVICE\r\n", "10.77.0.4", "");
    d = stored("7778797a");
    EXPECT_EQ(d.deviceType, "pad");
    EXPECT_EQ(d.deviceName, "");
}

// A phone's open id is its account's secret: the line of a new phone tells only whether it has one.
TEST_F(AdvertTest, TheOpenIdNeverReachesTheLog) {
    json advert = phoneJson();
    advert["openId"] = "json-open-id-7Q";
    SSDPSocket::handleDatagram(jsonDatagram(advert), "10.77.0.3", "json-open-id-7Q");
    SSDPSocket::handleDatagram("deviceName:Demo02\r\nopenId:plain-open-id-9\r\ndeviceId:wxyz1111\r\ndeviceType:mobile\r\n",
                               "10.77.0.4", "");
    SSDPSocket::handleDatagram(jsonDatagram(phoneJson("mnop2222")), "10.77.0.5", "");
    EXPECT_EQ(stored().openId, "json-open-id-7Q");
    EXPECT_TRUE(stored().isOpenIdSame);
    EXPECT_EQ(stored("7778797a").openId, "plain-open-id-9");
    // The mask "****" has a fixed length, so not even the length of an open id shows. The third
    // phone has no open id and its field stays blank.
    for (const char* line : {"New SSDP device deviceId:61626364  account:  openid:****  deviceName:Demo01  guide:guide-1  "
                             "isOpenIdSame:1, type:phone",
                             "New SSDP device deviceId:7778797a  account:  openid:****  deviceName:Demo02",
                             "New SSDP device deviceId:6d6e6f70  account:  openid:  deviceName:Demo01"}) {
        EXPECT_TRUE(tp.debugOutput().contains(line)) << line;
    }
    // "open-id-" occurs in both test ids but not in the log's own label "openid:", so one search
    // covers both the JSON and the plain path.
    EXPECT_FALSE(tp.debugOutput().contains("open-id-"));
}

TEST_F(AdvertTest, NameShortening) {
    // Lengths are in bytes. "abcdefg" is shortened since 3 + 3 leaves one byte over, while the
    // emoji with "abc" is also 7 bytes but its head takes 4, so nothing is left to hide. Where a
    // three-byte end would split a character, as in the third case, the partial bytes become
    // spaces. Literals are split after some hex escapes because letters a to f would otherwise be
    // read as part of the escape.
    const struct {
        std::string name, shown;
    } cases[] = {
        {"\xE4\xB8\xAD\xE6\x96\x87\xE5\x90\x8D\xE5\xAD\x97", "\xE4\xB8\xAD****\xE5\xAD\x97"},  // four CJK characters
        {"\xF0\x9F\x98\x80" "abcdefg", "\xF0\x9F\x98\x80****efg"},                          // emoji + seven letters
        {"a\xE4\xB8\xAD\xE6\x96\x87" "b", "a  ****  b"},                                      // letter, two CJK, letter
        {"\xF0\x9F\x98\x80" "abc", "\xF0\x9F\x98\x80" "abc"},                                 // head 4 + tail 3: whole
        {"abcdef", "abcdef"},
        {"abcdefg", "abc****efg"},
    };
    for (const auto& c : cases) {
        // shortenDeviceName rewrites its argument in place, so it works on a copy and c.name stays
        // available for the failure message.
        std::string name = c.name;
        SSDPSocket::shortenDeviceName(name);
        EXPECT_EQ(name, c.shown) << c.name;
    }
}

// Adverts that are not phones', or that cannot be read, change nothing and leave a log line.
TEST_F(AdvertTest, BadAdvertsAreDroppedWithALogLine) {
    // A good phone goes in first, so the loop can show that a bad advert neither alters an
    // existing record nor adds one.
    SSDPSocket::handleDatagram(jsonDatagram(phoneJson()), "10.77.0.3", "");
    const osko::wlandevice before = stored();
    ASSERT_EQ(observer.count, 1);

    const auto without = [](const char* key) {
        // The id differs from the stored phone's in its first four bytes, so an advert wrongly
        // accepted would appear as a second record.
        json j = phoneJson("zzzzzzzz");
        j.erase(key);
        return jsonDatagram(j);
    };
    const auto with = [](const char* key, json value) {
        json j = phoneJson("zzzzzzzz");
        j[key] = std::move(value);
        return jsonDatagram(j);
    };
    // The expected log text tells which stage turned the advert down: the phone check, the JSON
    // parser or the field check. The malformed payloads still carry the mobile type and the
    // service word, so that they get past the phone check. The oversized number is well-formed
    // JSON but overflows a double, which nlohmann reports as an out-of-range error, not a parse
    // error.
    const struct {
        const char* what;
        std::string datagram;
        const char* logged;
    } cases[] = {
        {"not Base64", "RESPONSE * HTTP/1.1\r\ncompatGsonStr:%%%%!!!!****\r\n", "is not a phone's"},
        {"not JSON", textDatagram(R"({"deviceType":"mobile","x":com.osko.tarnbox.SERVICE)"), "ssdp data json parse_error"},
        {"a number too large for any type",
         textDatagram(R"({"deviceType":"mobile","s":"com.osko.tarnbox.SERVICE","n":88888888888.8e8848})"),
         "ssdp data json exception"},
        {"JSON but no object", textDatagram(R"(["\"deviceType\":\"mobile\"", "com.osko.tarnbox.SERVICE",)"
                                            R"( {"deviceType":"mobile"}])"),
         "receive data is empty or parser fail"},
        {"no account", without("account"), "receive data is empty or parser fail"},
        {"no deviceId", without("deviceId"), "receive data is empty or parser fail"},
        {"no deviceName", without("deviceName"), "receive data is empty or parser fail"},
        {"no pcCustomizedData", without("pcCustomizedData"), "receive data is empty or parser fail"},
        {"deviceName a number", with("deviceName", 5), "receive data is empty or parser fail"},
        {"openId an object", with("openId", json::object()), "receive data is empty or parser fail"},
        {"deviceId of 3 bytes", with("deviceId", "zzz"), "receive data is empty or parser fail"},
        {"mobile without the service word", textDatagram(R"({"deviceType":"mobile","deviceId":"zzzzzzzz"})"),
         "is not a phone's"},
        {"plain pad without the service word", "deviceId:zzzzzzzz\r\ndeviceType:pad\r\n", "is not a phone advert"},
        {"plain text of nothing", "hello", "is not a phone advert"},
        {"plain mobile without an id", "deviceName:x\r\ndeviceType:mobile\r\n", "receive data is empty or parser fail"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The log keeps growing and several cases expect the same phrase, so only lines added
        // after this point may satisfy the search.
        const std::size_t linesBefore = tp.debugOutput().lines().size();
        SSDPSocket::handleDatagram(c.datagram, "10.77.0.9", "");
        const auto lines = tp.debugOutput().lines();
        bool found = false;
        for (std::size_t i = linesBefore; i < lines.size(); ++i) found = found || lines[i].find(c.logged) != std::string::npos;
        EXPECT_TRUE(found) << "expected a log line with: " << c.logged;
        const auto all = store.getAllDevices();
        // Must be an ASSERT: the next line indexes all[0], which is invalid on an empty list.
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0], before);
        EXPECT_EQ(observer.count, 1);
    }
}

// A PC's advert (this PC's own, back by the multicast loop at each advert) changes nothing and
// leaves no line: an idle PC's log does not repeat it every few seconds.
TEST_F(AdvertTest, APcsAdvertIsDroppedWithoutALogLine) {
    SSDPSocket::handleDatagram(jsonDatagram(phoneJson()), "10.77.0.3", "");
    const osko::wlandevice before = stored();
    const std::size_t linesBefore = tp.debugOutput().lines().size();
    // The second advert has another name, id, account and port, so being dropped quietly cannot
    // depend on matching this PC's own identity.
    for (const auto& pc : {SSDPSocket::buildResponse("PC", "0a1b2c3d4e5f", "", "", 10191, fixedTime()),
                           SSDPSocket::buildResponse("Other PC", "0a1b2c3d4e60", "acct", "open", 10291, fixedTime())}) {
        SSDPSocket::handleDatagram(pc, "10.77.0.2", "");
    }
    EXPECT_EQ(tp.debugOutput().lines().size(), linesBefore);
    ASSERT_EQ(store.getAllDevices().size(), 1u);
    EXPECT_EQ(store.getAllDevices()[0], before);
    EXPECT_EQ(observer.count, 1);
}

TEST_F(AdvertTest, ObserversAreToldOncePerNewOrChangedPhone) {
    json advert = phoneJson();
    // Captures advert by reference, so each call sends whatever fields the test has changed since
    // the last one.
    const auto send = [&] { SSDPSocket::handleDatagram(jsonDatagram(advert), "10.77.0.3", "pc-open"); };
    send();
    EXPECT_EQ(observer.count, 1);  // new
    // Without moving the clock, the lastSeen check below could not tell a refreshed time from the
    // original one.
    clock.advanceMs(5000);
    send();
    EXPECT_EQ(observer.count, 1);  // the same again: only seen anew
    EXPECT_EQ(stored().lastSeen, static_cast<std::uint64_t>(clock.steadyNowMs()));

    advert["deviceName"] = "osko Demo02";
    send();
    EXPECT_EQ(observer.count, 1);  // a new name alone is stored quietly
    EXPECT_EQ(stored().deviceName, "Demo02");
    SSDPSocket::handleDatagram(jsonDatagram(advert), "10.77.0.8", "pc-open");
    EXPECT_EQ(observer.count, 1);  // so is a new address
    // The new address replaces the old one; the list does not grow.
    EXPECT_EQ(stored().ips, std::vector<std::string>{"10.77.0.8"});

    advert["account"] = "someone";
    send();
    EXPECT_EQ(observer.count, 2);
    advert["pcCustomizedData"] = "guide-2";
    send();
    EXPECT_EQ(observer.count, 3);
    // Two stored fields change here, openId and isOpenIdSame, yet observers are told once per
    // advert, not once per field.
    advert["openId"] = "pc-open";
    send();
    EXPECT_EQ(observer.count, 4);  // open id, and with it the match
    EXPECT_TRUE(stored().isOpenIdSame);

    // A second phone is new again; expiry then clearing lets the first come back as new.
    SSDPSocket::handleDatagram(jsonDatagram(phoneJson("wxyz0000")), "10.77.0.5", "pc-open");
    EXPECT_EQ(observer.count, 5);
    // The count rises by just one over the clear and the send together: the returning phone is
    // announced, the clearing is not.
    store.clearDevices();
    send();
    EXPECT_EQ(observer.count, 6);
}

}  // namespace
