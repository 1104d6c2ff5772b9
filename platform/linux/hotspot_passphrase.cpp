#include "platform/hotspot_passphrase.h"

#include <unistd.h>

#include <optional>
#include <random>

#include "platform/access_point_rules.h"
#include "platform/safe_files.h"
#include "platform/settings.h"

namespace platform {
namespace {

constexpr const char* kFolder = "private";
constexpr const char* kFile = "hotspot-passphrase";
constexpr std::size_t kLength = 16;
// Letters and digits that cannot be taken for one another when a person reads them out.
constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
// Longer than any passphrase: a file of more is not one.
constexpr std::size_t kMaxFileBytes = 128;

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

// The kept passphrase in the folder, when the file is one the account alone could have written and
// read and it holds a passphrase of the rules.
std::optional<std::string> readKept(int folder) {
    auto text = readOwnFileIn(folder, kFile, kMaxFileBytes);
    if (!text || text->empty()) return std::nullopt;
    if (text->back() == '\n') text->pop_back();
    if (!isAccessPointPassphrase(*text)) return std::nullopt;
    return text;
}

std::optional<std::string> keptOrNew(const std::filesystem::path& stateDir, std::string& error) {
    const Fd folder(openPrivateFolder(stateDir, error));
    if (folder.get() < 0) return std::nullopt;
    if (auto kept = readKept(folder.get())) return kept;
    std::string passphrase = newHotspotPassphrase();
    if (!replaceFileIn(folder.get(), kFile, passphrase + "\n", error)) return std::nullopt;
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
