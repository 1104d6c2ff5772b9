/*
 * Wraps a backend's add and remove functions so that the interface added last is noted on disk,
 * and clears up what an earlier run left. The record is one line of name, index and boot id; it is
 * believed only while all three match what the kernel says now. It holds a single interface and a
 * new add overwrites it, so removeLeftover has to run before a run's first add. The public methods
 * share the file under mutex_.
 */
#include "AddedLinks.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "GroupDhcp.h"
#include "SystemFiles.h"
#include "platform/safe_files.h"

namespace platform::networkmanager {
namespace {

// A record is one short line; a file of more is none of the service's.
constexpr std::size_t kMaxRecord = 256;
// Differs on each boot, which tells apart an interface that got the same name and index after a
// restart.
constexpr const char* kBootId = "/proc/sys/kernel/random/boot_id";

// The first word of a small file the kernel keeps; empty when it cannot be read.
std::string firstWordOf(const std::filesystem::path& file) {
    std::string text;
    if (!readSystemFile(file, 128, text)) return {};
    std::istringstream in(text);
    std::string word;
    in >> word;
    // Extraction drops the newline at the end, so the word compares equal to one read back from
    // the record.
    return word;
}

// Closes the private folder on every way out.
struct PrivateFolder {
    explicit PrivateFolder(const std::filesystem::path& stateFolder, std::string& error)
        : fd(openPrivateFolder(stateFolder, error)) {}
    ~PrivateFolder() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor twice.
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const int fd;
};

}  // namespace

AddedLinkRecord::AddedLinkRecord(std::filesystem::path stateFolder, std::string file, std::filesystem::path netClass)
    : stateFolder_(std::move(stateFolder)), file_(std::move(file)), netClass_(std::move(netClass)) {}

std::string AddedLinkRecord::indexOf(const std::string& name) const {
    // The name becomes part of a path, and may come from the record file, so it is checked first.
    // A refused name and an interface that is gone both give an empty index.
    if (!plainInterfaceName(name)) return {};
    return firstWordOf(netClass_ / name / "ifindex");
}

bool AddedLinkRecord::keep(const std::string& name, std::string& why) {
    if (stateFolder_.empty()) return true;
    std::lock_guard lock(mutex_);
    const std::string index = indexOf(name);
    const std::string boot = firstWordOf(kBootId);
    if (index.empty() || boot.empty()) {
        why = index.empty() ? "the kernel lists no index of " + name : std::string("the boot cannot be told");
        return false;
    }
    PrivateFolder folder(stateFolder_, why);
    // The spaces let read() split the line again, as in "ap0 12 <boot id>".
    return folder.fd >= 0 && replaceFileIn(folder.fd, file_, name + " " + index + " " + boot + "\n", why);
}

// Takes no lock: forgetGone and leftover call it with mutex_ held, and locking again would
// deadlock. The same holds for drop().
bool AddedLinkRecord::read(Entry& out) {
    std::string error;
    PrivateFolder folder(stateFolder_, error);
    if (folder.fd < 0) return false;
    const auto text = readOwnFileIn(folder.fd, file_, kMaxRecord);
    if (!text) return false;
    std::istringstream in(*text);
    // True only when all three words are there. None is then empty, so the empty index of a
    // vanished interface can never match.
    return static_cast<bool>(in >> out.name >> out.index >> out.boot);
}

void AddedLinkRecord::drop() {
    std::string error;
    PrivateFolder folder(stateFolder_, error);
    if (folder.fd >= 0) ::unlinkat(folder.fd, file_.c_str(), 0);
}

void AddedLinkRecord::forgetGone() {
    if (stateFolder_.empty()) return;
    std::lock_guard lock(mutex_);
    Entry e;
    // An interface still listed keeps its record, so a removal that did not work can be tried
    // again at the next start.
    if (read(e) && indexOf(e.name) == e.index && firstWordOf(kBootId) == e.boot) return;
    drop();
}

std::string AddedLinkRecord::leftover() {
    if (stateFolder_.empty()) return {};
    std::lock_guard lock(mutex_);
    Entry e;
    const bool recorded = read(e);
    if (recorded && plainInterfaceName(e.name) && indexOf(e.name) == e.index && firstWordOf(kBootId) == e.boot) {
        // The record stays until the interface is gone; a run killed before the removal finds it
        // again.
        return e.name;
    }
    drop();
    return {};
}

RadioLinks recordedLinks(RadioLinks links, std::shared_ptr<AddedLinkRecord> record, const std::string& who) {
    // Starts as a copy, so members other than add and remove pass through unchanged.
    RadioLinks out = links;
    out.add = [add = links.add, log = links.log, record, who](const std::string& radio, const std::string& name,
                                                              const std::array<std::uint8_t, 6>& address,
                                                              std::string& error) {
        if (!add(radio, name, address, error)) return false;
        std::string why;
        // A failed record does not fail the add, because the interface already exists and the
        // caller must still remove it.
        if (!record->keep(name, why) && log) {
            log(who + ": " + name + " cannot be recorded in the state folder (" + why +
                "): a run killed before it removes it leaves it on the radio");
        }
        return true;
    };
    out.remove = [remove = links.remove, record](const std::string& name) {
        // The removal comes first: forgetGone asks the kernel whether the interface is still
        // there, and in the other order would keep the record.
        remove(name);
        record->forgetGone();
    };
    return out;
}

void removeLeftover(const RadioLinks& links, AddedLinkRecord& record, const std::string& who) {
    const std::string name = record.leftover();
    if (name.empty()) return;
    links.remove(name);
    if (links.log) links.log(who + ": removed " + name + ", left on its radio by an earlier run");
}

}  // namespace platform::networkmanager
