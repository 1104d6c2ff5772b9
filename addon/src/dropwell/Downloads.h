#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dropwell/HttpTransfer.h"

namespace dropwell {

class DragInfo;

// Called with the size of every received chunk.
using ProgressFn = std::function<void(std::int64_t byteCount)>;

// Where write_data puts a download's bytes.
struct DownloadTarget {
    int fd = -1;
    ProgressFn progress;
    int error = 0;  // errno of a failed write
};

// Stores one received chunk: counts it, then writes it whole. Returns the bytes taken (0 stops
// the transfer).
std::size_t write_data(const char* data, std::size_t size, std::size_t count, DownloadTarget* target);

// GET url into the file at path (created when missing, truncated, never through a link). True
// only for a 2xx answer that arrived whole by its own framing (its declared length, the end of
// its chunks, or the TLS close where only the connection's end delimits it; see performRequest)
// and has at least expectedSize bytes (the front end's listing; 0 or less: not known). A longer
// one is the file as it grew on the phone since it was listed, and is taken (logged with both
// sizes), unless it would leave less than a reserve free on the file's disk (256 MiB or 1 % of
// the disk, the smaller; looked at every MiB past the listing): it then stops and fails, logged
// with what it received and what the disk has free. Otherwise the file is left empty, so neither
// an error page nor a cut-off part of the file is ever taken for the content.
bool downloadFile(const std::string& url, const std::filesystem::path& path, const ProgressFn& progress,
                  const TransferSettings& settings, std::int64_t expectedSize = 0);

// POST body (up to its first NUL) as JSON to url; the answer's first 64 KiB of a 2xx answer go to
// response. True when the phone answered, whatever the status; false when no answer came (no
// connection, a transfer that broke off, a cancel).
bool postdownloadInfo(const std::string& url, const std::string& body, std::string& response,
                      const TransferSettings& settings);

// The events of a drag, queued on its pipe client (none without one).
void sendStartEvent(DragInfo& info);
void sendProgressEvent(DragInfo& info, std::int64_t current);
// Also marks that no end event is owed any more.
void sendEndEvent(DragInfo& info, int state);
// The end state of a failed download: -1 when the drag was cancelled, else -2.
int failedState(const DragInfo& info);

// The first access of a drag: unless the phone was told already, the start event, then the
// download-info POST, whose success marks the drag started. One caller at a time per drag.
void ensureTransferStarted(DragInfo& info);

// Downloads the files of the drag, in order, into paths (one per file, each made by the drag's
// folder), for a target that takes the drag as a list of files; a file already marked in `whole`
// is not fetched again. A failed file sends an end event and the next file is tried. No progress
// events. Returns which files are whole now (one flag per file of the drag).
std::vector<bool> downloadAllForHdrop(DragInfo& info, const std::vector<std::filesystem::path>& paths,
                                      std::vector<bool> whole = {});

}  // namespace dropwell
