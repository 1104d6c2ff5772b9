// The Base64 decoder: any text (with a length limit from the first byte), and OpenSSL's encoding
// of any bytes decoded back to those bytes.
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzPlatform.h"
#include "Utils/Base64Codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Base64Codec codec("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Four sextets make three bytes; no output byte comes from outside the limit.
    const std::size_t limit = size == 0 ? 0 : data[0] % 2 == 0 ? size : static_cast<std::size_t>(data[0]);
    const std::string decoded = codec.decode(text, limit);
    FUZZ_CHECK(decoded.size() <= std::min(size, limit) * 3 / 4);
    FUZZ_CHECK(decoded == codec.decode(text.substr(0, std::min(size, limit)), SIZE_MAX));

    // Round trip through the standard encoding, with line breaks as mail and PEM put them.
    std::vector<unsigned char> encoded(4 * ((size + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(encoded.data(), data, static_cast<int>(size));
    FUZZ_CHECK(n >= 0);
    std::string wrapped;
    for (int i = 0; i < n; ++i) {
        if (i > 0 && i % 64 == 0) wrapped += "\r\n";
        wrapped += static_cast<char>(encoded[static_cast<std::size_t>(i)]);
    }
    const std::string back = codec.decode(wrapped, wrapped.size());
    FUZZ_CHECK(back == std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
