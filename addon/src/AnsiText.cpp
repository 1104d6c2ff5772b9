#include "AnsiText.h"

#include "platform/code_page.h"

namespace dropwell {

std::string ansiCodePage() { return platform::codepage::ansiCodePage(); }

std::string utf8ToAnsi(std::string_view text) { return platform::codepage::utf8ToAnsi(text); }

std::string utf8ToAnsi(std::string_view text, const std::string& codePage) {
    return platform::codepage::utf8ToAnsi(text, codePage);
}

std::string ansiToUtf8(std::string_view text) { return platform::codepage::ansiToUtf8(text); }

}  // namespace dropwell
