#pragma once

#include <string>
#include <string_view>

namespace dropwell {

// The code page that stands for the system's ANSI code page: HARBO_ANSI_CODEPAGE (a name iconv
// knows, or a Windows code-page number such as 936), default "CP936" (GBK), the code page of the
// add-on's own texts.
std::string ansiCodePage();

// UTF-8 text to the ANSI code page. Invalid UTF-8 becomes U+FFFD first; every character that the
// code page cannot express comes out as "?". An unknown code page gives the text unchanged.
std::string utf8ToAnsi(std::string_view text);
std::string utf8ToAnsi(std::string_view text, const std::string& codePage);

}  // namespace dropwell
