/*
 * Sets and strips POSIX ACLs by writing the extended attributes directly, taking the owner, group
 * and other entries from the file's mode bits. Errors from setting come back as text, with an
 * empty string for success, and the probe for ACL support searches that text.
 */
#include "Acl.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "platform/posix_acl.h"

namespace platform::testing {

std::string setAcl(const std::filesystem::path& path, const std::vector<AclGrant>& grants, AclList list,
                   std::optional<unsigned> mask) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return path.string() + ": " + std::strerror(errno);
    const unsigned group = (st.st_mode >> 3) & 7u;
    // Without an explicit mask, the union of group bits and grants is used, so the mask cuts
    // nothing off: mode 0640 with a grant of 5 gives 4 | 5 = 5.
    unsigned all = group;
    for (const auto& g : grants) all |= g.perms;
    // The kernel wants the entries sorted: by tag, then by id.
    const auto bits = [](unsigned perms) { return static_cast<std::uint16_t>(perms & 7u); };
    std::vector<acl::Entry> entries{{acl::kUserObj, bits(st.st_mode >> 6), acl::kNoId}};
    // Separate passes put users before the owning group and named groups after it; within a tag,
    // the order of grants is kept.
    for (const auto& g : grants) {
        if (g.who == AclGrant::User) entries.push_back({acl::kUser, bits(g.perms), g.id});
    }
    entries.push_back({acl::kGroupObj, bits(group), acl::kNoId});
    for (const auto& g : grants) {
        if (g.who == AclGrant::Group) entries.push_back({acl::kGroup, bits(g.perms), g.id});
    }
    entries.push_back({acl::kMask, bits(mask.value_or(all)), acl::kNoId});
    entries.push_back({acl::kOther, bits(st.st_mode), acl::kNoId});
    const std::string value = acl::encode(entries);
    const char* name = list == AclList::Access ? acl::kAccessAttribute : acl::kDefaultAttribute;
    if (::setxattr(path.c_str(), name, value.data(), value.size(), 0) != 0) {
        return path.string() + ": " + name + ": " + std::strerror(errno);
    }
    return {};
}

std::optional<std::string> aclsMissingIn(const std::filesystem::path& folder) {
    const std::filesystem::path probe = folder / ".acl-probe";
    std::error_code ec;
    // An existing probe directory sets no error and is reused.
    std::filesystem::create_directory(probe, ec);
    if (ec) return probe.string() + ": " + ec.message();
    const std::string why = setAcl(probe, {{AclGrant::User, 65533, 5}});
    std::filesystem::remove(probe, ec);
    // Other setAcl failures yield nullopt too.
    if (why.find(std::strerror(EOPNOTSUPP)) != std::string::npos) return why;
    return std::nullopt;
}

// Results are ignored, so a path without ACLs is no error.
void removeAcls(const std::filesystem::path& path) {
    ::removexattr(path.c_str(), acl::kAccessAttribute);
    ::removexattr(path.c_str(), acl::kDefaultAttribute);
}

}  // namespace platform::testing
