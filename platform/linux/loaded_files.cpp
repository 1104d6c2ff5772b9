// The model of what the kernel and the dynamic loader load when a program runs, and of every place
// the loader looks for it, each judged by the owner rule of the program itself (owner_rule.h).
#include "loaded_files.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "owner_rule.h"

namespace platform::judging {
namespace {

constexpr int kMaxInterpreters = 5;            // a "#!" line's interpreter may have its own, as deep as the kernel goes
constexpr std::size_t kMaxLoaded = 256;        // files judged for what one program loads
constexpr std::size_t kMaxFolders = 64;        // distinct folders the loader may search for one program
constexpr std::size_t kMaxFolderNames = 256;   // the names it reaches them by ($ORIGIN, links)
constexpr std::size_t kMaxWanted = 1024;       // names of libraries looked for
constexpr std::size_t kInterpreterLine = 256;  // the part of a file the kernel reads for its "#!" line
constexpr int kLegacyDepth = 4;                // "tls", two capabilities and the platform, the deepest the loader forms
constexpr std::size_t kMaxPreloadBytes = 64 * 1024;  // /etc/ld.so.preload
constexpr const char* kPreloadFile = "/etc/ld.so.preload";
constexpr std::size_t kMaxCacheBytes = 64 << 20;  // the loader's cache; a large system's is a few MiB
constexpr const char* kCacheFile = "/etc/ld.so.cache";

// The folders the loader searches after the run paths and its cache, which its C library names
// when it is built: the multiarch folders of this machine's architecture, the 64-bit folders other
// systems use, and /lib and /usr/lib. A superset of this machine's list (its loader's own "--help"
// says it); a folder that does not exist is judged as the place where it would be made.
const std::vector<std::filesystem::path>& defaultFolders() {
    static const std::vector<std::filesystem::path> folders = [] {
        std::vector<std::filesystem::path> out;
        const std::string architecture = HARBO_LIBRARY_ARCHITECTURE;
        if (!architecture.empty()) {
            out.push_back("/lib/" + architecture);
            out.push_back("/usr/lib/" + architecture);
        }
        if constexpr (sizeof(void*) == 8) {
            out.emplace_back("/lib64");
            out.emplace_back("/usr/lib64");
        }
        out.emplace_back("/lib");
        out.emplace_back("/usr/lib");
        return out;
    }();
    return folders;
}

// The loader's cache of where the system's libraries lie, as glibc writes it ("ldconfig") and its
// loader reads it: a header naming its format ("glibc-ld.so.cache" and version "1.1"), the
// number of entries and the bytes of their strings, a flag of its byte order; then entries of a
// flags word, the offsets (from the header's start) of the library's name and of its path, an
// unused word and the capabilities it needs. The loader takes an entry only where its flags are
// those of this machine's libraries; every such entry of a name is a file the loader may map the
// name to (the capability variants, whichever this processor takes, included).
class LoaderCache {
public:
    // The text of the cache read whole; an error's text where it is of a form not read here.
    std::string read(const std::string& text) {
        constexpr char kMagic[] = "glibc-ld.so.cache1.1";
        constexpr std::size_t kHeader = 48;
        constexpr std::size_t kEntry = 24;
        if (text.size() < kHeader || text.compare(0, sizeof kMagic - 1, kMagic) != 0) {
            return "a cache of a format the judge does not read (only \"glibc-ld.so.cache1.1\" is read)";
        }
        const std::uint32_t count = word(text, 20);
        const auto order = static_cast<unsigned char>(text[28]);
        // 0: written before the byte order was noted; 2: little-endian, 3: big-endian.
        const unsigned char own = std::endian::native == std::endian::little ? 2 : 3;
        if (order != 0 && order != own) return "a cache of another byte order, which the judge does not read";
        if ((text.size() - kHeader) / kEntry < count) return "a cache whose entries run past its end";
        const auto string = [&](std::uint32_t offset, std::string& out) {
            if (offset >= text.size()) return false;
            const std::size_t end = text.find('\0', offset);
            if (end == std::string::npos) return false;
            out.assign(text, offset, end - offset);
            return true;
        };
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::size_t at = kHeader + i * kEntry;
            const auto flags = static_cast<std::int32_t>(word(text, at));
            if (kOwnFlags != 0 && flags != kOwnFlags) continue;
            Entry entry;
            if (!string(word(text, at + 4), entry.name) || !string(word(text, at + 8), entry.path)) {
                return "a cache entry whose name or path lies past its end";
            }
            entries_.push_back(std::move(entry));
        }
        return {};
    }

    // The paths the cache maps `name` to.
    std::vector<std::string> paths(const std::string& name) const {
        std::vector<std::string> out;
        for (const Entry& e : entries_) {
            if (e.name == name) out.push_back(e.path);
        }
        return out;
    }

private:
    struct Entry {
        std::string name;
        std::string path;
    };
    // The flags of an entry this machine's loader takes (an ELF library of the C library, of this
    // architecture's word size); 0 where not known here, so that every entry is taken.
#if defined(__x86_64__) && defined(__LP64__)
    static constexpr std::int32_t kOwnFlags = 0x0303;
#elif defined(__aarch64__) && defined(__LP64__)
    static constexpr std::int32_t kOwnFlags = 0x0a03;
#else
    static constexpr std::int32_t kOwnFlags = 0;
#endif

    static std::uint32_t word(const std::string& text, std::size_t at) {
        std::uint32_t value = 0;
        std::memcpy(&value, text.data() + at, sizeof value);
        return value;
    }

    std::vector<Entry> entries_;
};

// The environment a program will run with, as the loader and env read it.
class RunEnvironment {
public:
    explicit RunEnvironment(const std::vector<std::string>* entries) {
        if (entries != nullptr) {
            entries_ = *entries;
            return;
        }
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries_.emplace_back(*e);
    }
    // Every value given to `name`: the loader takes one of a name set twice and env's search the
    // other, so each is judged.
    std::vector<std::string> values(const std::string& name) const {
        std::vector<std::string> out;
        for (const std::string& e : entries_) {
            if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
                out.push_back(e.substr(name.size() + 1));
            }
        }
        return out;
    }

private:
    std::vector<std::string> entries_;
};

// `text` cut at any of `separators`; empty parts kept where `keepEmpty` (the loader reads an empty
// run path or library path entry as the working folder).
std::vector<std::string> splitAt(const std::string& text, const char* separators, bool keepEmpty) {
    std::vector<std::string> out;
    for (std::size_t from = 0;;) {
        const std::size_t cut = text.find_first_of(separators, from);
        std::string part = text.substr(from, cut == std::string::npos ? cut : cut - from);
        if (keepEmpty || !part.empty()) out.push_back(std::move(part));
        if (cut == std::string::npos) return out;
        from = cut + 1;
    }
}

// The subfolders the loader searches below a folder before the folder itself. Newer loaders take
// "glibc-hwcaps/<level>" (every subfolder of glibc-hwcaps is taken here, whatever its name); older
// ones, paths of up to kLegacyDepth of the names below: "tls", this machine's platform (the
// kernel's AT_PLATFORM), and every name the C library has given an x86 platform or capability.
const std::vector<std::string>& legacySubfolderNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out = {"tls", "x86_64", "avx512_1", "sse2", "haswell", "xeon_phi", "i386", "i486", "i586", "i686"};
        const auto* platform = reinterpret_cast<const char*>(::getauxval(AT_PLATFORM));
        if (platform != nullptr && *platform != '\0' && std::find(out.begin(), out.end(), platform) == out.end()) {
            out.emplace_back(platform);
        }
        return out;
    }();
    return names;
}

// What the kernel and the dynamic loader load for a program judged, and where they look for it,
// judged by the rule of the program itself:
// - a "#!" line, read as the kernel reads it: its interpreter (and that one's own, as deep as the
//   kernel goes), and its argument where that names a file (an absolute path, or the program env
//   runs: found on the PATH the program runs with, each of whose folders is judged);
// - an ELF program's loader, and for every ELF object loaded: each folder of its run path (RUNPATH
//   and RPATH, $ORIGIN put as the loader puts it) with the subfolders the loader looks in first,
//   and each library it needs, filters through or audits with;
// - what the environment the program runs with, and /etc/ld.so.preload, make the loader load or
//   search (LD_PRELOAD, LD_AUDIT, LD_LIBRARY_PATH);
// - where the loader looks on its own: every file its cache maps a wanted name to (the cache itself
//   judged as a file the program trusts), and its default folders with their subfolders.
// A library named without a folder is looked for in every such folder of every object, and every
// file of its name found there or in the cache is judged: a superset of what the loader could
// take, never a guess at its choice. A folder is searched as widely as the widest role it is met
// in (a run path folder's subfolders, a legacy subfolder's, none), whatever the order of meeting.
// Whatever the model does not read (a token the loader fills in, an ELF program for another
// machine, an interpreter's argument that may name a file, a cache of another format) is refused.
class LoadedFiles {
public:
    LoadedFiles(const Accounts& accounts, const RunEnvironment& environment, JudgedPlaces* judged)
        : accounts_(accounts), environment_(environment), judged_(judged) {}

    // Why the file judged (`file` its descriptor, `path` its real path) is not to be run: what it
    // loads is somebody else's choice; empty when nothing is.
    std::string refused(int file, const std::filesystem::path& path) {
        if (std::string why = judge(file, path, path.parent_path(), Kind::Program, 0); !why.empty()) return why;
        return searched(path);
    }

private:
    enum class Kind { Program, Library };
    enum class Load { Needed, Filter, Audit };

    struct Elf {
        unsigned char elfClass = 0;
        unsigned char data = 0;
        std::uint16_t machine = 0;
        std::uint16_t type = 0;
        std::vector<std::string> interpreters;
        std::vector<std::string> runPath;  // the RUNPATH and RPATH entries, as written
        std::vector<std::pair<std::string, Load>> loads;
    };

    // How far below a folder the loader searches first: the "glibc-hwcaps" levels (below a folder
    // of a search path, not below a legacy subfolder), and paths of how many legacy names.
    struct Search {
        bool hwcaps = false;
        int legacy = 0;
    };
    static constexpr Search kSearchPath{true, kLegacyDepth};  // a run path, library path or default folder
    static constexpr Search kItself{false, 0};                 // the folder alone

    // A folder the loader may search, by the first name it was met by (the $ORIGIN of what is found
    // there: any name of the same folder reads the same, since the kernel resolves a path's ".."
    // from the real folder it reached) and held by its descriptor; with how far below it has been
    // searched so far.
    struct Folder {
        dev_t dev;
        ino_t ino;
        Fd fd;
        std::filesystem::path named;
        Search searched;
    };
    // A library looked for by name in every folder, with what a refusal says it is for.
    struct Wanted {
        std::string name;
        std::string by;
    };

    static void noted(std::vector<std::filesystem::path>& list, const std::filesystem::path& path) {
        if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
    }

    std::string judge(int file, const std::filesystem::path& path, const std::filesystem::path& origin, Kind kind,
                      int depth) {
        struct stat st {};
        if (::fstat(file, &st) != 0) return path.string() + ": " + std::strerror(errno);
        // A library's run path reads from the folder it was found in, so the same file found in
        // another folder is judged again.
        struct stat in {};
        if (::stat(origin.c_str(), &in) != 0) return origin.string() + ": " + std::strerror(errno);
        const auto key = std::make_tuple(st.st_dev, st.st_ino, in.st_dev, in.st_ino, kind);
        if (std::find(seen_.begin(), seen_.end(), key) != seen_.end()) return {};
        if (seen_.size() >= kMaxLoaded) return path.string() + ": loads more than " + std::to_string(kMaxLoaded) + " files";
        seen_.push_back(key);
        if (judged_ != nullptr) noted(judged_->files, path);
        char proc[32];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", file);
        const Fd readable(::open(proc, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (readable.get() < 0) return path.string() + ": cannot be read to tell what it loads (" + std::strerror(errno) + ")";
        // What the kernel reads: a file shorter than that reads as ending in NULs.
        char head[kInterpreterLine] = {};
        const ssize_t n = ::pread(readable.get(), head, sizeof head, 0);
        if (n < 0) return path.string() + ": cannot be read to tell what it loads (" + std::strerror(errno) + ")";
        if (kind == Kind::Program && head[0] == '#' && head[1] == '!') return interpreted(head, path, depth);
        if (n >= SELFMAG && std::memcmp(head, ELFMAG, SELFMAG) == 0) return linked(readable.get(), path, origin, kind, depth);
        return {};
    }

    // A "#!" line read as the kernel reads it (fs/binfmt_script): the line ends at its first line
    // feed, unless a NUL comes first; without one the interpreter's name must end (at a blank, a
    // tab or a NUL) within the bytes read, or the kernel runs no interpreter for it. Blanks and tabs
    // before the line's end are dropped; the interpreter's name runs to a blank, a tab or a NUL; what
    // follows its blanks, to a NUL, is its one argument.
    std::string interpreted(char (&buf)[kInterpreterLine], const std::filesystem::path& path, int depth) {
        const auto blank = [](char c) { return c == ' ' || c == '\t'; };
        char* const last = buf + kInterpreterLine - 1;
        char* cp = nullptr;
        for (char* p = buf; p <= last && *p != '\0'; ++p) {
            if (*p == '\n') {
                cp = p;
                break;
            }
        }
        const std::string notRun = path.string() + ": its \"#!\" line names no interpreter the kernel runs it with (none, or a name longer than the kernel reads), so what runs it is not known";
        if (cp == nullptr) {
            char* name = buf + 2;
            while (name <= last && blank(*name)) ++name;
            if (name > last) return notRun;
            char* end = name;
            while (end <= last && !blank(*end) && *end != '\0') ++end;
            if (end > last) return notRun;
            cp = last;
        }
        *cp = '\0';
        while (cp > buf) {
            --cp;
            if (!blank(*cp)) break;
            *cp = '\0';
        }
        for (cp = buf + 2; blank(*cp); ++cp) {
        }
        if (*cp == '\0') return notRun;
        const char* name = cp;
        while (*cp != '\0' && !blank(*cp)) ++cp;
        while (blank(*cp)) *cp++ = '\0';
        const std::string argument = cp;
        const std::filesystem::path interpreter = name;
        const std::string of = " (the interpreter of " + path.string() + ")";
        if (!interpreter.is_absolute()) {
            return interpreter.string() + ": not an absolute path, so the working folder chooses it" + of;
        }
        if (depth >= kMaxInterpreters) return path.string() + ": more interpreters than the kernel runs";
        std::filesystem::path real;
        if (std::string why = judgedFile(interpreter, of, Kind::Program, {}, depth + 1, &real); !why.empty()) return why;
        if (argument.empty()) return {};
        // env, under its own name or a multi-call program's (argv[0] is the name as written).
        if (interpreter.filename() == "env" || real.filename() == "env") return runByEnv(argument, path, depth);
        const std::string on = " (the interpreter's argument on the \"#!\" line of " + path.string() + ")";
        if (argument.front() == '/') return judgedFile(argument, on, Kind::Program, {}, depth + 1);
        // "-" alone (which ends the options) and one option letter ("-e") name nothing: the script
        // itself comes next. A word of more ("-mcommon", "-fsetup", "-Ilib") may give an option a
        // value that names a file or a folder, read from the working folder or anywhere; a shell's
        // options take no value glued on, so a cluster of its flags ("-eu", "+x") names nothing
        // either. Anything else is not read.
        const auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
        const bool shell = isShell(interpreter.filename().string()) || isShell(real.filename().string());
        const bool option = argument == "-" || (argument.size() == 2 && argument[0] == '-' && letter(argument[1])) ||
                            (shell && argument.size() >= 2 && (argument[0] == '-' || argument[0] == '+') &&
                             std::all_of(argument.begin() + 1, argument.end(), letter));
        if (option) return {};
        return argument + ": an argument that may name a file or a folder, which is not judged" + on;
    }

    // Whether a program of that name is a shell, whose options are single letters that take no
    // value glued on ("-eu" is "-e -u").
    static bool isShell(const std::string& name) {
        static const std::set<std::string> shells = {"sh", "ash", "bash", "dash", "ksh", "mksh", "posh", "yash", "zsh"};
        return shells.count(name) != 0;
    }

    // The program env runs (execvp): a name with a folder as written, else the first file of that
    // name in the folders of the PATH the program runs with ("/bin:/usr/bin" without one). A file
    // put in any of them would be run, so every folder is judged as a run path folder is, and every
    // file of that name in them. Options and settings before the name are not read.
    std::string runByEnv(const std::string& name, const std::filesystem::path& path, int depth) {
        const std::string of = " (the program env runs for " + path.string() + ")";
        if (name.front() == '-' || name.find_first_of("= \t") != std::string::npos) {
            return name + ": options or settings of env, which are not read (on the \"#!\" line of " + path.string() + ")";
        }
        if (name.find('/') != std::string::npos) {
            if (name.front() != '/') return name + ": not an absolute path, so the working folder chooses it" + of;
            return judgedFile(name, of, Kind::Program, {}, depth + 1);
        }
        std::vector<std::string> paths = environment_.values("PATH");
        if (paths.empty()) paths.emplace_back("/bin:/usr/bin");
        const std::string in = " (in the PATH that env searches for " + name + ", for " + path.string() + ")";
        for (const std::string& value : paths) {
            for (const std::string& entry : splitAt(value, ":", true)) {
                if (entry.empty() || entry.front() != '/') {
                    return (entry.empty() ? std::string("an empty entry") : entry) +
                           ": not an absolute path, so the working folder chooses it" + in;
                }
                Fd held;
                std::string why;
                const auto real = closedOrPlace(entry, accounts_, &why, &held);
                if (!real) return why + in;
                if (judged_ != nullptr) noted(judged_->folders, *real);
                struct stat st {};
                if (held.get() < 0 || ::fstatat(held.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (why = judgedFile(std::filesystem::path(entry) / name, of, Kind::Program, {}, depth + 1); !why.empty()) {
                    return why;
                }
            }
        }
        return {};
    }

    // Judges the file at `path` by the program rule, then what it loads in turn; `of` ends a
    // refusal (whose file it is loaded for). `origin`: the folder the loader finds it in, as it
    // names it (a library's $ORIGIN); empty for its own real folder. Its real path in `real`.
    std::string judgedFile(const std::filesystem::path& path, const std::string& of, Kind kind,
                           const std::filesystem::path& origin, int depth, std::filesystem::path* real = nullptr) {
        Fd folder, file;
        std::string name, why;
        const auto judged = judgeFile(path, accounts_, &why, folder, file, name);
        if (!judged) return why + of;
        if (real != nullptr) *real = *judged;
        return judge(file.get(), *judged, origin.empty() ? judged->parent_path() : origin, kind, depth);
    }

    std::string linked(int fd, const std::filesystem::path& path, const std::filesystem::path& origin, Kind kind,
                       int depth) {
        Elf elf;
        if (const std::string error = readElf(fd, elf); !error.empty()) {
            return path.string() + ": its ELF headers cannot be read to tell what it loads (" + error + ")";
        }
        // The kernel runs a program of its own machine and loads its loader; a library's is never
        // read. Another machine's program it hands to an emulator, if any, which is not read here.
        if (kind == Kind::Program) {
            if (const std::string error = runsHere(elf); !error.empty()) return path.string() + ": " + error;
            for (const std::string& interpreter : elf.interpreters) {
                if (std::string why = judgedFile(interpreter, " (the loader of " + path.string() + ")", Kind::Library, {}, depth);
                    !why.empty()) {
                    return why;
                }
            }
            if (!elf.interpreters.empty()) {
                if (std::string why = loadedByEnvironment(path); !why.empty()) return why;
            }
        }
        const std::string of = " (in the run path of " + path.string() + ")";
        for (const std::string& entry : elf.runPath) {
            const auto folder = expanded(entry, origin);
            if (!folder || folder->empty() || folder->front() != '/') {
                return entry + ": a run path folder that names no fixed folder" + of;
            }
            if (std::string why = addFolder(*folder, of, path, kSearchPath); !why.empty()) return why;
        }
        for (const auto& [name, load] : elf.loads) {
            const std::string by = load == Load::Needed   ? " (a library " + path.string() + " needs)"
                                   : load == Load::Filter ? " (a library " + path.string() + " filters through)"
                                                          : " (an audit library of " + path.string() + ")";
            if (std::string why = wanted(name, origin, by, path); !why.empty()) return why;
        }
        return {};
    }

    // A library named by an object found at `origin`: one named with a folder ($ORIGIN put in) is
    // judged there, $ORIGIN of what it loads in turn being that folder as written; one named alone
    // is looked for in every folder (searched()).
    std::string wanted(const std::string& name, const std::filesystem::path& origin, const std::string& by,
                       const std::filesystem::path& path) {
        std::string named = name;
        if (name.find('$') != std::string::npos) {
            const auto expandedName = expanded(name, origin);
            if (!expandedName) return name + ": a name the loader completes itself ($LIB, $PLATFORM), which is not read" + by;
            named = *expandedName;
        }
        if (named.find('/') != std::string::npos) {
            if (named.front() != '/') return named + ": not an absolute path, so the working folder chooses it" + by;
            return judgedFile(named, by, Kind::Library, std::filesystem::path(named).parent_path(), 0);
        }
        if (named.empty()) return path.string() + ": names a library without a name" + by;
        for (const Wanted& w : wanted_) {
            if (w.name == named) return {};
        }
        if (wanted_.size() >= kMaxWanted) return path.string() + ": needs more libraries than are read";
        wanted_.push_back({named, by});
        return {};
    }

    // What the environment the program runs with, and /etc/ld.so.preload, make the loader load
    // or search, for the program at `path` (read once: every program run shares it).
    std::string loadedByEnvironment(const std::filesystem::path& path) {
        if (environmentRead_) return {};
        environmentRead_ = true;
        const std::string of = ", for " + path.string() + ")";
        for (const std::string& value : environment_.values("LD_LIBRARY_PATH")) {
            // The loader ignores an empty value; an empty entry of a longer one (":") is the
            // working folder.
            if (value.empty()) continue;
            for (const std::string& entry : splitAt(value, ":;", true)) {
                const std::string in = " (in LD_LIBRARY_PATH" + of;
                if (entry.empty() || entry.front() != '/' || entry.find('$') != std::string::npos) {
                    return (entry.empty() ? std::string("an empty entry") : entry) +
                           ": a folder the loader takes from the working folder or completes itself" + in;
                }
                if (std::string why = addFolder(entry, in, path, kSearchPath); !why.empty()) return why;
            }
        }
        const auto preloaded = [&](const std::string& name, const std::string& by) -> std::string {
            if (name.find('$') != std::string::npos) return name + ": a name the loader completes itself, which is not read" + by;
            return wanted(name, path.parent_path(), by, path);
        };
        for (const std::string& value : environment_.values("LD_PRELOAD")) {
            for (const std::string& name : splitAt(value, " :", false)) {
                if (std::string why = preloaded(name, " (preloaded by LD_PRELOAD" + of); !why.empty()) return why;
            }
        }
        for (const std::string& value : environment_.values("LD_AUDIT")) {
            for (const std::string& name : splitAt(value, ":", false)) {
                if (std::string why = preloaded(name, " (an audit library LD_AUDIT names" + of); !why.empty()) return why;
            }
        }
        struct stat st {};
        if (::lstat(kPreloadFile, &st) != 0 && errno == ENOENT) return {};
        std::string refused;
        const std::string by = std::string(" (preloaded by ") + kPreloadFile + of;
        const auto text = readFileSafeFor(kPreloadFile, accounts_, kMaxPreloadBytes, refused);
        if (!text) return refused + by;
        if (judged_ != nullptr) noted(judged_->files, kPreloadFile);
        for (const std::string& name : splitAt(preloadList(*text), " \t\n:", false)) {
            if (std::string why = preloaded(name, by); !why.empty()) return why;
        }
        return {};
    }

    // The names of /etc/ld.so.preload as the loader reads them: a "#" makes blanks of the rest of
    // its line, and the list ends at a NUL.
    static std::string preloadList(std::string text) {
        text.resize(std::min(text.size(), text.find('\0')));
        for (std::size_t at = 0; (at = text.find('#', at)) != std::string::npos;) {
            for (; at < text.size() && text[at] != '\n'; ++at) text[at] = ' ';
        }
        return text;
    }

    // A folder the loader may search, reached by the name `named`, and how far below it the loader
    // looks first there (`search`): judged as a run path folder (or as the place it would be made)
    // by every name it is met by, since each walks its own way there; searched as widely as the
    // widest role it is met in, whatever the order of meeting: what a later meeting adds (a folder
    // first met as a legacy subfolder, then named in a run path) is searched then. `of` ends a
    // refusal; `path` is the object that names it.
    std::string addFolder(const std::filesystem::path& named, const std::string& of, const std::filesystem::path& path,
                          Search search) {
        const std::string tooMany = path.string() + ": more run path folders than are read";
        const auto [met, fresh] = names_.try_emplace(named.string(), kStillToBeMade);
        if (fresh) {
            if (names_.size() > kMaxFolderNames) return tooMany;
            Fd held;
            std::string why;
            const auto real = closedOrPlace(named, accounts_, &why, &held);
            if (!real) return why + of;
            if (judged_ != nullptr) noted(judged_->folders, *real);
            if (held.get() < 0) return {};  // still to be made: nothing in it to find
            struct stat st {};
            if (::fstat(held.get(), &st) != 0) return named.string() + ": " + std::strerror(errno) + of;
            const auto same = std::find_if(folders_.begin(), folders_.end(),
                                           [&](const Folder& f) { return f.dev == st.st_dev && f.ino == st.st_ino; });
            if (same != folders_.end()) {
                met->second = static_cast<std::size_t>(same - folders_.begin());
            } else {
                if (folders_.size() >= kMaxFolders) return tooMany;
                met->second = folders_.size();
                folders_.push_back({st.st_dev, st.st_ino, std::move(held), named, kItself});
            }
        }
        if (met->second == kStillToBeMade) return {};
        const Search had = folders_[met->second].searched;
        folders_[met->second].searched = {had.hwcaps || search.hwcaps, std::max(had.legacy, search.legacy)};
        const int fd = folders_[met->second].fd.get();
        const auto present = [fd](const std::string& name) {
            struct stat st {};
            return ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
        };
        if (search.hwcaps && !had.hwcaps && present("glibc-hwcaps")) {
            // The folder of the levels, nobody else's to add one to, and every level in it,
            // whatever its name: the loader of another machine names others.
            if (std::string why = addFolder(named / "glibc-hwcaps", of, path, kItself); !why.empty()) return why;
            std::vector<std::string> levels;
            if (std::string error = folderEntries(fd, "glibc-hwcaps", levels); !error.empty()) {
                return (named / "glibc-hwcaps").string() + ": " + error + of;
            }
            for (const std::string& level : levels) {
                if (std::string why = addFolder(named / "glibc-hwcaps" / level, of, path, kItself); !why.empty()) return why;
            }
        }
        if (search.legacy <= had.legacy) return {};
        for (const std::string& name : legacySubfolderNames()) {
            if (!present(name)) continue;
            if (std::string why = addFolder(named / name, of, path, {false, search.legacy - 1}); !why.empty()) return why;
        }
        return {};
    }

    // The names of the folders and links in the folder `name` of the folder `folder` holds (not
    // following a link at `name`, which the loader's search goes through: a link there names its
    // levels elsewhere, judged each as a folder of its own), at most kMaxFolderNames + 1.
    std::string folderEntries(int folder, const std::string& name, std::vector<std::string>& out) {
        const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return std::strerror(errno);
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            return std::strerror(errno);
        }
        while (const struct dirent* e = ::readdir(dir)) {
            const std::string entry = e->d_name;
            if (entry == "." || entry == "..") continue;
            struct stat st {};
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) {
                out.push_back(entry);
            }
            if (out.size() > kMaxFolderNames) break;
        }
        ::closedir(dir);
        return {};
    }

    // Every library wanted by name, looked for where the loader may find it until nothing new
    // turns up: in every folder met, the loader's default folders among them, and in its cache.
    // Each file of that name found is judged, with what it loads, which may add folders and names.
    std::string searched(const std::filesystem::path& program) {
        if (wanted_.empty()) return {};
        const std::string of = " (a folder the loader searches by default, for " + program.string() + ")";
        for (const std::filesystem::path& folder : defaultFolders()) {
            if (std::string why = addFolder(folder, of, program, kSearchPath); !why.empty()) return why;
        }
        if (std::string why = readCache(program); !why.empty()) return why;
        for (bool more = true; more;) {
            more = false;
            for (; cached_ < wanted_.size(); ++cached_) {
                more = true;
                const Wanted found = wanted_[cached_];
                for (const std::string& file : cache_.paths(found.name)) {
                    if (std::string why = fromCache(file, found.by); !why.empty()) return why;
                }
            }
            for (std::size_t f = 0; f < folders_.size(); ++f) {
                for (std::size_t w = 0; w < wanted_.size(); ++w) {
                    if (!searched_.emplace(f, w).second) continue;
                    more = true;
                    struct stat st {};
                    if (::fstatat(folders_[f].fd.get(), wanted_[w].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                    const std::filesystem::path folder = folders_[f].named;
                    const Wanted found = wanted_[w];
                    if (std::string why = judgedFile(folder / found.name, found.by, Kind::Library, folder, 0); !why.empty()) {
                        return why;
                    }
                }
            }
        }
        return {};
    }

    // The loader's cache, read and judged as a file the program trusts (a missing one the loader
    // goes without; one of a form not read here is refused).
    std::string readCache(const std::filesystem::path& program) {
        struct stat st {};
        if (::lstat(kCacheFile, &st) != 0 && errno == ENOENT) return {};
        const std::string of = std::string(" (the loader's cache, for ") + program.string() + ")";
        std::string refused;
        const auto text = readFileSafeFor(kCacheFile, accounts_, kMaxCacheBytes, refused);
        if (!text) return refused + of;
        if (judged_ != nullptr) noted(judged_->files, kCacheFile);
        if (std::string error = cache_.read(*text); !error.empty()) return std::string(kCacheFile) + ": " + error + of;
        return {};
    }

    // A file the cache maps a wanted name to, judged as the loader would map it, $ORIGIN its folder
    // as the cache names it. One the cache names but that is gone (a cache not made again since)
    // the loader passes over: its folder is judged instead, so nobody else can put it there.
    std::string fromCache(const std::string& file, const std::string& by) {
        const std::filesystem::path path = file;
        if (!path.is_absolute() || !path.has_filename()) {
            return file + ": a path of the loader's cache that names no fixed file (in " + kCacheFile + ")" + by;
        }
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
            std::string why;
            const auto real = closedOrPlace(path.parent_path(), accounts_, &why, nullptr);
            if (!real) return why + by;
            if (judged_ != nullptr) noted(judged_->folders, *real);
            return {};
        }
        return judgedFile(path, by, Kind::Library, path.parent_path(), 0);
    }

    // Whether this machine's kernel runs the ELF program itself: of the class, byte order and
    // machine of the program judging it, an executable or a position-independent one.
    static std::string runsHere(const Elf& elf) {
        static const std::optional<Elf> own = [] () -> std::optional<Elf> {
            const Fd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
            Elf out;
            if (self.get() < 0 || !readElf(self.get(), out).empty()) return std::nullopt;
            return out;
        }();
        if (!own) return "this program's own ELF header cannot be read to compare";
        if (elf.elfClass != own->elfClass || elf.data != own->data || elf.machine != own->machine) {
            return "an ELF program of another class or machine, which the kernel runs only through an emulator, which is not judged";
        }
        if (elf.type != ET_EXEC && elf.type != ET_DYN) return "an ELF file that is no program";
        return {};
    }

    // A run path entry or library name with $ORIGIN (or ${ORIGIN}) put as `origin`, as the loader
    // reads the token (not followed by a letter, digit or "_"); nullopt for another token the
    // loader knows ($LIB, $PLATFORM: it picks their folder) or any other "$", which is not read.
    static std::optional<std::string> expanded(const std::string& entry, const std::filesystem::path& origin) {
        const auto identifier = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
        std::string out;
        for (std::size_t i = 0; i < entry.size();) {
            if (entry[i] != '$') {
                out.push_back(entry[i++]);
                continue;
            }
            std::size_t length = 0;
            if (entry.compare(i, 9, "${ORIGIN}") == 0) {
                length = 9;
            } else if (entry.compare(i, 7, "$ORIGIN") == 0 && (i + 7 == entry.size() || !identifier(entry[i + 7]))) {
                length = 7;
            }
            if (length == 0) return std::nullopt;
            out += origin.string();
            i += length;
        }
        return out;
    }

    // The file offset of the address `address` of what the program loads (its PT_LOAD segments),
    // and how many bytes of the file follow it in its segment; `zeros` where it lies in the part
    // of the segment the loader fills with zeros. An error's text where no segment, or more than
    // one, holds it.
    struct Placed {
        std::uint64_t offset = 0;
        std::uint64_t available = 0;
        bool zerosAfter = false;  // the segment goes on in memory, as zeros, past its bytes in the file
    };
    static std::string place(const std::vector<GElf_Phdr>& loads, std::uint64_t address, Placed& out) {
        int found = 0;
        for (const GElf_Phdr& ph : loads) {
            if (address < ph.p_vaddr || address - ph.p_vaddr >= ph.p_memsz) continue;
            ++found;
            const std::uint64_t at = address - ph.p_vaddr;
            out.zerosAfter = ph.p_memsz > ph.p_filesz;
            out.offset = ph.p_offset + std::min(at, ph.p_filesz);
            out.available = at < ph.p_filesz ? ph.p_filesz - at : 0;
        }
        if (found == 0) return "an address outside what it loads";
        if (found > 1) return "segments that overlap";
        return {};
    }

    // The loader, run path and libraries an ELF file names: its PT_INTERP segments as the kernel
    // reads them, and its dynamic table as the loader reads it, at the address its PT_DYNAMIC
    // segment gives (what the section headers say is not read). An error's text when they cannot
    // be read, or are of a form the loader would not take as written.
    static std::string readElf(int fd, Elf& out) {
        static const bool ready = ::elf_version(EV_CURRENT) != EV_NONE;
        if (!ready) return ::elf_errmsg(-1);
        struct Closer {
            ::Elf* elf;
            ~Closer() { ::elf_end(elf); }
        } const e{::elf_begin(fd, ELF_C_READ_MMAP, nullptr)};
        if (e.elf == nullptr || ::elf_kind(e.elf) != ELF_K_ELF) return e.elf == nullptr ? ::elf_errmsg(-1) : "not an ELF object";
        GElf_Ehdr eh {};
        if (::gelf_getehdr(e.elf, &eh) == nullptr) return ::elf_errmsg(-1);
        out.elfClass = eh.e_ident[EI_CLASS];
        out.data = eh.e_ident[EI_DATA];
        out.machine = eh.e_machine;
        out.type = eh.e_type;
        std::size_t size = 0;
        const char* raw = ::elf_rawfile(e.elf, &size);
        std::size_t headers = 0;
        if (raw == nullptr || ::elf_getphdrnum(e.elf, &headers) != 0) return ::elf_errmsg(-1);
        std::vector<GElf_Phdr> loads, dynamics;
        for (std::size_t i = 0; i < headers; ++i) {
            GElf_Phdr ph {};
            if (::gelf_getphdr(e.elf, static_cast<int>(i), &ph) == nullptr) return ::elf_errmsg(-1);
            if (ph.p_type == PT_LOAD) {
                if (ph.p_offset > size || ph.p_filesz > size - ph.p_offset) return "a segment that lies past its end";
                loads.push_back(ph);
            }
            if (ph.p_type == PT_DYNAMIC) dynamics.push_back(ph);
            if (ph.p_type != PT_INTERP) continue;
            // The kernel takes the name whole, ended by a NUL within the segment, or runs nothing.
            if (ph.p_offset >= size || ph.p_filesz > size - ph.p_offset) return "its loader's name lies past its end";
            if (ph.p_filesz < 2 || ph.p_filesz > PATH_MAX || raw[ph.p_offset + ph.p_filesz - 1] != '\0') {
                return "a loader's name the kernel does not take";
            }
            const char* name = raw + ph.p_offset;
            out.interpreters.emplace_back(name, ::strnlen(name, ph.p_filesz));
        }
        const std::size_t entry = ::gelf_fsize(e.elf, ELF_T_DYN, 1, EV_CURRENT);
        if (entry == 0) return ::elf_errmsg(-1);
        std::vector<std::pair<GElf_Sxword, GElf_Xword>> named;  // tag, offset in the string table
        std::vector<GElf_Addr> strtabs;
        for (const GElf_Phdr& dynamic : dynamics) {
            Placed table;
            if (const std::string error = place(loads, dynamic.p_vaddr, table); !error.empty()) return "a dynamic table at " + error;
            const std::size_t count = table.available / entry;
            Elf_Data* data = count == 0 ? nullptr
                                        : ::elf_getdata_rawchunk(e.elf, static_cast<std::int64_t>(table.offset), count * entry, ELF_T_DYN);
            if (count != 0 && data == nullptr) return ::elf_errmsg(-1);
            bool ended = false;
            for (std::size_t i = 0; i < count && !ended; ++i) {
                GElf_Dyn dyn {};
                if (::gelf_getdyn(data, static_cast<int>(i), &dyn) == nullptr) return ::elf_errmsg(-1);
                switch (dyn.d_tag) {
                    case DT_NULL: ended = true; break;
                    case DT_STRTAB: strtabs.push_back(dyn.d_un.d_ptr); break;
                    case DT_NEEDED:
                    case DT_RUNPATH:
                    case DT_RPATH:
                    case DT_FILTER:
                    case DT_AUXILIARY:
                    case DT_AUDIT:
                    case DT_DEPAUDIT: named.emplace_back(dyn.d_tag, dyn.d_un.d_val); break;
                    default: break;
                }
            }
            // Past the bytes in the file the table reads on in zeros, which end it; anything else
            // is not read.
            if (!ended && !table.zerosAfter) return "a dynamic table without its end";
        }
        if (named.empty()) return {};
        if (strtabs.size() != 1) return "names without one string table";
        Placed strings;
        if (const std::string error = place(loads, strtabs.front(), strings); !error.empty()) return "a string table at " + error;
        for (const auto& [tag, offset] : named) {
            // A name runs to its NUL, or to the end of the segment's bytes where zeros follow.
            std::string text;
            if (offset < strings.available) {
                const char* begin = raw + strings.offset + offset;
                const std::size_t length = ::strnlen(begin, strings.available - offset);
                if (length == strings.available - offset && !strings.zerosAfter) return "a name that runs past its string table";
                text.assign(begin, length);
            } else if (!strings.zerosAfter) {
                return "a name past its string table";
            }
            switch (tag) {
                case DT_NEEDED: out.loads.emplace_back(text, Load::Needed); break;
                case DT_FILTER:
                case DT_AUXILIARY: out.loads.emplace_back(text, Load::Filter); break;
                case DT_AUDIT:
                case DT_DEPAUDIT:
                    for (std::string& name : splitAt(text, ":", false)) out.loads.emplace_back(std::move(name), Load::Audit);
                    break;
                default:
                    // An empty entry is one too: the loader reads it as the working folder.
                    for (std::string& folder : splitAt(text, ":", true)) out.runPath.push_back(std::move(folder));
                    break;
            }
        }
        return {};
    }

    const Accounts& accounts_;
    const RunEnvironment& environment_;
    JudgedPlaces* judged_;
    bool environmentRead_ = false;
    std::vector<std::tuple<dev_t, ino_t, dev_t, ino_t, Kind>> seen_;
    static constexpr std::size_t kStillToBeMade = SIZE_MAX;
    std::map<std::string, std::size_t> names_;  // every name a folder was met by, and which it is
    std::deque<Folder> folders_;
    std::vector<Wanted> wanted_;
    std::set<std::pair<std::size_t, std::size_t>> searched_;
    LoaderCache cache_;
    std::size_t cached_ = 0;  // the wanted names looked up in the cache so far
};

}  // namespace

std::string refusedLoads(int file, const std::filesystem::path& path, const Accounts& accounts,
                         const std::vector<std::string>* environment, JudgedPlaces* judged) {
    const RunEnvironment runsWith(environment);
    return LoadedFiles(accounts, runsWith, judged).refused(file, path);
}

}  // namespace platform::judging
