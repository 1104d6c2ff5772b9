#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A 128-bit identifier (service classes, interface classes), kept as its 16 bytes in the order its
// text form shows them: "8FA9C715-BD1F-596C-A1B0-13162B15C892" is 8F A9 C7 15 BD 1F ...
struct Guid {
    std::array<std::uint8_t, 16> bytes{};

    // Reads the 8-4-4-4-12 hexadecimal form, with or without surrounding braces, in either case.
    // Anything else (other lengths, misplaced dashes, non-hex digits, one brace) gives nullopt.
    static constexpr std::optional<Guid> parse(std::string_view text);

    // Upper case in braces: "{8FA9C715-BD1F-596C-A1B0-13162B15C892}".
    std::string toString() const;

    friend constexpr bool operator==(const Guid&, const Guid&) = default;
};

constexpr std::optional<Guid> Guid::parse(std::string_view text) {
    if (text.size() == 38) {
        if (text.front() != '{' || text.back() != '}') return std::nullopt;
        text = text.substr(1, 36);
    }
    if (text.size() != 36) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Guid g;
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        g.bytes[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return g;
}

}  // namespace platform
