#pragma once

// POSIX ACLs in the form the kernel keeps them in a file's extended attributes: a little-endian
// version (2), then entries of a tag, permission bits and an id. The access list says who may use
// the file or folder; a folder's default list is what is made in it takes as its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::acl {

inline constexpr const char* kAccessAttribute = "system.posix_acl_access";
inline constexpr const char* kDefaultAttribute = "system.posix_acl_default";
// The kernel's largest attribute value.
inline constexpr std::size_t kMaxBytes = 1 << 16;

// Who an entry is for: the owner, a named user, the owning group, a named group, the mask (the
// most any entry but the owner's and others' gives), others.
enum Tag : std::uint16_t {
    kUserObj = 0x01,
    kUser = 0x02,
    kGroupObj = 0x04,
    kGroup = 0x08,
    kMask = 0x10,
    kOther = 0x20,
};
inline constexpr std::uint16_t kRead = 04;
inline constexpr std::uint16_t kWrite = 02;
inline constexpr std::uint16_t kExecute = 01;
// The id of an entry that names nobody (all but kUser and kGroup).
inline constexpr std::uint32_t kNoId = 0xFFFFFFFFu;

struct Entry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
};

// The entries of an attribute value, in its order; nullopt when it is none (another version, a
// length or a tag an ACL cannot have).
std::optional<std::vector<Entry>> parse(const unsigned char* value, std::size_t size);

// The attribute value of the entries, in their order (the kernel wants them by tag, then by id).
std::string encode(const std::vector<Entry>& entries);

// The permission bits the entry gives within the list's mask (all of them where it has none).
unsigned withinMask(const std::vector<Entry>& entries, const Entry& entry);

}  // namespace platform::acl
