#include "DownloadIStream.h"

#include "Logging.h"
#include "dropwell/Cancel.h"
#include "dropwell/DragInfo.h"
#include "dropwell/DragTempFolder.h"
#include "dropwell/Downloads.h"
#include "platform/com_object.h"

namespace dropwell {

using namespace platform::com;

namespace {
constexpr std::chrono::milliseconds kProgressEvery{1000};
}

DownloadIStream* DownloadIStream::create(std::shared_ptr<DragInfo> info, int index, bool reportProgress) {
    return new DownloadIStream(std::move(info), index, reportProgress);
}

DownloadIStream::DownloadIStream(std::shared_ptr<DragInfo> info, int index, bool reportProgress)
    : info_(std::move(info)), index_(index), reportProgress_(reportProgress) {}

DownloadIStream::~DownloadIStream() = default;

HRESULT DownloadIStream::QueryInterface(const platform::Guid& iid, void** out) {
    return answerQuery<IStream>(this, iid, out, {IID_IStream});
}

std::uint32_t DownloadIStream::AddRef() { return ++refCount_; }

std::uint32_t DownloadIStream::Release() {
    const std::uint32_t left = --refCount_;
    if (left != 0) return left;
    DragInfo& info = *info_;
    if (inner_ != nullptr) inner_->Release();
    inner_ = nullptr;
    if (finished_) {
        const std::int64_t transferred = info.transferred();
        // The final end event comes with the last file, once every file has arrived whole.
        if (index_ + 1 == info.fileCount && transferred >= info.total && info.allFilesComplete()) {
            DW_INFO("Final here; File count:%d, index:%d, transferred:%lld, total:%lld", info.fileCount, index_ + 1,
                    static_cast<long long>(transferred), static_cast<long long>(info.total));
            sendEndEvent(info, 0);
        }
    } else {
        info.failed.store(1);
        DW_ERROR("Has some failed!");
    }
    if (!tempPath_.empty()) {
        if (const auto folder = info.tempFolder()) folder->remove(tempPath_);
    }
    delete this;
    return 0;
}

bool DownloadIStream::download() {
    DragInfo& info = *info_;
    ensureTransferStarted(info);
    if (tempPath_.empty()) {
        const auto folder = info.tempFolder();
        if (auto made = folder ? folder->createStreamFile(index_) : std::nullopt) tempPath_ = *made;
    }
    bool ok = false;
    if (!tempPath_.empty()) {
        attemptBytes_ = 0;
        ok = downloadFile(info.downloadUrlPrefix + std::to_string(index_), tempPath_,
                          [this](std::int64_t n) { onProgress(n); }, info.transfer, info.sizeOf(index_));
    }
    if (!ok) {
        sendEndEvent(info, failedState(info));
        return false;
    }
    info.markFileComplete(index_);
    return true;
}

bool DownloadIStream::ensureFile() {
    if (inner_ != nullptr) return true;
    if (!download()) return false;
    IStream* opened = nullptr;
    if (!succeeded(createStreamOnFile(tempPath_, STGM_READWRITE, &opened))) {
        DW_ERROR("open stream on %s failed", tempPath_.c_str());
        return false;
    }
    inner_ = opened;
    return true;
}

void DownloadIStream::onProgress(std::int64_t byteCount) {
    DragInfo& info = *info_;
    attemptBytes_ += byteCount;
    const std::int64_t current = info.countReceived(index_, attemptBytes_);
    if (!reportProgress_) return;
    const auto now = std::chrono::steady_clock::now();
    if (current == info.total || !lastProgress_ || now - *lastProgress_ >= kProgressEvery) {
        sendProgressEvent(info, current);
        lastProgress_ = now;
    }
}

HRESULT DownloadIStream::prepare() {
    if (info_->cancelled()) return E_ABORT;
    if (!ensureFile()) return E_ABORT;
    if (info_->cancelled()) return E_ABORT;
    return S_OK;
}

HRESULT DownloadIStream::Read(void* buffer, std::uint32_t count, std::uint32_t* readCount) {
    std::lock_guard lock(mutex_);
    if (readCount != nullptr) *readCount = 0;
    const HRESULT ready = prepare();
    if (ready != S_OK) return ready;
    std::uint32_t got = 0;
    const HRESULT hr = inner_->Read(buffer, count, &got);
    if (readCount != nullptr) *readCount = got;
    bytesRead_ += got;
    const auto at = static_cast<std::size_t>(index_);
    const bool allRead = index_ >= 0 && at < info_->fileSizes.size() && bytesRead_ >= info_->fileSizes[at];
    if (hr == S_FALSE || allRead) finished_ = true;
    return hr;
}

HRESULT DownloadIStream::Write(const void*, std::uint32_t, std::uint32_t* written) {
    if (written != nullptr) *written = 0;
    return S_OK;
}

HRESULT DownloadIStream::Seek(std::int64_t move, SeekOrigin origin, std::uint64_t* newPosition) {
    std::lock_guard lock(mutex_);
    const HRESULT ready = prepare();
    if (ready != S_OK) return ready;
    return inner_->Seek(move, origin, newPosition);
}

HRESULT DownloadIStream::Stat(StreamStat* stat, std::uint32_t flags) {
    std::lock_guard lock(mutex_);
    const HRESULT ready = prepare();
    if (ready != S_OK) return ready;
    return inner_->Stat(stat, flags);
}

HRESULT DownloadIStream::SetSize(std::uint64_t size) {
    std::lock_guard lock(mutex_);
    return inner_ != nullptr ? inner_->SetSize(size) : S_OK;
}

HRESULT DownloadIStream::Commit(std::uint32_t flags) {
    std::lock_guard lock(mutex_);
    return inner_ != nullptr ? inner_->Commit(flags) : S_OK;
}

HRESULT DownloadIStream::Revert() {
    std::lock_guard lock(mutex_);
    return inner_ != nullptr ? inner_->Revert() : S_OK;
}

HRESULT DownloadIStream::LockRegion(std::uint64_t offset, std::uint64_t count, std::uint32_t lockType) {
    std::lock_guard lock(mutex_);
    return inner_ != nullptr ? inner_->LockRegion(offset, count, lockType) : S_OK;
}

HRESULT DownloadIStream::UnlockRegion(std::uint64_t offset, std::uint64_t count, std::uint32_t lockType) {
    std::lock_guard lock(mutex_);
    if (inner_ == nullptr) return S_OK;
    DW_INFO("LockRegion");
    return inner_->UnlockRegion(offset, count, lockType);
}

HRESULT DownloadIStream::CopyTo(IStream* target, std::uint64_t count, std::uint64_t* read, std::uint64_t* written) {
    std::lock_guard lock(mutex_);
    if (inner_ == nullptr) {
        if (read != nullptr) *read = 0;
        if (written != nullptr) *written = 0;
        return S_OK;
    }
    DW_INFO("COPY TO");
    finished_ = true;
    return inner_->CopyTo(target, count, read, written);
}

HRESULT DownloadIStream::Clone(IStream** clone) {
    std::lock_guard lock(mutex_);
    if (inner_ == nullptr) {
        if (clone != nullptr) *clone = nullptr;
        return S_OK;
    }
    DW_INFO("CLONE");
    finished_ = true;
    return inner_->Clone(clone);
}

std::filesystem::path DownloadIStream::tempPath() const {
    std::lock_guard lock(mutex_);
    return tempPath_;
}

}  // namespace dropwell
