#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/guid.h"

// The structured-storage byte stream that drag-and-drop hands to a drop target, and a stream over
// a file (the shell's stream-on-file). Results keep the system's HRESULT values so callers compare
// them as the system's code does.
namespace platform::com {

using HRESULT = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001);
inline constexpr HRESULT STG_E_FILENOTFOUND = static_cast<HRESULT>(0x80030002);
inline constexpr HRESULT STG_E_ACCESSDENIED = static_cast<HRESULT>(0x80030005);
inline constexpr HRESULT STG_E_INVALIDPOINTER = static_cast<HRESULT>(0x80030009);
inline constexpr HRESULT STG_E_SEEKERROR = static_cast<HRESULT>(0x80030019);
inline constexpr HRESULT STG_E_WRITEFAULT = static_cast<HRESULT>(0x8003001D);
inline constexpr HRESULT STG_E_READFAULT = static_cast<HRESULT>(0x8003001E);
inline constexpr HRESULT STG_E_INVALIDPARAMETER = static_cast<HRESULT>(0x80030057);

constexpr bool succeeded(HRESULT hr) { return hr >= 0; }

inline constexpr Guid IID_IUnknown = *Guid::parse("00000000-0000-0000-C000-000000000046");
inline constexpr Guid IID_IStream = *Guid::parse("0000000C-0000-0000-C000-000000000046");

// STGM_* access and creation flags that the file stream understands.
inline constexpr std::uint32_t STGM_READ = 0x0;
inline constexpr std::uint32_t STGM_WRITE = 0x1;
inline constexpr std::uint32_t STGM_READWRITE = 0x2;
inline constexpr std::uint32_t STGM_CREATE = 0x1000;

enum class SeekOrigin : std::uint32_t { Set = 0, Current = 1, End = 2 };  // STREAM_SEEK_*

inline constexpr std::uint32_t STATFLAG_DEFAULT = 0;
inline constexpr std::uint32_t STATFLAG_NONAME = 1;
inline constexpr std::uint32_t STGTY_STREAM = 2;

// STATSTG, with the times as milliseconds since 1970-01-01 UTC.
struct StreamStat {
    std::string name;  // empty with STATFLAG_NONAME
    std::uint32_t type = STGTY_STREAM;
    std::uint64_t size = 0;
    std::int64_t modifiedMs = 0;
    std::int64_t accessedMs = 0;
    std::int64_t createdMs = 0;
    std::uint32_t mode = 0;
};

class IUnknown {
public:
    virtual HRESULT QueryInterface(const Guid& iid, void** out) = 0;
    virtual std::uint32_t AddRef() = 0;
    // Drops one reference; the object is freed at 0. Returns the new count.
    virtual std::uint32_t Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

// IStream, operation for operation. Counts are 32-bit for Read/Write, 64-bit elsewhere.
class IStream : public IUnknown {
public:
    virtual HRESULT Read(void* buffer, std::uint32_t count, std::uint32_t* readCount) = 0;
    virtual HRESULT Write(const void* data, std::uint32_t count, std::uint32_t* written) = 0;
    virtual HRESULT Seek(std::int64_t move, SeekOrigin origin, std::uint64_t* newPosition) = 0;
    virtual HRESULT SetSize(std::uint64_t size) = 0;
    virtual HRESULT CopyTo(IStream* target, std::uint64_t count, std::uint64_t* read, std::uint64_t* written) = 0;
    virtual HRESULT Commit(std::uint32_t flags) = 0;
    virtual HRESULT Revert() = 0;
    virtual HRESULT LockRegion(std::uint64_t offset, std::uint64_t count, std::uint32_t lockType) = 0;
    virtual HRESULT UnlockRegion(std::uint64_t offset, std::uint64_t count, std::uint32_t lockType) = 0;
    virtual HRESULT Stat(StreamStat* stat, std::uint32_t flags) = 0;
    virtual HRESULT Clone(IStream** clone) = 0;
};

// Opens an existing file as a stream (reference count 1) without following a link at its name.
// mode: STGM_READ, STGM_WRITE or STGM_READWRITE, optionally with STGM_CREATE (create or truncate).
// A missing file answers STG_E_FILENOTFOUND, a refused one STG_E_ACCESSDENIED.
HRESULT createStreamOnFile(const std::filesystem::path& path, std::uint32_t mode, IStream** stream);

}  // namespace platform::com
