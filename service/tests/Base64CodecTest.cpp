#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "Utils/Base64Codec.h"

using namespace std::string_literals;

namespace {

const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string decode(std::string_view text, std::size_t limit = SIZE_MAX) { return Base64Codec(kAlphabet).decode(text, limit); }

}  // namespace

TEST(Base64Codec, DecodesAndSkipsWhatIsNotInTheAlphabet) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"TWE", "Ma"},  // padding is not required
        {"TW\nFu", "Man"},
        {" T W F u ", "Man"},
        {"\tTWFu\r\n", "Man"},
        {"TW\x80\xFF" "Fu", "Man"},   // bytes from 0x80 up
        {"TW-F_u*.", "Man"},           // URL-safe and other punctuation
        {"TW=Fu", "Man"},              // "=" does not end the text
        {"TQ==TWFu", "M\x04\xD6\x16"}, // nor restart a group: sextets after it continue the count
        {"Pz8/", "???"},
        {"+/+/", "\xFB\xFF\xBF"},
        {"TWFu\0TWFu"s, "Man"},        // a NUL ends the text
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.in), c.out) << c.in;
}

TEST(Base64Codec, ASingleSextetBeforeASingleEqualsSignIsAnError) {
    EXPECT_EQ(decode("T="), "");
    EXPECT_EQ(decode("TWFuT="), "");    // the whole result is dropped, not only the last group
    EXPECT_EQ(decode("T=="), "");       // the second "=" still stands alone after the lone sextet
    EXPECT_EQ(decode("TWFuTQ="), "ManM");  // two sextets before "=" are fine
    EXPECT_EQ(decode("TWFuT"), "Man");  // a lone sextet at the end is only dropped
}

TEST(Base64Codec, LengthLimitCountsEveryCharacterTaken) {
    EXPECT_EQ(decode("TWFuTWFu", 4), "Man");
    EXPECT_EQ(decode("TW\nFuTWFu", 5), "Man");  // the line feed counts against the limit
    EXPECT_EQ(decode("TWFu", 0), "");
    EXPECT_EQ(decode("TWFu", 100), "Man");
}

TEST(Base64Codec, RoundTripsEveryByteValue) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{256}}) {
        std::string encoded(4 * ((n + 2) / 3) + 1, '\0');
        const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(n));
        encoded.resize(static_cast<std::size_t>(len));
        // Wrapped at 76 columns as mail and many encoders do.
        std::string wrapped;
        for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
        EXPECT_EQ(decode(encoded), bytes.substr(0, n)) << n;
        EXPECT_EQ(decode(wrapped), bytes.substr(0, n)) << n;
    }
}

TEST(Base64Codec, KeepsTheAlphabetItWasGiven) {
    EXPECT_EQ(Base64Codec(kAlphabet).alphabet(), kAlphabet);
}
