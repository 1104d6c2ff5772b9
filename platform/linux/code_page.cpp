/*
 * Converts text between UTF-8 and a legacy code page through iconv. Both directions open a
 * Converter for one call and let its loop handle what iconv refuses through a callback that writes
 * a replacement and says how far to skip. Going out, the text passes through UTF-16LE first, so
 * that a refused character has a known width. If iconv cannot open the pair, the text is returned
 * unchanged.
 */
#include "platform/code_page.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/utf.h"

namespace platform::codepage {
namespace {

constexpr const char* kDefaultCodePage = "CP936";

// "936" -> "CP936"; names pass unchanged.
std::string iconvName(const std::string& codePage) {
    // Only an all-digit name gets the prefix; an empty one falls through unchanged.
    if (!codePage.empty() && codePage.find_first_not_of("0123456789") == std::string::npos) return "CP" + codePage;
    return codePage;
}

class Converter {
public:
    Converter(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {}
    ~Converter() {
        if (ok()) iconv_close(cd_);
    }
    // A copy would close the same iconv descriptor twice.
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts in whole; onBad(src, srcLeft, out) handles a sequence iconv refuses and returns how
    // many input bytes to skip.
    template <typename OnBad>
    std::string run(std::string in, OnBad onBad) {
        std::string out;
        std::vector<char> buf(4 * in.size() + 16);
        char* src = in.data();
        std::size_t srcLeft = in.size();
        while (srcLeft > 0) {
            char* dst = buf.data();
            std::size_t dstLeft = buf.size();
            const std::size_t r = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
            out.append(buf.data(), static_cast<std::size_t>(dst - buf.data()));
            // Anything but -1 means the whole input was consumed.
            if (r != static_cast<std::size_t>(-1)) break;
            // The output buffer is full: src and srcLeft already stand past what was converted, so
            // the next turn carries on from there with the buffer emptied.
            if (errno == E2BIG) continue;
            // The skip is capped at what is left, so srcLeft cannot wrap below zero.
            const std::size_t skip = std::min(onBad(src, srcLeft, out), srcLeft);
            src += skip;
            srcLeft -= skip;
        }
        char* dst = buf.data();
        std::size_t dstLeft = buf.size();
        iconv(cd_, nullptr, nullptr, &dst, &dstLeft);  // a stateful code page's closing sequence
        out.append(buf.data(), static_cast<std::size_t>(dst - buf.data()));
        return out;
    }

private:
    iconv_t cd_;
};

}  // namespace

std::string ansiCodePage() {
    const char* v = std::getenv("HARBO_ANSI_CODEPAGE");
    return (v != nullptr && v[0] != '\0') ? std::string(v) : std::string(kDefaultCodePage);
}

std::string utf8ToAnsi(std::string_view text) { return utf8ToAnsi(text, ansiCodePage()); }

std::string utf8ToAnsi(std::string_view text, const std::string& codePage) {
    if (text.empty()) return std::string();
    const std::u16string wide = platform::utf::utf8ToUtf16Lossy(text);
    Converter conv(iconvName(codePage), "UTF-16LE");
    if (!conv.ok()) return std::string(text);
    std::string in;
    in.reserve(wide.size() * 2);
    // Low byte first, to match the UTF-16LE named to iconv: 0x4E2D goes in as 2D 4E.
    for (const char16_t u : wide) {
        in.push_back(static_cast<char>(u & 0xff));
        in.push_back(static_cast<char>(u >> 8));
    }
    return conv.run(std::move(in), [](const char* src, std::size_t srcLeft, std::string& out) -> std::size_t {
        // A character the code page lacks (or a lone surrogate): its default character, then the
        // next character. A surrogate pair is one character.
        out.push_back('?');
        // The high byte of each unit is at the odd offset. U+1F600 is D83D DE00, stored 3D D8 00
        // DE: src[1] is D8 and src[3] is DE, so all 4 bytes go and one '?' stands for them.
        if (srcLeft >= 4) {
            const auto hi = static_cast<unsigned char>(src[1]);
            const auto lo2 = static_cast<unsigned char>(src[3]);
            if (hi >= 0xd8 && hi <= 0xdb && lo2 >= 0xdc && lo2 <= 0xdf) return 4;
        }
        return 2;
    });
}

std::string ansiToUtf8(std::string_view text) { return ansiToUtf8(text, ansiCodePage()); }

std::string ansiToUtf8(std::string_view text, const std::string& codePage) {
    if (text.empty()) return std::string();
    Converter conv("UTF-8", iconvName(codePage));
    if (!conv.ok()) return std::string(text);
    // Each refused byte becomes one U+FFFD, and decoding tries again at the byte after it.
    return conv.run(std::string(text), [](const char*, std::size_t, std::string& out) -> std::size_t {
        out += "\xEF\xBF\xBD";
        return 1;
    });
}

}  // namespace platform::codepage
