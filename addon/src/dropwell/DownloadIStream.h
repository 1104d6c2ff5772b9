#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/com_stream.h"

namespace dropwell {

class DragInfo;

// The stream a drop target reads one dragged file from. Nothing is fetched until the target first
// reads, seeks or asks for the size: then the file is downloaded from the phone into a file of the
// drag's folder and served from there. The stream keeps its drag's record alive.
class DownloadIStream final : public platform::com::IStream {
public:
    // A new stream with one reference. reportProgress: send progress events while downloading
    // (the target runs the transfer asynchronously).
    static DownloadIStream* create(std::shared_ptr<DragInfo> info, int index, bool reportProgress);

    platform::com::HRESULT QueryInterface(const platform::Guid& iid, void** out) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    platform::com::HRESULT Read(void* buffer, std::uint32_t count, std::uint32_t* readCount) override;
    platform::com::HRESULT Write(const void* data, std::uint32_t count, std::uint32_t* written) override;
    platform::com::HRESULT Seek(std::int64_t move, platform::com::SeekOrigin origin,
                                std::uint64_t* newPosition) override;
    platform::com::HRESULT SetSize(std::uint64_t size) override;
    platform::com::HRESULT CopyTo(platform::com::IStream* target, std::uint64_t count, std::uint64_t* read,
                                  std::uint64_t* written) override;
    platform::com::HRESULT Commit(std::uint32_t flags) override;
    platform::com::HRESULT Revert() override;
    platform::com::HRESULT LockRegion(std::uint64_t offset, std::uint64_t count, std::uint32_t lockType) override;
    platform::com::HRESULT UnlockRegion(std::uint64_t offset, std::uint64_t count, std::uint32_t lockType) override;
    platform::com::HRESULT Stat(platform::com::StreamStat* stat, std::uint32_t flags) override;
    platform::com::HRESULT Clone(platform::com::IStream** clone) override;

    // The downloaded file's path; empty before the first download.
    std::filesystem::path tempPath() const;

private:
    DownloadIStream(std::shared_ptr<DragInfo> info, int index, bool reportProgress);
    ~DownloadIStream() override;

    // The first access's download; false sends the failed end event. The caller holds mutex_.
    bool download();
    // Downloads and opens the file when it is not open yet. The caller holds mutex_.
    bool ensureFile();
    // One received chunk of the running download.
    void onProgress(std::int64_t byteCount);
    // Seek and Stat: the download on first use, with the cancel checks around it.
    platform::com::HRESULT prepare();

    std::atomic<std::uint32_t> refCount_{1};
    std::shared_ptr<DragInfo> info_;
    const int index_;
    const bool reportProgress_;
    mutable std::mutex mutex_;
    platform::com::IStream* inner_ = nullptr;
    std::filesystem::path tempPath_;
    std::optional<std::chrono::steady_clock::time_point> lastProgress_;
    std::int64_t attemptBytes_ = 0;
    bool finished_ = false;
    std::int64_t bytesRead_ = 0;
};

}  // namespace dropwell
