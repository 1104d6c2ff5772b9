#pragma once

#include <string>
#include <string_view>

// The system's ANSI code page (the "A" functions' text: window titles, file names in the shell's
// ANSI data formats). On this machine it is a setting: HARBO_ANSI_CODEPAGE, a name iconv knows or
// a code-page number such as 936; default "CP936" (GBK).
namespace platform::codepage {

std::string ansiCodePage();

// UTF-8 to the code page. Invalid UTF-8 becomes U+FFFD first; every character that the code page
// cannot express comes out as "?", its default character. An unknown code page gives the text
// unchanged.
std::string utf8ToAnsi(std::string_view text);
std::string utf8ToAnsi(std::string_view text, const std::string& codePage);

// The code page's bytes to UTF-8; a byte sequence the code page does not define becomes U+FFFD.
// An unknown code page gives the bytes unchanged.
std::string ansiToUtf8(std::string_view text);
std::string ansiToUtf8(std::string_view text, const std::string& codePage);

}  // namespace platform::codepage
