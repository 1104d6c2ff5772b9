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

// What percentEscaped makes of '%' itself.
enum class Percent {
    Kept,     // a text that writes escapes of its own (a D-Bus address as written) keeps them
    Escaped,  // bytes as they are (a decoded path): the line reads back to them (percentDecoded)
};

// Text from outside (a setting, an address, a name) as one line of a log or a terminal shows it:
// every byte a line cannot hold as it stands written as "%" and two lower-case hexadecimal digits,
// as a D-Bus address escapes a byte ("%0a"): a control byte (a NUL would end the line's text, a
// line feed split it and forge the next line, an ESC or a BEL drive the terminal that shows it),
// DEL, and a byte beyond ASCII (which need not be UTF-8). The rest stays byte for byte.
std::string percentEscaped(std::string_view in, Percent percent);

}  // namespace platform::utf
