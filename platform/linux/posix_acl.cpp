#include "platform/posix_acl.h"

namespace platform::acl {
namespace {

constexpr std::uint32_t kVersion = 2;
constexpr std::size_t kHeaderBytes = 4;
constexpr std::size_t kEntryBytes = 8;

std::uint32_t littleEndian(const unsigned char* b, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[i];
    return v;
}

void putLittleEndian(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::optional<std::vector<Entry>> parse(const unsigned char* value, std::size_t size) {
    if (size < kHeaderBytes || (size - kHeaderBytes) % kEntryBytes != 0 || littleEndian(value, 4) != kVersion) {
        return std::nullopt;
    }
    std::vector<Entry> entries;
    entries.reserve((size - kHeaderBytes) / kEntryBytes);
    for (std::size_t at = kHeaderBytes; at < size; at += kEntryBytes) {
        const Entry e{static_cast<std::uint16_t>(littleEndian(value + at, 2)),
                      static_cast<std::uint16_t>(littleEndian(value + at + 2, 2)), littleEndian(value + at + 4, 4)};
        switch (e.tag) {
            case kUserObj: case kUser: case kGroupObj: case kGroup: case kMask: case kOther: break;
            default: return std::nullopt;
        }
        entries.push_back(e);
    }
    return entries;
}

std::string encode(const std::vector<Entry>& entries) {
    std::string out;
    putLittleEndian(out, kVersion, 4);
    for (const Entry& e : entries) {
        putLittleEndian(out, e.tag, 2);
        putLittleEndian(out, e.perm, 2);
        putLittleEndian(out, e.id, 4);
    }
    return out;
}

unsigned withinMask(const std::vector<Entry>& entries, const Entry& entry) {
    for (const Entry& m : entries) {
        if (m.tag == kMask) return entry.perm & m.perm;
    }
    return entry.perm;
}

}  // namespace platform::acl
