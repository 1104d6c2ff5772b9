#include "AnsiText.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/utf.h"

namespace dropwell {
namespace {

constexpr const char* kDefaultCodePage = "CP936";

// "936" -> "CP936"; names pass unchanged.
std::string iconvName(const std::string& codePage) {
    if (!codePage.empty() && codePage.find_first_not_of("0123456789") == std::string::npos) return "CP" + codePage;
    return codePage;
}

}  // namespace

std::string ansiCodePage() {
    const char* v = std::getenv("HARBO_ANSI_CODEPAGE");
    return (v != nullptr && v[0] != '\0') ? std::string(v) : std::string(kDefaultCodePage);
}

std::string utf8ToAnsi(std::string_view text) { return utf8ToAnsi(text, ansiCodePage()); }

std::string utf8ToAnsi(std::string_view text, const std::string& codePage) {
    if (text.empty()) return std::string();
    std::u16string wide = platform::utf::utf8ToUtf16Lossy(text);
    iconv_t cd = iconv_open(iconvName(codePage).c_str(), "UTF-16LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);

    std::string in;
    in.reserve(wide.size() * 2);
    for (const char16_t u : wide) {
        in.push_back(static_cast<char>(u & 0xff));
        in.push_back(static_cast<char>(u >> 8));
    }
    std::string out;
    std::vector<char> buf(4 * in.size() + 16);
    char* src = in.data();
    std::size_t srcLeft = in.size();
    while (srcLeft > 0) {
        char* dst = buf.data();
        std::size_t dstLeft = buf.size();
        const std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        out.append(buf.data(), static_cast<std::size_t>(dst - buf.data()));
        if (r != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) continue;
        // A character the code page lacks (or a lone surrogate): its default character, then the
        // next character. A surrogate pair is one character.
        out.push_back('?');
        std::size_t skip = 2;
        if (srcLeft >= 4) {
            const auto hi = static_cast<unsigned char>(src[1]);
            const auto lo2 = static_cast<unsigned char>(src[3]);
            if (hi >= 0xd8 && hi <= 0xdb && lo2 >= 0xdc && lo2 <= 0xdf) skip = 4;
        }
        skip = std::min(skip, srcLeft);
        src += skip;
        srcLeft -= skip;
    }
    char* dst = buf.data();
    std::size_t dstLeft = buf.size();
    iconv(cd, nullptr, nullptr, &dst, &dstLeft);  // a stateful code page's closing sequence
    out.append(buf.data(), static_cast<std::size_t>(dst - buf.data()));
    iconv_close(cd);
    return out;
}

}  // namespace dropwell
