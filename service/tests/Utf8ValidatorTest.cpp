/*
 * Checks a UTF-8 validator that reports the first bad sequence by the offset of its first byte, an
 * explanation and a kind number. Valid text gives offset 0, a null message and kind 0. Since a bad
 * sequence at the very start also has offset 0, the message or the kind tells the two apart. One
 * table holds accepted text at the edges of the permitted ranges, another pairs broken sequences
 * with their exact report, and the last test covers the length limit and null input.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Utils/Utf8Validator.h"

using namespace std::string_literals;

namespace {

struct Result {
    std::size_t offset;
    const char* message;
    int kind;
};

// The length is passed separately so that a test can declare fewer bytes than the string holds.
Result check(const std::string& bytes, std::size_t length) {
    // Starts from values the validator never reports, so an output it forgets to set shows up in
    // the checks.
    Result r{999, "untouched", -1};
    r.offset = validateUtf8(reinterpret_cast<const std::uint8_t*>(bytes.data()), length, r.message, r.kind);
    return r;
}
Result check(const std::string& bytes) { return check(bytes, bytes.size()); }

// Expected for bytes that cannot begin a character: 80 to BF only continue one, C0 and C1 could
// only start overlong forms, and F5 to FF would lead past U+10FFFF.
const char* const kBadFirst = "Expecting bytes in the following ranges: 00..7F C2..F4.";

}  // namespace

TEST(Utf8Validator, AcceptsValidText) {
    // Most entries sit on the edge of a range, where a wrong bound would show first. The entry
    // with the NUL needs its s suffix, because a plain literal would be cut off after the "a".
    const std::vector<std::string> valid = {
        "",
        "abc",
        "\x7F",
        "\xC2\x80",              // U+0080, the smallest two-byte character
        "\xC3\xA9",              // a two-byte character as the last bytes
        "a\xDF\xBF",             // U+07FF
        "\xE0\xA0\x80",          // U+0800
        "\xE4\xB8\xAD\xE6\x96\x87",
        "\xED\x9F\xBF",          // U+D7FF, just below the surrogates
        "\xEE\x80\x80\xEF\xBF\xBF",
        "\xF0\x90\x80\x80",      // U+10000
        "\xF0\x9F\x98\x80",
        "\xF3\xBF\xBF\xBF",
        "\xF4\x8F\xBF\xBF",      // U+10FFFF
        "a\0b"s,                 // NUL is a valid one-byte character
    };
    for (const auto& v : valid) {
        const Result r = check(v);
        EXPECT_EQ(r.offset, 0u);
        // The message is streamed only when the check fails, and then it is not null.
        EXPECT_EQ(r.message, nullptr) << r.message;
        EXPECT_EQ(r.kind, 0);
    }
}

TEST(Utf8Validator, ReportsTheFirstBadSequenceByItsFirstByte) {
    struct Case {
        std::string bytes;
        // Counts bytes from the start of the text to the first byte of the bad sequence, not to
        // the byte that broke it: "ab" followed by a lone C3 gives 2.
        std::size_t offset;
        // Is 1 for a wrong first byte or too few bytes after it, otherwise the position of the
        // wrong byte in its sequence. F0 90 41 80 gives 3, as 41 is the third byte.
        int kind;
        std::string message;
    };
    // The second byte has narrower limits after E0, ED, F0 and F4. ED A0 80, for example, would
    // decode to the surrogate U+D800, so only 80 to 9F may follow ED. The letter A is written as
    // \x41 because a hex escape takes in every hex digit after it, and \xC3A would be read as one
    // number.
    const std::vector<Case> cases = {
        {"\x80", 0, 1, kBadFirst},
        {"\xBF", 0, 1, kBadFirst},
        {"a\xC0\x80", 1, 1, kBadFirst},   // overlong
        {"\xC1\xBF", 0, 1, kBadFirst},
        {"\xF5\x80\x80\x80", 0, 1, kBadFirst},
        {"\xFF", 0, 1, kBadFirst},
        {"ab\xC3", 2, 1, "After a first byte between C2 and DF, expecting a 2nd byte."},
        {"\xC3\x41", 0, 2, "After a first byte between C2 and DF, expecting a 2nd byte between 80 and BF"},
        {"\xDF\xC0", 0, 2, "After a first byte between C2 and DF, expecting a 2nd byte between 80 and BF"},
        {"\xE0\xA0", 0, 1, "After a first byte of E0, expecting two following bytes."},
        {"\xE0\x80\x80", 0, 2, "After a first byte of E0, expecting a 2nd byte between A0 and BF."},
        {"\xE0\xA0\x41", 0, 3, "After a first byte of E0, expecting a 3nd byte between 80 and BF."},
        {"xy\xE4", 2, 1, "After a first byte between E1 and EC, expecting two following bytes."},
        {"\xE4\xB8", 0, 1, "After a first byte between E1 and EC, expecting two following bytes."},
        {"\xE4\x41\x80", 0, 2, "After a first byte between E1 and EC, expecting the 2nd byte between 80 and BF."},
        {"\xEC\xB8\x41", 0, 3, "After a first byte between E1 and EC, expecting the 3rd byte between 80 and BF."},
        {"\xED\x80", 0, 1, "After a first byte of ED, expecting two following bytes."},
        {"\xED\xA0\x80", 0, 2, "After a first byte of ED, expecting 2nd byte between 80 and 9F."},  // U+D800
        {"\xED\xBF\xBF", 0, 2, "After a first byte of ED, expecting 2nd byte between 80 and 9F."},  // U+DFFF
        {"\xED\x80\x41", 0, 3, "After a first byte of ED, expecting 3rd byte between 80 and BF."},
        {"\xEE", 0, 1, "After a first byte between EE and EF, two following bytes."},
        {"\xEF\x41\x80", 0, 2, "After a first byte between EE and EF, expecting 2nd byte between 80 and BF."},
        {"\xEF\xBF\x41", 0, 3, "After a first byte between EE and EF, expecting 3rd byte between 80 and BF."},
        {"\xF0\x90\x80", 0, 1, "After a first byte of F0, expecting three following bytes."},
        {"\xF0\x80\x80\x80", 0, 2, "After a first byte of F0, expecting 2nd byte between 90 and BF."},  // overlong
        {"\xF0\x90\x41\x80", 0, 3, "After a first byte of F0, expecting 3rd byte between 80 and BF."},
        {"\xF0\x90\x80\x41", 0, 4, "After a first byte of F0, expecting 4th byte between 80 and BF."},
        {"\xF1\x80\x80", 0, 1, "After a first byte of F1, F2, or F3, expecting three following bytes."},
        {"\xF1\x41\x80\x80", 0, 2, "After a first byte of F1, F2, or F3, expecting a 2nd byte between 80 and BF."},
        {"\xF2\x80\x41\x80", 0, 3, "After a first byte of F1, F2, or F3, expecting a 3rd byte between 80 and BF."},
        {"\xF3\x80\x80\x41", 0, 4, "After a first byte of F1, F2, or F3, expecting a 4th byte between 80 and BF."},
        {"\xF4", 0, 1, "After a first byte of F4, expecting three following bytes."},
        {"\xF4\x90\x80\x80", 0, 2, "After a first byte of F4, expecting 2nd byte between 80 and 8F."},  // > U+10FFFF
        {"\xF4\x80\x41\x80", 0, 3, "After a first byte of F4, expecting 3rd byte between 80 and BF."},
        {"\xF4\x80\x80\x41", 0, 4, "After a first byte of F4, expecting 4th byte between 80 and BF."},
        {"a\xC3\xA9\xE4\xB8\xAD\x80", 6, 1, kBadFirst},  // the offset counts the valid bytes before
        {"\xC3\xA9\xC3\xA9\xE0\x80\x80\xFF", 4, 2, "After a first byte of E0, expecting a 2nd byte between A0 and BF."},
    };
    std::set<std::string> messagesSeen;
    for (const auto& c : cases) {
        const Result r = check(c.bytes);
        // Has to stop the test, since a std::string is built from this pointer below and must not
        // be given null.
        ASSERT_NE(r.message, nullptr) << c.message;
        EXPECT_EQ(r.offset, c.offset) << c.message;
        EXPECT_EQ(r.kind, c.kind) << c.message;
        EXPECT_EQ(std::string(r.message), c.message);
        messagesSeen.insert(r.message);
    }
    // One message for a bad first byte, two for C2 to DF, three for each of the four three-byte
    // groups and four for each of the three four-byte groups: 1 + 2 + 12 + 12 = 27.
    EXPECT_EQ(messagesSeen.size(), 27u);  // every explanation is reachable
}

TEST(Utf8Validator, LooksOnlyAtTheGivenLength) {
    Result r = check("\xC3\xA9", 1);  // the second byte lies past the length
    EXPECT_EQ(r.kind, 1);
    EXPECT_STREQ(r.message, "After a first byte between C2 and DF, expecting a 2nd byte.");
    // The bad byte is the fourth, just outside the three that count, so the text is valid.
    r = check("abc\x80", 3);
    EXPECT_EQ(r.message, nullptr);
    EXPECT_EQ(r.kind, 0);
    r = check("\x80", 0);
    EXPECT_EQ(r.message, nullptr);

    // Both outputs start with leftovers from an imagined earlier call and must be reset even when
    // there is nothing to read.
    const char* message = "stale";
    int kind = 7;
    // Null data is treated as empty text, whatever length is claimed with it.
    EXPECT_EQ(validateUtf8(nullptr, 5, message, kind), 0u);
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(kind, 0);
}
