#include "DragTempFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Logging.h"
#include "platform/utf.h"

namespace dropwell {
namespace {

constexpr std::size_t kMaxNameBytes = 255;
constexpr int kMaxNameTries = 1000;

bool isDeviceName(std::string_view stem) {
    std::string upper;
    for (const char c : stem) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    // The desktop system ignores trailing blanks in a device name ("CON " is CON).
    while (!upper.empty() && upper.back() == ' ') upper.pop_back();
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    if (upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0))
        return upper[3] >= '1' && upper[3] <= '9';
    return false;
}

// Cuts text to at most n bytes without splitting a UTF-8 sequence.
std::string cut(std::string_view text, std::size_t n) {
    if (text.size() <= n) return std::string(text);
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return std::string(text.substr(0, n));
}

}  // namespace

std::shared_ptr<DragTempFolder> DragTempFolder::create(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::path base = root.empty() ? std::filesystem::temp_directory_path(ec) : root;
    if (ec || base.empty()) base = "/tmp";
    std::string pattern = (base / "dropwell-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        DW_ERROR("open fail errno = %d reason = %s path = %s \n", errno, std::strerror(errno), pattern.c_str());
        return nullptr;
    }
    // The folder just made, and only if it still is ours alone: nothing else can have been put
    // at its name (a link, another's folder) between the making and the opening.
    const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
        DW_ERROR("the drag's folder %s is not its own", pattern.c_str());
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<DragTempFolder>(new DragTempFolder(std::filesystem::path(pattern), fd));
}

DragTempFolder::~DragTempFolder() {
    ::close(fd_);
    ::rmdir(path_.c_str());
}

bool DragTempFolder::createExclusive(const std::filesystem::path& file) {
    if (file.parent_path() != path_) {
        errno = EINVAL;
        return false;
    }
    const int fd = ::openat(fd_, file.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    std::lock_guard lock(mutex_);
    files_.insert(file);
    return true;
}

std::optional<std::filesystem::path> DragTempFolder::createStreamFile(int index) {
    for (int tries = 0; tries < kMaxNameTries; ++tries) {
        const std::filesystem::path file =
            path_ / ("stream-" + std::to_string(index) + "-" + std::to_string(sequence_.fetch_add(1)) + ".part");
        if (createExclusive(file)) return file;
        if (errno != EEXIST) break;
    }
    DW_ERROR("open fail errno = %d reason = %s path = %s \n", errno, std::strerror(errno), path_.c_str());
    return std::nullopt;
}

std::optional<std::filesystem::path> DragTempFolder::reserveFile(std::string_view name) {
    const std::string base = safeBaseName(name);
    const std::size_t dot = base.rfind('.');
    const std::string stem = base.substr(0, dot == std::string::npos ? base.size() : dot);
    const std::string extension = dot == std::string::npos ? std::string() : base.substr(dot);
    std::string candidate = base;
    for (std::size_t ones = 0; ones < static_cast<std::size_t>(kMaxNameTries) && ones < kMaxNameBytes; ++ones) {
        // A name taken gets a "1" before its extension for each time it was; a name at the length
        // limit makes room for them from its stem (then from its extension), so that a second file
        // of the same long name in one drag still gets a file.
        const std::string tail = cut(extension, kMaxNameBytes - ones);
        candidate = cut(stem, kMaxNameBytes - ones - tail.size()) + std::string(ones, '1') + tail;
        if (createExclusive(path_ / candidate)) return path_ / candidate;
        if (errno != EEXIST) break;
    }
    DW_ERROR("open fail errno = %d reason = %s path = %s \n", errno, std::strerror(errno), (path_ / candidate).c_str());
    return std::nullopt;
}

bool DragTempFolder::owns(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    return files_.count(path) != 0;
}

int DragTempFolder::remove(const std::filesystem::path& path) {
    {
        std::lock_guard lock(mutex_);
        if (files_.erase(path) == 0) return -1;
    }
    return ::unlinkat(fd_, path.filename().c_str(), 0) == 0 ? 0 : -1;
}

std::string DragTempFolder::safeBaseName(std::string_view name) {
    // Valid UTF-8 first: a stray byte stands as one whole character, so the cut below steps back
    // at most one character and never over the whole name.
    const std::string text = platform::utf::utf8Lossy(name);
    std::string_view base = text;
    const std::size_t sep = base.find_last_of("/\\");
    if (sep != std::string_view::npos) base = base.substr(sep + 1);
    std::string out;
    for (const char c : base) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7f) out.push_back(c);
    }
    const std::size_t firstDot = out.find('.');
    if (isDeviceName(std::string_view(out).substr(0, firstDot))) out.insert(0, "_");
    if (out.size() > kMaxNameBytes) {
        const std::size_t dot = out.rfind('.');
        const std::size_t extLen = dot == std::string::npos ? 0 : out.size() - dot;
        if (dot != std::string::npos && dot > 0 && extLen <= 32) {
            out = cut(out, kMaxNameBytes - extLen) + out.substr(dot);
        } else {
            out = cut(out, kMaxNameBytes);
        }
    }
    // Last, on the name as it will be: nothing left, or dots alone, names no file of its own.
    if (out.find_first_not_of('.') == std::string::npos) out = "file";
    return out;
}

}  // namespace dropwell
