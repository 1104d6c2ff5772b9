#include "SdkDataObject.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "AnsiText.h"
#include "Logging.h"
#include "dropwell/DownloadIStream.h"
#include "dropwell/Downloads.h"
#include "dropwell/DragInfo.h"
#include "dropwell/DragTempFolder.h"
#include "dropwell/KeptFolders.h"
#include "platform/utf.h"

namespace dropwell {

using namespace platform::com;

namespace {

// "文件名过长，超过256字节大小" and "警告", in the GBK code page as the message box shows them.
constexpr const char* kNameTooLongText =
    "\xCE\xC4\xBC\xFE\xC3\xFB\xB9\xFD\xB3\xA4\xA3\xAC\xB3\xAC\xB9\xFD"
    "256"
    "\xD7\xD6\xBD\xDA\xB4\xF3\xD0\xA1";
constexpr const char* kWarningCaption = "\xBE\xAF\xB8\xE6";

// The file list's header: the list follows the 20-byte header; the drop point (300, 300) in
// client coordinates; ANSI paths.
constexpr DROPFILES kDropFilesHeader{20, 300, 300, FALSE, FALSE};


// A block of exactly byteCount bytes holding data; nullptr without the memory.
HGLOBAL globalCopy(std::uint32_t flags, const void* data, std::size_t byteCount) {
    HGLOBAL block = globalAlloc(flags, byteCount);
    if (block != nullptr && byteCount > 0) {
        std::memcpy(globalLock(block), data, byteCount);
        globalUnlock(block);
    }
    return block;
}

CLIPFORMAT fileGroupDescriptorFormat() { return registerClipboardFormat(CFSTR_FILEDESCRIPTORA); }
CLIPFORMAT fileGroupDescriptorWFormat() { return registerClipboardFormat(CFSTR_FILEDESCRIPTORW); }
CLIPFORMAT fileContentsFormat() { return registerClipboardFormat(CFSTR_FILECONTENTS); }

std::string utf8NameOf(const DraggedFile& file) { return file.utf8Name.empty() ? ansiToUtf8(file.name) : file.utf8Name; }

// A UTF-8 name cut to fewer than 260 UTF-16 units (a wide descriptor's room), never inside a pair.
std::string fitWideName(const std::string& utf8) {
    std::u16string wide = platform::utf::utf8ToUtf16Lossy(utf8);
    if (wide.size() >= kMaxPathA) {
        std::size_t n = kMaxPathA - 1;
        if (n > 0 && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
        wide.resize(n);
    }
    return platform::utf::utf16ToUtf8Lossy(wide);
}

// The file list naming paths: the ANSI list (as the system's file-drop format has it) when the
// code page writes every path as it is, else the wide list, so that no name reaches a target as
// "?" and every path names the file that is there.
std::vector<std::uint8_t> fileListOf(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> ansi;
    std::vector<std::string> utf8;
    bool lossless = true;
    for (const auto& p : paths) {
        utf8.push_back(p.string());
        ansi.push_back(utf8ToAnsi(utf8.back()));
        if (ansiToUtf8(ansi.back()) != utf8.back()) lossless = false;
    }
    return lossless ? encodeDropFilesA(kDropFilesHeader, ansi) : encodeDropFilesW(kDropFilesHeader, utf8);
}

}  // namespace

// One stream being made on its own thread. The state is shared with the thread, so a request that
// gave up waiting leaves the thread nothing freed to touch; the thread then drops the stream.
struct SdkDataObject::StreamJob {
    struct State {
        std::mutex mutex;
        std::condition_variable made;
        bool done = false;
        bool abandoned = false;
        HRESULT result = E_FAIL;
        IStream* package = nullptr;  // the marshalled stream
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    std::thread thread;
};

SdkDataObject* SdkDataObject::create(Callback onStart, Callback onEnd, Options options) {
    return new SdkDataObject(std::move(onStart), std::move(onEnd), std::move(options));
}

SdkDataObject::SdkDataObject(Callback onStart, Callback onEnd, Options options)
    : info_(std::make_shared<DragInfo>()),
      onStart_(std::move(onStart)),
      onEnd_(std::move(onEnd)),
      options_(std::move(options)) {
    if (!options_.makeStream) {
        options_.makeStream = [](std::shared_ptr<DragInfo> info, int position, bool progress) -> IStream* {
            return DownloadIStream::create(std::move(info), position, progress);
        };
    }
    auto events = std::make_shared<PipeEventQueue>(options_.pipe);
    events->pipeclient_init();
    events->pipeclient_start();
    info_->events = std::move(events);
}

SdkDataObject::~SdkDataObject() {
    std::vector<Entry> formats;
    std::vector<std::filesystem::path> paths;
    std::vector<bool> whole;
    {
        std::lock_guard lock(mutex_);
        formats.swap(formats_);
        paths.swap(hdropPaths_);
        whole.swap(hdropWhole_);
    }
    for (auto& entry : formats) {
        if (entry.medium) releaseStgMedium(&*entry.medium);
    }
    reapStreamJobs(true);
    // The list's files. A target that took the drop asynchronously may still copy those it was
    // given (a desktop's file manager copies after it finished the drop, in a job of its own):
    // they stay, and go once the target had its time (KeptFolders). A file never given (not
    // downloaded whole) goes now, and so does every file when the drop was synchronous (the
    // target copied inside it) or the target turned the asynchronous mode off.
    if (const auto folder = paths.empty() ? nullptr : info_->tempFolder()) {
        whole.resize(paths.size(), false);
        std::vector<std::filesystem::path> kept;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (paths[i].empty()) continue;
            if (asyncMode_.load() && operationStarted_.load() && whole[i]) {
                kept.push_back(paths[i]);
            } else {
                DW_INFO("remove file res:%d", folder->remove(paths[i]));
            }
        }
        if (!kept.empty()) {
            DW_INFO("%d files of the list stay in %s for the target to copy", static_cast<int>(kept.size()),
                    folder->path().c_str());
            KeptFolders& store = options_.keptFolders != nullptr ? *options_.keptFolders : KeptFolders::process();
            store.keep(folder, std::move(kept));
        }
    }
    if (info_->ended.load() == 0) sendEndEvent(*info_, info_->failed.load() != 0 ? -2 : 0);
    // Writes what is still queued (bounded), so the end event reaches the front end.
    if (info_->events) info_->events->pipeclient_stop();
}

HRESULT SdkDataObject::QueryInterface(const platform::Guid& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDataObject) {
        *out = static_cast<IDataObject*>(this);
    } else if (iid == IID_IDataObjectAsyncCapability) {
        DW_INFO("QUERY IDataObjectAsyncCapability");
        *out = static_cast<IDataObjectAsyncCapability*>(this);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

std::uint32_t SdkDataObject::AddRef() { return ++refCount_; }

std::uint32_t SdkDataObject::Release() {
    const std::uint32_t left = --refCount_;
    if (left == 0) delete this;
    return left;
}

// ---- storing formats ----

HRESULT SdkDataObject::storeGlobal(CLIPFORMAT format, HGLOBAL block) {
    FORMATETC f{format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM m;
    m.tymed = TYMED_HGLOBAL;
    m.hGlobal = block;
    const HRESULT hr = SetData(&f, &m, TRUE);
    if (hr != S_OK) globalFree(block);
    return hr;
}

HRESULT SdkDataObject::setBlob(CLIPFORMAT format, const void* data, std::size_t byteCount) {
    HGLOBAL block = globalCopy(GMEM_FIXED | GMEM_ZEROINIT, data, byteCount);
    if (block == nullptr) return E_OUTOFMEMORY;
    return storeGlobal(format, block);
}

HRESULT SdkDataObject::SetIStreamFileA(const std::vector<DraggedFile>& files) {
    DW_INFO("Drag files count is: %d", static_cast<int>(files.size()));
    std::vector<FILEDESCRIPTORA> descriptors;
    std::vector<FILEDESCRIPTORW> wideDescriptors;
    std::vector<int> positions;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const DraggedFile& file = files[i];
        if (file.name.empty()) continue;
        if (file.name.size() >= kMaxPathA) {
            DW_WARN("file %d: name of %d bytes does not fit a descriptor", static_cast<int>(i),
                    static_cast<int>(file.name.size()));
            if (options_.desktop != nullptr) options_.desktop->messageBox(nullptr, kNameTooLongText, kWarningCaption, MB_OK);
            continue;
        }
        FILEDESCRIPTORA d;
        d.dwFlags = FD_CREATETIME | FD_WRITESTIME | FD_FILESIZE;
        d.ftCreationTime = fileTimeFromUnixMs(file.date);
        d.ftLastWriteTime = d.ftCreationTime;
        const auto size = static_cast<std::uint64_t>(file.size);
        d.nFileSizeHigh = static_cast<std::uint32_t>(size >> 32);
        d.nFileSizeLow = static_cast<std::uint32_t>(size);
        d.cFileName = file.name;
        FILEDESCRIPTORW w;
        static_cast<FILEDESCRIPTORA&>(w) = d;
        w.cFileName = fitWideName(utf8NameOf(file));
        descriptors.push_back(std::move(d));
        wideDescriptors.push_back(std::move(w));
        positions.push_back(static_cast<int>(i));
    }
    // Built to their exact sizes: the count and one descriptor per offered file. The wide block
    // describes the same files in the same order, so "FileContents" lindex k serves both.
    const auto block = encodeFileGroupDescriptorA(descriptors);
    const auto wideBlock = encodeFileGroupDescriptorW(wideDescriptors);
    if (!block || !wideBlock) return E_INVALIDARG;
    HRESULT hr = setBlob(fileGroupDescriptorFormat(), block->data(), block->size());
    if (hr != S_OK) return hr;
    hr = setBlob(fileGroupDescriptorWFormat(), wideBlock->data(), wideBlock->size());
    if (hr != S_OK) return hr;
    std::lock_guard lock(mutex_);
    for (std::size_t k = 0; k < positions.size(); ++k) {
        Entry entry;
        entry.format = FORMATETC{fileContentsFormat(), nullptr, DVASPECT_CONTENT, static_cast<std::int32_t>(k), TYMED_ISTREAM};
        entry.filePosition = positions[k];
        formats_.push_back(std::move(entry));
    }
    return S_OK;
}

void SdkDataObject::makeTempPaths(const std::vector<DraggedFile>& files) {
    std::vector<std::filesystem::path> paths;
    const std::shared_ptr<DragTempFolder> folder = info_->tempFolder();
    for (const DraggedFile& file : files) {
        // The file is made in the drag's own folder under the front end's own name, which the list
        // names as it is (see fileListOf).
        std::optional<std::filesystem::path> path;
        if (folder) path = folder->reserveFile(utf8NameOf(file));
        if (!path) {
            DW_ERROR("no file for %s in the drag's folder", file.name.c_str());
            paths.emplace_back();
            continue;
        }
        paths.push_back(std::move(*path));
    }
    std::lock_guard lock(mutex_);
    hdropPaths_ = std::move(paths);
}

HRESULT SdkDataObject::fileListOfWholeFiles(const std::vector<bool>& whole, STGMEDIUM* medium) const {
    std::vector<std::filesystem::path> listed;
    for (std::size_t i = 0; i < hdropPaths_.size() && i < whole.size(); ++i) {
        if (whole[i] && !hdropPaths_[i].empty()) listed.push_back(hdropPaths_[i]);
    }
    if (listed.empty()) {
        DW_WARN("no file of the list is downloaded whole: the list is not given");
        return E_FAIL;
    }
    if (listed.size() < hdropPaths_.size()) {
        DW_WARN("the list names %d of its %d files: the others were not downloaded whole",
                static_cast<int>(listed.size()), static_cast<int>(hdropPaths_.size()));
    }
    const std::vector<std::uint8_t> list = fileListOf(listed);
    HGLOBAL block = globalCopy(GMEM_MOVEABLE | GMEM_ZEROINIT, list.data(), list.size());
    if (block == nullptr) return E_OUTOFMEMORY;
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = block;
    medium->pUnkForRelease = nullptr;
    return S_OK;
}

HRESULT SdkDataObject::setHDrop(const std::vector<DraggedFile>& files) {
    makeTempPaths(files);
    std::vector<std::filesystem::path> made;
    for (const auto& p : hdropPaths()) {
        if (!p.empty()) made.push_back(p);
    }
    const std::vector<std::uint8_t> list = fileListOf(made);
    // Without the memory, the list is stored empty.
    return storeGlobal(CF_HDROP, globalCopy(GMEM_MOVEABLE | GMEM_ZEROINIT, list.data(), list.size()));
}

HRESULT SdkDataObject::SetIStreamFileAByOutside(const std::vector<DraggedFile>& files) {
    if (files.empty()) return S_OK;
    try {
        return SetIStreamFileA(files);
    } catch (const std::exception& e) {
        DW_INFO("[SetIStreamFileA Exception]:%s", e.what());
        throw;
    }
}

HRESULT SdkDataObject::SetHDropByOutside(const std::vector<DraggedFile>& files) {
    if (files.empty()) return S_OK;
    try {
        return setHDrop(files);
    } catch (const std::exception& e) {
        DW_INFO("[SetHDropByOutside Exception]:%s", e.what());
        throw;
    }
}

HRESULT SdkDataObject::SetBlobByOutside(const void* data, std::size_t byteCount) {
    if (data == nullptr || byteCount == 0) return S_OK;
    try {
        return setBlob(CF_UNICODETEXT, data, byteCount);
    } catch (const std::exception& e) {
        DW_INFO("[SetBlobByOutside Exception]:%s", e.what());
        throw;
    }
}

void SdkDataObject::setFiles(std::vector<DraggedFile> files) {
    std::lock_guard lock(mutex_);
    files_ = std::move(files);
}

std::vector<std::filesystem::path> SdkDataObject::hdropPaths() const {
    std::lock_guard lock(mutex_);
    return hdropPaths_;
}

// ---- IDataObject ----

HRESULT SdkDataObject::copyMedium(STGMEDIUM* destination, const STGMEDIUM* source, const FORMATETC* format) {
    if (destination == nullptr || source == nullptr || format == nullptr) return E_INVALIDARG;
    switch (source->tymed) {
        case TYMED_HGLOBAL:
        case TYMED_FILE:
        case TYMED_GDI:
        case TYMED_MFPICT:
        case TYMED_ENHMF: destination->hGlobal = oleDuplicateData(source->hGlobal, format->cfFormat, 0); break;
        case TYMED_ISTREAM:
            destination->pstm = source->pstm;
            if (destination->pstm != nullptr) destination->pstm->AddRef();
            break;
        case TYMED_ISTORAGE:
            destination->pstg = source->pstg;
            if (destination->pstg != nullptr) destination->pstg->AddRef();
            break;
        default: break;
    }
    destination->tymed = source->tymed;
    destination->pUnkForRelease = source->pUnkForRelease;
    if (destination->pUnkForRelease != nullptr) destination->pUnkForRelease->AddRef();
    return S_OK;
}

HRESULT SdkDataObject::GetData(const FORMATETC* format, STGMEDIUM* medium) {
    if (format == nullptr) return E_INVALIDARG;
    if (const auto name = clipboardFormatName(format->cfFormat)) {
        if (*name == CFSTR_FILEDESCRIPTORA || *name == CFSTR_FILEDESCRIPTORW) virtualOnly_.store(true);
    }
    if (medium == nullptr) return E_INVALIDARG;
    *medium = STGMEDIUM{};

    std::unique_lock lock(mutex_);
    const Entry* found = nullptr;
    for (const Entry& e : formats_) {
        if ((e.format.tymed & format->tymed) != 0 && e.format.dwAspect == format->dwAspect &&
            e.format.cfFormat == format->cfFormat && e.format.lindex == format->lindex) {
            found = &e;
            break;
        }
    }
    if (found == nullptr) return DV_E_FORMATETC;

    if (found->medium) {
        // The drag's own file list (the first one stored) names only files downloaded whole: a
        // file the phone did not give, or that was never fetched, is not handed over as an empty one.
        if (found->format.cfFormat == CF_HDROP && !hdropPaths_.empty()) {
            std::vector<bool> whole = hdropWhole_;
            whole.resize(hdropPaths_.size(), false);
            const bool missing = std::find(whole.begin(), whole.end(), false) != whole.end();
            if (missing && dropAllowed_.load() && !virtualOnly_.load()) {
                const std::vector<std::filesystem::path> paths = hdropPaths_;
                lock.unlock();
                DW_INFO("Begin to download by HDROP");
                whole = downloadAllForHdrop(*info_, paths, whole);
                DW_INFO("End to download by HDROP");
                // The asynchronous mode stays as it is: a desktop's target asks for the list while
                // the pointer is over it, before the drop, and still takes the drop asynchronously
                // and copies after it (see the destructor).
                lock.lock();
                hdropWhole_ = whole;
            }
            return fileListOfWholeFiles(whole, medium);
        }
        return copyMedium(medium, &*found->medium, &found->format);
    }

    const int position = found->filePosition;
    const std::uint32_t tymed = found->format.tymed;
    lock.unlock();
    IStream* stream = nullptr;
    const HRESULT hr = makeStreamThread(position, &stream);
    if (hr != S_OK) return hr;
    medium->tymed = tymed;
    medium->pstm = stream;
    return S_OK;
}

void SdkDataObject::reapStreamJobs(bool all) {
    std::list<std::unique_ptr<StreamJob>> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = streamJobs_.begin(); it != streamJobs_.end();) {
            bool done = all;
            if (!done) {
                std::lock_guard stateLock((*it)->state->mutex);
                done = (*it)->state->done;
            }
            if (done) {
                finished.push_back(std::move(*it));
                it = streamJobs_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& job : finished) job->thread.join();
}

HRESULT SdkDataObject::makeStreamThread(int filePosition, IStream** out) {
    *out = nullptr;
    reapStreamJobs(false);
    auto job = std::make_unique<StreamJob>();
    const std::shared_ptr<StreamJob::State> state = job->state;
    {
        std::lock_guard lock(mutex_);
        if (streamJobs_.size() >= kMaxStreamThreads) {
            DW_ERROR("too many streams being made; file %d refused", filePosition);
            return E_FAIL;
        }
        const bool progress = inOperation_.load();
        // The thread gets the drag's record and the way to make a stream, never the data object.
        job->thread = std::thread([state, info = info_, make = options_.makeStream, filePosition, progress] {
            IStream* stream = make(info, filePosition, progress);
            IStream* package = nullptr;
            HRESULT hr = E_OUTOFMEMORY;
            if (stream != nullptr) {
                hr = marshalInterThreadInterface(IID_IStream, stream, &package);
                stream->Release();  // the package holds the stream's only reference
            }
            std::lock_guard stateLock(state->mutex);
            if (state->abandoned) {
                if (package != nullptr) package->Release();
            } else {
                state->package = package;
                state->result = hr;
            }
            state->done = true;
            state->made.notify_all();
        });
        streamJobs_.push_back(std::move(job));
    }
    IStream* package = nullptr;
    HRESULT hr = S_OK;
    {
        std::unique_lock stateLock(state->mutex);
        if (!state->made.wait_for(stateLock, options_.streamWait, [&] { return state->done; })) {
            state->abandoned = true;
            DW_ERROR("the stream of file %d was not made in time", filePosition);
            return RPC_E_TIMEOUT;
        }
        package = std::exchange(state->package, nullptr);
        hr = state->result;
    }
    if (hr != S_OK || package == nullptr) {
        DW_ERROR("the stream of file %d could not be made: 0x%08X", filePosition, static_cast<unsigned>(hr));
        if (package != nullptr) package->Release();
        return hr != S_OK ? hr : E_FAIL;
    }
    hr = getInterfaceAndReleaseStream(package, IID_IStream, reinterpret_cast<void**>(out));
    if (hr != S_OK || *out == nullptr) return hr != S_OK ? hr : E_FAIL;
    return S_OK;
}

HRESULT SdkDataObject::GetDataHere(const FORMATETC*, STGMEDIUM*) { return E_NOTIMPL; }

HRESULT SdkDataObject::QueryGetData(const FORMATETC* format) {
    if (format == nullptr) return E_INVALIDARG;
    if ((format->dwAspect & DVASPECT_CONTENT) == 0) return DV_E_DVASPECT;
    std::lock_guard lock(mutex_);
    HRESULT answer = DV_E_TYMED;
    for (const Entry& e : formats_) {
        if ((e.format.tymed & format->tymed) != 0) {
            if (e.format.cfFormat == format->cfFormat) return S_OK;
            answer = DV_E_CLIPFORMAT;
        } else {
            answer = DV_E_TYMED;
        }
    }
    return answer;
}

HRESULT SdkDataObject::GetCanonicalFormatEtc(const FORMATETC*, FORMATETC*) { return E_NOTIMPL; }

HRESULT SdkDataObject::SetData(const FORMATETC* format, STGMEDIUM* medium, BOOL release) {
    if (format == nullptr || medium == nullptr) return E_INVALIDARG;
    if (format->tymed != medium->tymed) return E_FAIL;
    if (format->cfFormat == registerClipboardFormat(CFSTR_DROPDESCRIPTION)) return E_FAIL;
    Entry entry;
    entry.format = *format;
    entry.format.ptd = nullptr;
    if (release == TRUE) {
        entry.medium = *medium;  // the object takes the medium over
    } else {
        entry.medium = STGMEDIUM{};
        const HRESULT hr = copyMedium(&*entry.medium, medium, format);
        if (hr != S_OK) return hr;
    }
    std::lock_guard lock(mutex_);
    formats_.push_back(std::move(entry));
    return S_OK;
}

HRESULT SdkDataObject::EnumFormatEtc(std::uint32_t direction, IEnumFORMATETC** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    if (direction != DATADIR_GET) return E_NOTIMPL;
    std::vector<FORMATETC> copies;
    {
        std::lock_guard lock(mutex_);
        copies.reserve(formats_.size());
        for (const Entry& e : formats_) copies.push_back(e.format);
    }
    return createStdEnumFormatEtc(copies, out);
}

HRESULT SdkDataObject::DAdvise(const FORMATETC*, std::uint32_t, IUnknown*, std::uint32_t*) { return E_NOTIMPL; }
HRESULT SdkDataObject::DUnadvise(std::uint32_t) { return E_NOTIMPL; }
HRESULT SdkDataObject::EnumDAdvise(IUnknown**) { return E_NOTIMPL; }

// ---- IDataObjectAsyncCapability ----

HRESULT SdkDataObject::SetAsyncMode(VARIANT_BOOL async) {
    asyncMode_.store(async == VARIANT_TRUE);
    return S_OK;
}

HRESULT SdkDataObject::GetAsyncMode(VARIANT_BOOL* async) {
    if (async == nullptr) return E_INVALIDARG;
    *async = asyncMode_.load() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT SdkDataObject::StartOperation(IBindCtx*) {
    inOperation_.store(true);
    operationStarted_.store(true);
    DW_INFO("StartOperation");
    DW_INFO("StartOperation pid:%d threadId:%d", processId(), threadId());
    if (onStart_) onStart_(this);
    return S_OK;
}

HRESULT SdkDataObject::InOperation(VARIANT_BOOL* inOperation) {
    if (inOperation == nullptr) return E_INVALIDARG;
    *inOperation = inOperation_.load() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT SdkDataObject::EndOperation(HRESULT, IBindCtx*, std::uint32_t) {
    // The end callback drops the drag's own reference: this call keeps the object alive to its end.
    AddRef();
    DW_INFO("EndOperation");
    DW_INFO("EndOperation pid:%d threadId:%d", processId(), threadId());
    if (onEnd_) onEnd_(this);
    inOperation_.store(false);
    Release();
    return S_OK;
}

}  // namespace dropwell
