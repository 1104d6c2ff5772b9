/*
 * Reads and writes datasets, which are fields packed one after another with no tags, and builds
 * the DeviceInfo codec on them. DatasetReader moves position_ along data_ only when a whole field
 * was there; DatasetWriter appends the same forms to bytes_. Since nothing in the bytes names a
 * field, decodeDeviceInfo and encodeDeviceInfo must keep the same order and widths: a field
 * changed in one has to change in the other.
 */
#include "platform/mtp_dataset.h"

#include "platform/mtp_container.h"
#include "platform/utf.h"

namespace platform::mtp {

bool DatasetReader::readU8(std::uint8_t& out) {
    if (remaining() < 1) return false;
    out = data_[position_++];
    return true;
}

bool DatasetReader::readU16(std::uint16_t& out) {
    // getU16 does the bounds check; out and position_ are touched only after it succeeds.
    const auto v = getU16(data_, position_);
    if (!v) return false;
    out = *v;
    position_ += 2;
    return true;
}

bool DatasetReader::readU32(std::uint32_t& out) {
    const auto v = getU32(data_, position_);
    if (!v) return false;
    out = *v;
    position_ += 4;
    return true;
}

bool DatasetReader::readString(std::string& out) {
    if (remaining() < 1) return false;
    // The count is only looked at here, not consumed, so a failure on the next line leaves the
    // reader in front of the string.
    const std::size_t units = data_[position_];
    // A count of 3 needs 6 bytes after the count byte.
    if (remaining() - 1 < 2 * units) return false;
    std::u16string text;
    // A count byte counts the terminator too: at most kMaxStringUnits units are text, even when
    // the last place holds no zero.
    for (std::size_t i = 0; i < units && i < DatasetWriter::kMaxStringUnits; ++i) {
        const auto unit = static_cast<char16_t>(*getU16(data_, position_ + 1 + 2 * i));
        if (unit == 0) break;
        text.push_back(unit);
    }
    out = utf::utf16ToUtf8Lossy(text);
    // Moves past all the units counted, even when the text ended early: a count of 5 with a zero
    // in third place yields two units but moves 11 bytes, so the next field is still found.
    position_ += 1 + 2 * units;
    return true;
}

bool DatasetReader::readU16Array(std::vector<std::uint16_t>& out) {
    const auto count = getU32(data_, position_);
    // A count that was read means at least 4 bytes remain, so the subtraction cannot wrap.
    // Comparing by division avoids multiplying an unchecked count, and refuses a huge one before
    // reserve asks for its memory. With 10 bytes left, at most 3 values fit.
    if (!count || (remaining() - 4) / 2 < *count) return false;
    // Cleared only after the check, so a failed read leaves the caller's values alone.
    out.clear();
    out.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) out.push_back(*getU16(data_, position_ + 4 + 2 * i));
    position_ += 4 + 2 * static_cast<std::size_t>(*count);
    return true;
}

void DatasetWriter::writeU16(std::uint16_t v) { putU16(bytes_, v); }

void DatasetWriter::writeU32(std::uint32_t v) { putU32(bytes_, v); }

void DatasetWriter::writeString(std::string_view utf8) {
    std::u16string units = utf::utf8ToUtf16Lossy(utf8);
    if (units.size() > kMaxStringUnits) {
        std::size_t cut = kMaxStringUnits;
        // Never end on the first half of a surrogate pair.
        if (units[cut - 1] >= 0xD800 && units[cut - 1] <= 0xDBFF) --cut;
        units.resize(cut);
    }
    // An empty string is a lone zero count, without a terminator; readString takes it as one byte.
    if (units.empty()) {
        writeU8(0);
        return;
    }
    // The count includes the terminator: "ab" becomes 03 61 00 62 00 00 00.
    writeU8(static_cast<std::uint8_t>(units.size() + 1));
    for (char16_t u : units) writeU16(static_cast<std::uint16_t>(u));
    writeU16(0);
}

void DatasetWriter::writeU16Array(std::span<const std::uint16_t> values) {
    writeU32(static_cast<std::uint32_t>(values.size()));
    for (std::uint16_t v : values) writeU16(v);
}

DeviceInfo decodeDeviceInfo(std::span<const std::uint8_t> data, bool* complete) {
    DeviceInfo info;
    DatasetReader r(data);
    // Each read either fills its field or leaves it (and the reader) as it was, so the chain stops
    // at the first field that is not all there.
    const bool all = r.readU16(info.standardVersion) && r.readU32(info.vendorExtensionId) &&
                     r.readU16(info.vendorExtensionVersion) && r.readString(info.vendorExtensionDesc) &&
                     r.readU16(info.functionalMode) && r.readU16Array(info.operationsSupported) &&
                     r.readU16Array(info.eventsSupported) && r.readU16Array(info.devicePropertiesSupported) &&
                     r.readU16Array(info.captureFormats) && r.readU16Array(info.playbackFormats) &&
                     r.readString(info.manufacturer) && r.readString(info.model) &&
                     r.readString(info.deviceVersion) && r.readString(info.serialNumber);
    // The fields read before the stop are returned either way; this flag is the only sign that
    // later ones kept their defaults.
    if (complete) *complete = all;
    return info;
}

std::vector<std::uint8_t> encodeDeviceInfo(const DeviceInfo& info) {
    DatasetWriter w;
    w.writeU16(info.standardVersion);
    w.writeU32(info.vendorExtensionId);
    w.writeU16(info.vendorExtensionVersion);
    w.writeString(info.vendorExtensionDesc);
    w.writeU16(info.functionalMode);
    w.writeU16Array(info.operationsSupported);
    w.writeU16Array(info.eventsSupported);
    w.writeU16Array(info.devicePropertiesSupported);
    w.writeU16Array(info.captureFormats);
    w.writeU16Array(info.playbackFormats);
    w.writeString(info.manufacturer);
    w.writeString(info.model);
    w.writeString(info.deviceVersion);
    w.writeString(info.serialNumber);
    return w.take();
}

}  // namespace platform::mtp
