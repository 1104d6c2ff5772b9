#pragma once

#include <cstdint>
#include <span>
#include <vector>

// A growing buffer of bytes written one field after another: the advertisement payload as it is
// handed to the platform's publisher.
class DataWriter {
public:
    void writeByte(std::uint8_t b) { bytes_.push_back(b); }
    void writeBytes(std::span<const std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
};
