#include "platform/hotspot_passphrase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

#include "platform/access_point_rules.h"
#include "platform/settings.h"

namespace platform {
namespace {

constexpr const char* kFolder = "private";
constexpr const char* kFile = "hotspot-passphrase";
constexpr const char* kFresh = "hotspot-passphrase.new";
constexpr std::size_t kLength = 16;
// Letters and digits that cannot be taken for one another when a person reads them out.
constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
// Longer than any passphrase: a file of more is not one.
constexpr off_t kMaxFileBytes = 128;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The kept passphrase in the folder, when the file is one the account alone could have written and
// read and it holds a passphrase of the rules.
std::optional<std::string> readKept(int folder) {
    const Fd file(::openat(folder, kFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
        (st.st_mode & 077) != 0 || st.st_size > kMaxFileBytes) {
        return std::nullopt;
    }
    char buffer[kMaxFileBytes + 1];
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    std::string text(buffer, static_cast<std::size_t>(n));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!isAccessPointPassphrase(text)) return std::nullopt;
    return text;
}

// Writes the passphrase whole under a new name and renames it over the kept one (a link standing
// at that name is replaced, never followed).
bool keep(int folder, const std::string& passphrase, std::string& error) {
    ::unlinkat(folder, kFresh, 0);
    const Fd file(::openat(folder, kFresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        error = reason(kFresh);
        return false;
    }
    const std::string text = passphrase + "\n";
    const bool written = ::fchmod(file.get(), 0600) == 0 &&
                         ::write(file.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         ::fsync(file.get()) == 0;
    if (!written || ::renameat(folder, kFresh, folder, kFile) != 0) {
        error = reason(kFile);
        ::unlinkat(folder, kFresh, 0);
        return false;
    }
    ::fsync(folder);
    return true;
}

std::optional<std::string> keptOrNew(const std::filesystem::path& stateDir, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(stateDir, ec);
    const Fd state(::open(stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (state.get() < 0) {
        error = reason("the state folder");
        return std::nullopt;
    }
    if (::mkdirat(state.get(), kFolder, 0700) != 0 && errno != EEXIST) {
        error = reason(kFolder);
        return std::nullopt;
    }
    const Fd folder(::openat(state.get(), kFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
        error = (errno == ELOOP || errno == ENOTDIR) ? std::string(kFolder) + " is a link or no folder"
                                                      : reason(kFolder);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) {
        error = reason(kFolder);
        return std::nullopt;
    }
    if (st.st_uid != ::geteuid()) {
        error = std::string(kFolder) + " belongs to another account (uid " + std::to_string(st.st_uid) + ")";
        return std::nullopt;
    }
    if ((st.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) {
        error = reason(kFolder);
        return std::nullopt;
    }
    if (auto kept = readKept(folder.get())) return kept;
    std::string passphrase = newHotspotPassphrase();
    if (!keep(folder.get(), passphrase, error)) return std::nullopt;
    return passphrase;
}

}  // namespace

std::filesystem::path keptHotspotPassphrase(const std::filesystem::path& stateDir) { return stateDir / kFolder / kFile; }

std::string newHotspotPassphrase() {
    // Values beyond the largest multiple of the alphabet's size are drawn again: every character
    // is equally likely.
    std::random_device random;
    const std::uint64_t span = std::uint64_t{random.max()} - random.min() + 1;
    const std::uint64_t limit = span - span % kAlphabet.size();
    std::string out;
    while (out.size() < kLength) {
        const std::uint64_t v = std::uint64_t{random()} - random.min();
        if (v < limit) out.push_back(kAlphabet[v % kAlphabet.size()]);
    }
    return out;
}

bool ensureHotspotPassphrase(Settings& settings, std::string& note) {
    if (!settings.hotspotPassphrase.empty()) return true;
    std::string error;
    if (auto passphrase = keptOrNew(settings.stateDir, error)) {
        settings.hotspotPassphrase = std::move(*passphrase);
        return true;
    }
    settings.hotspotPassphrase = newHotspotPassphrase();
    note = "the hotspot passphrase cannot be kept in " + keptHotspotPassphrase(settings.stateDir).string() + " (" +
           error + "): this run uses one of its own, and phones that remember the hotspot must join it anew";
    return false;
}

}  // namespace platform
