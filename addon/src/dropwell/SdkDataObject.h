#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/PipeEventQueue.h"
#include "platform/desktop.h"
#include "platform/ole.h"

namespace dropwell {

class DragInfo;
class KeptFolders;

// One dragged file as the drop target is shown it.
struct DraggedFile {
    std::string name;       // in the ANSI code page
    std::int64_t size = 0;  // bytes
    std::int64_t date = 0;  // milliseconds since 1970-01-01 00:00 UTC
    std::string utf8Name = {};  // the name as the front end gave it; empty: the ANSI name's
};

// The data object of a drag. It offers the phone's files as virtual files ("FileGroupDescriptor"
// with ANSI names and "FileGroupDescriptorW" with the same descriptors in UTF-16, then one
// "FileContents" stream per descriptor, each made only when the target asks), as a file list
// (CF_HDROP) of files in the drag's own folder that are downloaded when a target asks for the list
// over an allowed window or after the drop (the list given names only the files downloaded whole;
// with none it is refused; it is the ANSI list unless a name needs the wide one), or a text as
// CF_UNICODETEXT. It owns the
// drag's pipe client; the drag's record (DragInfo) is shared with every stream it hands out, so a
// stream the target keeps after the data object is gone still finds it.
class SdkDataObject final : public platform::com::IDataObject, public platform::com::IDataObjectAsyncCapability {
public:
    using Callback = std::function<void(SdkDataObject*)>;
    using StreamMaker =
        std::function<platform::com::IStream*(std::shared_ptr<DragInfo> info, int position, bool reportProgress)>;

    struct Options {
        PipeOptions pipe;
        // Where the message box about an over-long file name appears; none: it is only logged.
        platform::com::IDesktop* desktop = nullptr;
        // The longest a "FileContents" request waits for the thread that makes its stream.
        std::chrono::milliseconds streamWait{10000};
        // Makes a file's stream (reference count 1); default: a DownloadIStream.
        StreamMaker makeStream;
        // Where the files of the list handed to a target wait for it to copy them after the
        // drag; none: the process's own store.
        KeptFolders* keptFolders = nullptr;
    };
    // At most this many stream-making threads at once (a request beyond answers E_FAIL).
    static constexpr std::size_t kMaxStreamThreads = 8;

    // A new data object with one reference; its pipe client is connected and started.
    static SdkDataObject* create(Callback onStart, Callback onEnd, Options options);

    // IUnknown (both interfaces)
    platform::com::HRESULT QueryInterface(const platform::Guid& iid, void** out) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    // IDataObject
    platform::com::HRESULT GetData(const platform::com::FORMATETC* format, platform::com::STGMEDIUM* medium) override;
    platform::com::HRESULT GetDataHere(const platform::com::FORMATETC* format,
                                       platform::com::STGMEDIUM* medium) override;
    platform::com::HRESULT QueryGetData(const platform::com::FORMATETC* format) override;
    platform::com::HRESULT GetCanonicalFormatEtc(const platform::com::FORMATETC* in,
                                                 platform::com::FORMATETC* out) override;
    platform::com::HRESULT SetData(const platform::com::FORMATETC* format, platform::com::STGMEDIUM* medium,
                                   platform::com::BOOL release) override;
    platform::com::HRESULT EnumFormatEtc(std::uint32_t direction, platform::com::IEnumFORMATETC** out) override;
    platform::com::HRESULT DAdvise(const platform::com::FORMATETC* format, std::uint32_t flags,
                                   platform::com::IUnknown* sink, std::uint32_t* connection) override;
    platform::com::HRESULT DUnadvise(std::uint32_t connection) override;
    platform::com::HRESULT EnumDAdvise(platform::com::IUnknown** out) override;
    // IDataObjectAsyncCapability
    platform::com::HRESULT SetAsyncMode(platform::com::VARIANT_BOOL async) override;
    platform::com::HRESULT GetAsyncMode(platform::com::VARIANT_BOOL* async) override;
    platform::com::HRESULT StartOperation(platform::com::IBindCtx* reserved) override;
    platform::com::HRESULT InOperation(platform::com::VARIANT_BOOL* inOperation) override;
    platform::com::HRESULT EndOperation(platform::com::HRESULT result, platform::com::IBindCtx* reserved,
                                        std::uint32_t effects) override;

    // ---- what the drag flow calls ----
    // The virtual-file formats; nothing for an empty list. A standard exception is logged and
    // passed on, as by the other two.
    platform::com::HRESULT SetIStreamFileAByOutside(const std::vector<DraggedFile>& files);
    // The file list; nothing for an empty list.
    platform::com::HRESULT SetHDropByOutside(const std::vector<DraggedFile>& files);
    // CF_UNICODETEXT from byteCount bytes; nothing for no data.
    platform::com::HRESULT SetBlobByOutside(const void* data, std::size_t byteCount);
    void setFiles(std::vector<DraggedFile> files);

    DragInfo& dragInfo() { return *info_; }
    const std::shared_ptr<DragInfo>& sharedDragInfo() const { return info_; }

    // Set by the drop source as the pointer moves and drops.
    void setDropAllowed(bool allowed) { dropAllowed_.store(allowed); }
    void setVirtualOnly(bool only) { virtualOnly_.store(only); }
    bool dropAllowed() const { return dropAllowed_.load(); }
    bool virtualOnly() const { return virtualOnly_.load(); }

    // The file list's paths, one per file in file order (empty where no file could be made).
    std::vector<std::filesystem::path> hdropPaths() const;

private:
    struct Entry {
        platform::com::FORMATETC format;
        std::optional<platform::com::STGMEDIUM> medium;  // none: a "FileContents" stream made on request
        int filePosition = -1;                           // the file a "FileContents" entry serves
    };
    struct StreamJob;

    SdkDataObject(Callback onStart, Callback onEnd, Options options);
    ~SdkDataObject();

    // Stores the block as the format's HGLOBAL medium (taken over; freed when refused).
    platform::com::HRESULT storeGlobal(platform::com::CLIPFORMAT format, platform::com::HGLOBAL block);
    platform::com::HRESULT setBlob(platform::com::CLIPFORMAT format, const void* data, std::size_t byteCount);
    platform::com::HRESULT SetIStreamFileA(const std::vector<DraggedFile>& files);
    platform::com::HRESULT setHDrop(const std::vector<DraggedFile>& files);
    // The answer to a request for the drag's file list: the files of it marked whole (E_FAIL when
    // none is). Caller holds mutex_.
    platform::com::HRESULT fileListOfWholeFiles(const std::vector<bool>& whole, platform::com::STGMEDIUM* medium) const;
    void makeTempPaths(const std::vector<DraggedFile>& files);
    static platform::com::HRESULT copyMedium(platform::com::STGMEDIUM* destination,
                                             const platform::com::STGMEDIUM* source,
                                             const platform::com::FORMATETC* format);
    // Makes the stream of one file on a helper thread and waits for it (bounded).
    platform::com::HRESULT makeStreamThread(int filePosition, platform::com::IStream** out);
    void reapStreamJobs(bool all);

    std::atomic<std::uint32_t> refCount_{1};
    const std::shared_ptr<DragInfo> info_;
    const Callback onStart_;
    const Callback onEnd_;
    Options options_;
    mutable std::mutex mutex_;  // formats_, files_, hdropPaths_, streamJobs_
    std::vector<DraggedFile> files_;
    std::vector<Entry> formats_;
    std::vector<std::filesystem::path> hdropPaths_;
    std::vector<bool> hdropWhole_;  // which files of the list were downloaded whole
    std::list<std::unique_ptr<StreamJob>> streamJobs_;
    std::atomic<bool> asyncMode_{true};
    std::atomic<bool> inOperation_{false};
    std::atomic<bool> operationStarted_{false};  // the target took the drop asynchronously
    std::atomic<bool> dropAllowed_{false};
    std::atomic<bool> virtualOnly_{false};
};

}  // namespace dropwell
