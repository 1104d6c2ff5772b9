#pragma once

// POSIX ACLs for tests, written as the kernel keeps them (the "system.posix_acl_access" and
// "system.posix_acl_default" attributes), so no ACL tool is needed on the test machine.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

// A named user's or group's entry: its rwx bits (4 read, 2 write, 1 search or run).
struct AclGrant {
    enum Who { User, Group };
    Who who;
    std::uint32_t id;
    unsigned perms;
};

enum class AclList { Access, Default };

// Gives the file or folder an ACL as setfacl would make it: its owner, owning group and others as
// its mode has them, the grants, and a mask of what the owning group and the grants have (or
// `mask` when given). An access list makes the mode's group bits that mask. Empty when it is set,
// else why not (a file system that keeps no ACLs among the reasons).
std::string setAcl(const std::filesystem::path& path, const std::vector<AclGrant>& grants,
                   AclList list = AclList::Access, std::optional<unsigned> mask = std::nullopt);

// Why the folder's file system keeps no ACLs (tried on a folder made and removed in it); nullopt
// when it keeps them.
std::optional<std::string> aclsMissingIn(const std::filesystem::path& folder);

// Takes both lists away (the mode stays as the access list left it).
void removeAcls(const std::filesystem::path& path);

}  // namespace platform::testing
