#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class RegHive { LocalMachine, CurrentUser, ClassesRoot, Users };

// Which view of HKLM\SOFTWARE a caller asks for. The 32-bit view maps SOFTWARE\X to
// SOFTWARE\WOW6432Node\X; the 64-bit (native) view leaves paths as they are.
enum class RegView { Native, Wow64_32, Wow64_64 };

enum class RegType : std::uint32_t {
    None = 0,
    String = 1,        // REG_SZ: UTF-16LE, normally with a terminating NUL
    ExpandString = 2,  // REG_EXPAND_SZ
    Binary = 3,        // REG_BINARY
    Dword = 4,         // REG_DWORD: 4 bytes little-endian
    MultiString = 7,   // REG_MULTI_SZ
    Qword = 11,        // REG_QWORD
};

enum class RegStatus {
    Ok,
    NotFound,         // key or value absent
    MoreData,         // the value is larger than the caller's limit; nothing copied
    Corrupt,          // the hive file cannot be read; it is left as it is
    IoError,          // the hive could not be written
    InvalidArgument,  // malformed key path or name
};

const char* toString(RegStatus s);
// The system error code a registry call reports for a status (0 for Ok).
int win32Error(RegStatus s);
const char* toString(RegType t);  // "REG_SZ", ...

struct RegKey {
    RegHive hive = RegHive::LocalMachine;
    std::string path;  // backslash-separated, no hive prefix, e.g. "SOFTWARE\\tarnbox"
    RegView view = RegView::Native;
};

struct RegValue {
    std::string name;  // empty for the key's default value
    RegType type = RegType::None;
    std::vector<std::uint8_t> data;  // raw bytes as stored
};

// The machine's registry: a tree of keys per hive with typed values kept as raw bytes.
// Key and value names compare without regard to ASCII case. Every operation is atomic.
class IRegistry {
public:
    virtual ~IRegistry() = default;
    // Creates the key and any missing parents; Ok when it already exists.
    virtual RegStatus createKey(const RegKey& key) = 0;
    virtual RegStatus keyExists(const RegKey& key) = 0;
    // Deletes the key with all its subkeys and values.
    virtual RegStatus deleteKey(const RegKey& key) = 0;
    // Reads one value. When its data is larger than maxBytes, returns MoreData and leaves out alone.
    virtual RegStatus queryValue(const RegKey& key, std::string_view name, std::size_t maxBytes, RegValue& out) = 0;
    // Writes one value into an existing key (NotFound when the key is missing).
    virtual RegStatus setValue(const RegKey& key, std::string_view name, RegType type,
                               std::span<const std::uint8_t> data) = 0;
    virtual RegStatus deleteValue(const RegKey& key, std::string_view name) = 0;
    virtual RegStatus listValues(const RegKey& key, std::vector<RegValue>& out) = 0;
    virtual RegStatus listSubKeys(const RegKey& key, std::vector<std::string>& out) = 0;
};

// Encodings of typed values.
std::vector<std::uint8_t> regStringBytes(std::string_view utf8);  // UTF-16LE with a terminating NUL
std::vector<std::uint8_t> regDwordBytes(std::uint32_t v);
// Decodes a REG_SZ/REG_EXPAND_SZ payload up to its first NUL; invalid UTF-16 becomes U+FFFD.
std::string regStringFromBytes(std::span<const std::uint8_t> data);
// A REG_DWORD payload of at least 4 bytes.
bool regDwordFromBytes(std::span<const std::uint8_t> data, std::uint32_t& out);

// The path the key has in its hive's file after the view is applied (SOFTWARE\X -> SOFTWARE\WOW6432Node\X).
std::string effectiveRegPath(const RegKey& key);

}  // namespace platform
