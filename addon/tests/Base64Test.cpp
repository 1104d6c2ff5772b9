#include <gtest/gtest.h>

#include "Base64.h"

namespace {

std::string encode(const std::string& bytes) {
    std::string out;
    Base64::base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()),
                          out);
    return out;
}

std::string decode(const std::string& text) {
    std::string out;
    Base64::base64_decode(text, out);
    return out;
}

}  // namespace

// The test vectors of RFC 4648, section 10, both ways.
TEST(Base64, StandardVectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : vectors) {
        EXPECT_EQ(encode(plain), text) << plain;
        EXPECT_EQ(decode(text), plain) << text;
    }
}

TEST(Base64, EncodingAppendsAndEmptyInputLeavesTheOutput) {
    std::string out = "keep:";
    Base64::base64_encode(reinterpret_cast<const unsigned char*>("x"), 0, out);
    EXPECT_EQ(out, "keep:");
    Base64::base64_encode(reinterpret_cast<const unsigned char*>("\xff\xfe\x00"), 3, out);
    EXPECT_EQ(out, "keep://4A");
    // A UTF-8 file name, as the start event carries it.
    EXPECT_EQ(encode("照片.jpg"), "54Wn54mHLmpwZw==");
}

TEST(Base64, LargeInputsEncodeAsOneText) {
    std::string bytes(200000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    const std::string text = encode(bytes);
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(decode(text), bytes);
}

// Decoding stops at the first "=" or character outside the alphabet; complete groups before it
// give three bytes each, a partial group of 2 or 3 characters gives 1 or 2, a single one nothing.
TEST(Base64, DecodingStopsAtTheFirstCharacterOutsideTheAlphabet) {
    const std::pair<std::string, std::string> cases[] = {
        {"Zm9vYmFy!Zm9v", "foobar"},  // complete groups, then the stop
        {"Zm9vYg", "foob"},           // 2 left-over characters: 1 byte
        {"Zm9vYmE", "fooba"},         // 3 left-over characters: 2 bytes
        {"Zm9vY", "foo"},             // 1 left-over character: nothing
        {"Zm9v Ym", "foo"},           // a blank stops too
        {"Zm=9v", "f"},               // "=" inside: stops there, the partial group counts
        {"Zm9v\nYmFy", "foo"},        // no line breaks skipped
        {"-_", ""},                   // the URL alphabet is not this one
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(decode(text), bytes) << text;

    std::string out = "pre";
    Base64::base64_decode("Zm8=", out);
    EXPECT_EQ(out, "prefo");
}
