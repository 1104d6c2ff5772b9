#pragma once

#include <cstddef>
#include <cstdint>

// Checks that length bytes are valid UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF). Returns the offset of the first bad sequence's first byte, or 0 when all are valid.
// message is set to a fixed English explanation at the first bad sequence and stays null when
// the bytes are valid: callers decide by the message, since a bad sequence at offset 0 also
// returns 0. kind: 0 valid; 1 a bad first byte or too few bytes after it; 2, 3, 4 the 2nd, 3rd
// or 4th byte of the sequence is out of range.
std::size_t validateUtf8(const std::uint8_t* bytes, std::size_t length, const char*& message, int& kind);
