#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::mtp {

// Reads the MTP dataset types from a device's data phase. Every read checks what is left first and
// either reads all of its value or nothing (the position stays), so nothing is read past the data.
class DatasetReader {
public:
    explicit DatasetReader(std::span<const std::uint8_t> data) : data_(data) {}

    bool readU8(std::uint8_t& out);
    bool readU16(std::uint16_t& out);
    bool readU32(std::uint32_t& out);
    // An MTP String: a UINT8 count of UTF-16LE code units including the terminating zero (0: an
    // empty string with nothing after the count), then the units. The text is the units up to the
    // first zero unit, as UTF-8 (a unit that is no character becomes U+FFFD), and at most the 254
    // units a written string holds: a count of 255 with no terminator loses its last unit.
    bool readString(std::string& out);
    // An array of UINT16: a UINT32 element count, then the elements. The count is checked against
    // the bytes left before anything is kept.
    bool readU16Array(std::vector<std::uint16_t>& out);

    std::size_t position() const { return position_; }
    std::size_t remaining() const { return data_.size() - position_; }

private:
    std::span<const std::uint8_t> data_;
    std::size_t position_ = 0;
};

// Writes the same types.
class DatasetWriter {
public:
    void writeU8(std::uint8_t v) { bytes_.push_back(v); }
    void writeU16(std::uint16_t v);
    void writeU32(std::uint32_t v);
    // The text as an MTP String; a text of more than kMaxStringUnits UTF-16 units is cut there (at a
    // whole character). Invalid UTF-8 becomes U+FFFD.
    void writeString(std::string_view utf8);
    void writeU16Array(std::span<const std::uint16_t> values);
    // Raw bytes, as they stand.
    void writeBytes(std::span<const std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

    // An MTP String's count byte holds at most 255, the terminating zero included.
    static constexpr std::size_t kMaxStringUnits = 254;

private:
    std::vector<std::uint8_t> bytes_;
};

// The DeviceInfo dataset a device answers GetDeviceInfo with, texts as UTF-8.
struct DeviceInfo {
    std::uint16_t standardVersion = 0;
    std::uint32_t vendorExtensionId = 0;
    std::uint16_t vendorExtensionVersion = 0;
    std::string vendorExtensionDesc;
    std::uint16_t functionalMode = 0;
    std::vector<std::uint16_t> operationsSupported;
    std::vector<std::uint16_t> eventsSupported;
    std::vector<std::uint16_t> devicePropertiesSupported;
    std::vector<std::uint16_t> captureFormats;
    std::vector<std::uint16_t> playbackFormats;
    std::string manufacturer;
    std::string model;
    std::string deviceVersion;
    std::string serialNumber;

    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// Reads the dataset's fields in their order. A field the data ends inside of, and every field after
// it, stay empty; complete tells whether all fourteen were there. Bytes after the last are ignored.
DeviceInfo decodeDeviceInfo(std::span<const std::uint8_t> data, bool* complete = nullptr);
std::vector<std::uint8_t> encodeDeviceInfo(const DeviceInfo& info);

}  // namespace platform::mtp
