#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com_stream.h"

// OLE data transfer as the drag-and-drop code uses it: formats and storage media, the data-object,
// asynchronous-capability and drop-source interfaces, global memory blocks, the clipboard-format
// table, and the shell's file formats with their exact byte layouts. The interfaces keep the
// system's operations, slot order and result codes; objects are reference counted and found
// through QueryInterface. Objects are free-threaded: an interface pointer may be used from any
// thread, so "marshalling" one to another thread only hands the pointer over.
namespace platform::com {

// ---- result codes ----
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
inline constexpr HRESULT DV_E_FORMATETC = static_cast<HRESULT>(0x80040064);
inline constexpr HRESULT DV_E_LINDEX = static_cast<HRESULT>(0x80040068);
inline constexpr HRESULT DV_E_TYMED = static_cast<HRESULT>(0x80040069);
inline constexpr HRESULT DV_E_CLIPFORMAT = static_cast<HRESULT>(0x8004006A);
inline constexpr HRESULT DV_E_DVASPECT = static_cast<HRESULT>(0x8004006B);
inline constexpr HRESULT OLE_E_ADVISENOTSUPPORTED = static_cast<HRESULT>(0x80040003);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
inline constexpr HRESULT RPC_E_TIMEOUT = static_cast<HRESULT>(0x8001011F);
inline constexpr HRESULT DRAGDROP_S_DROP = 0x00040100;
inline constexpr HRESULT DRAGDROP_S_CANCEL = 0x00040101;
inline constexpr HRESULT DRAGDROP_S_USEDEFAULTCURSORS = 0x00040102;

// ---- identifiers ----
inline constexpr Guid IID_IDataObject = *Guid::parse("0000010E-0000-0000-C000-000000000046");
inline constexpr Guid IID_IEnumFORMATETC = *Guid::parse("00000103-0000-0000-C000-000000000046");
inline constexpr Guid IID_IDropSource = *Guid::parse("00000121-0000-0000-C000-000000000046");
inline constexpr Guid IID_IDropSourceNotify = *Guid::parse("0000012B-0000-0000-C000-000000000046");
inline constexpr Guid IID_IDataObjectAsyncCapability = *Guid::parse("3D8B0590-F691-11D2-8EA9-006097DF5BD4");

// ---- flags and small types ----
using CLIPFORMAT = std::uint16_t;
inline constexpr CLIPFORMAT CF_UNICODETEXT = 13;
inline constexpr CLIPFORMAT CF_HDROP = 15;

inline constexpr std::uint32_t TYMED_NULL = 0;
inline constexpr std::uint32_t TYMED_HGLOBAL = 1;
inline constexpr std::uint32_t TYMED_FILE = 2;
inline constexpr std::uint32_t TYMED_ISTREAM = 4;
inline constexpr std::uint32_t TYMED_ISTORAGE = 8;
inline constexpr std::uint32_t TYMED_GDI = 16;
inline constexpr std::uint32_t TYMED_MFPICT = 32;
inline constexpr std::uint32_t TYMED_ENHMF = 64;

inline constexpr std::uint32_t DVASPECT_CONTENT = 1;
inline constexpr std::uint32_t DATADIR_GET = 1;
inline constexpr std::uint32_t DATADIR_SET = 2;

inline constexpr std::uint32_t DROPEFFECT_NONE = 0;
inline constexpr std::uint32_t DROPEFFECT_COPY = 1;
inline constexpr std::uint32_t DROPEFFECT_MOVE = 2;
inline constexpr std::uint32_t DROPEFFECT_LINK = 4;

inline constexpr std::uint32_t MK_LBUTTON = 0x0001;

using BOOL = std::int32_t;
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
using VARIANT_BOOL = std::int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// ---- global memory ----
// A block of exactly the size asked for. GMEM_FIXED and GMEM_MOVEABLE behave alike here (nothing
// moves); GMEM_ZEROINIT fills it with zeros.
struct GlobalBlock;
using HGLOBAL = GlobalBlock*;
inline constexpr std::uint32_t GMEM_FIXED = 0x0000;
inline constexpr std::uint32_t GMEM_MOVEABLE = 0x0002;
inline constexpr std::uint32_t GMEM_ZEROINIT = 0x0040;

// nullptr when the memory cannot be had (or bytes is above globalAllocLimit()).
HGLOBAL globalAlloc(std::uint32_t flags, std::size_t bytes);
// The block's bytes (nullptr for no block); every lock is matched by an unlock.
void* globalLock(HGLOBAL block);
bool globalUnlock(HGLOBAL block);
std::size_t globalSize(HGLOBAL block);
// Frees the block; returns nullptr as the system's call does on success.
HGLOBAL globalFree(HGLOBAL block);
// The largest block globalAlloc hands out (1 GiB); a larger request fails as an exhausted heap does.
std::size_t globalAllocLimit();

// ---- formats and media ----
struct FORMATETC {
    CLIPFORMAT cfFormat = 0;
    void* ptd = nullptr;  // target device; always none here
    std::uint32_t dwAspect = DVASPECT_CONTENT;
    std::int32_t lindex = -1;
    std::uint32_t tymed = TYMED_NULL;
};

// STGMEDIUM: what the medium holds depends on tymed. hGlobal serves every handle kind (HGLOBAL,
// FILE, GDI, MFPICT, ENHMF); pstm and pstg the interface kinds. pUnkForRelease, when set, owns the
// medium: releasing the medium releases it instead of freeing the contents.
struct STGMEDIUM {
    std::uint32_t tymed = TYMED_NULL;
    HGLOBAL hGlobal = nullptr;
    IStream* pstm = nullptr;
    IUnknown* pstg = nullptr;
    IUnknown* pUnkForRelease = nullptr;
};

// Frees what the medium holds (or releases its owner) and empties it.
void releaseStgMedium(STGMEDIUM* medium);
// A copy of a handle's contents (OleDuplicateData); nullptr when there is nothing to copy.
HGLOBAL oleDuplicateData(HGLOBAL source, CLIPFORMAT format, std::uint32_t flags);

// The process's table of registered formats (RegisterClipboardFormatA): the same name (compared
// without ASCII case, as the system does) always gives the same number, from 0xC000 up; 0 for an
// empty name. At most 0x3FFF names; later ones get 0.
CLIPFORMAT registerClipboardFormat(std::string_view name);
// The registered name of a format (GetClipboardFormatNameA): the name as first registered, cut to
// bufferSize - 1 bytes; nullopt for a standard or unknown format.
std::optional<std::string> clipboardFormatName(CLIPFORMAT format, std::size_t bufferSize = 256);

// ---- interfaces ----
class IEnumFORMATETC : public IUnknown {
public:
    virtual HRESULT Next(std::uint32_t count, FORMATETC* out, std::uint32_t* fetched) = 0;
    virtual HRESULT Skip(std::uint32_t count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumFORMATETC** out) = 0;
};

// SHCreateStdEnumFmtEtc: an enumerator over copies of the formats (reference count 1).
HRESULT createStdEnumFormatEtc(const std::vector<FORMATETC>& formats, IEnumFORMATETC** out);

class IDataObject : public IUnknown {
public:
    virtual HRESULT GetData(const FORMATETC* format, STGMEDIUM* medium) = 0;
    virtual HRESULT GetDataHere(const FORMATETC* format, STGMEDIUM* medium) = 0;
    virtual HRESULT QueryGetData(const FORMATETC* format) = 0;
    virtual HRESULT GetCanonicalFormatEtc(const FORMATETC* in, FORMATETC* out) = 0;
    virtual HRESULT SetData(const FORMATETC* format, STGMEDIUM* medium, BOOL release) = 0;
    virtual HRESULT EnumFormatEtc(std::uint32_t direction, IEnumFORMATETC** out) = 0;
    virtual HRESULT DAdvise(const FORMATETC* format, std::uint32_t flags, IUnknown* sink, std::uint32_t* connection) = 0;
    virtual HRESULT DUnadvise(std::uint32_t connection) = 0;
    virtual HRESULT EnumDAdvise(IUnknown** out) = 0;
};

// The bind context of the asynchronous operations; never used, always null.
class IBindCtx;

class IDataObjectAsyncCapability : public IUnknown {
public:
    virtual HRESULT SetAsyncMode(VARIANT_BOOL async) = 0;
    virtual HRESULT GetAsyncMode(VARIANT_BOOL* async) = 0;
    virtual HRESULT StartOperation(IBindCtx* reserved) = 0;
    virtual HRESULT InOperation(VARIANT_BOOL* inOperation) = 0;
    virtual HRESULT EndOperation(HRESULT result, IBindCtx* reserved, std::uint32_t effects) = 0;
};

class IDropSource : public IUnknown {
public:
    virtual HRESULT QueryContinueDrag(BOOL escapePressed, std::uint32_t keyState) = 0;
    virtual HRESULT GiveFeedback(std::uint32_t effect) = 0;
};

// A window of the desktop. Windows belong to the desktop that made them (IDesktop) and live as
// long as it does.
struct Window;
using HWND = Window*;

class IDropSourceNotify : public IUnknown {
public:
    virtual HRESULT DragEnterTarget(HWND target) = 0;
    virtual HRESULT DragLeaveTarget() = 0;
};

// ---- apartments and marshalling ----
// OleInitialize / OleUninitialize: counted per thread. The first initialisation of a thread
// answers S_OK, later ones S_FALSE; a drag needs an initialised thread.
HRESULT oleInitialize();
void oleUninitialize();
bool oleInitialized();

// CoMarshalInterThreadInterfaceInStream / CoGetInterfaceAndReleaseStream. The package holds one
// reference to the object until it is unmarshalled (or released unread).
HRESULT marshalInterThreadInterface(const Guid& iid, IUnknown* object, IStream** package);
HRESULT getInterfaceAndReleaseStream(IStream* package, const Guid& iid, void** out);

// ---- the shell's file formats ----
inline constexpr std::string_view CFSTR_FILEDESCRIPTORA = "FileGroupDescriptor";
inline constexpr std::string_view CFSTR_FILEDESCRIPTORW = "FileGroupDescriptorW";
inline constexpr std::string_view CFSTR_FILECONTENTS = "FileContents";
inline constexpr std::string_view CFSTR_DROPDESCRIPTION = "DropDescription";

inline constexpr std::uint32_t FD_CREATETIME = 0x00000008;
inline constexpr std::uint32_t FD_WRITESTIME = 0x00000020;
inline constexpr std::uint32_t FD_FILESIZE = 0x00000040;

// FILETIME: 100-nanosecond intervals since 1601-01-01 UTC.
struct FILETIME {
    std::uint32_t dwLowDateTime = 0;
    std::uint32_t dwHighDateTime = 0;
};
// Milliseconds since 1970-01-01 UTC as a FILETIME.
FILETIME fileTimeFromUnixMs(std::int64_t ms);

inline constexpr std::size_t kMaxPathA = 260;

// FILEDESCRIPTORA, 332 bytes: dwFlags, clsid (16), sizel (8), pointl (8), dwFileAttributes,
// ftCreationTime, ftLastAccessTime, ftLastWriteTime, nFileSizeHigh, nFileSizeLow, cFileName[260].
struct FILEDESCRIPTORA {
    std::uint32_t dwFlags = 0;
    std::uint8_t clsid[16] = {};
    std::int32_t sizel[2] = {};
    std::int32_t pointl[2] = {};
    std::uint32_t dwFileAttributes = 0;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    std::uint32_t nFileSizeHigh = 0;
    std::uint32_t nFileSizeLow = 0;
    std::string cFileName;  // ANSI, at most 259 bytes (it is stored NUL-padded in 260)
};
inline constexpr std::size_t kFileDescriptorASize = 332;
// FILEGROUPDESCRIPTORA: cItems (4 bytes), then cItems descriptors.
inline constexpr std::size_t fileGroupDescriptorASize(std::size_t items) { return 4 + kFileDescriptorASize * items; }

// The block's bytes, little-endian, exactly fileGroupDescriptorASize(n) long. A name of 260 bytes
// or more does not fit: nullopt.
std::optional<std::vector<std::uint8_t>> encodeFileGroupDescriptorA(const std::vector<FILEDESCRIPTORA>& files);
// Reads a block; nullopt when it is shorter than its count says or a name has no NUL.
std::optional<std::vector<FILEDESCRIPTORA>> decodeFileGroupDescriptorA(const std::uint8_t* data, std::size_t size);

// FILEDESCRIPTORW, 592 bytes: the same fields, then cFileName as 260 UTF-16 units. Here the name is
// kept as UTF-8; the other fields are those of the ANSI form.
struct FILEDESCRIPTORW : FILEDESCRIPTORA {};
inline constexpr std::size_t kFileDescriptorWSize = 592;
// FILEGROUPDESCRIPTORW: cItems (4 bytes), then cItems descriptors.
inline constexpr std::size_t fileGroupDescriptorWSize(std::size_t items) { return 4 + kFileDescriptorWSize * items; }
// The block's bytes, little-endian, exactly fileGroupDescriptorWSize(n) long. A name of 260 UTF-16
// units or more does not fit (nor does one that is not UTF-8): nullopt.
std::optional<std::vector<std::uint8_t>> encodeFileGroupDescriptorW(const std::vector<FILEDESCRIPTORW>& files);
// Reads a block; nullopt when it is shorter than its count says or a name has no NUL.
std::optional<std::vector<FILEDESCRIPTORW>> decodeFileGroupDescriptorW(const std::uint8_t* data, std::size_t size);

// DROPFILES (20 bytes: pFiles, pt.x, pt.y, fNC, fWide) followed by the file list.
struct DROPFILES {
    std::uint32_t pFiles = 20;
    std::int32_t ptX = 0;
    std::int32_t ptY = 0;
    BOOL fNC = FALSE;
    BOOL fWide = FALSE;
};
inline constexpr std::size_t kDropFilesSize = 20;
// The ANSI list: each path followed by a NUL, then one more NUL.
std::vector<std::uint8_t> encodeDropFilesA(const DROPFILES& header, const std::vector<std::string>& paths);
// The wide list (header.fWide is written TRUE): each UTF-8 path as UTF-16 followed by a NUL unit,
// then one more NUL unit.
std::vector<std::uint8_t> encodeDropFilesW(DROPFILES header, const std::vector<std::string>& utf8Paths);
struct DropFileList {
    DROPFILES header;
    std::vector<std::string> paths;  // ANSI bytes, or UTF-8 when the list is wide
};
// Reads a CF_HDROP block (ANSI or wide); nullopt when the header or the list runs past its end.
std::optional<DropFileList> decodeDropFiles(const std::uint8_t* data, std::size_t size);

}  // namespace platform::com
