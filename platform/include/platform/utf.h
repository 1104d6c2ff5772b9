#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::utf {

// Strict conversions: invalid input (bad UTF-8, lone surrogates) gives nullopt.
std::optional<std::u16string> utf8ToUtf16(std::string_view in);
std::optional<std::string> utf16ToUtf8(std::u16string_view in);

// Lenient form: every invalid sequence becomes U+FFFD. Used where a text must be shown anyway.
std::string utf16ToUtf8Lossy(std::u16string_view in);
std::u16string utf8ToUtf16Lossy(std::string_view in);

}  // namespace platform::utf
