#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dropwell/HttpTransfer.h"

namespace dropwell {

class PipeEventQueue;
class DragTempFolder;

inline constexpr int kDefaultPhonePort = 10178;

// The phone's two URLs for one drag.
struct DragUrls {
    std::string infoUrl;            // https://host:port/pc_file_manager/download_info?id=<cuid>
    std::string downloadUrlPrefix;  // https://host:port/pc_file_manager/download?id=<cuid>&pos=
};

// An IPv4 address, a host name (letters, digits, "-" and "." in labels of at most 63) or an IPv6
// address in brackets; nothing that could add a user, a port, a path or a query to a URL.
bool isValidHostName(std::string_view host);
// Percent-encodes everything but the unreserved characters (letters, digits, "-", ".", "_", "~").
std::string urlEncode(std::string_view text);
// The URLs of a drag; nullopt (error says why) for an unusable host or a port outside 1..65535.
// The cuid is URL-encoded, so it can never change the path or add a query value.
std::optional<DragUrls> makeDragUrls(std::string_view host, std::int64_t port, std::string_view cuid,
                                     std::string* error = nullptr);

// One drag's record, shared by the drag's data object and every stream it hands out (a stream
// the target keeps after the drag keeps the record too). The plain fields are filled before the
// drag runs and only read afterwards.
class DragInfo {
public:
    DragInfo();
    ~DragInfo();

    std::string infoUrl;
    std::string postBody;
    std::string downloadUrlPrefix;
    std::string cuid;
    std::string type;
    std::string firstFileName;  // UTF-8
    int fileCount = 0;
    std::int64_t total = 0;
    std::vector<std::int64_t> fileSizes;
    TransferSettings transfer;
    std::shared_ptr<PipeEventQueue> events;  // the drag's pipe client; may be empty
    std::filesystem::path tempRoot;          // where the drag's folder goes; empty: system temp

    std::atomic<int> started{0};  // the phone was told about the drag (download-info POST done)
    std::atomic<int> ended{1};    // 0 while an end event is owed
    std::atomic<int> failed{0};   // some file was left unread

    // A cancel came after this drag began (the cancel token of its transfers).
    bool cancelled() const { return transfer.cancel.cancelled(); }

    // Appends a file's size to fileSizes and total.
    void addFile(std::int64_t size);
    // The size the front end gave for file `index`; 0 when it gave none (or none that a file
    // can have).
    std::int64_t sizeOf(int index) const;

    // Bytes received in this drag, each file counted once: a retried or repeated download of a
    // file adds only what goes beyond the most that file has received before.
    std::int64_t transferred() const;
    // An attempt at file `index` has received attemptBytes so far; returns the drag's new count.
    std::int64_t countReceived(int index, std::int64_t attemptBytes);
    void markFileComplete(int index);
    // Every one of the fileCount files was downloaded completely at least once.
    bool allFilesComplete() const;

    // The drag's folder, made on first use; nullptr when it cannot be made.
    std::shared_ptr<DragTempFolder> tempFolder();

    // Held for the start step (start event, download-info POST), so that concurrent first reads
    // of one drag take turns.
    std::mutex& startMutex() { return startMutex_; }

private:
    mutable std::mutex mutex_;
    std::int64_t transferred_ = 0;
    std::vector<std::int64_t> counted_;
    std::vector<bool> complete_;
    std::shared_ptr<DragTempFolder> folder_;
    std::mutex startMutex_;
};

}  // namespace dropwell
