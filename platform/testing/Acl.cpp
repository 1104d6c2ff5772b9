#include "Acl.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace platform::testing {
namespace {

constexpr std::uint16_t kUserObj = 0x01;
constexpr std::uint16_t kUser = 0x02;
constexpr std::uint16_t kGroupObj = 0x04;
constexpr std::uint16_t kGroup = 0x08;
constexpr std::uint16_t kMask = 0x10;
constexpr std::uint16_t kOther = 0x20;
constexpr std::uint32_t kNoId = 0xFFFFFFFFu;

void put(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void entry(std::string& out, std::uint16_t tag, unsigned perms, std::uint32_t id = kNoId) {
    put(out, tag, 2);
    put(out, perms & 7u, 2);
    put(out, id, 4);
}

}  // namespace

std::string setAcl(const std::filesystem::path& path, const std::vector<AclGrant>& grants, AclList list,
                   std::optional<unsigned> mask) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return path.string() + ": " + std::strerror(errno);
    const unsigned group = (st.st_mode >> 3) & 7u;
    unsigned all = group;
    for (const auto& g : grants) all |= g.perms;
    // The kernel wants the entries sorted: by tag, then by id.
    std::string value;
    put(value, 2, 4);
    entry(value, kUserObj, (st.st_mode >> 6) & 7u);
    for (const auto& g : grants) {
        if (g.who == AclGrant::User) entry(value, kUser, g.perms, g.id);
    }
    entry(value, kGroupObj, group);
    for (const auto& g : grants) {
        if (g.who == AclGrant::Group) entry(value, kGroup, g.perms, g.id);
    }
    entry(value, kMask, mask.value_or(all));
    entry(value, kOther, st.st_mode & 7u);
    const char* name = list == AclList::Access ? "system.posix_acl_access" : "system.posix_acl_default";
    if (::setxattr(path.c_str(), name, value.data(), value.size(), 0) != 0) {
        return path.string() + ": " + name + ": " + std::strerror(errno);
    }
    return {};
}

bool aclsUnsupported(const std::string& reason) { return reason.find(std::strerror(EOPNOTSUPP)) != std::string::npos; }

std::optional<std::string> aclsMissingIn(const std::filesystem::path& folder) {
    const std::filesystem::path probe = folder / ".acl-probe";
    std::error_code ec;
    std::filesystem::create_directory(probe, ec);
    if (ec) return probe.string() + ": " + ec.message();
    const std::string why = setAcl(probe, {{AclGrant::User, 65533, 5}});
    std::filesystem::remove(probe, ec);
    if (aclsUnsupported(why)) return why;
    return std::nullopt;
}

void removeAcls(const std::filesystem::path& path) {
    ::removexattr(path.c_str(), "system.posix_acl_access");
    ::removexattr(path.c_str(), "system.posix_acl_default");
}

}  // namespace platform::testing
