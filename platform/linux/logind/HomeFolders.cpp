/*
 * Turns a special-folder id into a path in a Linux home and sees to it that the folder exists. A
 * caller reads the user's folder settings with readUserDirs, hands the text to homeFolder, which
 * picks a path relative to the home, and gives that path to folderBelow, which checks the folder
 * or makes it. The settings text is under the user's control, so its file is checked through the
 * open descriptor and its owner compared with the home's. Nothing is kept between calls.
 */
#include "HomeFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "platform/safe_files.h"
#include "platform/sessions.h"

namespace platform::logind {
namespace {

constexpr std::size_t kUserDirsMax = 64 * 1024;

// A folder that stays inside the home: no "..", ".", or empty step.
bool insideHome(const std::filesystem::path& relative) {
    for (const auto& part : relative) {
        const std::string name = part.string();
        if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return false;
    }
    return true;
}

// The folder user-dirs.dirs gives for key, relative to the home; nullopt when it names none, names
// one outside the home, or cannot be read. Its values are shell words in double quotes:
// "$HOME/Name" or an absolute path.
std::optional<std::filesystem::path> userDir(const std::string& text, const std::string& key,
                                             const std::filesystem::path& home) {
    std::istringstream in(text);
    std::optional<std::filesystem::path> found;
    for (std::string line; std::getline(in, line);) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        // Two more than the key's length covers the equals sign and the opening quote. A line
        // shorter than that simply compares unequal, and so does one with spaces around the equals
        // sign.
        if (line.compare(start, key.size() + 2, key + "=\"") != 0) continue;
        std::string value;
        bool closed = false;
        for (std::size_t i = start + key.size() + 2; i < line.size(); ++i) {
            // A backslash takes the next character literally, so an escaped quote does not end the
            // value. A value whose closing quote is missing is dropped below.
            if (line[i] == '\\' && i + 1 < line.size()) {
                value += line[++i];
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                value += line[i];
            }
        }
        if (!closed) continue;
        std::filesystem::path relative;
        if (value == "$HOME") {
            relative.clear();
        } else if (value.rfind("$HOME/", 0) == 0) {
            relative = value.substr(6);
        } else if (!value.empty() && value[0] == '/') {
            // The slash after the home keeps neighbours apart: for /home/ann, "/home/ann/Work"
            // gives "Work", while "/home/anna/Work" does not match.
            const std::string prefix = home.string() + "/";
            if (value.rfind(prefix, 0) != 0) continue;
            relative = value.substr(prefix.size());
        } else {
            continue;
        }
        // Normalising resolves inner steps first: "Work/../Docs" becomes "Docs", while "../x"
        // keeps its ".." and is turned down by insideHome. A trailing slash leaves an empty last
        // part, which insideHome would refuse, so "Docs/" is cut to "Docs".
        relative = relative.lexically_normal();
        if (relative == ".") relative.clear();
        if (!relative.empty() && relative.filename().empty()) relative = relative.parent_path();
        if (!insideHome(relative)) continue;
        found = relative;  // the last line of a key wins, as the shell reading the file would have it
    }
    return found;
}

}  // namespace

std::optional<std::filesystem::path> homeFolder(int folderId, const std::filesystem::path& home,
                                                const std::string& userDirs) {
    // Bits above the low byte are ignored, so an id that carries flags there picks the same folder
    // as the bare id.
    switch (folderId & 0xff) {
        // An empty path means the home itself and differs from nullopt, which means an unknown id.
        case folderid::kProfile: return std::filesystem::path();
        case folderid::kAppData: return std::filesystem::path(".config");
        case folderid::kLocalAppData: return std::filesystem::path(".local") / "share";
        case folderid::kDesktopDirectory:
            return userDir(userDirs, "XDG_DESKTOP_DIR", home).value_or(std::filesystem::path("Desktop"));
        case folderid::kPersonal:
            return userDir(userDirs, "XDG_DOCUMENTS_DIR", home).value_or(std::filesystem::path("Documents"));
        default: return std::nullopt;
    }
}

std::string readUserDirs(const std::filesystem::path& home) {
    struct stat homeStat {};
    if (::stat(home.c_str(), &homeStat) != 0) return {};
    const int dir = openFolderBelow(home, ".config");
    if (dir < 0) return {};
    // O_NONBLOCK keeps the open from hanging on a FIFO of that name. The type and the owner are
    // then read from the descriptor, so they are those of the file that is read.
    const int fd = ::openat(dir, "user-dirs.dirs", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(dir);
    if (fd < 0) return {};
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == homeStat.st_uid) {
        char buf[4096];
        // The size is tested before each read, so short reads can carry the text past the limit by
        // less than one buffer; the resize below cuts it back. A read error other than EINTR ends
        // the loop and keeps what was read.
        while (text.size() < kUserDirsMax) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        if (text.size() > kUserDirsMax) text.resize(kUserDirsMax);
    }
    ::close(fd);
    return text;
}

bool folderBelow(const std::filesystem::path& base, const std::filesystem::path& relative,
                 std::optional<std::uint32_t> owner, std::filesystem::path& out, std::uint32_t& error) {
    const std::filesystem::path full = relative.empty() ? base : base / relative;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) {
        // Only a missing folder below base is made. Base itself, asked for by an empty relative
        // path, has to exist already.
        if (errno != ENOENT || relative.empty()) {
            error = errno == ENOENT ? winerr::kFileNotFound : winerr::kAccessDenied;
            return false;
        }
        const int fd = makeFolderBelow(base, relative);
        if (fd < 0) {
            error = errno == ENOENT ? winerr::kFileNotFound : winerr::kAccessDenied;
            return false;
        }
        // The new folder is examined through its descriptor, so it passes the same type and owner
        // tests as one that was there before.
        const bool statted = ::fstat(fd, &st) == 0;
        ::close(fd);
        if (!statted) {
            error = winerr::kAccessDenied;
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode) || (owner && st.st_uid != *owner)) {
        error = winerr::kAccessDenied;
        return false;
    }
    // out is set on success only; on failure the caller's value stays as it was.
    out = full;
    return true;
}

}  // namespace platform::logind
