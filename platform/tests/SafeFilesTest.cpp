#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <sstream>
#include <thread>

#include "Acl.h"
#include "LoaderLooks.h"
#include "RequiredSkip.h"
#include "TestPlatform.h"
#include "platform/safe_files.h"

namespace fs = std::filesystem;
using platform::testing::AclGrant;
using platform::testing::AclList;
using platform::testing::folderOf;
using platform::testing::kOpen;
using platform::testing::linkOf;
using platform::testing::TempDir;

namespace {

constexpr std::uint32_t kUser = 65534;
constexpr std::uint32_t kOther = 65533;

// Gives the test's folder `dir` the mode `perms`; why ACLs cannot be planted in it, when they cannot.
std::optional<std::string> aclsMissingInOpened(const fs::path& dir, fs::perms perms = kOpen) {
    fs::permissions(dir, perms);
    return platform::testing::aclsMissingIn(dir);
}

// Whether the descriptor is the file or folder at path.
bool isFile(int fd, const fs::path& path) {
    struct stat got {};
    struct stat want {};
    return ::fstat(fd, &got) == 0 && ::stat(path.c_str(), &want) == 0 && got.st_dev == want.st_dev &&
           got.st_ino == want.st_ino;
}

// A folder a walk is asked for, and where the walk ends: the real folder, or nowhere, the reason
// naming the place failedAt.
struct WalkCase {
    const char* what;
    fs::path folder;
    std::optional<fs::path> real;
    const char* failedAt;
};

// A plain file of `owner` at `file` (its folders made where missing), as a program stands.
fs::path programOf(const fs::path& file, std::uint32_t owner, fs::perms perms) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n";
    EXPECT_EQ(::chown(file.c_str(), owner, owner), 0);
    fs::permissions(file, perms);
    return file;
}

// `path` with the ACL entries given (as setfacl would make them).
fs::path withAcl(const fs::path& path, const std::vector<AclGrant>& grants, AclList list = AclList::Access,
                 std::optional<unsigned> mask = std::nullopt) {
    EXPECT_EQ(platform::testing::setAcl(path, grants, list, mask), "");
    return path;
}

// Runs check in a child process that reads the given account, group and group shadow databases
// (files only) in place of the machine's: a mount namespace of its own with them bound over /etc's,
// so nothing reaches the machine's files. The child's answer, or nullopt when it could not be set
// up or gave none within a minute (the reason in why).
std::optional<bool> withAccounts(const fs::path& scratch, const std::string& passwd, const std::string& group,
                                 const std::function<bool()>& check, std::string& why, const std::string& gshadow = "") {
    const struct {
        const char* name;
        std::string text;
        const char* over;
    } files[] = {{"passwd", passwd, "/etc/passwd"},
                 {"group", group, "/etc/group"},
                 {"gshadow", gshadow, "/etc/gshadow"},
                 {"nsswitch.conf", "passwd: files\ngroup: files\ngshadow: files\n", "/etc/nsswitch.conf"}};
    for (const auto& f : files) std::ofstream(scratch / f.name) << f.text;
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(answer[0]);
        char result = 'x';
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
            bool bound = true;
            for (const auto& f : files) {
                bound = bound && ::mount((scratch / f.name).c_str(), f.over, nullptr, MS_BIND, nullptr) == 0;
            }
            if (bound) result = check() ? '1' : '0';
        }
        const ssize_t n = ::write(answer[1], &result, 1);
        ::_exit(n == 1 ? 0 : 1);
    }
    ::close(answer[1]);
    if (pid < 0) {
        ::close(answer[0]);
        return std::nullopt;
    }
    pollfd fd{answer[0], POLLIN, 0};
    char result = 0;
    const bool got = ::poll(&fd, 1, 60000) == 1 && ::read(answer[0], &result, 1) == 1;
    ::close(answer[0]);
    if (!got) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!got || result == 'x') {
        why = got ? "no mount namespace of its own" : "no answer";
        return std::nullopt;
    }
    return result == '1';
}

}  // namespace

// Which folders belong to one account alone: none that another account can write, or can change
// by a folder above it.
TEST(SafeFiles, AFolderOwnedOnlyByItsUser) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "folders of other accounts");
    TempDir dir;
    const fs::perms own = kOpen;
    fs::permissions(dir.path(), own);
    const fs::path others = folderOf(dir.path() / "others", kOther, own);
    const fs::path sticky = folderOf(dir.path() / "sticky", 0, fs::perms::all | fs::perms::sticky_bit);
    const fs::path open = folderOf(dir.path() / "open", 0, fs::perms::all);
    const fs::path mine = folderOf(dir.path() / "mine", kUser, fs::perms::owner_all);
    fs::create_symlink(mine, dir.path() / "link");
    const struct {
        const char* what;
        fs::path folder;
        bool taken;
    } cases[] = {
        {"the user's own", mine, true},
        {"the user's own below it", folderOf(mine / "logs", kUser, own), true},
        {"the user's own in a sticky shared folder", folderOf(sticky / "mine", kUser, own), true},
        {"named through a link", dir.path() / "link", true},
        {"another account's", others, false},
        {"root's", dir.path(), false},
        {"the user's, that others can write", folderOf(dir.path() / "w", kUser, fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec), false},
        {"the user's, that its group can write", folderOf(dir.path() / "g", kUser, fs::perms::owner_all | fs::perms::group_all), false},
        {"the user's in another account's folder", folderOf(others / "mine", kUser, own), false},
        {"the user's in a folder all can write", folderOf(open / "mine", kUser, own), false},
        {"missing", dir.path() / "missing", false},
        {"a file", (std::ofstream(dir.path() / "file") << "x", dir.path() / "file"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto real = platform::folderOwnedOnlyBy(c.folder, kUser);
        EXPECT_EQ(real.has_value(), c.taken);
        if (real) {
            EXPECT_EQ(*real, fs::canonical(c.folder));
        }
    }
}

// A file planted at the log's name by another account is replaced, never appended to; the
// process's own file and one of the folder's owner are appended to.
TEST(SafeFiles, AppendsOnlyToAFileOfTheFoldersOwnerOrItsOwn) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "files of other accounts");
    TempDir dir;
    const struct {
        const char* what;
        std::uint32_t owner;
        bool kept;
    } cases[] = {
        {"its own", 0, true},
        {"another account's", kOther, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir.path() / "logs" / "day.log";
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "before\n";
        ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
        const int fd = platform::openForAppendBelow(dir.path(), "logs/day.log");
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(platform::writeWhole(fd, "after\n", 6));
        ::close(fd);
        EXPECT_EQ(platform::testing::readFile(file), c.kept ? "before\nafter\n" : "after\n");
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.kept ? c.owner : 0u);
        fs::remove(file);
    }
}

// A folder its group may write is still its owner's alone when that group is the owner's private
// one (umask 002 with user-private groups): the owner's primary group, no other account's, none
// listed on any line of it but the owner, and no password to join it by. The same holds for a folder above it and its owner.
TEST(SafeFiles, AGroupWritableFolderIsItsOwnersWhereTheGroupIsPrivate) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "folders of another account, and account databases of the test's own");
    constexpr std::uint32_t kGroup = 64990;
    TempDir dir;
    const fs::perms own = kOpen;
    const fs::perms shared = own | fs::perms::group_write;  // 0775
    fs::permissions(dir.path(), own);
    const fs::path mine = folderOf(dir.path() / "mine", kUser, kGroup, shared);
    const fs::path above = folderOf(dir.path() / "above", 0, 0, shared);
    const fs::path below = folderOf(above / "mine", kUser, kUser, own);
    const std::string root = "root:x:0:0:root:/root:/bin/sh\n";
    const std::string user = "user:x:65534:64990::/nonexistent:/bin/sh\n";
    const std::string other = "other:x:65533:65533::/nonexistent:/bin/sh\n";
    const std::string groups = "root:x:0:\nusers:x:65533:\n";
    const struct {
        const char* what;
        fs::path folder;
        std::string passwd;
        std::string group;
        bool taken;
    } cases[] = {
        {"the owner's private group", mine, root + user + other, groups + "user:x:64990:\n", true},
        {"the owner's private group, the owner listed in it", mine, root + user + other, groups + "user:x:64990:user\n", true},
        {"another account listed on a second line of it", mine, root + user + other,
         groups + "user:x:64990:user\nuser:x:64990:other\n", false},
        {"a password on its line", mine, root + user + other, groups + "user:$6$salt$Zm9yZ2VkLWhhc2g:64990:\n", false},
        {"another account's primary group too", mine, root + user + "other:x:65533:64990::/:/bin/sh\n", groups + "user:x:64990:\n", false},
        {"another account listed in it", mine, root + user + other, groups + "user:x:64990:user,other\n", false},
        {"a name of no account listed in it", mine, root + user + other, groups + "user:x:64990:ghost\n", false},
        {"not the owner's primary group", mine, root + "user:x:65534:65534::/:/bin/sh\n" + other, groups + "user:x:64990:\n", false},
        {"a group of no entry", mine, root + user + other, groups, false},
        {"a folder above, of root's private group", below, root + user + other, groups + "user:x:64990:\n", true},
        {"a folder above, of a group root shares", below, root + user + "other:x:65533:0::/:/bin/sh\n", groups, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        const auto taken = withAccounts(dir.path(), c.passwd, c.group, [&c] {
            return platform::folderOwnedOnlyBy(c.folder, kUser).has_value();
        }, why);
        ASSERT_TRUE(taken.has_value()) << why;
        EXPECT_EQ(*taken, c.taken);
    }
}

// Where a program of the user's may write what another program names (a direct save's place):
// the user's own links are followed; a folder on the way, those a link is read from included,
// that another account can change is refused unless it is sticky, and so is a link that another
// account made.
TEST(SafeFiles, AFolderReachedOnlyThroughWhatNoOtherAccountCanChange) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "folders and links of other accounts");
    TempDir dir;
    const fs::perms own = kOpen;
    fs::permissions(dir.path(), own);
    const fs::path home = folderOf(dir.path() / "home", kUser, own);
    const fs::path disk = folderOf(dir.path() / "disk" / "downloads", kUser, own);
    const fs::path open = folderOf(dir.path() / "open", 0, fs::perms::all);
    const fs::path sticky = folderOf(dir.path() / "sticky", 0, fs::perms::all | fs::perms::sticky_bit);
    const fs::path others = folderOf(dir.path() / "others", kOther, own);
    // Downloads on another disk, and the home itself reached through a link (as /home to /var/home).
    linkOf(disk, home / "Downloads", kUser);
    const fs::path homes = linkOf(dir.path() / "home", dir.path() / "homes", 0);
    const WalkCase cases[] = {
        {"the user's own folder", home, home, nullptr},
        {"the user's link to another disk", home / "Downloads", disk, nullptr},
        {"a home reached through a link", homes / "Downloads", disk, nullptr},
        {"a link and \"..\"", home / "Downloads" / ".." / "downloads", disk, nullptr},
        {"the user's own in a sticky shared folder", folderOf(sticky / "mine", kUser, own), sticky / "mine", nullptr},
        {"a sticky shared folder itself", sticky, sticky, nullptr},
        {"a link planted in a folder all can write", linkOf(home, open / "via", kOther), std::nullopt, "open"},
        {"the user's link in a folder all can write", linkOf(home, open / "mine", kUser), std::nullopt, "open"},
        {"a folder all can write, through the user's link", linkOf(open, home / "toOpen", kUser), std::nullopt, "open"},
        {"another account's link in a sticky folder", linkOf(home, sticky / "via", kOther), std::nullopt, "via"},
        {"a folder below another account's", folderOf(others / "mine", kUser, own), std::nullopt, "others"},
        {"missing", home / "missing", std::nullopt, "missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        const auto real = platform::folderSafeFor(c.folder, kUser, &why);
        EXPECT_EQ(real, c.real) << why;
        if (c.failedAt != nullptr) {
            EXPECT_NE(why.find(std::string("/") + c.failedAt + ":"), std::string::npos) << why;
        }
    }
}

// A service's state folder: taken only where no account other than the service's own (here root)
// can change it, on its way or itself, and reached through no link of another account's; missing,
// it is made 0700 (its missing parents too) below a folder that passes, and nothing is made where
// the existing part fails or through another account's link.
TEST(SafeFiles, AStateFolderIsMadeAndTakenOnlyWhereNoOtherAccountCanChangeIt) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "folders and links of other accounts");
    TempDir dir;
    const fs::perms open = kOpen;
    fs::permissions(dir.path(), open);
    // A shared temporary folder, as /tmp is; a folder of root's its link leads to.
    const fs::path shared = folderOf(dir.path() / "tmp", 0, fs::perms::all | fs::perms::sticky_bit);
    const fs::path roots = folderOf(dir.path() / "roots", 0, fs::perms::owner_all);
    const fs::path own = folderOf(dir.path() / "own", 0, fs::perms::owner_all);
    const fs::path theirs = folderOf(shared / "theirs", kUser, open);
    const struct {
        const char* what;
        fs::path folder;
        std::optional<fs::path> real;  // taken: its real path
        const char* failedAt;          // refused: where, and why
        const char* reason;
        fs::path untouched;            // refused: nothing is made below it
    } cases[] = {
        {"root's own folder", own, own, nullptr, nullptr, {}},
        {"made in root's own folder", own / "state", own / "state", nullptr, nullptr, {}},
        {"made with its parents", own / "a" / "b" / "state", own / "a" / "b" / "state", nullptr, nullptr, {}},
        {"made in a shared sticky folder", shared / "harbo-1", shared / "harbo-1", nullptr, nullptr, {}},
        {"through root's own link", linkOf(roots, own / "link", 0), roots, nullptr, nullptr, {}},
        {"another account's folder in a shared one", theirs, std::nullopt, "theirs",
         "it belongs to another account (uid 65534)", theirs},
        {"a folder all can write in a shared one", folderOf(shared / "open", 0, fs::perms::all), std::nullopt, "open",
         "every account can write it (mode 0777)", shared / "open"},
        {"the shared sticky folder itself", shared, std::nullopt, "tmp", "every account can write it (mode 1777)", {}},
        {"another account's link to root's folder", linkOf(roots, shared / "harbo-2", kUser), std::nullopt, "harbo-2",
         "a link of another account (uid 65534)", roots},
        {"another account's link that leads nowhere yet", linkOf(roots / "later", shared / "harbo-3", kUser),
         std::nullopt, "harbo-3", nullptr, roots},
        {"missing below another account's folder", theirs / "state", std::nullopt, "theirs",
         "it belongs to another account (uid 65534)", theirs},
        {"missing below a folder all can write", shared / "open" / "state", std::nullopt, "open",
         "every account can write it", shared / "open"},
        {"a group all share may write", folderOf(own / "team", 0, 100, fs::perms::owner_all | fs::perms::group_all),
         std::nullopt, "team", "its group (gid 100) can write it", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = c.untouched.empty() ? std::string() : platform::testing::folderListing(c.untouched);
        std::string why;
        const auto real = platform::makeFolderOnlyFor(c.folder, 0, &why);
        EXPECT_EQ(real, c.real) << why;
        if (real) {
            EXPECT_EQ(platform::folderOnlyFor(c.folder, 0), real);
            struct stat st {};
            ASSERT_EQ(::stat(real->c_str(), &st), 0);
            if (c.folder != own && !fs::is_symlink(c.folder)) {
                EXPECT_EQ(st.st_mode & 07777, 0700u);
            }
        } else {
            EXPECT_NE(why.find(std::string("/") + c.failedAt + ": "), std::string::npos) << why;
            if (c.reason != nullptr) {
                EXPECT_NE(why.find(c.reason), std::string::npos) << why;
            }
            if (!c.untouched.empty()) {
                EXPECT_EQ(platform::testing::folderListing(c.untouched), before);
            }
        }
    }
    // The parents made on the way are 0700 too.
    EXPECT_EQ(fs::status(own / "a").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(own / "a" / "b").permissions(), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(roots / "later"));
}

// A program started for a user: its folder and its file are the user's set-up when they are the
// user's or root's, and another account's choice when a third account can change them.
TEST(SafeFiles, AProgramIsOneOnlyItsAccountAndRootCanChange) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "folders, files and links of other accounts");
    TempDir dir;
    const fs::perms open = kOpen;
    fs::permissions(dir.path(), open);
    const auto program = [&](const fs::path& file, std::uint32_t owner, fs::perms perms) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "#!/bin/sh\n";
        EXPECT_EQ(::chown(file.c_str(), owner, owner), 0);
        fs::permissions(file, perms);
        return file;
    };
    const fs::path roots = folderOf(dir.path() / "opt", 0, open);
    const fs::path home = folderOf(dir.path() / "home", kUser, open);
    const fs::path others = folderOf(dir.path() / "others", kOther, open);
    const fs::path everyone = folderOf(dir.path() / "everyone", 0, fs::perms::all);
    const fs::path shared = folderOf(dir.path() / "tmp", 0, fs::perms::all | fs::perms::sticky_bit);
    const fs::path rootsProgram = program(roots / "kapo.exe", 0, open);
    const struct {
        const char* what;
        fs::path program;
        std::optional<fs::path> real;
        const char* reason;
    } cases[] = {
        {"root's program in root's folder", rootsProgram, rootsProgram, nullptr},
        {"the user's own program in the user's folder", program(home / "kapo.exe", kUser, open), home / "kapo.exe", nullptr},
        {"the user's link to root's program", linkOf(rootsProgram, home / "link.exe", kUser), rootsProgram, nullptr},
        {"root's program in a folder of a third account's", program(others / "kapo.exe", 0, open), std::nullopt,
         "it belongs to another account (uid 65533)"},
        {"root's program in a folder every account can write", program(everyone / "kapo.exe", 0, open), std::nullopt,
         "every account can write it (mode 0777)"},
        {"a program of a third account's in a shared folder", program(shared / "kapo.exe", kOther, open), std::nullopt,
         "a file of another account (uid 65533)"},
        {"a program every account can write", program(roots / "open.exe", 0, fs::perms::all), std::nullopt,
         "every account can write it (mode 0777)"},
        {"a third account's link to root's program", linkOf(rootsProgram, shared / "link.exe", kOther), std::nullopt,
         "a link of another account (uid 65533)"},
        {"the user's link to a program in a third account's folder", linkOf(others / "kapo.exe", home / "theirs.exe", kUser),
         std::nullopt, "it belongs to another account (uid 65533)"},
        {"missing", roots / "missing.exe", std::nullopt, "No such file"},
        {"a folder", roots, std::nullopt, "not a plain file"},
        {"a pipe of root's", (::mkfifo((roots / "pipe").c_str(), 0600), roots / "pipe"), std::nullopt, "not a plain file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        const auto real = platform::programSafeFor(c.program, kUser, &why);
        EXPECT_EQ(real, c.real) << why;
        if (c.reason != nullptr) {
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        }
        // A file the account trusts (certificates, a world it plays) is held to the same rule, and
        // read from the very file judged (a pipe is never opened, so nothing waits for a writer).
        std::string fileWhy;
        const int fd = platform::openFileSafeFor(c.program, kUser, &fileWhy);
        EXPECT_EQ(fd >= 0, c.real.has_value()) << fileWhy;
        if (fd >= 0) {
            EXPECT_TRUE(isFile(fd, *c.real));
            EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
            ::close(fd);
        } else if (c.reason != nullptr) {
            EXPECT_NE(fileWhy.find(c.reason), std::string::npos) << fileWhy;
        }
    }
}

namespace {

// An ELF file of `from`'s, at `file`, changed in place by `change` (given its bytes).
fs::path elfChanged(const fs::path& from, const fs::path& file, const std::function<void(std::string& bytes)>& change) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    change(bytes);
    fs::create_directories(file.parent_path());
    fs::remove(file);
    std::ofstream(file, std::ios::binary) << bytes;
    fs::permissions(file, kOpen);
    return file;
}

// The same file as one of another machine (its e_machine changed): the loader skips it.
fs::path ofAnotherMachine(const fs::path& from, const fs::path& file) {
    return elfChanged(from, file, [](std::string& bytes) {
        auto* header = reinterpret_cast<Elf64_Ehdr*>(bytes.data());
        header->e_machine = EM_AARCH64;
    });
}

// The same file with its dynamic table's section header made empty: the loader reads the table
// through PT_DYNAMIC and never looks at the section headers.
fs::path withDynamicSectionEmptied(const fs::path& from, const fs::path& file) {
    return elfChanged(from, file, [](std::string& bytes) {
        const auto* header = reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
        for (unsigned i = 0; i < header->e_shnum; ++i) {
            auto* section = reinterpret_cast<Elf64_Shdr*>(bytes.data() + header->e_shoff + i * header->e_shentsize);
            if (section->sh_type == SHT_DYNAMIC) section->sh_size = 0;
        }
    });
}

// A program (or, with "-shared", a library) that cc makes of a one-line source, linked with
// `flags`, at `file`, every account's to read and run.
fs::path compiled(const fs::path& file, const std::vector<std::string>& flags) {
    fs::create_directories(file.parent_path());
    const fs::path source = file.string() + ".c";
    std::ofstream(source) << "int main(void) { return 0; }\n";
    std::vector<std::string> argv = {"/usr/bin/cc", source.string(), "-o", file.string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    const auto r = platform::testing::runProgram(argv);
    fs::remove(source);
    if (!r.exited || r.exitCode != 0) throw std::runtime_error("cc did not make " + file.string() + ": " + r.err);
    fs::permissions(file, kOpen);
    return file;
}

// A file of `owner`'s at `file` (mode `perms`) holding `text` whole, NULs and all.
fs::path fileOf(const fs::path& file, const std::string& text, std::uint32_t owner = 0, fs::perms perms = kOpen) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    EXPECT_EQ(::chown(file.c_str(), owner, owner), 0);
    fs::permissions(file, perms);
    return file;
}

// A library named `soname` of root's at `file` (compiled), with the run path `runPath` when given.
fs::path libraryOf(const fs::path& file, const std::string& soname, const std::string& runPath = {}) {
    std::vector<std::string> flags = {"-shared", "-fPIC", "-Wl,-soname," + soname};
    if (!runPath.empty()) flags.push_back("-Wl,-rpath," + runPath);
    return compiled(file, flags);
}

// A copy of /usr/bin/true at `file` that needs the libraries named, and has no run path: the
// loader looks for them in its cache and its default folders alone.
fs::path programNeeding(const fs::path& file, const std::vector<std::string>& needed) {
    fs::create_directories(file.parent_path());
    fs::remove(file);
    fs::copy_file("/usr/bin/true", file);
    fs::permissions(file, kOpen);
    for (const std::string& library : needed) {
        const auto r = platform::testing::runProgram({"/usr/bin/patchelf", "--add-needed", library, file.string()});
        if (!r.exited || r.exitCode != 0) throw std::runtime_error("patchelf did not make " + file.string() + ": " + r.err);
    }
    return file;
}

// The loader's cache ldconfig makes at `cache` of the folders `conf` lists (and the system's own),
// as the loader reads /etc/ld.so.cache. Nothing of the machine's changes: no links are made, and
// the cache it keeps of what it read is neither read nor written.
fs::path cacheOf(const fs::path& cache, const std::vector<fs::path>& folders) {
    fs::create_directories(cache.parent_path());
    const fs::path conf = cache.string() + ".conf";
    std::ofstream list(conf);
    for (const fs::path& folder : folders) list << folder.string() << "\n";
    list.close();
    const auto r = platform::testing::runProgram({"/sbin/ldconfig", "-X", "-i", "-C", cache.string(), "-f", conf.string()});
    fs::remove(conf);
    if (!r.exited || r.exitCode != 0) throw std::runtime_error("ldconfig did not make " + cache.string() + ": " + r.err);
    fs::permissions(cache, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    return cache;
}

// What the judges say of a program: the program rule (and what it judged), the rule through a
// descriptor, the shell's judge of harbo-judge, and where the loader looks in mapping it that the
// rule did not judge (for a program the rule takes).
struct Verdict {
    bool taken = false;
    std::string takenAs;
    std::string why;
    bool opened = false;
    std::string shell;       // what shell_judge_refused said: empty where it takes the program
    std::string shellError;  // how the shell's judge failed to answer; empty where it answered
    std::string unjudged;    // the places the loader looked that were not judged, a line each
    std::size_t comparedFiles = 0;
    std::size_t comparedFolders = 0;

    // Written as lines of their sizes and bytes, for the answer of a child process.
    std::string text() const {
        std::string out;
        for (const std::string* field : {&takenAs, &why, &shell, &shellError, &unjudged}) {
            out += std::to_string(field->size()) + "\n" + *field;
        }
        return out + std::to_string(taken) + std::to_string(opened) + "\n" + std::to_string(comparedFiles) + "\n" +
               std::to_string(comparedFolders) + "\n";
    }
    static std::optional<Verdict> of(const std::string& text) {
        Verdict v;
        std::size_t at = 0;
        for (std::string* field : {&v.takenAs, &v.why, &v.shell, &v.shellError, &v.unjudged}) {
            const std::size_t end = text.find('\n', at);
            if (end == std::string::npos) return std::nullopt;
            const std::size_t size = std::stoul(text.substr(at, end - at));
            if (end + 1 + size > text.size()) return std::nullopt;
            *field = text.substr(end + 1, size);
            at = end + 1 + size;
        }
        std::istringstream rest(text.substr(at));
        std::string flags;
        if (!(rest >> flags >> v.comparedFiles >> v.comparedFolders) || flags.size() != 2) return std::nullopt;
        v.taken = flags[0] == '1';
        v.opened = flags[1] == '1';
        return v;
    }
};

Verdict verdictOn(const fs::path& program, const std::vector<std::string>& environment) {
    Verdict v;
    platform::JudgedPlaces judged;
    const auto taken = platform::programSafeFor(program, 0u, &v.why, &environment, &judged);
    v.taken = taken.has_value();
    if (taken) v.takenAs = taken->string();
    const int fd = platform::openProgramSafeFor(program, 0u, nullptr, &environment);
    v.opened = fd >= 0;
    if (fd >= 0) ::close(fd);
    const auto shell = platform::testing::runProgram(
        {"/bin/bash", "-c", ". \"$0\" && shell_judge_refused \"$1\"", HARBO_SHELL_JUDGE_SCRIPT, program.string()});
    if (!shell.exited || shell.exitCode != 0) v.shellError = shell.err.empty() ? "no answer" : shell.err;
    v.shell = shell.out;
    if (!v.taken) return v;
    // The loader maps what the kernel runs: the program, or the interpreter of its "#!" line.
    const fs::path elf = platform::testing::elfRunFor(program);
    const auto loader = platform::testing::loaderOf(elf);
    if (!loader) return v;
    const auto looks = platform::testing::loaderLooks(*loader, elf, environment);
    if (!looks.error.empty()) {
        v.unjudged = looks.error;
        return v;
    }
    v.comparedFiles = looks.files.size();
    v.comparedFolders = looks.folders.size();
    for (const std::string& place : platform::testing::unjudgedPlaces(looks, judged)) v.unjudged += place + "\n";
    return v;
}

// verdictOn in a child process of a mount namespace of its own, where each of `targets` (a
// folder: "/etc", "/usr/lib") shows the files of the folder below `uppers` of the same name over
// its own (an overlay), so that nothing of the machine's changes. nullopt, with `why`, where it
// cannot be set up or gives no answer within a minute.
std::optional<Verdict> verdictOverlaid(const fs::path& program, const std::vector<std::string>& environment,
                                       const fs::path& uppers, const std::vector<std::string>& targets, std::string& why) {
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(answer[0]);
        std::string out = "x";
        bool ready = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        for (const std::string& target : targets) {
            const fs::path upper = uppers / fs::path(target).relative_path();
            const fs::path work = uppers.string() + "-work" + fs::path(target).string();
            std::error_code ec;
            fs::create_directories(work, ec);
            const std::string options = "lowerdir=" + target + ",upperdir=" + upper.string() + ",workdir=" + work.string();
            ready = ready && ::mount("overlay", target.c_str(), "overlay", 0, options.c_str()) == 0;
        }
        if (ready) out = verdictOn(program, environment).text();
        const bool written = platform::writeWhole(answer[1], out.data(), out.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(answer[1]);
    if (pid < 0) {
        ::close(answer[0]);
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        pollfd fd{answer[0], POLLIN, 0};
        if (::poll(&fd, 1, 60000) != 1) break;
        const ssize_t n = ::read(answer[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(answer[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (text == "x") {
        why = "no mount namespace of its own with an overlay of " + targets.front();
        return std::nullopt;
    }
    auto verdict = Verdict::of(text);
    if (!verdict) why = "no answer";
    return verdict;
}

}  // namespace

// What running a program loads is judged with it, by the same rule, and every place the loader
// would look for it. The kernel's "#!" line (a NUL or the file's end ends it, as a line feed does)
// with its interpreter, that one's own, and an argument that names a file, env's program on the
// PATH the program runs with; an ELF program's loader, the folders of its run path ($ORIGIN put
// as the loader puts it) with the subfolders the loader looks in first, and every file of a
// needed, filter or audit library's name in any of them, whichever the loader would take; what the
// environment preloads or adds to the search. One that another account could change or choose
// refuses the program, naming what would be loaded, whose it is and for what; what is not read
// (an argument that may name a file, another machine's program) is refused too. A program whose
// loads are all root's, below a sticky folder as a build tree under /tmp is, is taken, however
// many of its libraries share a folder.
TEST(SafeFiles, WhatAProgramLoadsIsJudgedWithIt) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "folders and files of another account");
    TempDir dir;
    const fs::perms open = kOpen;
    const fs::path shared = folderOf(dir.path() / "tmp", 0, fs::perms::all | fs::perms::sticky_bit);
    const fs::path theirs = folderOf(dir.path() / "theirs", kUser, open);
    const auto script = [&](const fs::path& file, const std::string& interpreter) {
        return fileOf(file, "#!" + interpreter + " -e\n");
    };
    const fs::path at = shared / "case";
    const auto named = [&](const std::string& text, const fs::path& program) {
        std::string out = text;
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"{dir}", dir.path().string()},
                                       {"{case}", at.string()}, {"{program}", program.string()}}) {
            for (std::size_t at; (at = out.find(from)) != std::string::npos;) out.replace(at, from.size(), to);
        }
        return out;
    };
    const bool acls = !platform::testing::aclsMissingIn(dir.path());
    const auto aclled = [&](const fs::path& path) {
        return acls ? withAcl(path, {{AclGrant::User, kUser, 7}}) : path;
    };
    using platform::testing::programLoading;
    // The program bin/run, whose run path is lib/ and which needs libkept.so, found there.
    const auto keptInLib = [&](const fs::path& at) {
        programLoading(at / "lib/libkept.so", "$ORIGIN");
        return programLoading(at / "bin/run", "$ORIGIN/../lib", {"libkept.so"});
    };
    const std::vector<std::string> plainPath = {"PATH=/usr/bin:/bin"};
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path& at)> make;  // makes the program in the folder `at`
        // The refusal, "{dir}" the test's folder, "{case}" the folder `at` and "{program}" the
        // program; empty: taken.
        const char* refused;
        bool needsAcls = false;
        std::vector<std::string> environment = {};  // besides a PATH of the system's folders
        // The shell's judge of harbo-judge (scripts/shell-judge.sh) takes it too: it reads only
        // an ELF program of the system's libraries and no run path, and refuses all else.
        bool shellTakes = false;
        // The folders ("/etc", "/usr/lib") that show, over their own, what `make` put below
        // "{case}/over" (the test runs in a mount namespace of its own: the machine's are untouched).
        std::vector<std::string> overlaid = {};
        // The shell judge's refusal where it matters which ("{dir}", "{case}", "{program}" as above).
        const char* shellRefused = nullptr;
    };
    const auto theirLibrary = [&](const fs::path& file) {
        libraryOf(file, file.filename().string());
        EXPECT_EQ(::chown(file.c_str(), kUser, kUser), 0);
        return file;
    };
    // The loader's cache of the machine's folders and of {case}/cached, put in place of the
    // machine's, for a program that needs libharbo-cached.so.1 and names no run path.
    const auto cachedFor = [&](const fs::path& at) {
        cacheOf(at / "over/etc/ld.so.cache", {at / "cached"});
        return programNeeding(at / "bin/run", {"libharbo-cached.so.1"});
    };
    const std::vector<Case> cases = {
        // The "#!" line.
        {"an interpreter in another account's folder",
         [&](const fs::path& at) { return script(at / "bin/run", (theirs / "sh").string()); },
         "{dir}/theirs: it belongs to another account (uid 65534) (the interpreter of {program})"},
        {"an interpreter whose own interpreter is another account's",
         [&](const fs::path& at) {
             script(at / "bin/inner", (theirs / "sh").string());
             return script(at / "bin/run", (at / "bin/inner").string());
         },
         "{dir}/theirs: it belongs to another account (uid 65534) (the interpreter of {case}/bin/inner)"},
        {"an interpreter named from the working folder", [&](const fs::path& at) { return script(at / "bin/run", "sh"); },
         "sh: not an absolute path, so the working folder chooses it (the interpreter of {program})"},
        {"a line without its line feed, the file's end ending the interpreter's name",
         [&](const fs::path& at) { return fileOf(at / "bin/run", "#!" + (theirs / "sh").string()); },
         "{dir}/theirs: it belongs to another account (uid 65534) (the interpreter of {program})"},
        {"an interpreter's name a NUL ends, in a file longer than the kernel reads, with no line feed in it",
         [&](const fs::path& at) {
             return fileOf(at / "bin/run", "#!" + (theirs / "sh").string() + std::string(300, '\0') + "\necho\n");
         },
         "{dir}/theirs: it belongs to another account (uid 65534) (the interpreter of {program})"},
        {"a NUL that ends the name before a line feed and a name after it",
         [&](const fs::path& at) {
             return fileOf(at / "bin/run", std::string("#!/bin/sh") + '\0' + (theirs / "sh").string() + "\n");
         },
         ""},
        {"a line of blanks, for which the kernel runs no interpreter",
         [&](const fs::path& at) { return fileOf(at / "bin/run", "#!" + std::string(300, ' ')); },
         "{program}: its \"#!\" line names no interpreter the kernel runs it with (none, or a name longer than the "
         "kernel reads), so what runs it is not known"},
        {"an argument that names another account's file",
         [&](const fs::path& at) { return fileOf(at / "bin/run", "#!/bin/sh " + (theirs / "script").string() + "\n"); },
         "{dir}/theirs: it belongs to another account (uid 65534) (the interpreter's argument on the \"#!\" line of "
         "{program})"},
        {"an option that may name a folder",
         [&](const fs::path& at) { return fileOf(at / "bin/run", "#!/bin/sh -I" + theirs.string() + "\n"); },
         "-I{dir}/theirs: an argument that may name a file or a folder, which is not judged (the interpreter's argument "
         "on the \"#!\" line of {program})"},
        {"env's program found on the PATH in another account's folder",
         [&](const fs::path& at) { return fileOf(at / "bin/run", "#!/usr/bin/env harbo-tool\n"); },
         "{dir}/theirs: it belongs to another account (uid 65534) (in the PATH that env searches for harbo-tool, for "
         "{program})",
         false, {"PATH=/usr/bin:{dir}/theirs"}},
        {"env's program another account's, in root's folder of the PATH",
         [&](const fs::path& at) {
             fileOf(at / "tools/harbo-tool", "#!/bin/sh\n", kUser);
             return fileOf(at / "bin/run", "#!/usr/bin/env harbo-tool\n");
         },
         "{case}/tools/harbo-tool: a file of another account (uid 65534) (the program env runs for {program})", false,
         {"PATH={case}/tools:/usr/bin"}},
        {"an option that ends the interpreter's options",
         [&](const fs::path& at) { return fileOf(at / "bin/run", "#!/bin/sh -\n"); }, ""},
        {"env's options, which are not read",
         [&](const fs::path& at) { return fileOf(at / "bin/run", "#!/usr/bin/env -S sh -e\n"); },
         "-S sh -e: options or settings of env, which are not read (on the \"#!\" line of {program})"},
        {"env's program found on the PATH in the system's folders", [&](const fs::path& at) {
             return fileOf(at / "bin/run", "#!/usr/bin/env sh\n"); },
         ""},
        {"an option with a value glued on, which may name a folder",
         [&](const fs::path& at) { return fileOf(at / "bin/run", "#!/usr/bin/perl -Ilib\n"); },
         "-Ilib: an argument that may name a file or a folder, which is not judged (the interpreter's argument on the "
         "\"#!\" line of {program})"},
        {"an option with a file glued on",
         [&](const fs::path& at) { return fileOf(at / "bin/run", "#!/usr/bin/awk -fsetup\n"); },
         "-fsetup: an argument that may name a file or a folder, which is not judged (the interpreter's argument on the "
         "\"#!\" line of {program})"},
        {"a cluster of options of an interpreter that is no shell",
         [&](const fs::path& at) { return fileOf(at / "bin/run", "#!/usr/bin/perl -wT\n"); },
         "-wT: an argument that may name a file or a folder, which is not judged (the interpreter's argument on the "
         "\"#!\" line of {program})"},
        {"one option letter", [&](const fs::path& at) { return fileOf(at / "bin/run", "#!/usr/bin/perl -w\n"); }, ""},
        {"a cluster of a shell's flags", [&](const fs::path& at) { return fileOf(at / "bin/run", "#!/bin/sh -eu\n"); }, ""},
        // The run path and where the loader looks in it.
        {"a run path folder of another account's",
         [&](const fs::path& at) { return programLoading(at / "bin/run", theirs.string()); },
         "{dir}/theirs: it belongs to another account (uid 65534) (in the run path of {program})"},
        {"a run path folder, found from the program's own, that an ACL lets another account write",
         [&](const fs::path& at) {
             aclled(folderOf(at / "platform", 0, open));
             return programLoading(at / "bin/run", "$ORIGIN/../platform");
         },
         "{case}/platform: its ACL lets another account (uid 65534) write it (in the run path of {program})", true},
        {"a needed library an ACL lets another account write",
         [&](const fs::path& at) {
             folderOf(at / "lib", 0, open);
             aclled(programLoading(at / "lib/libkept.so", "$ORIGIN"));
             return programLoading(at / "bin/run", "$ORIGIN/../lib", {"libkept.so"});
         },
         "{case}/lib/libkept.so: its ACL lets another account (uid 65534) write it (a library {program} needs)", true},
        {"a needed library whose own run path is another account's folder",
         [&](const fs::path& at) {
             programLoading(at / "lib/libkept.so", theirs.string());
             return programLoading(at / "bin/run", "$ORIGIN/../lib", {"libkept.so"});
         },
         "{dir}/theirs: it belongs to another account (uid 65534) (in the run path of {case}/lib/libkept.so)"},
        {"an empty run path entry, which the loader reads as the working folder",
         [&](const fs::path& at) { return programLoading(at / "bin/run", ":$ORIGIN"); },
         ": a run path folder that names no fixed folder (in the run path of {program})"},
        {"a run path token that is not $ORIGIN",
         [&](const fs::path& at) { return programLoading(at / "bin/run", "$ORIGINAL/lib"); },
         "$ORIGINAL/lib: a run path folder that names no fixed folder (in the run path of {program})"},
        {"a run path folder the section headers hide",
         [&](const fs::path& at) {
             return withDynamicSectionEmptied(programLoading(at / "bin/shown", theirs.string()), at / "bin/run");
         },
         "{dir}/theirs: it belongs to another account (uid 65534) (in the run path of {program})"},
        {"a subfolder the loader searches first, of another account's",
         [&](const fs::path& at) {
             folderOf(at / "lib/glibc-hwcaps", 0, open);
             folderOf(at / "lib/glibc-hwcaps/x86-64-v2", kUser, open);
             return keptInLib(at);
         },
         "{case}/lib/glibc-hwcaps/x86-64-v2: it belongs to another account (uid 65534) (in the run path of {program})"},
        {"root's link at a subfolder's name, to another account's folder",
         [&](const fs::path& at) {
             folderOf(at / "lib", 0, open);
             linkOf(theirs, at / "lib/tls", 0);
             return keptInLib(at);
         },
         "{dir}/theirs: it belongs to another account (uid 65534) (in the run path of {program})"},
        {"a run path folder first met as a subfolder of another, with another account's subfolder of its own",
         [&](const fs::path& at) {
             folderOf(at / "lib/x86_64/glibc-hwcaps", 0, open);
             folderOf(at / "lib/x86_64/glibc-hwcaps/x86-64-v2", kUser, open);
             return programLoading(at / "bin/run", "$ORIGIN/../lib:$ORIGIN/../lib/x86_64", {"libharbo-none.so"});
         },
         "{case}/lib/x86_64/glibc-hwcaps/x86-64-v2: it belongs to another account (uid 65534) (in the run path of "
         "{program})"},
        {"the same run path folder met first by its own name",
         [&](const fs::path& at) {
             folderOf(at / "lib/x86_64/glibc-hwcaps", 0, open);
             folderOf(at / "lib/x86_64/glibc-hwcaps/x86-64-v2", kUser, open);
             return programLoading(at / "bin/run", "$ORIGIN/../lib/x86_64:$ORIGIN/../lib", {"libharbo-none.so"});
         },
         "{case}/lib/x86_64/glibc-hwcaps/x86-64-v2: it belongs to another account (uid 65534) (in the run path of "
         "{program})"},
        {"a library every account can write, in a subfolder",
         [&](const fs::path& at) {
             folderOf(at / "lib/x86_64", 0, open);
             fileOf(at / "lib/x86_64/libkept.so", "", 0,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write |
                        fs::perms::others_read | fs::perms::others_write);
             return keptInLib(at);
         },
         "{case}/lib/x86_64/libkept.so: every account can write it (mode 0666) (a library {program} needs)"},
        // Which file of a name the loader takes: every one is judged.
        {"another account's library a library's own run path finds, beside root's of the program's",
         [&](const fs::path& at) {
             programLoading(at / "lib/libkept.so", "$ORIGIN");
             fileOf(at / "other/libkept.so", "", kUser);
             programLoading(at / "lib/libmid.so", "$ORIGIN/../other", {"libkept.so"});
             return programLoading(at / "bin/run", "$ORIGIN/../lib", {"libmid.so"});
         },
         "{case}/other/libkept.so: a file of another account (uid 65534) (a library {case}/lib/libmid.so needs)"},
        {"another account's library behind one of another machine, which the loader skips",
         [&](const fs::path& at) {
             ofAnotherMachine(programLoading(at / "lib/libkept.so", "$ORIGIN"), at / "lib/libkept.so");
             fileOf(at / "other/libkept.so", "", kUser);
             return programLoading(at / "bin/run", "$ORIGIN/../lib:$ORIGIN/../other", {"libkept.so"});
         },
         "{case}/other/libkept.so: a file of another account (uid 65534) (a library {program} needs)"},
        {"a library named by a path through a link, whose $ORIGIN is the link's folder",
         [&](const fs::path& at) {
             folderOf(at / "real/sub", 0, open);
             programLoading(at / "real/libabs.so", "$ORIGIN/sub");
             folderOf(at / "lnk", 0, open);
             linkOf("../real/libabs.so", at / "lnk/libabs.so", 0);
             folderOf(at / "lnk/sub", kUser, open);
             return programLoading(at / "bin/run", "$ORIGIN", {(at / "lnk/libabs.so").string()});
         },
         "{case}/lnk/sub: it belongs to another account (uid 65534) (in the run path of {case}/real/libabs.so)"},
        // What else the loader loads.
        {"an audit library of another account's (DT_AUDIT)",
         [&](const fs::path& at) { return compiled(at / "bin/run", {"-Wl,--audit," + (theirs / "libaudit.so").string()}); },
         "{dir}/theirs: it belongs to another account (uid 65534) (an audit library of {program})"},
        {"an audit library of another account's (DT_DEPAUDIT)",
         [&](const fs::path& at) { return compiled(at / "bin/run", {"-Wl,--depaudit," + (theirs / "libaudit.so").string()}); },
         "{dir}/theirs: it belongs to another account (uid 65534) (an audit library of {program})"},
        {"a library that filters through another account's (DT_FILTER)",
         [&](const fs::path& at) {
             compiled(at / "lib/libkept.so", {"-shared", "-fPIC", "-Wl,--filter=" + (theirs / "libf.so").string()});
             return programLoading(at / "bin/run", "$ORIGIN/../lib", {"libkept.so"});
         },
         "{dir}/theirs: it belongs to another account (uid 65534) (a library {case}/lib/libkept.so filters through)"},
        {"a library that filters through another account's (DT_AUXILIARY)",
         [&](const fs::path& at) {
             compiled(at / "lib/libkept.so", {"-shared", "-fPIC", "-Wl,--auxiliary=" + (theirs / "libf.so").string()});
             return programLoading(at / "bin/run", "$ORIGIN/../lib", {"libkept.so"});
         },
         "{dir}/theirs: it belongs to another account (uid 65534) (a library {case}/lib/libkept.so filters through)"},
        {"a library LD_PRELOAD names in another account's folder",
         [&](const fs::path& at) { return programLoading(at / "bin/run", "$ORIGIN"); },
         "{dir}/theirs: it belongs to another account (uid 65534) (preloaded by LD_PRELOAD, for {program})", false,
         {"LD_PRELOAD=libc.so.6 {dir}/theirs/libp.so"}},
        {"another account's folder in LD_LIBRARY_PATH",
         [&](const fs::path& at) { return programLoading(at / "bin/run", "$ORIGIN"); },
         "{dir}/theirs: it belongs to another account (uid 65534) (in LD_LIBRARY_PATH, for {program})", false,
         {"LD_LIBRARY_PATH=/usr/lib:{dir}/theirs"}},
        {"an empty LD_LIBRARY_PATH, which the loader ignores",
         [&](const fs::path& at) { return programLoading(at / "bin/run", "$ORIGIN"); }, "", false, {"LD_LIBRARY_PATH="}},
        {"an LD_LIBRARY_PATH of empty entries, which the loader reads as the working folder",
         [&](const fs::path& at) { return programLoading(at / "bin/run", "$ORIGIN"); },
         "an empty entry: a folder the loader takes from the working folder or completes itself (in LD_LIBRARY_PATH, for "
         "{program})",
         false, {"LD_LIBRARY_PATH=:"}},
        // Where the loader looks on its own: its cache, and its default folders.
        {"another account's library that the loader's cache lists",
         [&](const fs::path& at) {
             theirLibrary(at / "cached/libharbo-cached.so.1");
             return cachedFor(at);
         },
         "{case}/cached/libharbo-cached.so.1: a file of another account (uid 65534) (a library {program} needs)", false, {},
         false, {"/etc"},
         "{case}/cached/libharbo-cached.so.1: a file of another account (uid 65534) (a library the loader tries for "
         "{program})"},
        {"root's library that the loader's cache lists, whose run path is another account's folder",
         [&](const fs::path& at) {
             libraryOf(at / "cached/libharbo-cached.so.1", "libharbo-cached.so.1", theirs.string());
             return cachedFor(at);
         },
         "{dir}/theirs: it belongs to another account (uid 65534) (in the run path of {case}/cached/libharbo-cached.so.1)",
         false, {}, false, {"/etc"}},
        {"a loader's cache that every account can write",
         [&](const fs::path& at) {
             libraryOf(at / "cached/libharbo-cached.so.1", "libharbo-cached.so.1");
             const fs::path program = cachedFor(at);
             fs::permissions(at / "over/etc/ld.so.cache", fs::perms::others_write, fs::perm_options::add);
             return program;
         },
         "/etc/ld.so.cache: every account can write it (mode 0646) (the loader's cache, for {program})", false, {}, false,
         {"/etc"}},
        {"a loader's cache of a format the judge does not read",
         [&](const fs::path& at) {
             fileOf(at / "over/etc/ld.so.cache", "ld.so-1.7.0" + std::string(64, '\0'), 0,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
             return programLoading(at / "bin/run", "$ORIGIN");
         },
         "/etc/ld.so.cache: a cache of a format the judge does not read (only \"glibc-ld.so.cache1.1\" is read) (the "
         "loader's cache, for {program})",
         false, {}, false, {"/etc"}},
        {"root's library that the loader's cache lists",
         [&](const fs::path& at) {
             libraryOf(at / "cached/libharbo-cached.so.1", "libharbo-cached.so.1");
             return cachedFor(at);
         },
         "", false, {}, true, {"/etc"}},
        {"another account's library in a folder the loader searches by default",
         [&](const fs::path& at) {
             folderOf(at / "over/usr/lib", 0, open);
             theirLibrary(at / "over/usr/lib/libharbo-cached.so.1");
             return programNeeding(at / "bin/run", {"libharbo-cached.so.1"});
         },
         "/usr/lib/libharbo-cached.so.1: a file of another account (uid 65534) (a library {program} needs)", false, {},
         false, {"/usr/lib"},
         "/usr/lib/libharbo-cached.so.1: a file of another account (uid 65534) (a library the loader tries for {program})"},
        {"a name /etc/ld.so.preload gives before a comment",
         [&](const fs::path& at) {
             fileOf(at / "lib/libharbo-evil.so", "", kUser);
             fileOf(at / "over/etc/ld.so.preload", "libharbo-evil.so#note\n", 0,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
             return programLoading(at / "bin/run", "$ORIGIN/../lib");
         },
         "{case}/lib/libharbo-evil.so: a file of another account (uid 65534) (preloaded by /etc/ld.so.preload, for "
         "{program})",
         false, {}, false, {"/etc"}},
        {"a name /etc/ld.so.preload gives after a NUL, which the loader does not read",
         [&](const fs::path& at) {
             fileOf(at / "over/etc/ld.so.preload", std::string("\0", 1) + (theirs / "libp.so").string() + "\n", 0,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
             return programLoading(at / "bin/run", "$ORIGIN");
         },
         "", false, {}, false, {"/etc"}},
        {"an ELF program of another machine, which the kernel hands to an emulator",
         [&](const fs::path& at) { return ofAnotherMachine("/usr/bin/true", at / "bin/run"); },
         "{program}: an ELF program of another class or machine, which the kernel runs only through an emulator, which is "
         "not judged"},
        // Taken.
        {"root's own interpreter, its run path and library, below a sticky folder",
         [&](const fs::path& at) {
             keptInLib(at);
             return script(at / "bin/script", (at / "bin/run").string());
         },
         ""},
        {"seventy libraries that share their folder, each naming it",
         [&](const fs::path& at) {
             const fs::path first = programLoading(at / "lib/lib0.so", "$ORIGIN");
             std::vector<std::string> needed = {"lib0.so"};
             for (int i = 1; i < 70; ++i) {
                 fs::copy_file(first, at / "lib" / ("lib" + std::to_string(i) + ".so"));
                 needed.push_back("lib" + std::to_string(i) + ".so");
             }
             return programLoading(at / "bin/run", "$ORIGIN/../lib", needed);
         },
         ""},
        {"a program that loads the system's libraries alone",
         [&](const fs::path& at) {
             fs::create_directories(at / "bin");
             fs::copy_file("/usr/bin/true", at / "bin/run");
             return at / "bin/run";
         },
         "", false, {}, true},
        {"a run path folder still to be made, in root's folder",
         [&](const fs::path& at) { return programLoading(at / "bin/run", "$ORIGIN/../missing/lib"); }, ""},
        {"a run path folder still to be made, named with \".\" as a build's left behind",
         [&](const fs::path& at) { return programLoading(at / "bin/run", (at / "build/lib/.").string()); }, ""},
        {"a run path folder still to be made, named with \"..\"",
         [&](const fs::path& at) { return programLoading(at / "bin/run", (at / "build/../lib").string()); },
         "{case}/build/..: a missing folder named through \"..\" (in the run path of {program})"},
        {"a run path folder still to be made, in a folder every account can write",
         [&](const fs::path& at) { return programLoading(at / "bin/run", shared.string() + "/missing"); },
         "{dir}/tmp: every account can write it (mode 1777) (in the run path of {program})"},
    };
    std::size_t comparedPrograms = 0, comparedFiles = 0, comparedFolders = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsAcls && !acls) continue;
        folderOf(at, 0, open);
        const fs::path program = c.make(at);
        std::vector<std::string> environment = c.environment;
        for (std::string& e : environment) e = named(e, program);
        if (std::none_of(environment.begin(), environment.end(), [](const std::string& e) { return e.rfind("PATH=", 0) == 0; })) {
            environment.insert(environment.end(), plainPath.begin(), plainPath.end());
        }
        std::optional<Verdict> verdict;
        if (c.overlaid.empty()) {
            verdict = verdictOn(program, environment);
        } else {
            for (fs::path p = at / "over"; p != at; p = p.parent_path()) fs::permissions(p, open);
            for (const std::string& target : c.overlaid) folderOf(at / "over" / fs::path(target).relative_path(), 0, open);
            std::string why;
            verdict = verdictOverlaid(program, environment, at / "over", c.overlaid, why);
            ASSERT_TRUE(verdict.has_value()) << why;
        }
        const Verdict& v = *verdict;
        if (c.refused[0] == '\0') {
            EXPECT_TRUE(v.taken) << v.why;
            EXPECT_EQ(v.takenAs, program.string());
            EXPECT_TRUE(v.opened);
            // Every place this machine's loader looks in mapping it was judged.
            EXPECT_EQ(v.unjudged, "");
            comparedPrograms += v.comparedFiles + v.comparedFolders > 0 ? 1 : 0;
            comparedFiles += v.comparedFiles;
            comparedFolders += v.comparedFolders;
        } else {
            EXPECT_FALSE(v.taken);
            EXPECT_EQ(v.why, named(c.refused, program));
            EXPECT_FALSE(v.opened);
        }
        // The shell never takes what the program rule refuses: it takes only what it reads whole.
        EXPECT_EQ(v.shellError, "");
        EXPECT_EQ(v.shell.empty(), c.shellTakes) << v.shell;
        EXPECT_TRUE(!v.shell.empty() || v.taken) << "the shell took what the rule refuses";
        if (c.shellRefused != nullptr) {
            EXPECT_EQ(v.shell, named(c.shellRefused, program) + "\n");
        }
        fs::remove_all(at);
    }
    std::printf("compared with this machine's loader: %zu programs taken, the %zu files it tried and %zu folders it searched\n",
                comparedPrograms, comparedFiles, comparedFolders);
}

namespace {

// What `harbo-judge --list` said it judged for one program, its "\ooo" escapes read back.
struct JudgeList {
    bool taken = false;
    platform::JudgedPlaces judged;
    std::string said;
};

JudgeList judgeListed(const fs::path& program, const std::vector<std::string>& environment) {
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.insert(argv.end(), {HARBO_JUDGE_PROGRAM, "--list", program.string()});
    const auto r = platform::testing::runProgram(argv);
    JudgeList out;
    out.taken = r.exited && r.exitCode == 0;
    out.said = r.err;
    const auto unescaped = [](const std::string& text) {
        std::string path;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\\' && i + 3 < text.size() + 1) {
                path += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                path += text[i];
            }
        }
        return fs::path(path);
    };
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("file ", 0) == 0) out.judged.files.push_back(unescaped(line.substr(5)));
        if (line.rfind("folder ", 0) == 0) out.judged.folders.push_back(unescaped(line.substr(7)));
    }
    return out;
}

}  // namespace

// The judge's model of the loader held to this machine's loader itself: for the build's programs
// (harbo-judge, this test program with its run paths) and a sample of the system's (every eighth
// ELF program of /usr/bin and /usr/sbin), every place the loader says it looks in mapping their
// libraries (its cache, each folder of its search paths, each file it tries) is among what
// harbo-judge --list says it judged. A loader that looks somewhere new fails it.
TEST(SafeFiles, EveryPlaceTheLoaderLooksForTheBuildsAndTheSystemsProgramsIsJudged) {
    std::vector<fs::path> programs = {HARBO_JUDGE_PROGRAM, fs::canonical("/proc/self/exe")};
    for (const char* folder : {"/usr/bin", "/usr/sbin"}) {
        std::vector<fs::path> elves;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.is_regular_file() && !entry.is_symlink() && platform::testing::loaderOf(entry.path())) {
                elves.push_back(entry.path());
            }
        }
        std::sort(elves.begin(), elves.end());
        for (std::size_t i = 0; i < elves.size(); i += 8) programs.push_back(elves[i]);
    }
    const std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
    std::size_t compared = 0, files = 0, folders = 0;
    std::vector<std::string> refused;
    for (const fs::path& program : programs) {
        SCOPED_TRACE(program);
        const JudgeList list = judgeListed(program, environment);
        ASSERT_FALSE(list.judged.files.empty()) << list.said;
        // What the judge refuses is not run: nothing to compare (the refusal names why).
        if (!list.taken) {
            refused.push_back(list.said);
            continue;
        }
        const auto looks = platform::testing::loaderLooks(*platform::testing::loaderOf(program), program, environment);
        ASSERT_EQ(looks.error, "");
        for (const std::string& place : platform::testing::unjudgedPlaces(looks, list.judged)) ADD_FAILURE() << place;
        ++compared;
        files += looks.files.size();
        folders += looks.folders.size();
    }
    // The build's own programs are among those compared.
    EXPECT_TRUE(std::none_of(refused.begin(), refused.end(), [](const std::string& said) {
        return said.find(HARBO_JUDGE_PROGRAM) != std::string::npos;
    })) << ::testing::PrintToString(refused);
    EXPECT_GT(compared, 2u);
    std::printf("compared with this machine's loader: %zu programs (%zu refused by the judge), the %zu files it tried and %zu "
                "folders it searched\n",
                compared, refused.size(), files, folders);
}

// Every subfolder this machine's loader searches below a run path folder (as it says itself when
// asked to tell what it searches, LD_DEBUG=libs) is judged: each made another account's in turn
// refuses the program.
TEST(SafeFiles, EverySubfolderThisMachinesLoaderSearchesIsJudged) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "folders of another account");
    TempDir dir;
    fs::permissions(dir.path(), kOpen);
    const fs::path lib = folderOf(dir.path() / "lib", 0, kOpen);
    const fs::path program = platform::testing::programLoading(dir.path() / "bin/run", lib.string(), {"libharbo-none.so"});
    // The loader lists the folders it looks in for the library it cannot find.
    const auto r = platform::testing::runProgram({program.string()}, {{"LD_DEBUG", "libs"}});
    std::vector<std::string> subfolders;
    const std::string marker = "search path=";
    for (std::size_t from = 0; (from = r.err.find(marker, from)) != std::string::npos;) {
        from += marker.size();
        const std::string list = r.err.substr(from, r.err.find_first_of("\t\n", from) - from);
        std::size_t start = 0;
        for (std::size_t end; start <= list.size(); start = end + 1) {
            end = std::min(list.find(':', start), list.size());
            const std::string folder = list.substr(start, end - start);
            if (folder.rfind(lib.string() + "/", 0) == 0) subfolders.push_back(folder.substr(lib.string().size() + 1));
        }
    }
    // The loader said where it looked, the run path folder among the places.
    ASSERT_NE(r.err.find(marker + lib.string()), std::string::npos) << r.err;
    std::sort(subfolders.begin(), subfolders.end());
    subfolders.erase(std::unique(subfolders.begin(), subfolders.end()), subfolders.end());
    if (subfolders.empty()) HARBO_SKIP_NOT_HERE("this machine's loader searches no subfolder of a run path folder");
    for (const std::string& subfolder : subfolders) {
        SCOPED_TRACE(subfolder);
        fs::create_directories(lib / subfolder);
        for (fs::path p = lib / subfolder; p != lib; p = p.parent_path()) fs::permissions(p, kOpen);
        ASSERT_EQ(::chown((lib / subfolder).c_str(), kUser, kUser), 0);
        std::string why;
        EXPECT_FALSE(platform::programSafeFor(program, 0u, &why).has_value());
        EXPECT_EQ(why, (lib / subfolder).string() + ": it belongs to another account (uid 65534) (in the run path of " +
                           program.string() + ")");
        fs::remove_all(lib / fs::path(subfolder).begin()->string());
    }
    EXPECT_EQ(platform::programSafeFor(program, 0u), program);
}

// What a setting names for the process to trust is read whole through the judged file, up to its
// bound; a file it may not trust is refused in one line that names the file, the account at fault
// and who the file must be left to.
TEST(SafeFiles, ATrustedFileIsReadWholeOrRefusedInOneLine) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "files of other accounts");
    TempDir dir;
    const fs::path own = dir.path() / "own.pem";
    std::ofstream(own) << "0123456789";
    const fs::path theirs = dir.path() / "theirs.pem";
    std::ofstream(theirs) << "0123456789";
    ASSERT_EQ(::chown(theirs.c_str(), kUser, kUser), 0);
    const struct {
        const char* what;
        fs::path file;
        std::size_t maxBytes;
        std::optional<std::string> text;
        std::string refused;
    } cases[] = {
        {"root's own file", own, 10, "0123456789", ""},
        {"longer than the bound", own, 9, std::nullopt,
         "the test file " + own.string() + " is refused: " + own.string() + ": larger than 9 bytes (it must be a file that "
         "only root can change)"},
        {"a file of another account", theirs, 10, std::nullopt,
         "the test file " + theirs.string() + " is refused: " + theirs.string() +
             ": a file of another account (uid 65534) (it must be a file that only root can change)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string refused;
        EXPECT_EQ(platform::readTrustedFile(c.file, "the test file", c.maxBytes, refused), c.text);
        EXPECT_EQ(refused, c.refused);
    }
}

// The folder a user drops a file into is theirs to choose: a team folder its group shares, their
// own folder shared with a group, a disk every account may write and any folder below these are
// opened, and so is one reached through the user's own link or root's, wherever that link sits.
// What may not steer the way is a link of another account, in a folder all can write or a sticky
// one, as the folder itself or on the way. The descriptor is the real folder.
TEST(SafeFiles, AChosenFolderIsOpenedUnlessAnotherAccountsLinkIsOnTheWay) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "folders and links of other accounts");
    TempDir dir;
    const fs::perms own = kOpen;
    const fs::perms shared = own | fs::perms::group_write;  // 0775
    fs::permissions(dir.path(), own);
    // Groups shared by several accounts, as a machine has them.
    const auto groupOf = [](const char* name, std::uint32_t otherwise) {
        const struct group* g = ::getgrnam(name);
        return g != nullptr ? static_cast<std::uint32_t>(g->gr_gid) : otherwise;
    };
    const std::uint32_t staff = groupOf("staff", 64991);
    const std::uint32_t users = groupOf("users", 64992);
    const fs::path home = folderOf(dir.path() / "home", kUser, own);
    const fs::path team = folderOf(dir.path() / "team", 0, staff, shared | fs::perms::set_gid);
    const fs::path ours = folderOf(home / "ours", kUser, users, shared);
    const fs::path disk = folderOf(dir.path() / "disk", 0, fs::perms::all);
    const fs::path sticky = folderOf(dir.path() / "sticky", 0, fs::perms::all | fs::perms::sticky_bit);
    const fs::path away = folderOf(dir.path() / "away", kUser, own);
    const WalkCase cases[] = {
        {"the user's own folder", home, home, nullptr},
        {"a team folder (2775, root's, a shared group)", team, team, nullptr},
        {"a folder below a team folder", folderOf(team / "reports", kUser, staff, shared), team / "reports", nullptr},
        {"the user's folder shared with a group (0775)", ours, ours, nullptr},
        {"a folder below it", folderOf(ours / "sub", kUser, own), ours / "sub", nullptr},
        {"a disk every account may write (0777)", disk, disk, nullptr},
        {"a folder below it", folderOf(disk / "sub", kUser, own), disk / "sub", nullptr},
        {"another account's share (0777)", folderOf(disk / "theirs", kOther, fs::perms::all), disk / "theirs", nullptr},
        {"the user's link in a folder all can write", linkOf(away, disk / "mine", kUser), away, nullptr},
        {"root's link in a folder all can write", linkOf(away, disk / "roots", 0), away, nullptr},
        {"a folder all can write, through the user's link", linkOf(disk, home / "toDisk", kUser) / "sub", disk / "sub", nullptr},
        {"another account's link in a folder all can write", linkOf(away, disk / "planted", kOther), std::nullopt, "planted"},
        {"below another account's link", disk / "planted" / "..", std::nullopt, "planted"},
        {"another account's link in a sticky folder", linkOf(away, sticky / "planted", kOther), std::nullopt, "planted"},
        {"another account's link, through the user's", linkOf(disk / "planted", home / "toPlanted", kUser), std::nullopt, "planted"},
        {"missing", disk / "missing", std::nullopt, "missing"},
        {"a file", (std::ofstream(disk / "file") << "x", disk / "file"), std::nullopt, "file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        const int fd = platform::openChosenFolder(c.folder, kUser, &why);
        EXPECT_EQ(fd >= 0, c.real.has_value()) << why;
        if (fd >= 0) {
            EXPECT_TRUE(isFile(fd, *c.real));
            ::close(fd);
        } else if (c.failedAt != nullptr) {
            EXPECT_NE(why.find(std::string("/") + c.failedAt + ":"), std::string::npos) << why;
        }
    }
}

// A POSIX ACL entry of a named user (or group) that grants write, within the ACL's mask, lets that
// account change the folder or file as the mode's bits would: the state folder, a folder on its
// way, a program and its folder, and a user's own folder are refused for it; an entry that only
// reads, or whose write the mask takes away, changes nothing. A folder takes its parent's default
// ACL when made: one made with a plain mkdir below a folder whose default ACL lets another
// account write is that account's to write, and nothing is made below such a folder; a state
// folder whose own default ACL lets another account write would hand it what the service makes.
TEST(SafeFiles, AnAclEntryThatLetsAnotherAccountWriteIsThatAccountsWriteAccess) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "folders and files of other accounts");
    TempDir dir;
    if (const auto missing = aclsMissingInOpened(dir.path())) {
        HARBO_SKIP_NEEDING("a file system that keeps POSIX ACLs", *missing);
    }
    const fs::perms open = kOpen;
    const AclGrant writes{AclGrant::User, kUser, 7};
    const AclGrant reads{AclGrant::User, kUser, 5};
    const fs::perms closed = fs::perms::owner_all;
    // A folder whose default ACL lets uid 65534 write, and one made in it as a plain mkdir makes it.
    const fs::path inherits = withAcl(folderOf(dir.path() / "inherits", 0, open), {writes}, AclList::Default);
    fs::create_directory(inherits / "plain");
    const fs::path bin = folderOf(dir.path() / "bin", 0, open);
    enum class Rule { StateFolder, Program, UsersOwn };
    const struct {
        const char* what;
        Rule rule;
        std::uint32_t account;
        fs::path path;
        bool taken;
        const char* failedAt;
        const char* reason;
        fs::path untouched;  // refused: nothing is made below it
    } cases[] = {
        {"a state folder of root's (0700) that uid 65534 may write (user:65534:rwx)", Rule::StateFolder, 0,
         withAcl(folderOf(dir.path() / "written", 0, closed), {writes}), false, "written",
         "its ACL lets another account (uid 65534) write it", {}},
        {"a state folder that uid 65534 may only read (user:65534:r-x)", Rule::StateFolder, 0,
         withAcl(folderOf(dir.path() / "read", 0, closed), {reads}), true, nullptr, nullptr, {}},
        {"a state folder whose ACL's mask takes uid 65534's write away (mask r-x)", Rule::StateFolder, 0,
         withAcl(folderOf(dir.path() / "masked", 0, closed), {writes}, AclList::Access, 5), true, nullptr, nullptr, {}},
        {"made below a folder that uid 65534 may write", Rule::StateFolder, 0,
         withAcl(folderOf(dir.path() / "way", 0, open), {writes}) / "state", false, "way",
         "its ACL lets another account (uid 65534) write it, and it is not sticky", dir.path() / "way"},
        {"made below a sticky folder that uid 65534 may write", Rule::StateFolder, 0,
         withAcl(folderOf(dir.path() / "sticky", 0, open | fs::perms::sticky_bit), {writes}) / "state", true, nullptr,
         nullptr, {}},
        {"made with a plain mkdir below a folder whose default ACL lets uid 65534 write", Rule::StateFolder, 0,
         inherits / "plain", false, "plain", "its ACL lets another account (uid 65534) write it", {}},
        {"missing below a folder whose default ACL lets uid 65534 write", Rule::StateFolder, 0, inherits / "state",
         false, "inherits", "its default ACL lets another account (uid 65534) write what is made in it", inherits},
        {"a state folder whose default ACL lets uid 65534 write", Rule::StateFolder, 0,
         withAcl(folderOf(dir.path() / "defaults", 0, closed), {writes}, AclList::Default), false, "defaults",
         "its default ACL lets another account (uid 65534) write what is made in it", {}},
        {"a state folder whose default ACL lets uid 65534 only read", Rule::StateFolder, 0,
         withAcl(folderOf(dir.path() / "readDefaults", 0, closed), {reads}, AclList::Default), true, nullptr, nullptr, {}},
        {"root's program that uid 65534 may write (user:65534:rw-)", Rule::Program, 0,
         withAcl(programOf(bin / "kapo.exe", 0, open), {{AclGrant::User, kUser, 6}}), false, "kapo.exe",
         "its ACL lets another account (uid 65534) write it", {}},
        {"root's program that uid 65534 may only read", Rule::Program, 0,
         withAcl(programOf(bin / "read.exe", 0, open), {{AclGrant::User, kUser, 4}}), true, nullptr, nullptr, {}},
        {"root's program in a folder that uid 65534 may write", Rule::Program, 0,
         programOf(withAcl(folderOf(dir.path() / "install", 0, open), {writes}) / "kapo.exe", 0, open), false, "install",
         "its ACL lets another account (uid 65534) write it, and it is not sticky", {}},
        {"root's program that the account it runs as may write", Rule::Program, kUser,
         withAcl(programOf(bin / "own.exe", 0, open), {{AclGrant::User, kUser, 6}}), true, nullptr, nullptr, {}},
        {"the user's own folder that uid 65533 may write", Rule::UsersOwn, kUser,
         withAcl(folderOf(dir.path() / "users", kUser, closed), {{AclGrant::User, kOther, 7}}), false, "users",
         "its ACL lets another account (uid 65533) write it", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = c.untouched.empty() ? std::string() : platform::testing::folderListing(c.untouched);
        std::string why;
        std::optional<fs::path> real;
        switch (c.rule) {
            case Rule::StateFolder:
                real = platform::makeFolderOnlyFor(c.path, c.account, &why);
                if (real) {
                    EXPECT_EQ(platform::folderOnlyFor(c.path, c.account), real);
                }
                break;
            case Rule::Program: real = platform::programSafeFor(c.path, c.account, &why); break;
            case Rule::UsersOwn: real = platform::folderOwnedOnlyBy(c.path, c.account, &why); break;
        }
        EXPECT_EQ(real.has_value(), c.taken) << why;
        if (real) {
            EXPECT_EQ(*real, fs::canonical(c.path));
        } else {
            EXPECT_NE(why.find(std::string("/") + c.failedAt + ": " + c.reason), std::string::npos) << why;
        }
        if (!c.untouched.empty()) {
            EXPECT_EQ(platform::testing::folderListing(c.untouched), before);
        }
    }
}

// A named group's write is the write of every account in it: taken where the group holds only
// root and the account the folder is for (listed, or having it as their primary group), refused
// where another account is in it (listed on any line of its gid or in its shadow entry), where a
// password lets any account join it, or where the group has no entry to tell.
TEST(SafeFiles, AnAclEntryOfAGroupCountsEveryAccountInIt) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "folders of root's, and account databases of the test's own");
    constexpr std::uint32_t kTeam = 64990;
    TempDir dir;
    const fs::perms entered = fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;
    if (const auto missing = aclsMissingInOpened(dir.path(), entered)) {
        HARBO_SKIP_NEEDING("a file system that keeps POSIX ACLs", *missing);
    }
    const fs::path folder = withAcl(folderOf(dir.path() / "state", 0, fs::perms::owner_all), {{AclGrant::Group, kTeam, 7}});
    const std::string passwd = "root:x:0:0:root:/root:/bin/sh\nuser:x:65534:65534::/nonexistent:/bin/sh\n"
                               "other:x:65533:65533::/nonexistent:/bin/sh\n";
    const std::string groups = "root:x:0:\nuser:x:65534:\nother:x:65533:\n";
    const std::string others = ", and accounts other than root and uid 65534 are in it";
    const std::string password = ", and its password lets any account join it";
    const struct {
        const char* what;
        std::string passwd;
        std::string group;
        std::string gshadow;
        std::string refused;  // what the refusal says of the group; empty: taken
    } cases[] = {
        {"the account and root listed in it", passwd, groups + "team:x:64990:user,root\n", "", ""},
        {"the account's primary group, nobody listed", passwd + "second:x:65534:64990::/:/bin/sh\n",
         groups + "team:x:64990:\n", "", ""},
        {"another account listed in it", passwd, groups + "team:x:64990:user,other\n", "", others},
        {"another account's primary group", passwd + "third:x:65532:64990::/:/bin/sh\n", groups + "team:x:64990:\n", "",
         others},
        {"a name of no account listed in it", passwd, groups + "team:x:64990:ghost\n", "", others},
        {"a group of no entry", passwd, groups, "", others},
        // Every line of the gid counts, under its name or another.
        {"another account listed on a second line of it", passwd, groups + "team:x:64990:user\nteam:x:64990:other\n", "",
         others},
        {"another account listed on a line of another name for it", passwd,
         groups + "team:x:64990:user\ncrew:x:64990:other\n", "", others},
        // A password lets any account that knows it join (newgrp, sg); an empty or locked one
        // lets only the members in.
        {"a password on its line", passwd, groups + "team:$6$salt$Zm9yZ2VkLWhhc2g:64990:user\n", "", password},
        {"a password in its shadow entry", passwd, groups + "team:x:64990:user\n", "team:$6$salt$Zm9yZ2VkLWhhc2g::user\n",
         password},
        {"a password on a second line of it", passwd, groups + "team:x:64990:user\ncrew:x:64990:\n",
         "team:!::user\ncrew:$6$salt$Zm9yZ2VkLWhhc2g::\n", password},
        {"a locked or empty password in its shadow entry", passwd, groups + "team:x:64990:user\ncrew::64990:\n",
         "team:!::user\ncrew:!*::\n", ""},
        {"another account listed in its shadow entry", passwd, groups + "team:x:64990:user\n", "team:!::other\n", others},
        {"another account among its administrators", passwd, groups + "team:x:64990:user\n", "team:!:other:user\n",
         others},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        // As expected, and a refusal names the group and what lets others in.
        const auto asExpected = withAccounts(dir.path(), c.passwd, c.group, [&folder, &c] {
            std::string reason;
            const bool taken = platform::folderOnlyFor(folder, kUser, &reason).has_value();
            return taken == c.refused.empty() &&
                   (taken || reason == folder.string() + ": its ACL lets the group gid 64990 write it" + c.refused);
        }, why, c.gshadow);
        ASSERT_TRUE(asExpected.has_value()) << why;
        EXPECT_TRUE(*asExpected);
    }
}

// The C library keeps one place in the group file (and one in the account file) for the whole
// process: judgements on two threads at once each read every line still. Two folders are judged
// over and over, side by side, each refused only by a line near the end of a long group file that
// names another account in its group: one whose ACL names a group, one its group may write, where
// that group is its owner's primary one. Neither is ever taken.
TEST(SafeFiles, GroupsJudgedOnTwoThreadsAtOnceAreEachReadWhole) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "folders of another account, and account databases of the test's own");
    constexpr std::uint32_t kTeam = 64990;
    constexpr std::uint32_t kPrivate = 64991;
    constexpr int kRounds = 300;
    TempDir dir;
    if (const auto missing =
            aclsMissingInOpened(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec)) {
        HARBO_SKIP_NEEDING("a file system that keeps POSIX ACLs", *missing);
    }
    const fs::path named = withAcl(folderOf(dir.path() / "team", 0, fs::perms::owner_all), {{AclGrant::Group, kTeam, 7}});
    const fs::path shared = folderOf(dir.path() / "mine", kUser, kPrivate, fs::perms::owner_all | fs::perms::group_all);
    const std::string passwd = "root:x:0:0:root:/root:/bin/sh\nuser:x:65534:64991::/nonexistent:/bin/sh\n"
                               "other:x:65533:65533::/nonexistent:/bin/sh\n";
    std::string group = "root:x:0:\nteam:x:64990:user\nuser:x:64991:\n";
    for (int i = 0; i < 1500; ++i) group += "crew" + std::to_string(i) + ":x:" + std::to_string(62000 + i) + ":\n";
    group += "team:x:64990:other\nuser:x:64991:other\nother:x:65533:\n";
    std::string why;
    const auto neverTaken = withAccounts(dir.path(), passwd, group, [&] {
        // Each alone is refused; then both at once, as often as it takes to meet.
        if (platform::folderOnlyFor(named, kUser) || platform::folderOwnedOnlyBy(shared, kUser)) return false;
        std::atomic<bool> taken{false};
        std::latch start(2);
        const auto judge = [&](const std::function<bool()>& takes) {
            start.arrive_and_wait();
            for (int round = 0; round < kRounds && !taken; ++round) {
                if (takes()) taken = true;
            }
        };
        std::thread acl(judge, [&] { return platform::folderOnlyFor(named, kUser).has_value(); });
        std::thread primary(judge, [&] { return platform::folderOwnedOnlyBy(shared, kUser).has_value(); });
        acl.join();
        primary.join();
        return !taken;
    }, why);
    ASSERT_TRUE(neverTaken.has_value()) << why;
    EXPECT_TRUE(*neverTaken) << "a folder was taken whose group holds another account";
}

// A folder a drop names may lie on a share mounted on demand, behind an automount point that has
// idled out: the walk mounts it on its way, as any open of the folder does, and reaches the
// mounted folder, not the empty point. The point here is the kernel's own one below debugfs
// (tracefs, mounted on demand the way an automounter mounts a share), on a debugfs mounted fresh
// for each case, so that each walk meets the point not yet mounted.
TEST(SafeFiles, AChosenFolderBehindAnAutomountPointIsReachedThroughTheMount) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "mounting file systems");
    TempDir dir;
    const fs::path debug = dir.path() / "debug";
    fs::create_directory(debug);
    const struct {
        const char* what;
        fs::path folder;
    } cases[] = {
        {"the point itself", debug / "tracing"},
        {"a folder below it", debug / "tracing" / "events"},
        {"a folder below it, through root's link", linkOf(debug / "tracing" / "events", dir.path() / "events", 0)},
    };
    std::string missing;  // what this kernel lacks for the test
    // A mount namespace of the thread's own holds the mounts: they go with the thread.
    std::thread inOwnNamespace([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            missing = std::string("a mount namespace of its own: ") + std::strerror(errno);
            return;
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            if (::mount("none", debug.c_str(), "debugfs", 0, nullptr) != 0) {
                missing = std::string("debugfs: ") + std::strerror(errno);
                return;
            }
            struct statx point {};
            if (::statx(AT_FDCWD, (debug / "tracing").c_str(), AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW, 0, &point) != 0 ||
                (point.stx_attributes & STATX_ATTR_AUTOMOUNT) == 0) {
                missing = "an automount point (tracing below debugfs)";
                ::umount2(debug.c_str(), MNT_DETACH);
                return;
            }
            std::string why;
            const int fd = platform::openChosenFolder(c.folder, kUser, &why);
            EXPECT_GE(fd, 0) << why;
            struct statfs on {};
            EXPECT_TRUE(fd >= 0 && ::fstatfs(fd, &on) == 0 && on.f_type == TRACEFS_MAGIC) << "not the mounted folder";
            if (fd >= 0) ::close(fd);
            EXPECT_EQ(::umount2(debug.c_str(), MNT_DETACH), 0);
        }
    });
    inOwnNamespace.join();
    if (!missing.empty()) HARBO_SKIP_NOT_HERE("this kernel has no automount point to walk through (" + missing + ")");
}

// A rule of several accounts (a service's own and the console user's): folders, links and files
// of any of them, or root's, are taken; a third account's are refused as with one account. The
// folder judged is the one opened: a folder put at its path afterwards is not, and what is made
// below it belongs to its owner.
TEST(SafeFiles, ARuleOfSeveralAccountsTakesEachOfThemAndNoThird) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "folders, files and links of other accounts");
    TempDir dir;
    const fs::perms open = kOpen;
    fs::permissions(dir.path(), open);
    const platform::Accounts both = platform::Accounts(kOther).add(kUser);
    const fs::path shared = folderOf(dir.path() / "tmp", 0, fs::perms::all | fs::perms::sticky_bit);
    const fs::path users = folderOf(shared / "users", kUser, open);
    const fs::path others = folderOf(shared / "others", kOther, open);
    const fs::path third = folderOf(shared / "third", 65532, open);
    const fs::path file = users / "Config.db";
    std::ofstream(file) << "data";
    ASSERT_EQ(::chown(file.c_str(), kOther, kOther), 0);
    const struct {
        const char* what;
        fs::path folder;
        bool taken;
        const char* reason;
    } cases[] = {
        {"one account's folder", users, true, nullptr},
        {"the other account's folder", others, true, nullptr},
        {"one account's link to the other's folder", linkOf(others, users / "link", kUser), true, nullptr},
        {"a third account's folder", third, false, "it belongs to another account (uid 65532)"},
        {"a third account's link to one account's folder", linkOf(users, shared / "link", 65532), false,
         "a link of another account (uid 65532)"},
        {"one account's folder in a third's", folderOf(third / "mine", kUser, open), false,
         "it belongs to another account (uid 65532)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        EXPECT_EQ(platform::folderOnlyFor(c.folder, both, &why).has_value(), c.taken) << why;
        const int fd = platform::openFolderOnlyFor(c.folder, both, &why);
        EXPECT_EQ(fd >= 0, c.taken) << why;
        if (fd >= 0) ::close(fd);
        if (c.reason != nullptr) {
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        }
        // One account alone does not take the other's.
        EXPECT_EQ(platform::folderOnlyFor(c.folder, kUser).has_value(), c.taken && c.folder == users);
    }
    EXPECT_EQ(platform::programSafeFor(file, both), file);
    EXPECT_FALSE(platform::programSafeFor(file, kUser).has_value());

    // The folder judged is held: put aside and replaced by another at its path, it still takes what
    // is written, which belongs to its owner.
    const int held = platform::openFolderOnlyFor(users, both);
    ASSERT_GE(held, 0);
    fs::rename(users, shared / "aside");
    folderOf(users, kOther, open);
    const int log = platform::openForAppendBelow(held, fs::path("log") / "a.log");
    ASSERT_GE(log, 0);
    ::close(log);
    ::close(held);
    struct stat st {};
    ASSERT_EQ(::stat((shared / "aside" / "log" / "a.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    ASSERT_EQ(::stat((shared / "aside" / "log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_TRUE(fs::is_empty(users));
}
