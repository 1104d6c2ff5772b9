#include "Downloads.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "Base64.h"
#include "Logging.h"
#include "dropwell/Cancel.h"
#include "dropwell/DragInfo.h"
#include "dropwell/DragTempFolder.h"
#include "ipc/PipeEventQueue.h"

namespace dropwell {
namespace {

constexpr std::size_t kMaxInfoResponse = 64 * 1024;

// Past its listed size a download has no bound of its own (a phone may keep sending), so it may
// not take the last room of its disk: it stops where going on would leave less than the reserve
// free, 256 MiB or 1 % of the disk, the smaller. The disk is looked at once the download passes its
// listing and again after each further kRoomCheckEvery bytes, so the look costs nothing that shows.
constexpr std::int64_t kMaxReserve = std::int64_t{256} << 20;
constexpr std::int64_t kRoomCheckEvery = std::int64_t{1} << 20;

// Why writing `coming` more bytes into the file would leave less than the reserve free on its
// disk; empty when it would not, or when the disk tells no size (nothing to judge by).
std::string shortOfRoom(int fd, std::int64_t received, std::int64_t listed, std::int64_t coming) {
    struct statvfs disk {};
    if (::fstatvfs(fd, &disk) != 0 || disk.f_blocks == 0) return {};
    const auto unit = static_cast<std::int64_t>(disk.f_frsize);
    const std::int64_t free = static_cast<std::int64_t>(disk.f_bavail) * unit;
    const std::int64_t reserve = std::min(kMaxReserve, static_cast<std::int64_t>(disk.f_blocks) * unit / 100);
    if (free - coming >= reserve) return {};
    return "stopped with " + std::to_string(received) + " bytes received, more than the " + std::to_string(listed) +
           " listed for the file: its disk has " + std::to_string(free) + " bytes free, and going on would leave less than the " +
           std::to_string(reserve) + " kept free";
}

void push(DragInfo& info, const char* name, const nlohmann::json& args) {
    if (info.events) info.events->pushIpcEvent(name, args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::size_t write_data(const char* data, std::size_t size, std::size_t count, DownloadTarget* target) {
    const std::size_t n = size * count;
    if (target->progress) target->progress(static_cast<std::int64_t>(n));
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(target->fd, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            target->error = errno;
            return 0;
        }
        done += static_cast<std::size_t>(w);
    }
    return n;
}

bool downloadFile(const std::string& url, const std::filesystem::path& path, const ProgressFn& progress,
                  const TransferSettings& settings, std::int64_t expectedSize) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int e = errno;
        DW_ERROR("open fail errno = %d reason = %s path = %s \n", e, std::strerror(e), path.c_str());
        return false;
    }
    DownloadTarget target{fd, progress, 0};
    HttpRequest request;
    request.url = url;
    std::int64_t received = 0;
    const std::int64_t listed = std::max<std::int64_t>(expectedSize, 0);
    std::int64_t lookAt = listed;  // past this count the disk's room is looked at again
    std::string roomShort;
    request.onBody = [&](const char* data, std::size_t n) {
        received += static_cast<std::int64_t>(n);
        if (received > lookAt) {
            // This chunk and up to kRoomCheckEvery bytes more go in before the next look.
            roomShort = shortOfRoom(fd, received, listed, static_cast<std::int64_t>(n) + kRoomCheckEvery);
            if (!roomShort.empty()) return false;
            lookAt = received + kRoomCheckEvery;
        }
        return write_data(data, 1, n, &target) == n;
    };
    HttpResult result = performRequest(request, settings);
    if (!roomShort.empty()) {
        result.curlCode = CURLE_WRITE_ERROR;
        result.error = roomShort;
    } else if (result.ok() && !result.bodyEndConfirmed) {
        result.curlCode = CURLE_PARTIAL_FILE;
        result.error = "the connection ended without the TLS close and the answer declared no length: it may be cut";
    } else if (result.ok() && expectedSize > 0 && received < expectedSize) {
        result.curlCode = CURLE_PARTIAL_FILE;
        result.error = "the answer has " + std::to_string(received) + " bytes, the file " + std::to_string(expectedSize);
    } else if (result.ok() && expectedSize > 0 && received > expectedSize) {
        // Whole by its own framing: the file grew on the phone since the front end listed it.
        DW_INFO("download %s: %lld bytes, more than the %lld listed for the file; taken whole", url.c_str(),
                static_cast<long long>(received), static_cast<long long>(expectedSize));
    }
    if (!result.ok()) {
        // Neither an error page nor a cut-off part stays behind as the file.
        if (::ftruncate(fd, 0) != 0) DW_ERROR("truncate %s failed: %d", path.c_str(), errno);
        ::close(fd);
        if (result.cancelled) DW_WARN("cancel download");
        if (target.error != 0) DW_ERROR("write %s failed: %s", path.c_str(), std::strerror(target.error));
        DW_INFO("end downloadfile url: Failed");
        DW_INFO("download %s: %s", url.c_str(), result.error.c_str());
        return false;
    }
    if (::close(fd) != 0) {
        DW_ERROR("close %s failed: %d", path.c_str(), errno);
        return false;
    }
    return true;
}

bool postdownloadInfo(const std::string& url, const std::string& body, std::string& response,
                      const TransferSettings& settings) {
    HttpRequest request;
    request.url = url;
    request.post = true;
    request.body = body;
    // The empty Expect line keeps libcurl from waiting for a "100 Continue" before the body.
    request.headers = {"Content-Type:application/json;charset=UTF-8", "Expect:"};
    request.onBody = [&response](const char* data, std::size_t n) {
        if (response.size() < kMaxInfoResponse) response.append(data, std::min(n, kMaxInfoResponse - response.size()));
        return true;
    };
    const HttpResult result = performRequest(request, settings);
    if (!result.ok()) DW_INFO("download info %s: %s", url.c_str(), result.error.c_str());
    // The phone heard of the drag once it answered at all: an error status does not make the
    // next file post again (and announce the transfer again).
    if (!result.answered()) {
        DW_INFO("postdownloadInfo FALSE");
        return false;
    }
    return true;
}

void sendStartEvent(DragInfo& info) {
    std::string name64;
    Base64::base64_encode(reinterpret_cast<const unsigned char*>(info.firstFileName.data()),
                          static_cast<unsigned int>(info.firstFileName.size()), name64);
    push(info, "drag_transfer_start",
         {{"id", info.cuid}, {"total", info.total}, {"firstFileName", name64}, {"fileCount", info.fileCount},
          {"type", info.type}});
}

void sendProgressEvent(DragInfo& info, std::int64_t current) {
    push(info, "drag_transfer_progress", {{"id", info.cuid}, {"total", info.total}, {"current", current}});
}

void sendEndEvent(DragInfo& info, int state) {
    push(info, "drag_transfer_end", {{"id", info.cuid}, {"state", state}});
    info.ended.store(1);
}

int failedState(const DragInfo& info) { return info.cancelled() ? -1 : -2; }

void ensureTransferStarted(DragInfo& info) {
    std::lock_guard lock(info.startMutex());
    if (info.started.load() != 0) return;
    sendStartEvent(info);
    info.ended.store(0);
    std::string response;
    info.started.store(postdownloadInfo(info.infoUrl, info.postBody, response, info.transfer) ? 1 : 0);
}

std::vector<bool> downloadAllForHdrop(DragInfo& info, const std::vector<std::filesystem::path>& paths,
                                      std::vector<bool> whole) {
    whole.resize(static_cast<std::size_t>(std::max(info.fileCount, 0)), false);
    ensureTransferStarted(info);
    const std::shared_ptr<DragTempFolder> folder = info.tempFolder();
    for (int i = 0; i < info.fileCount; ++i) {
        const auto at = static_cast<std::size_t>(i);
        if (whole[at]) continue;
        bool ok = false;
        if (at >= paths.size() || !folder || !folder->owns(paths[at])) {
            // Only files this drag made are ever written.
            DW_ERROR("no file of this drag for file %d", i);
        } else {
            std::int64_t attempt = 0;
            ok = downloadFile(info.downloadUrlPrefix + std::to_string(i), paths[at],
                              [&info, &attempt, i](std::int64_t n) { info.countReceived(i, attempt += n); },
                              info.transfer, info.sizeOf(i));
        }
        if (ok) {
            info.markFileComplete(i);
            whole[at] = true;
        } else {
            sendEndEvent(info, failedState(info));
        }
    }
    return whole;
}

}  // namespace dropwell
