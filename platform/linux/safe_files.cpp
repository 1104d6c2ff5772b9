#include "platform/safe_files.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <grp.h>
#include <gshadow.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "AccountDatabase.h"
#include "loaded_files.h"
#include "owner_rule.h"
#include "platform/posix_acl.h"

namespace platform {

using judging::Fd;
using judging::FileKind;
using judging::closedOrPlace;
using judging::judgeFile;
using judging::readFileSafeFor;

namespace {


constexpr int kMaxLinks = 40;                    // as the kernel's own walk
constexpr std::size_t kMaxAccounts = 1 << 16;      // accounts read to tell a private group
constexpr std::size_t kMaxEntryBytes = 1 << 20;    // one account or group entry

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The ACL `list` (acl::kAccessAttribute or acl::kDefaultAttribute) of the file or folder fd
// holds, read through the descriptor's own link in /proc (an O_PATH descriptor has no attribute
// calls of its own), so the very thing judged is read, never a path looked up again. No entries
// where it has none (or its file system keeps none). False, with the reason, when it cannot be
// read.
bool readAcl(int fd, const char* list, std::vector<acl::Entry>& out, std::string& error) {
    out.clear();
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // Room for 63 entries first; a longer list is read again with room for the largest value.
    std::vector<unsigned char> value(512);
    for (;;) {
        const ssize_t n = ::getxattr(path, list, value.data(), value.size());
        if (n >= 0) {
            auto entries = acl::parse(value.data(), static_cast<std::size_t>(n));
            if (!entries) {
                error = "not a valid ACL";
                return false;
            }
            out = std::move(*entries);
            return true;
        }
        if (errno == ENODATA || errno == EOPNOTSUPP) return true;
        if (errno != ERANGE || value.size() >= acl::kMaxBytes) {
            error = std::strerror(errno);
            return false;
        }
        value.resize(acl::kMaxBytes);
    }
}

// Calls an NSS lookup again with a larger buffer while its entry does not fit (bounded).
template <typename Lookup>
int withRoom(std::vector<char>& buf, Lookup&& lookup) {
    for (;;) {
        const int r = lookup(buf.data(), buf.size());
        if (r != ERANGE || buf.size() >= kMaxEntryBytes) return r;
        buf.resize(buf.size() * 2);
    }
}

// Whether a group password lets an account that is not listed in the group join it (newgrp, sg):
// any password but an empty one (which lets only the members in) or a locked one ("!" or "*"
// before it; "x", which on a line of the group file stands for the shadow file's entry, matches no
// password by itself either).
bool joinableBy(const char* password) {
    return password != nullptr && *password != '\0' && *password != '!' && *password != '*' &&
           std::strcmp(password, "x") != 0;
}

// What keeps the group `gid` from holding only the accounts isAllowed takes, as groupFault tells.
enum class GroupFault {
    None,      // every account in it is one isAllowed takes
    Others,    // another account is in it, or it cannot be told who is (no entry, a member that
               // names no account, more entries or accounts than are read)
    Password,  // its password lets any account join it
};

// Whether every account in the group `gid` is one that isAllowed takes: those listed as its
// members on every entry of the group database with that gid (a group file may give one gid
// several lines, under one name or more), those its shadow entries list as members or
// administrators, and those whose primary group it is; and whether nobody else may join it by its
// password (on a line of it or in its shadow entry). The shadow entries are read where this
// process may read them (root may); elsewhere a password kept there cannot be seen and the group
// file's lines tell. Reads the account database, bounded by kMaxAccounts entries and members.
template <typename IsAllowed>
GroupFault groupFault(std::uint32_t gid, IsAllowed isAllowed) {
    const auto held = holdAccountDatabase();
    std::vector<char> buf(16 * 1024);
    std::vector<std::string> names;
    std::vector<std::string> members;
    bool readWhole = true;
    bool password = false;
    const auto addMembers = [&](char** listed) {
        for (char** m = listed; m != nullptr && *m != nullptr; ++m) {
            if (members.size() >= kMaxAccounts) {
                readWhole = false;
                return;
            }
            members.emplace_back(*m);
        }
    };
    const auto named = [&](const char* name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    const auto addEntry = [&](const struct group& entry) {
        if (!named(entry.gr_name)) names.emplace_back(entry.gr_name);
        password = password || joinableBy(entry.gr_passwd);
        addMembers(entry.gr_mem);
    };
    struct group gr {};
    ::setgrent();
    for (std::size_t seen = 0;; ++seen) {
        struct group* next = nullptr;
        const int r = withRoom(buf, [&](char* b, std::size_t n) { return ::getgrent_r(&gr, b, n, &next); });
        if (r == ENOENT || (r == 0 && next == nullptr)) break;
        if (r != 0 || seen >= kMaxAccounts) {
            readWhole = false;
            break;
        }
        if (next->gr_gid == gid) addEntry(*next);
    }
    ::endgrent();
    // A directory service may not enumerate its groups: its entry for the gid counts as well (one
    // the enumeration met already adds nothing).
    struct group* found = nullptr;
    if (withRoom(buf, [&](char* b, std::size_t n) { return ::getgrgid_r(gid, &gr, b, n, &found); }) == 0 && found != nullptr &&
        !named(found->gr_name)) {
        addEntry(*found);
    }
    if (!readWhole || names.empty()) return GroupFault::Others;
    for (const std::string& name : names) {
        struct sgrp sg {};
        struct sgrp* shadow = nullptr;
        const int r = withRoom(buf, [&](char* b, std::size_t n) { return ::getsgnam_r(name.c_str(), &sg, b, n, &shadow); });
        if (r == 0 && shadow != nullptr) {
            password = password || joinableBy(shadow->sg_passwd);
            addMembers(shadow->sg_mem);
            addMembers(shadow->sg_adm);  // an administrator may put itself in
        } else if (r != 0 && r != ENOENT && r != EACCES && r != EPERM) {
            // Neither "no entry", "no shadow file" nor "not this account's to read".
            return GroupFault::Others;
        }
    }
    if (!readWhole) return GroupFault::Others;
    if (password) return GroupFault::Password;
    struct passwd pw {};
    for (const std::string& member : members) {
        struct passwd* same = nullptr;
        if (withRoom(buf, [&](char* b, std::size_t n) { return ::getpwnam_r(member.c_str(), &pw, b, n, &same); }) != 0 ||
            same == nullptr || !isAllowed(same->pw_uid)) {
            return GroupFault::Others;
        }
    }
    // No other account has it as its primary group.
    bool alone = true;
    ::setpwent();
    for (std::size_t seen = 0;; ++seen) {
        struct passwd* next = nullptr;
        const int r = withRoom(buf, [&](char* b, std::size_t n) { return ::getpwent_r(&pw, b, n, &next); });
        if (r == ENOENT || (r == 0 && next == nullptr)) break;
        if (r != 0 || seen >= kMaxAccounts || (next->pw_gid == gid && !isAllowed(next->pw_uid))) {
            alone = false;
            break;
        }
    }
    ::endpwent();
    return alone ? GroupFault::None : GroupFault::Others;
}

std::string allowedAccounts(const Accounts& accounts) {
    std::string text = "root";
    for (const std::uint32_t uid : accounts) {
        if (uid != 0) text += " and uid " + std::to_string(uid);
    }
    return text;
}

// Why a named entry of the list lets an account other than root, `account` and the owner write
// `what` ("it", or what is made in a folder); empty when none does. A named group counts as
// every account in it.
std::string namedWriters(const std::vector<acl::Entry>& entries, const struct stat& st, const Accounts& accounts,
                         const std::string& list, const std::string& what) {
    for (const acl::Entry& e : entries) {
        if ((acl::withinMask(entries, e) & acl::kWrite) == 0) continue;
        if (e.tag == acl::kUser && !accounts.allows(e.id) && e.id != st.st_uid) {
            return list + " lets another account (uid " + std::to_string(e.id) + ") write " + what;
        }
        if (e.tag != acl::kGroup) continue;
        const auto allowed = [&](std::uint32_t uid) { return accounts.allows(uid) || uid == st.st_uid; };
        const GroupFault fault = groupFault(e.id, allowed);
        if (fault == GroupFault::Others) {
            return list + " lets the group gid " + std::to_string(e.id) + " write " + what + ", and accounts other than " +
                   allowedAccounts(accounts) + " are in it";
        }
        if (fault == GroupFault::Password) {
            return list + " lets the group gid " + std::to_string(e.id) + " write " + what +
                   ", and its password lets any account join it";
        }
    }
    return {};
}

// Why accounts other than a file's or folder's owner, root and `account` may write it (`fd` a
// descriptor of it, `st` its status); empty when none may: others' write; its group's, within the
// mask of its ACL, where that is not its owner's private group; or a named user's or group's in
// its ACL, within the mask. (With an ACL the mode's group bits are the mask: no entry but the
// owner's gives more.)
std::string writableBeyondOwner(int fd, const struct stat& st, const Accounts& accounts) {
    if ((st.st_mode & S_IWOTH) != 0) return "every account can write it (mode " + modeText(st.st_mode) + ")";
    std::vector<acl::Entry> entries;
    std::string error;
    if (!readAcl(fd, acl::kAccessAttribute, entries, error)) return "its ACL cannot be read (" + error + ")";
    bool groupWrites = entries.empty() && (st.st_mode & S_IWGRP) != 0;
    for (const acl::Entry& e : entries) {
        if (e.tag == acl::kGroupObj) groupWrites = (acl::withinMask(entries, e) & acl::kWrite) != 0;
    }
    if (groupWrites && !privateGroupOf(st.st_gid, st.st_uid)) {
        return "its group (gid " + std::to_string(st.st_gid) + ") can write it and is not the private group of its owner (uid " +
               std::to_string(st.st_uid) + ")";
    }
    return namedWriters(entries, st, accounts, "its ACL", "it");
}

// Why accounts other than the folder's owner, root and `account` may write what is made in the
// folder (`fd` and `st` as above); empty when none may. What is made there takes the folder's
// default ACL as its own, the maker's umask aside, so a folder made in it with the usual 0777 is
// as writable as that list says: by others, by the folder's group (where not its owner's private
// one), or by a named user or group, each within the list's mask.
std::string defaultWritableBeyondOwner(int fd, const struct stat& st, const Accounts& accounts) {
    std::vector<acl::Entry> entries;
    std::string error;
    if (!readAcl(fd, acl::kDefaultAttribute, entries, error)) return "its default ACL cannot be read (" + error + ")";
    const std::string what = "what is made in it";
    for (const acl::Entry& e : entries) {
        if (e.tag == acl::kOther && (e.perm & acl::kWrite) != 0) return "its default ACL lets every account write " + what;
        if (e.tag == acl::kGroupObj && (acl::withinMask(entries, e) & acl::kWrite) != 0 &&
            !privateGroupOf(st.st_gid, st.st_uid)) {
            return "its default ACL lets its group (gid " + std::to_string(st.st_gid) + ") write " + what +
                   ", and that is not the private group of its owner (uid " + std::to_string(st.st_uid) + ")";
        }
    }
    return namedWriters(entries, st, accounts, "its default ACL", what);
}

// Why an account other than root and `accounts` can add, rename or remove the entries of a folder
// on the way to another (`fd` a descriptor of it, `st` its status); empty when none can. Its owner
// can always; in a sticky folder the others who may write can only add entries of their own.
std::string changeableByOthers(int fd, const struct stat& st, const Accounts& accounts) {
    if (!accounts.allows(st.st_uid)) return "it belongs to another account (uid " + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & S_ISVTX) != 0) return {};
    const std::string writers = writableBeyondOwner(fd, st, accounts);
    return writers.empty() ? writers : writers + ", and it is not sticky";
}

// The names of a relative path, refusing empty, "." and ".." parts and absolute paths.
bool plainNames(const std::filesystem::path& relative, std::vector<std::string>& out) {
    if (relative.empty() || relative.is_absolute()) return false;
    for (const auto& part : relative) {
        const std::string name = part.string();
        if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return false;
        out.push_back(name);
    }
    return !out.empty();
}

void giveTo(int fd, const struct stat& owner) {
    if (::geteuid() == 0) {
        const int saved = errno;
        if (::fchown(fd, owner.st_uid, owner.st_gid) != 0) errno = saved;
    }
}

// Opens a folder, without following a link at any name of its absolute path when links is NoLinks.
int openBase(const std::filesystem::path& base, BaseLinks links) {
    if (links == BaseLinks::Follow) return ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<std::string> names;
    if (!base.is_absolute()) {
        errno = EINVAL;
        return -1;
    }
    Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return -1;
    if (base.relative_path().empty()) return dir.release();
    if (!plainNames(base.relative_path(), names)) {
        errno = EINVAL;
        return -1;
    }
    for (const std::string& name : names) {
        Fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return -1;
        dir.reset(next.release());
    }
    return dir.release();
}

// From the folder `base` (a descriptor this takes over), opens the first `count` names below it one
// by one without following a link, making those that are missing when `make` is set (0700, given
// to base's owner, whose stat lands in owner). Returns the last folder's descriptor, or -1 with
// errno set.
int walkFrom(int base, const std::vector<std::string>& names, std::size_t count, bool make, struct stat& owner) {
    Fd dir(base);
    if (dir.get() < 0) return -1;
    if (::fstat(dir.get(), &owner) != 0) return -1;
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = names[i].c_str();
        bool made = false;
        if (make) {
            if (::mkdirat(dir.get(), name, 0700) == 0) {
                made = true;
            } else if (errno != EEXIST) {
                return -1;
            }
        }
        Fd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return -1;
        if (made) giveTo(next.get(), owner);
        dir.reset(next.release());
    }
    return dir.release();
}

// walkFrom the folder base's path names (opened as `links` says).
int walkBelow(const std::filesystem::path& base, const std::vector<std::string>& names, std::size_t count, bool make,
              struct stat& owner, BaseLinks links = BaseLinks::Follow) {
    return walkFrom(openBase(base, links), names, count, make, owner);
}

// walkFrom a copy of the descriptor base (the caller keeps its own).
int walkBelow(int base, const std::vector<std::string>& names, std::size_t count, bool make, struct stat& owner) {
    return walkFrom(::fcntl(base, F_DUPFD_CLOEXEC, 0), names, count, make, owner);
}

}  // namespace

std::unique_lock<std::mutex> holdAccountDatabase() {
    static std::mutex mutex;
    return std::unique_lock(mutex);
}

std::optional<std::uint32_t> folderOwner(const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return static_cast<std::uint32_t>(st.st_uid);
}

bool privateGroupOf(std::uint32_t gid, std::uint32_t owner) {
    std::vector<char> buf(16 * 1024);
    struct passwd pw {};
    struct passwd* account = nullptr;
    if (withRoom(buf, [&](char* b, std::size_t n) { return ::getpwuid_r(owner, &pw, b, n, &account); }) != 0 ||
        account == nullptr || account->pw_gid != gid) {
        return false;
    }
    return groupFault(gid, [owner](std::uint32_t uid) { return uid == owner; }) == GroupFault::None;
}

namespace {

// Which folders a walk holds to the rule that no other account can change them (unless sticky).
enum class FolderRule {
    Every,     // every folder met on the way, the one reached included
    AllButLast,  // all but the folder reached, which the caller holds to its own rule
    None,      // none: only the links met on the way are judged
};

// The walk of folderSafeFor and its kin: the folder's path from the root, name by name, each name
// opened (O_PATH, as a folder, never following a link) in the folder the walk holds, never looked
// up again as a path. A link met is judged by its owner and read through the descriptor of that
// very link; its target's names are walked next (from the root when it is absolute). So a folder
// renamed or a link swapped in by another account while the walk runs cannot change what a step
// found. The real path of the folder reached, with its descriptor (O_PATH) in `reached` when given.
std::optional<std::filesystem::path> resolveSafely(const std::filesystem::path& folder, const Accounts& accounts,
                                                   std::string* why, FolderRule rule, Fd* reached = nullptr) {
    const auto fail = [why](const std::filesystem::path& at, const std::string& reason) {
        if (why != nullptr) *why = at.string() + ": " + reason;
        return std::nullopt;
    };
    if (!folder.is_absolute()) return fail(folder, "not an absolute path");
    // The names still to walk, the next first; a link's target goes in front of them.
    std::deque<std::string> names;
    for (const auto& part : folder.relative_path()) names.push_back(part.string());
    const auto openRoot = [] { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); };
    std::filesystem::path at = "/";
    Fd dir(openRoot());
    struct stat st {};
    if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0) return fail(at, std::strerror(errno));
    if (rule != FolderRule::None) {
        if (const std::string reason = changeableByOthers(dir.get(), st, accounts); !reason.empty()) return fail(at, reason);
    }
    int links = 0;
    while (!names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            // The folder held is real: its parent is its real parent (the root's is the root).
            Fd up(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (up.get() < 0) return fail(at, std::strerror(errno));
            dir.reset(up.release());
            at = at.parent_path();
            continue;
        }
        const std::filesystem::path next = at / name;
        // Opened as a folder first: that mounts what an automount point stands for (a share
        // mounted on demand), where a bare O_PATH open would hold the empty point itself and the
        // names below it would be missing. A link or a file is no folder: opened again as itself,
        // to be judged.
        Fd entry(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (entry.get() < 0 && (errno == ENOTDIR || errno == ELOOP)) {
            entry.reset(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        if (entry.get() < 0 || ::fstat(entry.get(), &st) != 0) return fail(next, std::strerror(errno));
        if (S_ISLNK(st.st_mode)) {
            // One planted in a shared folder would send the path wherever its maker likes.
            if (!accounts.allows(st.st_uid)) {
                return fail(next, "a link of another account (uid " + std::to_string(st.st_uid) + ")");
            }
            if (++links > kMaxLinks) return fail(folder, "too many links");
            std::vector<char> target(PATH_MAX + 1);
            const ssize_t n = ::readlinkat(entry.get(), "", target.data(), target.size());
            if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return fail(next, "an unreadable link");
            const std::filesystem::path to(std::string(target.data(), static_cast<std::size_t>(n)));
            std::vector<std::string> parts;
            for (const auto& part : to.relative_path()) parts.push_back(part.string());
            names.insert(names.begin(), parts.begin(), parts.end());
            if (to.is_absolute()) {
                dir.reset(openRoot());
                if (dir.get() < 0) return fail("/", std::strerror(errno));
                at = "/";
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return fail(next, "not a folder");
        const bool judged = rule == FolderRule::Every || (rule == FolderRule::AllButLast && !names.empty());
        if (judged) {
            if (const std::string reason = changeableByOthers(entry.get(), st, accounts); !reason.empty()) {
                return fail(next, reason);
            }
        }
        dir.reset(entry.release());
        at = next;
    }
    if (reached != nullptr) reached->reset(dir.release());
    return at;
}

}  // namespace

std::optional<std::filesystem::path> folderSafeFor(const std::filesystem::path& folder, const Accounts& account,
                                                   std::string* why) {
    return resolveSafely(folder, account, why, FolderRule::Every);
}

namespace {

// The walk of folderSafeFor, and then the folder reached last belongs to soleOwner (when given),
// else to root or one of `accounts`, and no other account may write in it, sticky or not; without
// soleOwner (a folder the service keeps its state in and makes what it likes in) nor what is made
// in it. The folder judged is the one the walk reached, through its descriptor (O_PATH), handed
// back in `reached` when given.
std::optional<std::filesystem::path> resolveClosed(const std::filesystem::path& folder, const Accounts& accounts,
                                                   std::optional<std::uint32_t> soleOwner, std::string* why,
                                                   Fd* reached = nullptr) {
    Fd dir;
    auto real = resolveSafely(folder, accounts, why, FolderRule::AllButLast, &dir);
    if (!real) return std::nullopt;
    struct stat st {};
    std::string reason;
    if (::fstat(dir.get(), &st) != 0) {
        reason = std::strerror(errno);
    } else if (!soleOwner && !accounts.allows(st.st_uid)) {
        reason = "it belongs to another account (uid " + std::to_string(st.st_uid) + ")";
    } else if (soleOwner && st.st_uid != *soleOwner) {
        reason = "it belongs to uid " + std::to_string(st.st_uid) + ", not to uid " + std::to_string(*soleOwner);
    } else {
        reason = writableBeyondOwner(dir.get(), st, accounts);
        if (reason.empty() && !soleOwner) reason = defaultWritableBeyondOwner(dir.get(), st, accounts);
    }
    if (reason.empty()) {
        if (reached != nullptr) reached->reset(dir.release());
        return real;
    }
    if (why != nullptr) *why = real->string() + ": " + reason;
    return std::nullopt;
}

// Where a folder is or would be made: its absolute path (a trailing "/" dropped), the deepest
// folder of it that exists, and the names still missing below that, the last first (a name that
// is a link is never among them, nor "."). nullopt, with `why` naming where, for a path that cannot
// be made absolute, a missing name that is "..", or a link that leads nowhere (what it leads to
// could be made by anybody).
struct Place {
    std::filesystem::path whole;
    std::filesystem::path existing;
    std::vector<std::string> missing;
};
std::optional<Place> placeOf(const std::filesystem::path& folder, std::string* why) {
    const auto fail = [why](const std::filesystem::path& at, const std::string& reason) {
        if (why != nullptr) *why = at.string() + ": " + reason;
        return std::nullopt;
    };
    std::error_code ec;
    Place place;
    place.whole = std::filesystem::absolute(folder, ec);
    if (ec) return fail(folder, ec.message());
    if (!place.whole.has_filename()) place.whole = place.whole.parent_path();  // a trailing "/"
    place.existing = place.whole;
    for (;;) {
        struct stat st {};
        if (::stat(place.existing.c_str(), &st) == 0) return place;
        if (errno != ENOENT) return fail(place.existing, std::strerror(errno));
        if (::lstat(place.existing.c_str(), &st) == 0) return fail(place.existing, "a link that leads to no folder");
        const std::string name = place.existing.filename().string();
        if (name.empty() || name == "..") return fail(place.existing, "a missing folder named through \"..\"");
        // "." names the folder it is in: nothing to make.
        if (name != ".") place.missing.push_back(name);
        place.existing = place.existing.parent_path();
    }
}

}  // namespace

std::optional<std::filesystem::path> folderOwnedOnlyBy(const std::filesystem::path& folder, std::uint32_t owner,
                                                       std::string* why) {
    return resolveClosed(folder, owner, owner, why);
}

std::optional<std::filesystem::path> folderOnlyFor(const std::filesystem::path& folder, const Accounts& account,
                                                   std::string* why) {
    return resolveClosed(folder, account, std::nullopt, why);
}

int openFolderOnlyFor(const std::filesystem::path& folder, const Accounts& account, std::string* why) {
    Fd reached;
    const auto real = resolveClosed(folder, account, std::nullopt, why, &reached);
    if (!real) return -1;
    // The walk holds the folder as a path only: opened from that very descriptor.
    const int fd = ::openat(reached.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && why != nullptr) *why = real->string() + ": " + std::strerror(errno);
    return fd;
}

std::optional<std::filesystem::path> makeFolderOnlyFor(const std::filesystem::path& folder, const Accounts& account,
                                                       std::string* why) {
    const auto fail = [why](const std::filesystem::path& at, const std::string& reason) {
        if (why != nullptr) *why = at.string() + ": " + reason;
        return std::nullopt;
    };
    const auto place = placeOf(folder, why);
    if (!place) return std::nullopt;
    const auto& [whole, existing, missing] = *place;
    if (!missing.empty()) {
        // The real path goes through no link and no folder another account can change, and what is
        // made in the folder reached is nobody else's to write either.
        Fd dir;
        const auto real = resolveSafely(existing, account, why, FolderRule::Every, &dir);
        if (!real) return std::nullopt;
        struct stat st {};
        if (::fstat(dir.get(), &st) != 0) return fail(*real, std::strerror(errno));
        if (const std::string reason = defaultWritableBeyondOwner(dir.get(), st, account); !reason.empty()) {
            return fail(*real, reason);
        }
        std::filesystem::path at = *real;
        for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
            at /= *name;
            if (::mkdirat(dir.get(), name->c_str(), 0700) != 0 && errno != EEXIST) return fail(at, std::strerror(errno));
            // What another account put there meanwhile is not gone into; the check below names it.
            Fd next(::openat(dir.get(), name->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() < 0 || ::fstat(next.get(), &st) != 0 || !changeableByOthers(next.get(), st, account).empty()) break;
            dir.reset(next.release());
        }
    }
    return folderOnlyFor(whole, account, why);
}

std::string onlyWho(std::uint32_t account) {
    return account == 0 ? "root" : "this account (uid " + std::to_string(account) + ") and root";
}

std::string refusedStateFolder(const std::filesystem::path& stateDir) {
    std::string why;
    const auto account = static_cast<std::uint32_t>(::geteuid());
    if (makeFolderOnlyFor(stateDir, account, &why)) return {};
    return "the state folder " + stateDir.string() + " is refused: " + why + " (a state folder must be one that only " +
           onlyWho(account) + " can change; name another in HARBO_STATE_DIR)";
}

namespace judging {

std::optional<std::filesystem::path> judgeFile(const std::filesystem::path& program, const Accounts& account,
                                               std::string* why, Fd& folder, Fd& file, std::string& name,
                                               FileKind kind) {
    const auto fail = [why](const std::filesystem::path& at, const std::string& reason) {
        if (why != nullptr) *why = at.string() + ": " + reason;
        return std::nullopt;
    };
    std::filesystem::path at = program;
    for (int links = 0;; ++links) {
        if (links > kMaxLinks) return fail(program, "too many links");
        name = at.filename().string();
        if (name.empty() || name == "." || name == "..") return fail(at, "names no file");
        const auto real = resolveSafely(at.parent_path(), account, why, FolderRule::Every, &folder);
        if (!real) return std::nullopt;
        const std::filesystem::path path = *real / name;
        Fd entry(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (entry.get() < 0 || ::fstat(entry.get(), &st) != 0) return fail(path, std::strerror(errno));
        if (!account.allows(st.st_uid)) {
            const char* what = S_ISLNK(st.st_mode) ? "a link" : S_ISSOCK(st.st_mode) ? "a socket" : "a file";
            return fail(path, std::string(what) + " of another account (uid " + std::to_string(st.st_uid) + ")");
        }
        if (S_ISLNK(st.st_mode)) {
            std::vector<char> target(PATH_MAX + 1);
            const ssize_t n = ::readlinkat(entry.get(), "", target.data(), target.size());
            if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return fail(path, "an unreadable link");
            const std::filesystem::path to(std::string(target.data(), static_cast<std::size_t>(n)));
            at = to.is_absolute() ? to : *real / to;
            continue;
        }
        if (kind == FileKind::Socket) {
            if (!S_ISSOCK(st.st_mode)) return fail(path, "not a socket");
            file.reset(entry.release());
            return path;
        }
        if (!S_ISREG(st.st_mode)) return fail(path, "not a plain file");
        if (const std::string writers = writableBeyondOwner(entry.get(), st, account); !writers.empty()) {
            return fail(path, writers);
        }
        file.reset(entry.release());
        return path;
    }
}

std::optional<std::string> readFileSafeFor(const std::filesystem::path& file, const Accounts& account,
                                           std::size_t maxBytes, std::string& why) {
    const Fd fd(openFileSafeFor(file, account, &why));
    if (fd.get() < 0) return std::nullopt;
    // Room for what the file holds now (a bound may be far larger than the file), grown while more
    // comes, to one byte past the bound.
    struct stat st {};
    const std::size_t size = ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    std::string text(std::min(maxBytes, size) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == text.size()) {
            if (text.size() > maxBytes) break;
            text.resize(std::min(maxBytes + 1, text.size() * 2));
        }
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = file.string() + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > maxBytes) {
        why = file.string() + ": larger than " + std::to_string(maxBytes) + " bytes";
        return std::nullopt;
    }
    text.resize(got);
    return text;
}

std::optional<std::filesystem::path> closedOrPlace(const std::filesystem::path& folder, const Accounts& accounts,
                                                   std::string* why, Fd* reached) {
    const auto place = placeOf(folder, why);
    if (!place) return std::nullopt;
    if (place->missing.empty()) return resolveClosed(place->whole, accounts, std::nullopt, why, reached);
    auto real = resolveClosed(place->existing, accounts, std::nullopt, why);
    if (!real) return std::nullopt;
    for (auto name = place->missing.rbegin(); name != place->missing.rend(); ++name) *real /= *name;
    return real;
}

}  // namespace judging

namespace {

// judgeFile for a program, and then what it loads (refusedLoads) with the environment it runs with.
bool judgeProgram(const std::filesystem::path& program, const Accounts& account, std::string* why, Fd& file,
                  const std::vector<std::string>* environment, std::filesystem::path* real = nullptr,
                  JudgedPlaces* judged = nullptr) {
    Fd folder;
    std::string name;
    const auto path = judgeFile(program, account, why, folder, file, name);
    if (!path) return false;
    if (std::string refused = judging::refusedLoads(file.get(), *path, account, environment, judged); !refused.empty()) {
        if (why != nullptr) *why = std::move(refused);
        return false;
    }
    if (real != nullptr) *real = *path;
    return true;
}

}  // namespace

std::optional<std::filesystem::path> programSafeFor(const std::filesystem::path& program, const Accounts& account,
                                                    std::string* why, const std::vector<std::string>* environment,
                                                    JudgedPlaces* judged) {
    Fd file;
    std::filesystem::path real;
    if (!judgeProgram(program, account, why, file, environment, &real, judged)) return std::nullopt;
    return real;
}

int openProgramSafeFor(const std::filesystem::path& program, const Accounts& account, std::string* why,
                       const std::vector<std::string>* environment) {
    Fd file;
    if (!judgeProgram(program, account, why, file, environment)) return -1;
    return file.release();
}

std::optional<std::filesystem::path> placeOnlyFor(const std::filesystem::path& folder, const Accounts& account,
                                                  std::string* why) {
    return closedOrPlace(folder, account, why, nullptr);
}

int openSocketSafeFor(const std::filesystem::path& socket, const Accounts& account, std::string* why) {
    Fd folder, file;
    std::string name;
    if (!judgeFile(socket, account, why, folder, file, name, FileKind::Socket)) return -1;
    return file.release();
}

int openFolderSafeFor(const std::filesystem::path& folder, const Accounts& account, std::string* why) {
    Fd reached;
    if (!resolveSafely(folder, account, why, FolderRule::Every, &reached)) return -1;
    return reached.release();
}

int openFileSafeFor(const std::filesystem::path& file, const Accounts& account, std::string* why) {
    std::error_code ec;
    const std::filesystem::path whole = std::filesystem::absolute(file, ec);
    if (ec) {
        if (why != nullptr) *why = file.string() + ": " + ec.message();
        return -1;
    }
    Fd folder, judged;
    std::string name;
    const auto path = judgeFile(whole, account, why, folder, judged, name);
    if (!path) return -1;
    // The file judged is opened for reading (no open of a device or a pipe, which may act or
    // wait): the name is opened again in the folder held, and must still be that file.
    Fd opened(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat was {}, st {};
    const auto fail = [&](const std::string& reason) {
        if (why != nullptr) *why = path->string() + ": " + reason;
        return -1;
    };
    if (opened.get() < 0 || ::fstat(opened.get(), &st) != 0 || ::fstat(judged.get(), &was) != 0) {
        return fail(std::strerror(errno));
    }
    if (st.st_dev != was.st_dev || st.st_ino != was.st_ino) return fail("replaced while it was judged");
    return opened.release();
}

std::optional<std::string> readTrustedFile(const std::filesystem::path& file, const std::string& what,
                                           std::size_t maxBytes, std::string& refused) {
    const auto account = static_cast<std::uint32_t>(::geteuid());
    std::string why;
    if (auto text = readFileSafeFor(file, account, maxBytes, why)) return text;
    refused = what + " " + file.string() + " is refused: " + why + " (it must be a file that only " + onlyWho(account) +
              " can change)";
    return std::nullopt;
}

int openChosenFolder(const std::filesystem::path& folder, std::uint32_t account, std::string* why) {
    Fd reached;
    if (!resolveSafely(folder, account, why, FolderRule::None, &reached)) return -1;
    return reached.release();
}

namespace {

// The file `name` in `folder` (a descriptor this takes over) opened for appending as
// openForAppendBelow says; owner: the base folder's stat.
int appendIn(int folder, const std::string& name, const struct stat& owner) {
    Fd dir(folder);
    if (dir.get() < 0) return -1;
    const char* file = name.c_str();
    // Created exclusively first, so only a file made here is given away. A file of another account
    // is replaced once; a second one planted meanwhile fails the open.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Fd fd(::openat(dir.get(), file, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() >= 0) {
            giveTo(fd.get(), owner);
            return fd.release();
        }
        if (errno != EEXIST) return -1;
        fd.reset(::openat(dir.get(), file, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (fd.get() < 0) return -1;
        // Only a regular file of its own: a planted pipe or device would block or swallow the
        // writes, and a second name (a hard link) would make them land in another file too.
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return -1;
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
            errno = EINVAL;
            return -1;
        }
        if (st.st_uid != owner.st_uid && st.st_uid != ::geteuid()) {
            // Somebody else's file: whoever could read it would read the service's lines.
            fd.reset();
            if (::unlinkat(dir.get(), file, 0) != 0) return -1;
            continue;
        }
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        return fd.release();
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

namespace {

// What the calls below do with the names of `relative`: walk (base, names, count, make, owner) to
// the folder of the file (forFile) or to the last folder, making folders on the way when make is
// set, then open the file for appending when forFile is set. -1 with errno set.
template <typename Walk>
int below(const std::filesystem::path& relative, bool forFile, bool make, Walk walk) {
    std::vector<std::string> names;
    if (!plainNames(relative, names)) {
        errno = EINVAL;
        return -1;
    }
    struct stat owner {};
    const int dir = walk(names, forFile ? names.size() - 1 : names.size(), make, owner);
    return forFile ? appendIn(dir, names.back(), owner) : dir;
}

}  // namespace

int openForAppendBelow(const std::filesystem::path& base, const std::filesystem::path& relative, BaseLinks links) {
    return below(relative, true, true, [&](const auto& names, std::size_t count, bool make, struct stat& owner) {
        return walkBelow(base, names, count, make, owner, links);
    });
}

int openForAppendBelow(int base, const std::filesystem::path& relative) {
    return below(relative, true, true, [&](const auto& names, std::size_t count, bool make, struct stat& owner) {
        return walkBelow(base, names, count, make, owner);
    });
}

int openFolderBelow(const std::filesystem::path& base, const std::filesystem::path& relative) {
    return below(relative, false, false, [&](const auto& names, std::size_t count, bool make, struct stat& owner) {
        return walkBelow(base, names, count, make, owner);
    });
}

int makeFolderBelow(const std::filesystem::path& base, const std::filesystem::path& relative) {
    return below(relative, false, true, [&](const auto& names, std::size_t count, bool make, struct stat& owner) {
        return walkBelow(base, names, count, make, owner);
    });
}

int makeFolderBelow(int base, const std::filesystem::path& relative) {
    return below(relative, false, true, [&](const auto& names, std::size_t count, bool make, struct stat& owner) {
        return walkBelow(base, names, count, make, owner);
    });
}

bool writeWhole(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

int openPrivateFolder(const std::filesystem::path& stateDir, std::string& error) {
    constexpr const char* kPrivate = "private";
    auto reason = [&](const std::string& what) { error = what + ": " + std::strerror(errno); };
    std::error_code ec;
    std::filesystem::create_directories(stateDir, ec);
    const Fd state(::open(stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (state.get() < 0) {
        reason("the state folder");
        return -1;
    }
    if (::mkdirat(state.get(), kPrivate, 0700) != 0 && errno != EEXIST) {
        reason(kPrivate);
        return -1;
    }
    Fd folder(::openat(state.get(), kPrivate, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            error = std::string(kPrivate) + " is a link or no folder";
        } else {
            reason(kPrivate);
        }
        return -1;
    }
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) {
        reason(kPrivate);
        return -1;
    }
    if (st.st_uid != ::geteuid()) {
        error = std::string(kPrivate) + " belongs to another account (uid " + std::to_string(st.st_uid) + ")";
        return -1;
    }
    // 0700 also leaves an ACL's named entries nothing: the group bits are its mask.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) {
        reason(kPrivate);
        return -1;
    }
    return folder.release();
}

bool replaceFileIn(int folder, const std::string& name, const std::string& text, std::string& error) {
    const std::string fresh = name + ".new";
    ::unlinkat(folder, fresh.c_str(), 0);
    const Fd file(::openat(folder, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        error = fresh + ": " + std::strerror(errno);
        return false;
    }
    const bool written = ::fchmod(file.get(), 0600) == 0 && writeWhole(file.get(), text.data(), text.size()) &&
                         ::fsync(file.get()) == 0;
    if (!written || ::renameat(folder, fresh.c_str(), folder, name.c_str()) != 0) {
        error = name + ": " + std::strerror(errno);
        ::unlinkat(folder, fresh.c_str(), 0);
        return false;
    }
    ::fsync(folder);
    return true;
}

std::optional<std::string> readOwnFileIn(int folder, const std::string& name, std::size_t maxBytes) {
    const Fd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return std::nullopt;
    // No group or other bits: with an ACL those are its mask, so no named entry gives anything.
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
        (st.st_mode & 077) != 0 || static_cast<std::size_t>(st.st_size) > maxBytes) {
        return std::nullopt;
    }
    std::string text(maxBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > maxBytes) return std::nullopt;
    text.resize(got);
    return text;
}

}  // namespace platform
