/*
 * Turns a phone's address and a drag's id into the two request URLs, and keeps the running record
 * of that drag's transfer. The URL half is free functions without state: the host is checked and
 * the id escaped before either goes into a URL. The record half guards its byte counts, completion
 * flags and folder with one mutex, while sizes and file count are read as plain fields, so they
 * must be filled in before transfers start.
 */
#include "DragInfo.h"

#include <algorithm>

#include "dropwell/DragTempFolder.h"
#include "ipc/PipeEventQueue.h"

namespace dropwell {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isHostLabel(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
        if (!isAlnum(c) && c != '-') return false;
    }
    return true;
}

bool isIpv6InBrackets(std::string_view host) {
    // The shortest form let through is "[::]", four characters.
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
    const std::string_view inner = host.substr(1, host.size() - 2);
    int colons = 0;
    for (const char c : inner) {
        const bool hex = isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (c == ':') {
            ++colons;
        } else if (!hex && c != '.') {
            return false;
        }
    }
    // Two colons are the least an IPv6 address can have, as in "::1"; this also turns away a
    // bracketed IPv4 address.
    return colons >= 2;
}

}  // namespace

bool isValidHostName(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    if (host.front() == '[') return isIpv6InBrackets(host);
    std::string_view rest = host;
    // Only one closing dot is dropped: "phone.local." passes, while "." leaves an empty label and
    // fails.
    if (rest.back() == '.') rest.remove_suffix(1);  // a fully qualified name
    while (true) {
        const std::size_t dot = rest.find('.');
        // Without a further dot, substr takes all that remains, so the last label is checked
        // before the loop returns.
        if (!isHostLabel(rest.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        rest.remove_prefix(dot + 1);
    }
}

std::string urlEncode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            // A plain char may be negative, which would index outside the hex table; as unsigned,
            // byte 0xC3 gives "%C3".
            const auto u = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 0xf]);
        }
    }
    return out;
}

std::optional<DragUrls> makeDragUrls(std::string_view host, std::int64_t port, std::string_view cuid,
                                     std::string* error) {
    if (!isValidHostName(host)) {
        if (error != nullptr) *error = "hostname is not an address or a host name";
        return std::nullopt;
    }
    if (port < 1 || port > 65535) {
        if (error != nullptr) *error = "port is outside 1..65535";
        return std::nullopt;
    }
    const std::string base = "https://" + std::string(host) + ":" + std::to_string(port) + "/pc_file_manager/";
    const std::string id = urlEncode(cuid);
    // The download URL ends in an open "pos=", to which the caller appends the file's index.
    return DragUrls{base + "download_info?id=" + id, base + "download?id=" + id + "&pos="};
}

DragInfo::DragInfo() = default;
DragInfo::~DragInfo() = default;

void DragInfo::addFile(std::int64_t size) {
    fileSizes.push_back(size);
    total += size;
}

std::int64_t DragInfo::sizeOf(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= fileSizes.size()) return 0;
    return std::max<std::int64_t>(fileSizes[static_cast<std::size_t>(index)], 0);
}

std::int64_t DragInfo::transferred() const {
    std::lock_guard lock(mutex_);
    return transferred_;
}

std::int64_t DragInfo::countReceived(int index, std::int64_t attemptBytes) {
    std::lock_guard lock(mutex_);
    if (index < 0) return transferred_;
    const auto i = static_cast<std::size_t>(index);
    if (counted_.size() <= i) counted_.resize(i + 1, 0);
    // attemptBytes is the attempt's running total, not a chunk size. If a file once reached 700
    // bytes, a retry adds nothing up to 700, and at 1000 adds 300.
    if (attemptBytes > counted_[i]) {
        transferred_ += attemptBytes - counted_[i];
        counted_[i] = attemptBytes;
    }
    return transferred_;
}

void DragInfo::markFileComplete(int index) {
    std::lock_guard lock(mutex_);
    if (index < 0) return;
    const auto i = static_cast<std::size_t>(index);
    if (complete_.size() <= i) complete_.resize(i + 1, false);
    complete_[i] = true;
}

bool DragInfo::allFilesComplete() const {
    std::lock_guard lock(mutex_);
    // The flags grow only as far as the highest index marked, so a shorter vector means the last
    // file is still missing.
    if (fileCount <= 0 || complete_.size() < static_cast<std::size_t>(fileCount)) return false;
    for (int i = 0; i < fileCount; ++i) {
        if (!complete_[static_cast<std::size_t>(i)]) return false;
    }
    return true;
}

std::shared_ptr<DragTempFolder> DragInfo::tempFolder() {
    std::lock_guard lock(mutex_);
    // Under the lock, concurrent callers share one folder; a null result is not remembered, so the
    // next call tries again.
    if (!folder_) folder_ = DragTempFolder::create(tempRoot);
    return folder_;
}

}  // namespace dropwell
