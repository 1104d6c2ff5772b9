#pragma once

#include <string>
#include <string_view>

namespace dropwell {

// The system's ANSI code page (platform/code_page.h): HARBO_ANSI_CODEPAGE, default "CP936"
// (GBK), the code page of the add-on's own texts.
std::string ansiCodePage();

// UTF-8 text to the ANSI code page. Invalid UTF-8 becomes U+FFFD first; every character that the
// code page cannot express comes out as "?". An unknown code page gives the text unchanged.
std::string utf8ToAnsi(std::string_view text);
std::string utf8ToAnsi(std::string_view text, const std::string& codePage);
// The code page's bytes back to UTF-8 (undefined sequences become U+FFFD).
std::string ansiToUtf8(std::string_view text);

}  // namespace dropwell
