#include "platform/ole.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "platform/com_object.h"
#include "platform/utf.h"

namespace platform::com {

// ---- global memory ----

struct GlobalBlock {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    std::atomic<int> locks{0};
};

namespace {
constexpr std::size_t kGlobalLimit = std::size_t{1} << 30;
}

std::size_t globalAllocLimit() { return kGlobalLimit; }

HGLOBAL globalAlloc(std::uint32_t flags, std::size_t bytes) {
    if (bytes > kGlobalLimit) return nullptr;
    auto* block = new (std::nothrow) GlobalBlock();
    if (block == nullptr) return nullptr;
    // At least one byte, so that an empty block still has an address to lock.
    const std::size_t room = std::max<std::size_t>(bytes, 1);
    block->bytes.reset((flags & GMEM_ZEROINIT) != 0 ? new (std::nothrow) std::uint8_t[room]()
                                                    : new (std::nothrow) std::uint8_t[room]);
    if (!block->bytes) {
        delete block;
        return nullptr;
    }
    block->size = bytes;
    return block;
}

void* globalLock(HGLOBAL block) {
    if (block == nullptr) return nullptr;
    ++block->locks;
    return block->bytes.get();
}

bool globalUnlock(HGLOBAL block) {
    if (block == nullptr) return false;
    int locks = block->locks.load();
    while (locks > 0 && !block->locks.compare_exchange_weak(locks, locks - 1)) {
    }
    return locks - 1 > 0;
}

std::size_t globalSize(HGLOBAL block) { return block != nullptr ? block->size : 0; }

HGLOBAL globalFree(HGLOBAL block) {
    delete block;
    return nullptr;
}

// ---- media ----

void releaseStgMedium(STGMEDIUM* medium) {
    if (medium == nullptr) return;
    if (medium->pUnkForRelease != nullptr) {
        medium->pUnkForRelease->Release();
    } else {
        switch (medium->tymed) {
            case TYMED_HGLOBAL:
            case TYMED_FILE:
            case TYMED_GDI:
            case TYMED_MFPICT:
            case TYMED_ENHMF: globalFree(medium->hGlobal); break;
            case TYMED_ISTREAM:
                if (medium->pstm != nullptr) medium->pstm->Release();
                break;
            case TYMED_ISTORAGE:
                if (medium->pstg != nullptr) medium->pstg->Release();
                break;
            default: break;
        }
    }
    *medium = STGMEDIUM{};
}

HGLOBAL oleDuplicateData(HGLOBAL source, CLIPFORMAT, std::uint32_t) {
    if (source == nullptr) return nullptr;
    HGLOBAL copy = globalAlloc(GMEM_MOVEABLE, source->size);
    if (copy == nullptr) return nullptr;
    if (source->size > 0) std::memcpy(copy->bytes.get(), source->bytes.get(), source->size);
    return copy;
}

// ---- registered formats ----

namespace {

constexpr CLIPFORMAT kFirstRegistered = 0xC000;

struct FormatTable {
    std::mutex mutex;
    std::vector<std::string> names;  // index + 0xC000 is the format
};

// Process-wide, as the system's atom table is; never freed, so a late caller finds it intact.
FormatTable& formatTable() {
    static auto* t = new FormatTable();
    return *t;
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

CLIPFORMAT registerClipboardFormat(std::string_view name) {
    if (name.empty()) return 0;
    FormatTable& t = formatTable();
    std::lock_guard lock(t.mutex);
    for (std::size_t i = 0; i < t.names.size(); ++i) {
        if (sameName(t.names[i], name)) return static_cast<CLIPFORMAT>(kFirstRegistered + i);
    }
    if (t.names.size() >= 0x3FFF) return 0;
    t.names.emplace_back(name);
    return static_cast<CLIPFORMAT>(kFirstRegistered + t.names.size() - 1);
}

std::optional<std::string> clipboardFormatName(CLIPFORMAT format, std::size_t bufferSize) {
    if (format < kFirstRegistered || bufferSize == 0) return std::nullopt;
    FormatTable& t = formatTable();
    std::lock_guard lock(t.mutex);
    const std::size_t i = format - kFirstRegistered;
    if (i >= t.names.size()) return std::nullopt;
    return t.names[i].substr(0, bufferSize - 1);
}

// ---- enumerator ----

namespace {

class FormatEnumerator final : public RefCounted<IEnumFORMATETC> {
public:
    FormatEnumerator(std::vector<FORMATETC> formats, std::size_t at) : formats_(std::move(formats)), at_(at) {}

    HRESULT QueryInterface(const Guid& iid, void** out) override {
        return answerQuery<IEnumFORMATETC>(this, iid, out, {IID_IEnumFORMATETC});
    }

    HRESULT Next(std::uint32_t count, FORMATETC* out, std::uint32_t* fetched) override {
        if (out == nullptr || (count > 1 && fetched == nullptr)) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        std::uint32_t n = 0;
        while (n < count && at_ < formats_.size()) out[n++] = formats_[at_++];
        if (fetched != nullptr) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(std::uint32_t count) override {
        std::lock_guard lock(mutex_);
        const std::size_t left = formats_.size() - at_;
        at_ += std::min<std::size_t>(count, left);
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        std::lock_guard lock(mutex_);
        at_ = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumFORMATETC** out) override {
        if (out == nullptr) return E_POINTER;
        std::lock_guard lock(mutex_);
        *out = new (std::nothrow) FormatEnumerator(formats_, at_);
        return *out != nullptr ? S_OK : E_OUTOFMEMORY;
    }

private:
    ~FormatEnumerator() override = default;

    std::mutex mutex_;
    const std::vector<FORMATETC> formats_;
    std::size_t at_;
};

}  // namespace

HRESULT createStdEnumFormatEtc(const std::vector<FORMATETC>& formats, IEnumFORMATETC** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = new (std::nothrow) FormatEnumerator(formats, 0);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// ---- apartments and marshalling ----

namespace {

thread_local int tOleInits = 0;

// The marshalled form of an interface: holds one reference until unmarshalled. It is a stream
// only so that it travels as the system's package does; it carries no bytes.
class MarshalPackage final : public RefCounted<IStream> {
public:
    explicit MarshalPackage(IUnknown* object) : object_(object) { object_->AddRef(); }

    HRESULT QueryInterface(const Guid& iid, void** out) override {
        return answerQuery<IStream>(this, iid, out, {IID_IStream});
    }
    HRESULT Read(void*, std::uint32_t, std::uint32_t* readCount) override {
        if (readCount != nullptr) *readCount = 0;
        return S_FALSE;
    }
    HRESULT Write(const void*, std::uint32_t, std::uint32_t*) override { return STG_E_ACCESSDENIED; }
    HRESULT Seek(std::int64_t, SeekOrigin, std::uint64_t* pos) override {
        if (pos != nullptr) *pos = 0;
        return S_OK;
    }
    HRESULT SetSize(std::uint64_t) override { return STG_E_ACCESSDENIED; }
    HRESULT CopyTo(IStream*, std::uint64_t, std::uint64_t*, std::uint64_t*) override { return E_NOTIMPL; }
    HRESULT Commit(std::uint32_t) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(std::uint64_t, std::uint64_t, std::uint32_t) override { return STG_E_INVALIDFUNCTION; }
    HRESULT UnlockRegion(std::uint64_t, std::uint64_t, std::uint32_t) override { return STG_E_INVALIDFUNCTION; }
    HRESULT Stat(StreamStat* stat, std::uint32_t) override {
        if (stat == nullptr) return STG_E_INVALIDPOINTER;
        *stat = StreamStat{};
        return S_OK;
    }
    HRESULT Clone(IStream** clone) override {
        if (clone != nullptr) *clone = nullptr;
        return E_NOTIMPL;
    }

    // Hands the object over once; later calls find nothing.
    HRESULT take(const Guid& iid, void** out) {
        IUnknown* object = nullptr;
        {
            std::lock_guard lock(mutex_);
            object = std::exchange(object_, nullptr);
        }
        if (object == nullptr) return E_UNEXPECTED;
        const HRESULT hr = object->QueryInterface(iid, out);
        object->Release();
        return hr;
    }

private:
    ~MarshalPackage() override {
        if (object_ != nullptr) object_->Release();
    }

    std::mutex mutex_;
    IUnknown* object_;
};

}  // namespace

HRESULT oleInitialize() { return tOleInits++ == 0 ? S_OK : S_FALSE; }

void oleUninitialize() {
    if (tOleInits > 0) --tOleInits;
}

bool oleInitialized() { return tOleInits > 0; }

HRESULT marshalInterThreadInterface(const Guid& iid, IUnknown* object, IStream** package) {
    if (package == nullptr) return E_INVALIDARG;
    *package = nullptr;
    if (object == nullptr) return E_INVALIDARG;
    void* probe = nullptr;
    if (object->QueryInterface(iid, &probe) != S_OK) return E_NOINTERFACE;
    static_cast<IUnknown*>(probe)->Release();
    *package = new (std::nothrow) MarshalPackage(object);
    return *package != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT getInterfaceAndReleaseStream(IStream* package, const Guid& iid, void** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    auto* p = dynamic_cast<MarshalPackage*>(package);
    if (p == nullptr) return E_INVALIDARG;
    const HRESULT hr = p->take(iid, out);
    p->Release();
    return hr;
}

// ---- shell formats ----

namespace {

void put32(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
    at[2] = static_cast<std::uint8_t>(v >> 16);
    at[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t get32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void putTime(std::uint8_t* at, const FILETIME& t) {
    put32(at, t.dwLowDateTime);
    put32(at + 4, t.dwHighDateTime);
}

FILETIME getTime(const std::uint8_t* at) { return FILETIME{get32(at), get32(at + 4)}; }

// Offsets inside FILEDESCRIPTORA.
constexpr std::size_t kFlags = 0, kClsid = 4, kSizel = 20, kPointl = 28, kAttributes = 36, kCreation = 40,
                      kAccess = 48, kWrite = 56, kSizeHigh = 64, kSizeLow = 68, kName = 72;

}  // namespace

FILETIME fileTimeFromUnixMs(std::int64_t ms) {
    // 11644473600000 ms from 1601-01-01 to 1970-01-01; 10000 intervals of 100 ns per ms.
    const auto ticks = static_cast<std::uint64_t>((ms + 11644473600000LL) * 10000LL);
    return FILETIME{static_cast<std::uint32_t>(ticks), static_cast<std::uint32_t>(ticks >> 32)};
}

namespace {

// The fields every file descriptor has before its name (72 bytes).
void putDescriptorFields(std::uint8_t* d, const FILEDESCRIPTORA& f) {
    put32(d + kFlags, f.dwFlags);
    std::memcpy(d + kClsid, f.clsid, sizeof(f.clsid));
    put32(d + kSizel, static_cast<std::uint32_t>(f.sizel[0]));
    put32(d + kSizel + 4, static_cast<std::uint32_t>(f.sizel[1]));
    put32(d + kPointl, static_cast<std::uint32_t>(f.pointl[0]));
    put32(d + kPointl + 4, static_cast<std::uint32_t>(f.pointl[1]));
    put32(d + kAttributes, f.dwFileAttributes);
    putTime(d + kCreation, f.ftCreationTime);
    putTime(d + kAccess, f.ftLastAccessTime);
    putTime(d + kWrite, f.ftLastWriteTime);
    put32(d + kSizeHigh, f.nFileSizeHigh);
    put32(d + kSizeLow, f.nFileSizeLow);
}

void getDescriptorFields(const std::uint8_t* d, FILEDESCRIPTORA& f) {
    f.dwFlags = get32(d + kFlags);
    std::memcpy(f.clsid, d + kClsid, sizeof(f.clsid));
    f.sizel[0] = static_cast<std::int32_t>(get32(d + kSizel));
    f.sizel[1] = static_cast<std::int32_t>(get32(d + kSizel + 4));
    f.pointl[0] = static_cast<std::int32_t>(get32(d + kPointl));
    f.pointl[1] = static_cast<std::int32_t>(get32(d + kPointl + 4));
    f.dwFileAttributes = get32(d + kAttributes);
    f.ftCreationTime = getTime(d + kCreation);
    f.ftLastAccessTime = getTime(d + kAccess);
    f.ftLastWriteTime = getTime(d + kWrite);
    f.nFileSizeHigh = get32(d + kSizeHigh);
    f.nFileSizeLow = get32(d + kSizeLow);
}

// The descriptor count of a block of descriptors of `each` bytes; nullopt when the block is
// shorter than its count says.
std::optional<std::size_t> descriptorCount(const std::uint8_t* data, std::size_t size, std::size_t each) {
    if (data == nullptr || size < 4) return std::nullopt;
    const std::size_t count = get32(data);
    if (count > (size - 4) / each) return std::nullopt;
    return count;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encodeFileGroupDescriptorA(const std::vector<FILEDESCRIPTORA>& files) {
    std::vector<std::uint8_t> out(fileGroupDescriptorASize(files.size()), 0);
    put32(out.data(), static_cast<std::uint32_t>(files.size()));
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FILEDESCRIPTORA& f = files[i];
        if (f.cFileName.size() >= kMaxPathA) return std::nullopt;
        std::uint8_t* d = out.data() + 4 + i * kFileDescriptorASize;
        putDescriptorFields(d, f);
        std::memcpy(d + kName, f.cFileName.data(), f.cFileName.size());
    }
    return out;
}

std::optional<std::vector<FILEDESCRIPTORA>> decodeFileGroupDescriptorA(const std::uint8_t* data, std::size_t size) {
    const auto count = descriptorCount(data, size, kFileDescriptorASize);
    if (!count) return std::nullopt;
    std::vector<FILEDESCRIPTORA> files(*count);
    for (std::size_t i = 0; i < *count; ++i) {
        const std::uint8_t* d = data + 4 + i * kFileDescriptorASize;
        FILEDESCRIPTORA& f = files[i];
        getDescriptorFields(d, f);
        const auto* name = reinterpret_cast<const char*>(d + kName);
        const void* nul = std::memchr(name, 0, kMaxPathA);
        if (nul == nullptr) return std::nullopt;
        f.cFileName.assign(name, static_cast<const char*>(nul));
    }
    return files;
}

std::optional<std::vector<std::uint8_t>> encodeFileGroupDescriptorW(const std::vector<FILEDESCRIPTORW>& files) {
    std::vector<std::uint8_t> out(fileGroupDescriptorWSize(files.size()), 0);
    put32(out.data(), static_cast<std::uint32_t>(files.size()));
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FILEDESCRIPTORW& f = files[i];
        const auto name = platform::utf::utf8ToUtf16(f.cFileName);
        if (!name || name->size() >= kMaxPathA) return std::nullopt;
        std::uint8_t* d = out.data() + 4 + i * kFileDescriptorWSize;
        putDescriptorFields(d, f);
        for (std::size_t k = 0; k < name->size(); ++k) {
            d[kName + 2 * k] = static_cast<std::uint8_t>((*name)[k] & 0xff);
            d[kName + 2 * k + 1] = static_cast<std::uint8_t>((*name)[k] >> 8);
        }
    }
    return out;
}

std::optional<std::vector<FILEDESCRIPTORW>> decodeFileGroupDescriptorW(const std::uint8_t* data, std::size_t size) {
    const auto count = descriptorCount(data, size, kFileDescriptorWSize);
    if (!count) return std::nullopt;
    std::vector<FILEDESCRIPTORW> files(*count);
    for (std::size_t i = 0; i < *count; ++i) {
        const std::uint8_t* d = data + 4 + i * kFileDescriptorWSize;
        FILEDESCRIPTORW& f = files[i];
        getDescriptorFields(d, f);
        std::u16string name;
        for (std::size_t k = 0;; ++k) {
            if (k == kMaxPathA) return std::nullopt;
            const auto unit = static_cast<char16_t>(d[kName + 2 * k] | d[kName + 2 * k + 1] << 8);
            if (unit == 0) break;
            name.push_back(unit);
        }
        f.cFileName = platform::utf::utf16ToUtf8Lossy(name);
    }
    return files;
}

namespace {

void putDropFilesHeader(std::uint8_t* out, const DROPFILES& header) {
    put32(out, header.pFiles);
    put32(out + 4, static_cast<std::uint32_t>(header.ptX));
    put32(out + 8, static_cast<std::uint32_t>(header.ptY));
    put32(out + 12, static_cast<std::uint32_t>(header.fNC));
    put32(out + 16, static_cast<std::uint32_t>(header.fWide));
}

}  // namespace

std::vector<std::uint8_t> encodeDropFilesA(const DROPFILES& header, const std::vector<std::string>& paths) {
    std::size_t listBytes = 1;
    for (const auto& p : paths) listBytes += p.size() + 1;
    std::vector<std::uint8_t> out(kDropFilesSize + listBytes, 0);
    putDropFilesHeader(out.data(), header);
    std::size_t at = kDropFilesSize;
    for (const auto& p : paths) {
        std::memcpy(out.data() + at, p.data(), p.size());
        at += p.size() + 1;
    }
    return out;
}

std::vector<std::uint8_t> encodeDropFilesW(DROPFILES header, const std::vector<std::string>& utf8Paths) {
    header.fWide = TRUE;
    std::vector<std::uint8_t> out(kDropFilesSize, 0);
    putDropFilesHeader(out.data(), header);
    for (const auto& p : utf8Paths) {
        for (const char16_t unit : platform::utf::utf8ToUtf16Lossy(p)) {
            out.push_back(static_cast<std::uint8_t>(unit & 0xff));
            out.push_back(static_cast<std::uint8_t>(unit >> 8));
        }
        out.insert(out.end(), {0, 0});
    }
    out.insert(out.end(), {0, 0});
    return out;
}

std::optional<DropFileList> decodeDropFiles(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < kDropFilesSize) return std::nullopt;
    DropFileList list;
    list.header.pFiles = get32(data);
    list.header.ptX = static_cast<std::int32_t>(get32(data + 4));
    list.header.ptY = static_cast<std::int32_t>(get32(data + 8));
    list.header.fNC = static_cast<BOOL>(get32(data + 12));
    list.header.fWide = static_cast<BOOL>(get32(data + 16));
    if (list.header.pFiles < kDropFilesSize || list.header.pFiles > size) return std::nullopt;
    std::size_t at = list.header.pFiles;
    if (list.header.fWide == FALSE) {
        for (;;) {
            const void* nul = std::memchr(data + at, 0, size - at);
            if (nul == nullptr) return std::nullopt;
            const std::size_t end = static_cast<const std::uint8_t*>(nul) - data;
            if (end == at) return list;  // the closing empty entry
            list.paths.emplace_back(reinterpret_cast<const char*>(data + at), end - at);
            at = end + 1;
        }
    }
    for (;;) {
        std::u16string path;
        for (;;) {
            if (at + 2 > size) return std::nullopt;
            const auto unit = static_cast<char16_t>(data[at] | data[at + 1] << 8);
            at += 2;
            if (unit == 0) break;
            path.push_back(unit);
        }
        if (path.empty()) return list;
        list.paths.push_back(platform::utf::utf16ToUtf8Lossy(path));
    }
}

}  // namespace platform::com
