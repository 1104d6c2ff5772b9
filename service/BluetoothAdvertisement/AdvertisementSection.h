#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// The bytes of one received advertising data structure, read without ever leaving them: a
// position at or past the end reads as a zero byte. Also the helpers both phone payload parsers
// share (hexadecimal ids, the account hash, names cut at their first zero byte).
class AdvertisementSection {
public:
    // A negative length or a null pointer gives an empty section. The bytes are not copied: they
    // must outlive the section.
    AdvertisementSection(int length, const std::uint8_t* bytes);

    std::size_t size() const { return size_; }
    std::uint8_t at(std::size_t offset) const { return offset < size_ ? bytes_[offset] : 0; }
    // count bytes from offset, zeros past the end.
    std::string bytes(std::size_t offset, std::size_t count) const;
    template <std::size_t N>
    std::array<std::uint8_t, N> array(std::size_t offset) const {
        std::array<std::uint8_t, N> out{};
        for (std::size_t i = 0; i < N; ++i) out[i] = at(offset + i);
        return out;
    }
    // The section opens with the maker's company identifier (low byte first).
    bool beginsWithMakerId() const;

    // The text up to, not including, its first zero byte.
    static std::string upToZero(const std::string& text);
    // Lower-case hexadecimal, two digits per byte.
    template <std::size_t N>
    static std::string hex(const std::array<std::uint8_t, N>& bytes) {
        return hexOf(bytes.data(), N);
    }
    // The advertised account hash as an open id: its hex form, empty when the first byte is 0
    // (no account).
    static std::string openIdFromHash(const std::array<std::uint8_t, 4>& hash);
    // The hash is the PC's own signed-in account's (both present and all four bytes equal).
    static bool isPcAccountHash(const std::array<std::uint8_t, 4>& hash);

private:
    static std::string hexOf(const std::uint8_t* bytes, std::size_t count);

    const std::uint8_t* bytes_;
    std::size_t size_;
};
