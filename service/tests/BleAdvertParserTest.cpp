/*
 * Feeds hand-made advertisement bytes to the two parsers of phone payloads and checks the record
 * they fill, or that they refuse the bytes. Both answer with the device id as text, and an empty
 * text means there is no record. DataParserV1 reads one manufacturer section in a long or a short
 * form, DataParserV2 an advertisement with an optional scan response. Whether a phone counts as
 * the PC's own account depends on the shared DatabaseContent instance, so the fixture sets that
 * before a test and releases it afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BluetoothAdvertisement/DataParserV1.h"
#include "BluetoothAdvertisement/DataParserV2.h"
#include "BlePhonePayloads.h"
#include "Constants.h"
#include "Sqlite3/DatabaseContent.h"
#include "TestPlatform.h"

using platform::testing::ManualClock;
using platform::testing::TestPlatform;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Goes to the parsers beside the payload and must come back unchanged in the record's address; the
// id is taken from the payload bytes instead.
constexpr std::uint64_t kAddress = 0x0000A1B2C3D4E5F6;
using namespace blepayloads;

// Member order matters: the set-up callback of tp hands clock to the platform host, so clock is
// declared first and, destroyed in reverse order, also outlives the platform.
struct ParserTest : ::testing::Test {
    ManualClock clock;
    TestPlatform tp{[this](platform::PlatformHost& h) { h.useClock(clock); }};
    DataParserV1 v1;
    DataParserV2 v2;

    // An empty open id stands for nobody signed in, so isOpenIdSame stays false unless a test
    // signs in itself.
    void SetUp() override { signIn("", {}); }
    // The instance outlives a single test, so without this release the next test would start with
    // the account left here.
    void TearDown() override { DatabaseContent::releaseInstance(); }

    static void signIn(const std::string& openId, std::array<std::uint8_t, 4> hash) {
        DatabaseContent::getInstance()->modify([&](DatabaseContent::Record& r) {
            r.openId = openId;
            r.accountHash = hash;
        });
    }

    // Turns the parser's empty id into nullopt. For an accepted payload it also checks that the
    // returned id and the one stored in the record agree.
    std::optional<osko::bledevice> parseV1(const Bytes& b) {
        osko::bledevice out;
        const std::string id = v1.parse(static_cast<int>(b.size()), b.data(), out, kAddress);
        if (id.empty()) return std::nullopt;
        EXPECT_EQ(id, out.id);
        return out;
    }
    // Without scan the parser gets length 0, which means no scan response. That differs from a
    // scan response that is too short, which makes the parser refuse the whole pair.
    std::optional<osko::bledevice> parseV2(const Bytes& adv, const Bytes& scan = {}) {
        osko::bledevice out;
        const std::string id = v2.parseWithScanResponse(static_cast<int>(adv.size()), adv.data(),
                                                        static_cast<int>(scan.size()), scan.data(), out, kAddress);
        if (id.empty()) return std::nullopt;
        EXPECT_EQ(id, out.id);
        return out;
    }
    // No test moves the clock, so the time parse stored equals the time read here afterwards and
    // the comparison needs no tolerance.
    std::uint64_t now() const { return static_cast<std::uint64_t>(clock.steadyNowMs()); }
};

}  // namespace

TEST_F(ParserTest, LongFormFillsTheWholeRecord) {
    LongForm f;
    // 0x81 has bit 7 set, which the long form requires, and a non-zero low nibble. Bits 5 and 4
    // are clear, so the name and the account are sent whole and both full flags come out true.
    f.version = 0x81;
    f.mask = 3;
    f.guide = 7;
    // Shown as eight hex digits in openId, two for each byte.
    f.hash = {0x12, 0x34, 0x56, 0x78};
    const auto r = parseV1(f.bytes());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, "0a0b0c0d");
    EXPECT_EQ(r->address, kAddress);
    EXPECT_EQ(r->version, 0x81);
    EXPECT_EQ(r->mask, 3);
    EXPECT_EQ(r->deviceType, "pad");
    EXPECT_EQ(r->deviceName, "phone1");
    EXPECT_EQ(r->account, "bob");
    EXPECT_TRUE(r->isDeviceNameFull);
    EXPECT_TRUE(r->isAccountFull);
    EXPECT_EQ(r->openId, "12345678");
    EXPECT_FALSE(r->isOpenIdSame);
    EXPECT_EQ(r->guide, 7);
    EXPECT_EQ(r->rssi, 0);
    EXPECT_EQ(r->appType, 1);
    EXPECT_EQ(r->last_update_time, now());
    EXPECT_EQ(r->create_time, 0u);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->brand, "");
    EXPECT_TRUE(v1.isValidDevice(*r));
}

TEST_F(ParserTest, LongFormNamesAccountsAndKinds) {
    // The version byte steers the long form: bit 5 (0xA1) marks the name as abbreviated and bit 4
    // (0x91) the account. An abbreviated field carries the first and last three bytes, so "abcxyz"
    // is shown as "abc****xyz". An account with fewer than six bytes before its zero gets no
    // stars. The square's literal is written in two pieces because the "b" after \xA1 would
    // otherwise be read as another hex digit.
    const struct {
        const char* what;
        std::uint8_t version;
        std::uint8_t mask;
        Bytes name;
        Bytes account;
        std::string deviceName;
        std::string shownAccount;
        // The two full flags follow the version bits and not the text shown: "abcde" under 0x91
        // appears without stars, yet its account still counts as not full.
        bool nameFull;
        bool accountFull;
        std::string deviceType;
    } cases[] = {
        {"abbreviated name", 0xA1, 2, bytesOf("abcxyz"), bytesOf("bob\0\0\0"), "abc****xyz", "bob", false, true, "phone"},
        {"abbreviated account", 0x91, 2, bytesOf("abcxyz"), bytesOf("abcdef"), "abcxyz", "abc****def", true, false, "phone"},
        {"short abbreviated account stays", 0x91, 2, bytesOf("abcxyz"), bytesOf("abcde\0"), "abcxyz", "abcde", true, false, "phone"},
        {"whole six-byte account", 0x81, 2, bytesOf("abcxyz"), bytesOf("abcdef"), "abcxyz", "abcdef", true, true, "phone"},
        {"cut character in group 1 kept whole", 0xA1, 2, {0xE4, 0xB8, 0xAD, 0x61, 0x62, 0x63}, bytesOf("\0\0\0\0\0\0"),
         "\xE4\xB8\xAD****abc", "", false, true, "phone"},
        {"cut character next to ASCII blanked", 0xA1, 2, {0x61, 0xE4, 0xB8, 0x78, 0x79, 0x7A}, bytesOf("\0\0\0\0\0\0"),
         "a  ****xyz", "", false, true, "phone"},
        {"control byte shown as a square", 0x81, 2, {0x61, 0x01, 0x62, 0, 0, 0}, bytesOf("\0\0\0\0\0\0"),
         "a\xE2\x96\xA1" "b", "", true, true, "phone"},
        {"name ends at a zero byte", 0x81, 2, {0x61, 0x62, 0, 0x63, 0x64, 0x65}, bytesOf("\0\0\0\0\0\0"), "ab", "", true,
         true, "phone"},
        {"abbreviated name with a zero ends before the stars", 0xA1, 2, {0x61, 0, 0, 0x78, 0x79, 0x7A},
         bytesOf("\0\0\0\0\0\0"), "a", "", false, true, "phone"},
        {"unknown kind counts as a phone", 0x81, 9, bytesOf("abcxyz"), bytesOf("\0\0\0\0\0\0"), "abcxyz", "", true, true,
         "phone"},
        {"pad", 0x81, 3, bytesOf("abcxyz"), bytesOf("\0\0\0\0\0\0"), "abcxyz", "", true, true, "pad"},
    };
    for (const auto& c : cases) {
        LongForm f;
        f.version = c.version;
        f.mask = c.mask;
        f.name = c.name;
        f.account = c.account;
        const auto r = parseV1(f.bytes());
        // Fatal on purpose, since the checks below dereference r.
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->deviceName, c.deviceName) << c.what;
        EXPECT_EQ(r->account, c.shownAccount) << c.what;
        EXPECT_EQ(r->isDeviceNameFull, c.nameFull) << c.what;
        EXPECT_EQ(r->isAccountFull, c.accountFull) << c.what;
        EXPECT_EQ(r->deviceType, c.deviceType) << c.what;
    }
}

TEST_F(ParserTest, FirstVersionSectionsWithoutARecord) {
    // Varies the version byte alone, so a refusal can only come from that byte: 0x21 lacks bit 7,
    // while 0xB0 has it but ends in a zero nibble.
    const auto withVersion = [](std::uint8_t v) {
        LongForm f;
        f.version = v;
        return f.bytes();
    };
    LongForm pc;
    pc.mask = 1;
    Bytes otherMaker = LongForm().bytes();
    // The section begins with the two-byte company identifier, low byte first; one flipped bit
    // makes it another maker's. The byte after it, at index 2, selects the format.
    otherMaker[0] ^= 0x01;
    Bytes otherFormat = LongForm().bytes();
    otherFormat[2] = 0x21;
    const struct {
        const char* what;
        Bytes section;
    } cases[] = {
        {"version bit 7 clear", withVersion(0x21)},
        {"version low nibble zero", withVersion(0xB0)},
        {"a PC's payload", pc.bytes()},
        {"another company", otherMaker},
        {"unknown format", otherFormat},
        {"short form, name not UTF-8", shortForm(1, 2, {0x50, 0xC3, 0x28})},
        {"short form, mask bit 7", shortForm(1, 0x82, bytesOf("Phone"))},
        {"short form, version 0", shortForm(0, 2, bytesOf("Phone"))},
        {"empty", {}},
        {"company identifier only", {kMakerLow, kMakerHigh}},
        {"one byte", {kMakerLow}},
    };
    for (const auto& c : cases) {
        osko::bledevice out;
        // A marker that shows whether a refused section wrote to the record. The scanner passes on
        // to the second parser after a refusal, so half-filled fields must not remain.
        out.deviceName = "untouched";
        EXPECT_EQ(v1.parse(static_cast<int>(c.section.size()), c.section.data(), out, kAddress), "") << c.what;
        EXPECT_EQ(out.deviceName, "untouched") << c.what;
    }
    // Lengths that do not describe readable bytes.
    const Bytes good = LongForm().bytes();
    osko::bledevice out;
    // A negative length and a null pointer with a positive length must both be turned down before
    // a byte is read.
    EXPECT_EQ(v1.parse(-1, good.data(), out, kAddress), "");
    EXPECT_EQ(v1.parse(26, nullptr, out, kAddress), "");
    // This parser takes no advertisement-with-scan-response pair.
    EXPECT_EQ(v1.parseWithScanResponse(26, good.data(), 0, nullptr, out, kAddress), "");
}

TEST_F(ParserTest, TruncatedLongFormReadsMissingBytesAsZero) {
    const Bytes whole = LongForm().bytes();
    // Cut inside the name: the name keeps what arrived, the account is empty.
    const Bytes cut(whole.begin(), whole.begin() + 12);
    // The name starts at offset 9, so a cut after 12 bytes leaves three of its bytes, "pho". The
    // account and the hash lie beyond the cut and read as zeros, which gives an empty account and
    // an empty open id.
    const auto r = parseV1(cut);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, "0a0b0c0d");
    EXPECT_EQ(r->deviceName, "pho");
    EXPECT_EQ(r->account, "");
    EXPECT_EQ(r->openId, "");
    // Cut before the name: a record the scanner refuses to show.
    const Bytes noName(whole.begin(), whole.begin() + 9);
    const auto bare = parseV1(noName);
    // Parsing and validity are separate steps: the id lies within the first nine bytes, so there
    // is still a record, but isValidDevice turns it down because the name is empty.
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->deviceName, "");
    EXPECT_FALSE(v1.isValidDevice(*bare));
    // A longer buffer than the length given is never read past that length.
    Bytes padded = whole;
    // The bytes right after the twelfth are the rest of the real name, so reading past the given
    // length would show up as "phone1" in place of "pho".
    padded.resize(40, 0x41);
    osko::bledevice out;
    EXPECT_EQ(v1.parse(12, padded.data(), out, kAddress), "0a0b0c0d");
    EXPECT_EQ(out.deviceName, "pho");
}

TEST_F(ParserTest, ShortForm) {
    const struct {
        const char* what;
        Bytes name;
        std::string deviceName;
    } cases[] = {
        {"ASCII", bytesOf("Phone"), "Phone"},
        {"UTF-8", bytesOf("\xE6\x89\x8B\xE6\x9C\xBA"), "\xE6\x89\x8B\xE6\x9C\xBA"},
        {"ends at a zero byte", bytesOf(std::string("Ph\0xy", 5)), "Ph"},
        {"no name", {}, ""},
    };
    for (const auto& c : cases) {
        // Version 0x05 has bit 7 clear, which the long form refuses and the short form accepts;
        // the short form refuses version 0 instead. Its id has six bytes, shown as twelve hex
        // digits, against four in the long form.
        const auto r = parseV1(shortForm(0x05, 0x02, c.name));
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->id, "112233445566") << c.what;
        EXPECT_EQ(r->deviceName, c.deviceName) << c.what;
        EXPECT_EQ(r->version, 0x05) << c.what;
        EXPECT_EQ(r->mask, 0x02) << c.what;
        EXPECT_EQ(r->appType, 2) << c.what;
        EXPECT_EQ(r->rssi, 0) << c.what;
        EXPECT_EQ(r->deviceType, "phone") << c.what;
        EXPECT_EQ(r->account, "") << c.what;
        // The short form yields no account or hash, so none of the three flags may be set, even
        // when the name arrived complete.
        EXPECT_FALSE(r->isAccountFull || r->isDeviceNameFull || r->isOpenIdSame) << c.what;
        EXPECT_EQ(r->last_update_time, now()) << c.what;
        EXPECT_EQ(v1.isValidDevice(*r), !c.deviceName.empty()) << c.what;
        // The short form announces the product client, the long one the PC suite.
        EXPECT_TRUE(r->isClientInstalled("kapo")) << c.what;
    }
}

TEST_F(ParserTest, AccountHashAgainstThePcsOwnAccount) {
    // The zero in the second byte is deliberate. A comparison that treated the hash as C text
    // would stop there and take 12 00 99 99 for the same account as 12 00 56 78.
    const std::array<std::uint8_t, 4> pcHash{0x12, 0x00, 0x56, 0x78};
    // A phone hash that starts with a zero byte means no account, so the open id is empty even
    // though 56 78 follows. In the last row the hashes are equal, but the PC's open id is empty
    // and the answer is still false.
    const struct {
        const char* what;
        std::string pcOpenId;
        Bytes phoneHash;
        std::string openId;
        bool same;
    } cases[] = {
        {"same account", "pc-open-id", {0x12, 0x00, 0x56, 0x78}, "12005678", true},
        {"differs after a zero byte", "pc-open-id", {0x12, 0x00, 0x99, 0x99}, "12009999", false},
        {"other account", "pc-open-id", {0x13, 0x00, 0x56, 0x78}, "13005678", false},
        {"phone without an account", "pc-open-id", {0x00, 0x00, 0x56, 0x78}, "", false},
        {"nobody signed in on the PC", "", {0x12, 0x00, 0x56, 0x78}, "12005678", false},
    };
    for (const auto& c : cases) {
        signIn(c.pcOpenId, pcHash);
        LongForm f;
        f.hash = c.phoneHash;
        const auto r1 = parseV1(f.bytes());
        ASSERT_TRUE(r1) << c.what;
        EXPECT_EQ(r1->openId, c.openId) << c.what;
        EXPECT_EQ(r1->isOpenIdSame, c.same) << c.what;

        V2Form g;
        // Bit 0 says that the tail starts with the four hash bytes. The same expectations then
        // apply to both parsers, so their account rules cannot drift apart unnoticed.
        g.flagsB = 0x01;
        g.tail = c.phoneHash;
        const auto r2 = parseV2(g.bytes());
        ASSERT_TRUE(r2) << c.what;
        EXPECT_EQ(r2->openId, c.openId) << c.what;
        EXPECT_EQ(r2->isOpenIdSame, c.same) << c.what;
    }
    // A PC whose account data was released is nobody's account.
    DatabaseContent::releaseInstance();
    LongForm f;
    f.hash = {0x12, 0x00, 0x56, 0x78};
    // The parser has to manage without the instance and must not create one by asking for it,
    // which the next check confirms.
    EXPECT_FALSE(parseV1(f.bytes())->isOpenIdSame);
    EXPECT_FALSE(DatabaseContent::hasInstance());
}

TEST_F(ParserTest, SecondVersionFillsTheRecord) {
    V2Form f;
    f.kind = 0x11;  // only the low four bits tell the kind
    f.nameLength = 5;
    f.namePart = bytesOf("hello\0");
    // 0x05 sets bit 0, four hash bytes, and bit 2, one extra byte after them. The extra byte here
    // is 0x20, and its bit 5 becomes guide 1.
    f.flagsB = 0x05;
    f.tail = {0xCA, 0xFE, 0x00, 0x01, 0x20};
    const auto r = parseV2(f.bytes());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, "deadbeef");
    EXPECT_EQ(r->address, kAddress);
    EXPECT_EQ(r->version, 0x82);
    EXPECT_EQ(r->deviceType, "pad");
    EXPECT_EQ(r->deviceName, "hello");
    EXPECT_EQ(r->openId, "cafe0001");
    EXPECT_EQ(r->guide, 1);
    EXPECT_EQ(r->appType, 1);
    // This form reports a fixed -128 where the first version reports 0. The mask and both full
    // flags also keep fixed values, so isDeviceNameFull is false although "hello" arrived whole.
    EXPECT_EQ(r->rssi, -128);
    EXPECT_EQ(r->mask, 0);
    EXPECT_FALSE(r->isDeviceNameFull);
    EXPECT_FALSE(r->isAccountFull);
    EXPECT_EQ(r->account, "");
    EXPECT_EQ(r->last_update_time, now());
    EXPECT_TRUE(v2.isValidDevice(*r));
    EXPECT_TRUE(r->isClientInstalled("tarnbox"));
}

TEST_F(ParserTest, SecondVersionNamesWithAndWithoutTheScanResponse) {
    // The name part holds up to six bytes: the whole name, or its first and last three. For length
    // 8, "abcfgh" lacks 8 - 6 = 2 bytes; with "de" from the scan response the name becomes
    // "abcdefgh", without it "abc****fgh". For length 10 four bytes are needed, so after "de" the
    // name stops at "abcde" and the tail is dropped. Bit 1 of flagsB says that four other bytes
    // precede the middle.
    const struct {
        const char* what;
        std::uint8_t nameLength;
        Bytes namePart;
        std::uint8_t flagsB;
        Bytes tail;
        Bytes scan;
        std::string deviceName;
        std::uint8_t guide;
    } cases[] = {
        {"short name whole", 6, bytesOf("abcdef"), 0, {}, {}, "abcdef", 0},
        {"long name abbreviated", 8, bytesOf("abcfgh"), 0, {}, {}, "abc****fgh", 0},
        {"middle from the scan response", 8, bytesOf("abcfgh"), 0, {}, scanResponse(bytesOf("de")), "abcdefgh", 0},
        {"scan response with its four-byte prefix", 8, bytesOf("abcfgh"), 0x02, {},
         scanResponse({9, 9, 9, 9, 'd', 'e'}), "abcdefgh", 0},
        {"middle cut short ends the name", 10, bytesOf("abchij"), 0, {}, scanResponse(bytesOf("de")), "abcde", 0},
        {"name too long for the buffer stays abbreviated", 200, bytesOf("abcxyz"), 0, {},
         scanResponse(bytesOf("0123456789")), "abc****xyz", 0},
        {"extra byte without a hash", 3, bytesOf("abc"), 0x04, {0x20}, {}, "abc", 1},
        {"extra byte without the guide bit", 3, bytesOf("abc"), 0x04, {0x1F}, {}, "abc", 0},
    };
    for (const auto& c : cases) {
        V2Form f;
        f.nameLength = c.nameLength;
        f.namePart = c.namePart;
        f.flagsB = c.flagsB;
        f.tail = c.tail;
        const auto r = parseV2(f.bytes(), c.scan);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->deviceName, c.deviceName) << c.what;
        EXPECT_EQ(r->guide, c.guide) << c.what;
    }
}

TEST_F(ParserTest, SecondVersionSectionsWithoutARecord) {
    // Changes one field of an otherwise accepted payload, so each refusal can be put down to that
    // field.
    const auto with = [](auto change) {
        V2Form f;
        change(f);
        return f.bytes();
    };
    Bytes fourteen = V2Form().bytes();
    // Unlike the first version, which accepts a section cut to nine bytes, this parser turns down
    // fourteen.
    fourteen.resize(14);
    Bytes otherMaker = V2Form().bytes();
    otherMaker[1] ^= 0x01;
    const Bytes good = V2Form().bytes();
    const struct {
        const char* what;
        Bytes adv;
        Bytes scan;
    } cases[] = {
        {"14 bytes", fourteen, {}},
        {"another company", otherMaker, {}},
        {"version bit 7 clear", with([](V2Form& f) { f.version = 0x02; }), {}},
        {"kind 2", with([](V2Form& f) { f.kind = 0x02; }), {}},
        {"kind 15", with([](V2Form& f) { f.kind = 0x0F; }), {}},
        {"flags A without bit 5", with([](V2Form& f) { f.flagsA = 0xDF; }), {}},
        {"scan response of one byte", good, {kMakerLow}},
        {"scan response of another company", good, {0x00, 0x00, 'd', 'e'}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        // A bad scan response also spoils a good advertisement: no record is given, not even one
        // with the abbreviated name.
        osko::bledevice out;
        out.deviceName = "untouched";
        EXPECT_EQ(v2.parseWithScanResponse(static_cast<int>(c.adv.size()), c.adv.data(), static_cast<int>(c.scan.size()),
                                           c.scan.data(), out, kAddress),
                  "")
            << c.what;
        EXPECT_EQ(out.deviceName, "untouched") << c.what;
    }
    osko::bledevice out;
    // Lengths that do not describe readable bytes: a negative scan-response length means none.
    EXPECT_EQ(v2.parseWithScanResponse(-5, good.data(), 0, nullptr, out, kAddress), "");
    EXPECT_EQ(v2.parseWithScanResponse(static_cast<int>(good.size()), good.data(), -1, nullptr, out, kAddress),
              "deadbeef");
    // This parser takes no single section.
    EXPECT_EQ(v2.parse(static_cast<int>(good.size()), good.data(), out, kAddress), "");
}

TEST_F(ParserTest, FirstVersionParserLeavesSecondVersionPayloadsToTheOther) {
    // The scanner offers every advertisement to the first parser and then to the second.
    const Bytes adv = V2Form().bytes();
    osko::bledevice out;
    // The same record goes to both parsers in turn, as in a scan. A payload must be claimed by one
    // of them at most, or a phone would be reported twice.
    EXPECT_EQ(v1.parse(static_cast<int>(adv.size()), adv.data(), out, kAddress), "");
    EXPECT_EQ(v2.parseWithScanResponse(static_cast<int>(adv.size()), adv.data(), 0, nullptr, out, kAddress),
              "deadbeef");
    const Bytes longForm = LongForm().bytes();
    EXPECT_EQ(v2.parseWithScanResponse(static_cast<int>(longForm.size()), longForm.data(), 0, nullptr, out, kAddress),
              "");
}
