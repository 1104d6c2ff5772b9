#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Files the service writes in folders that a user can write. Such a user could plant a link at
// any name below the folder and so redirect the service's writes to a file of its choosing; these
// calls never follow a link at a name they open or create below the base folder.

// The accounts a rule lets change what it judges, besides root (which always may): one account (a
// program's, a service's own), or a few (a service's own and the console user's, for the folders of
// a program the user runs). The set is small and bounded: an account added past kMax is left out,
// which only narrows the rule.
class Accounts {
public:
    static constexpr std::size_t kMax = 4;
    // One account, as a rule of one program takes it.
    Accounts(std::uint32_t account) : ids_{account}, count_(1) {}
    Accounts& add(std::uint32_t account) {
        if (!allows(account) && count_ < kMax) ids_[count_++] = account;
        return *this;
    }
    // Root, or one of the accounts.
    bool allows(std::uint32_t uid) const {
        if (uid == 0) return true;
        for (std::size_t i = 0; i < count_; ++i) {
            if (ids_[i] == uid) return true;
        }
        return false;
    }
    // The accounts named (root is allowed besides them, named or not).
    const std::uint32_t* begin() const { return ids_.data(); }
    const std::uint32_t* end() const { return ids_.data() + count_; }

private:
    std::array<std::uint32_t, kMax> ids_{};
    std::size_t count_ = 0;
};

// Who owns a folder (after resolving links in its own path); nullopt when it is no folder.
std::optional<std::uint32_t> folderOwner(const std::filesystem::path& folder);

// Whether the group `gid` is the private group of the account `owner`: the account's primary
// group, no other account's primary group, no other account listed as its member (on any line of
// the group database with that gid, or as a member or administrator in its shadow entry), and no
// password that would let another account join it. A folder that only such a group may write (as
// one made under umask 002 with user-private groups) is its owner's alone. Reads the account
// database (the shadow entries where this process may read them, as root may); false when it
// cannot tell (an entry missing, more accounts than it reads). The same reading tells who is in a
// named group of an ACL, in the rules below.
bool privateGroupOf(std::uint32_t gid, std::uint32_t owner);

// The real path of a folder that a program of `account` may write in without another account
// choosing where that lands. The path is resolved link by link, and every folder met on the way
// (those a link is read from included, and the folder itself) must belong to root or to
// `account` and be writable by nobody else (its owner's private group is nobody else), unless it
// is sticky (as /tmp is: nobody else can rename or remove what is in it); a link met in a folder
// must belong to root or to `account`. Who may write is read from the mode and from the POSIX
// ACL: an entry of a named user, or of a named group with an account in it, other than root and
// `account`, that grants write within the ACL's mask is somebody else (an entry that only reads
// is nobody). nullopt otherwise, with `why` (when given) naming the folder or link that failed
// and the reason. With several accounts, "another account" is one that is none of them (and not
// root); the same holds for the rules below.
std::optional<std::filesystem::path> folderSafeFor(const std::filesystem::path& folder, const Accounts& account,
                                                   std::string* why = nullptr);

// The real path of a folder that belongs to `owner` and that no other account can change: the
// rule of folderSafeFor, and the folder itself belongs to `owner` and is writable by nobody else
// even when it is sticky (a shared folder is not one account's). nullopt otherwise, with `why`
// (when given) naming the folder that failed and the reason.
std::optional<std::filesystem::path> folderOwnedOnlyBy(const std::filesystem::path& folder, std::uint32_t owner,
                                                       std::string* why = nullptr);

// The real path of a folder that no account other than root and `account` can change, the folder
// itself included: the rule of folderSafeFor, and the folder itself belongs to root or `account`
// and is writable by nobody else even when it is sticky (in a shared folder another account could
// put entries of its own first), nor is what is made in it (its default ACL, which what is made
// there takes whatever the maker's umask, lets nobody else write). What a service keeps its state
// in. nullopt otherwise, with `why` (when given) naming the folder or link that failed and the
// reason.
std::optional<std::filesystem::path> folderOnlyFor(const std::filesystem::path& folder, const Accounts& account,
                                                   std::string* why = nullptr);

// folderOnlyFor, and the folder it judged opened for reading its entries and for the *at calls
// (close-on-exec): the very folder the walk reached, not the path looked up again, so a folder put
// at that path afterwards is not the one used. -1 with `why` (when given) when it is refused.
int openFolderOnlyFor(const std::filesystem::path& folder, const Accounts& account, std::string* why = nullptr);

// folderOnlyFor, making the folder first where it is missing: the nearest folder of its path that
// exists must pass folderSafeFor for `account` and its default ACL let nobody else write what is
// made in it, and every missing folder below it is made (mode
// 0700) and entered without following a link, so nothing is made where another account could
// steer it and a link planted meanwhile is never gone through. Nothing is made when the existing
// part of the path fails, nor for a path whose last name is a link that leads nowhere, or whose
// missing part holds ".." ("." names the folder it is in).
std::optional<std::filesystem::path> makeFolderOnlyFor(const std::filesystem::path& folder, const Accounts& account,
                                                       std::string* why = nullptr);

// Who a process's trusted files and folders are left to, for its refusals: "root" for root's
// account, else "this account (uid <account>) and root".
std::string onlyWho(std::uint32_t account);

// Makes the state folder where it is missing (makeFolderOnlyFor this process's account) and
// judges it: a folder that an account other than this one and root could change, on its way or
// itself, or one reached through another account's link, would let that account choose what the
// service trusts and runs. Empty when the folder may be used; else one line that names the folder
// that failed and who can change it.
std::string refusedStateFolder(const std::filesystem::path& stateDir);

// What a program's judge looked at, each once in the order met: every file judged (the program,
// its interpreters and loader, every library of a name it loads found where the loader looks, the
// loader's cache and /etc/ld.so.preload) and every folder the loader may search (or, for one still
// to be made, where it would be), by the paths the judge reached them by, its links followed.
struct JudgedPlaces {
    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> folders;
};

// The real path of a program file that a program of `account` may run without another account
// choosing what runs: its folder passes folderSafeFor for `account`; a link at its name belongs to
// root or `account` and is followed on the same terms; the file it comes to is a plain file of
// root or `account` that nobody else may write (by its mode or its ACL, as folderSafeFor reads
// them). Everything the kernel and the dynamic loader would load in running it passes the same
// rule, and every place the loader would look:
// - a "#!" line read as the kernel reads it (a NUL, or a short file's end, ends it): its
//   interpreter, and that one's own as deep as the kernel goes; its argument where it names a file
//   (an absolute path; for env, the program found on the PATH of `environment`, every folder of
//   that PATH judged as a run path folder is); an argument that is neither "-" alone, one option
//   letter ("-e") or, for a shell, a cluster of its flags ("-eu"), nor such a name, is refused, as
//   is a line the kernel runs no interpreter for;
// - an ELF program (of this machine's class and machine, else refused): its loader; for it and
//   every library loaded, each folder of its run path (RUNPATH and RPATH, $ORIGIN put as the
//   loader puts it: the folder the library was found in as named, the program's real folder) as
//   folderOnlyFor judges it, or where it is missing, the deepest folder of its path that exists;
//   the subfolders the loader searches first (every "glibc-hwcaps" level, the legacy "tls",
//   platform and capability folders), a link there judged where it leads; and the libraries it
//   needs, filters through or audits with (its dynamic table read where PT_DYNAMIC puts it, as the
//   loader reads it): one named by a path is judged there, one named alone wherever the loader
//   may find it (every file of that name in any of those folders, in the loader's default folders
//   with their subfolders, and every file the loader's cache maps the name to, the cache itself
//   judged too; not the one the loader would choose), with what it loads in turn;
// - what `environment` and /etc/ld.so.preload make the loader load or search: LD_PRELOAD,
//   LD_AUDIT, LD_LIBRARY_PATH.
// A run path entry the loader takes from the working folder (a relative or empty one) or fills in
// itself ($LIB, $PLATFORM), or a cache of a form the judge does not read, is refused.
// `environment`: the "NAME=value" entries the program will run with; nullptr: this process's own.
// nullopt otherwise, with `why` (when given) naming the file, folder or link that failed, the
// reason, and for what it is loaded. What was judged lands in `judged` when given. The same rule
// judges a file whose content a program trusts (a setting's file, another program's database),
// which loads nothing.
std::optional<std::filesystem::path> programSafeFor(const std::filesystem::path& program, const Accounts& account,
                                                    std::string* why = nullptr,
                                                    const std::vector<std::string>* environment = nullptr,
                                                    JudgedPlaces* judged = nullptr);

// programSafeFor, handing back the very file it judged: a descriptor (O_PATH, close-on-exec)
// opened in the folder its walk reached, for a start to hold to that file (ProcessStart's
// programFile) whatever the name leads to by then. -1 otherwise, with `why` (when given).
int openProgramSafeFor(const std::filesystem::path& program, const Accounts& account, std::string* why = nullptr,
                       const std::vector<std::string>* environment = nullptr);

// The real path of a folder that no account other than root and `account` can change, or of the
// place where it would be made: one that exists passes folderOnlyFor; for one that is missing, the
// deepest folder of its path that exists passes it (nobody else may write in it, sticky or not,
// nor what is made in it, its default ACL), so nobody else can make it or what is below it. A
// missing part named "..", or a link that leads nowhere, fails. Nothing is made. nullopt
// otherwise, with `why` (when given) naming the folder or link that failed and the reason.
std::optional<std::filesystem::path> placeOnlyFor(const std::filesystem::path& folder, const Accounts& account,
                                                  std::string* why = nullptr);

// Opens a socket that a program of `account` may take for the one it means (a bus a setting
// names): its folder passes folderSafeFor for `account`, a link at its name belongs to root or
// `account` and is followed on the same terms, and the socket it comes to belongs to root or
// `account`. Who may connect to it is not judged: connecting changes nothing of it. So no other
// account made it or can put another in its place. Returns the descriptor of the very socket
// judged (O_PATH, close-on-exec: a connect to "/proc/self/fd/<descriptor>" reaches it whatever its
// path leads to by then), or -1 with `why` (when given) naming the socket, folder or link that
// failed and the reason.
int openSocketSafeFor(const std::filesystem::path& socket, const Accounts& account, std::string* why = nullptr);

// Opens the folder passed by folderSafeFor for `account`: the descriptor (O_PATH, close-on-exec: for
// openat, unlinkat and their kin) of the very folder the walk judged, so a name below it is opened
// or removed there, never through a link swapped in on the way since. -1 otherwise, with `why`
// (when given) naming the folder or link that failed and the reason.
int openFolderSafeFor(const std::filesystem::path& folder, const Accounts& account, std::string* why = nullptr);

// Opens for reading a file that a program of `account` trusts (one a setting names: certificates,
// a description of the world it plays), on the rule of programSafeFor: its folder passes
// folderSafeFor for `account`, a link at its name belongs to root or `account` and is followed on
// the same terms, and the file it comes to is a plain file of root or `account` that nobody else
// may write. The file read is the one judged: each name is opened in the folder the walk holds,
// never looked up again as a path. A relative path is taken from the working folder. Returns the
// descriptor (close-on-exec), or -1 with `why` (when given) naming the file, folder or link that
// failed and the reason.
int openFileSafeFor(const std::filesystem::path& file, const Accounts& account, std::string* why = nullptr);

// The whole text of a file that this process's account trusts (openFileSafeFor), at most maxBytes.
// nullopt otherwise, with `refused` one line that names `what` the file is and its path, what
// failed and which accounts the file must be left to.
std::optional<std::string> readTrustedFile(const std::filesystem::path& file, const std::string& what,
                                           std::size_t maxBytes, std::string& refused);

// Opens the folder a program of `account` was told by its user to write in (the place a drop
// target names: the user's Downloads, a team folder its group shares, a disk every account may
// write). The way there follows root's and `account`'s links; a link of another account on the
// way fails it, as does a name that is missing or no folder. Who may write the folder and those
// above it is not judged: they are the user's choice. Whoever may write a folder on the way may
// rename or replace what is in it, so the path is never looked up again: the walk opens each name
// in the folder it holds without following a link (as a folder, so that a share mounted on demand
// is mounted on the way), judges and reads a link through the link's own descriptor, and hands
// back the folder it reached, whatever was renamed since. Returns that
// descriptor (O_PATH, close-on-exec: for openat and its kin), or -1 with `why` (when given)
// naming the link or folder that failed and the reason.
int openChosenFolder(const std::filesystem::path& folder, std::uint32_t account, std::string* why = nullptr);

// How the base folder's own path is opened. Follow: as the system resolves it (a folder the
// service chose itself). NoLinks: a link at any name of the base's absolute path fails the open
// (a folder a client named: its user could swap a folder of that path for a link once it was
// checked).
enum class BaseLinks { Follow, NoLinks };

// Opens `relative` below `base` for appending, creating the folders on the way (mode 0700) and the
// file (mode 0600) where missing. Every name below base is opened with O_NOFOLLOW, so a link
// there fails the open (ELOOP or ENOTDIR) instead of being followed. What it creates belongs to
// the owner of base when the process may give it away (it runs as root), so a user's own folder
// holds only the user's files. An existing file is appended to only when it is a plain file of
// base's owner or of the process's own account; one of any other account (planted there to read
// what the service writes) is replaced by a new file. Returns the descriptor (close-on-exec), or
// -1 with errno set.
int openForAppendBelow(const std::filesystem::path& base, const std::filesystem::path& relative,
                       BaseLinks links = BaseLinks::Follow);
// The same below the folder a descriptor holds (one a rule judged, openFolderOnlyFor): what it
// creates belongs to that folder's owner when the process may give it away.
int openForAppendBelow(int base, const std::filesystem::path& relative);

// Opens the folder `relative` below `base` for reading its entries, without following a link at
// any name below base. Returns the descriptor (close-on-exec), or -1 with errno set.
int openFolderBelow(const std::filesystem::path& base, const std::filesystem::path& relative);

// Opens the folder `relative` below `base` as openFolderBelow does, making the folders on the way
// that are missing (mode 0700, given to the owner of base when the process runs as root). Returns
// the descriptor (close-on-exec), or -1 with errno set.
int makeFolderBelow(const std::filesystem::path& base, const std::filesystem::path& relative);
// The same below the folder a descriptor holds.
int makeFolderBelow(int base, const std::filesystem::path& relative);

// Writes all n bytes to fd, again after an interruption; false (errno set) when a write fails.
bool writeWhole(int fd, const void* data, std::size_t n);

// The state folder's "private" folder, for what only the service's account may read: made (mode
// 0700) where missing, with the state folder itself, and set back to 0700 where its mode is another.
// Returns the descriptor (close-on-exec), or -1 with the reason in error when a link stands at its
// name, it is no folder or it belongs to another account.
int openPrivateFolder(const std::filesystem::path& stateDir, std::string& error);

// Replaces the file `name` in the folder with `text` whole (mode 0600): written and synced under a
// new name, then renamed over it, so a reader sees the old text or the new, and a link standing at
// the name is replaced, never followed. False with the reason in error.
bool replaceFileIn(int folder, const std::string& name, const std::string& text, std::string& error);

// The text of the file `name` in the folder where it is one only this process's account could have
// written and can read: a plain file of the account (not followed when a link), with one name, no
// access for group or others, at most maxBytes long. nullopt otherwise.
std::optional<std::string> readOwnFileIn(int folder, const std::string& name, std::size_t maxBytes);

}  // namespace platform
