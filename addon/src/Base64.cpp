#include "Base64.h"

#include <openssl/evp.h>

#include <array>
#include <vector>

namespace {

// Sextet value of each byte; -1 for bytes outside the alphabet.
constexpr std::array<int, 256> makeDecodeTable() {
    std::array<int, 256> t{};
    for (int& v : t) v = -1;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}
constexpr std::array<int, 256> kDecode = makeDecodeTable();

}  // namespace

void Base64::base64_encode(const unsigned char* bytes, unsigned int length, std::string& output) {
    if (length == 0 || bytes == nullptr) return;
    // Large inputs go in pieces so the work buffer stays small; 3 * 16384 bytes keeps the groups whole.
    constexpr unsigned int kPiece = 3 * 16384;
    std::vector<unsigned char> out(4 * (kPiece / 3) + 1);
    for (unsigned int done = 0; done < length;) {
        const unsigned int n = std::min(kPiece, length - done);
        const int written = EVP_EncodeBlock(out.data(), bytes + done, static_cast<int>(n));
        output.append(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(written));
        done += n;
    }
}

void Base64::base64_decode(const std::string& text, std::string& output) {
    unsigned int group = 0;
    int count = 0;
    for (const char c : text) {
        const int v = kDecode[static_cast<unsigned char>(c)];
        if (v < 0) break;  // "=" and every byte outside the alphabet end the text
        group = (group << 6) | static_cast<unsigned int>(v);
        if (++count == 4) {
            output.push_back(static_cast<char>((group >> 16) & 0xff));
            output.push_back(static_cast<char>((group >> 8) & 0xff));
            output.push_back(static_cast<char>(group & 0xff));
            group = 0;
            count = 0;
        }
    }
    if (count == 2) {
        output.push_back(static_cast<char>((group >> 4) & 0xff));
    } else if (count == 3) {
        output.push_back(static_cast<char>((group >> 10) & 0xff));
        output.push_back(static_cast<char>((group >> 2) & 0xff));
    }
}
