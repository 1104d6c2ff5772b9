#include "Utils/Utf8Validator.h"

namespace {

struct ByteRange {
    std::uint8_t low;
    std::uint8_t high;
};

// One family of first bytes: the ranges its following bytes must lie in, and the explanation for
// each kind of failure (index 0: kind 1, the missing bytes; index k: kind k + 1).
struct SequenceRule {
    std::uint8_t firstLow;
    std::uint8_t firstHigh;
    std::size_t following;
    ByteRange ranges[3];
    const char* messages[4];
};

constexpr ByteRange kTail{0x80, 0xBF};

// The message texts are read by people and compared by nobody; they stay word for word.
constexpr SequenceRule kRules[] = {
    {0xC2, 0xDF, 1, {kTail, {}, {}},
     {"After a first byte between C2 and DF, expecting a 2nd byte.",
      "After a first byte between C2 and DF, expecting a 2nd byte between 80 and BF", nullptr, nullptr}},
    {0xE0, 0xE0, 2, {{0xA0, 0xBF}, kTail, {}},
     {"After a first byte of E0, expecting two following bytes.",
      "After a first byte of E0, expecting a 2nd byte between A0 and BF.",
      "After a first byte of E0, expecting a 3nd byte between 80 and BF.", nullptr}},
    {0xE1, 0xEC, 2, {kTail, kTail, {}},
     {"After a first byte between E1 and EC, expecting two following bytes.",
      "After a first byte between E1 and EC, expecting the 2nd byte between 80 and BF.",
      "After a first byte between E1 and EC, expecting the 3rd byte between 80 and BF.", nullptr}},
    {0xED, 0xED, 2, {{0x80, 0x9F}, kTail, {}},
     {"After a first byte of ED, expecting two following bytes.",
      "After a first byte of ED, expecting 2nd byte between 80 and 9F.",
      "After a first byte of ED, expecting 3rd byte between 80 and BF.", nullptr}},
    {0xEE, 0xEF, 2, {kTail, kTail, {}},
     {"After a first byte between EE and EF, two following bytes.",
      "After a first byte between EE and EF, expecting 2nd byte between 80 and BF.",
      "After a first byte between EE and EF, expecting 3rd byte between 80 and BF.", nullptr}},
    {0xF0, 0xF0, 3, {{0x90, 0xBF}, kTail, kTail},
     {"After a first byte of F0, expecting three following bytes.",
      "After a first byte of F0, expecting 2nd byte between 90 and BF.",
      "After a first byte of F0, expecting 3rd byte between 80 and BF.",
      "After a first byte of F0, expecting 4th byte between 80 and BF."}},
    {0xF1, 0xF3, 3, {kTail, kTail, kTail},
     {"After a first byte of F1, F2, or F3, expecting three following bytes.",
      "After a first byte of F1, F2, or F3, expecting a 2nd byte between 80 and BF.",
      "After a first byte of F1, F2, or F3, expecting a 3rd byte between 80 and BF.",
      "After a first byte of F1, F2, or F3, expecting a 4th byte between 80 and BF."}},
    {0xF4, 0xF4, 3, {{0x80, 0x8F}, kTail, kTail},
     {"After a first byte of F4, expecting three following bytes.",
      "After a first byte of F4, expecting 2nd byte between 80 and 8F.",
      "After a first byte of F4, expecting 3rd byte between 80 and BF.",
      "After a first byte of F4, expecting 4th byte between 80 and BF."}},
};

constexpr const char* kBadFirstByte = "Expecting bytes in the following ranges: 00..7F C2..F4.";

const SequenceRule* ruleFor(std::uint8_t first) {
    for (const auto& rule : kRules) {
        if (first >= rule.firstLow && first <= rule.firstHigh) return &rule;
    }
    return nullptr;
}

}  // namespace

std::size_t validateUtf8(const std::uint8_t* bytes, std::size_t length, const char*& message, int& kind) {
    message = nullptr;
    kind = 0;
    if (bytes == nullptr) return 0;
    std::size_t i = 0;
    while (i < length) {
        const std::uint8_t first = bytes[i];
        if (first < 0x80) {
            ++i;
            continue;
        }
        const SequenceRule* rule = ruleFor(first);
        if (rule == nullptr) {
            message = kBadFirstByte;
            kind = 1;
            return i;
        }
        // The sequence needs its first byte plus rule->following bytes, all before length.
        if (length - i - 1 < rule->following) {
            message = rule->messages[0];
            kind = 1;
            return i;
        }
        for (std::size_t k = 0; k < rule->following; ++k) {
            const std::uint8_t b = bytes[i + 1 + k];
            if (b < rule->ranges[k].low || b > rule->ranges[k].high) {
                message = rule->messages[k + 1];
                kind = static_cast<int>(k) + 2;
                return i;
            }
        }
        i += 1 + rule->following;
    }
    return 0;
}
