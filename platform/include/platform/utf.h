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

// Whether the bytes are valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isUtf8(std::string_view in);

// Text from outside made valid UTF-8 where it enters: every byte that does not belong to a valid
// sequence becomes U+FFFD, the rest stays byte for byte (valid text comes back unchanged).
std::string utf8Lossy(std::string_view in);

// Bytes written with "%XX" escapes (a file URI's path, a D-Bus address's value) as they stand
// unescaped; nullopt where an escape is broken ("%" without two hexadecimal digits).
std::optional<std::string> percentDecoded(std::string_view in);

}  // namespace platform::utf
