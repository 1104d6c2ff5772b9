#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Base64 decoding in the RFC 4648 alphabet, forgiving about what surrounds the data: white space,
// line breaks and any byte outside the alphabet are skipped, and padding may appear anywhere.
class Base64Codec {
public:
    // The alphabet its user names (the standard one); decoding always uses the standard table.
    explicit Base64Codec(std::string alphabet);

    // Decodes at most `limit` characters of text, stopping early at a NUL. Returns the decoded
    // bytes; empty when a lone sextet stands before a single "=" (the only malformed input).
    std::string decode(std::string_view text, std::size_t limit) const;

    const std::string& alphabet() const { return alphabet_; }

private:
    std::string alphabet_;
};
