#include "FileRegistry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <vector>

#include "platform/outside_json.h"
#include "platform/utf.h"

namespace platform {
namespace {

constexpr std::uintmax_t kMaxHiveFileBytes = 64u * 1024 * 1024;

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) { return lowerAscii(a) == lowerAscii(b); }

std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
        if (c == '\\') {
            if (!cur.empty()) parts.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) parts.push_back(std::move(cur));
    return parts;
}

std::string joinPath(const std::vector<std::string>& parts, std::size_t from = 0) {
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (!out.empty()) out.push_back('\\');
        out += parts[i];
    }
    return out;
}

std::string toHex(const std::vector<std::uint8_t>& data) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool fromHex(const std::string& s, std::vector<std::uint8_t>& out) {
    if (s.size() % 2 != 0) return false;
    out.clear();
    out.reserve(s.size() / 2);
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int hi = hexDigit(s[i]);
        const int lo = hexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
    }
    return true;
}

// Identity of a file version: a rename gives a new inode, a rewrite a new mtime or size.
struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp statFile(const std::filesystem::path& p) {
    struct stat st {};
    Stamp s;
    if (::stat(p.c_str(), &st) != 0) return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return s;
}

struct KeyData {
    std::string name;                       // original spelling of the full path
    std::map<std::string, RegValue> values;  // by lower-case name
};

using KeyMap = std::map<std::string, KeyData>;  // by lower-case full path; "" is the hive root

bool parseHive(const std::string& text, KeyMap& keys, std::string& error) {
    nlohmann::json doc = platform::outsidejson::parseOrDiscard(text);
    if (doc.is_discarded()) {
        error = "not valid JSON";
        return false;
    }
    if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array()) {
        error = "no \"keys\" array";
        return false;
    }
    keys.clear();
    for (const auto& k : doc["keys"]) {
        if (!k.is_object() || !k.contains("path") || !k["path"].is_string()) {
            error = "a key without a path";
            return false;
        }
        KeyData kd;
        kd.name = joinPath(splitPath(k["path"].get<std::string>()));
        if (k.contains("values")) {
            if (!k["values"].is_array()) {
                error = "values of '" + kd.name + "' is not an array";
                return false;
            }
            for (const auto& v : k["values"]) {
                if (!v.is_object() || !v.contains("name") || !v["name"].is_string() || !v.contains("type") ||
                    !v["type"].is_number_unsigned() || !v.contains("data") || !v["data"].is_string()) {
                    error = "a malformed value under '" + kd.name + "'";
                    return false;
                }
                RegValue rv;
                rv.name = v["name"].get<std::string>();
                rv.type = static_cast<RegType>(v["type"].get<std::uint32_t>());
                if (!fromHex(v["data"].get<std::string>(), rv.data)) {
                    error = "value '" + rv.name + "' under '" + kd.name + "' has data that is not hex";
                    return false;
                }
                kd.values[lowerAscii(rv.name)] = std::move(rv);
            }
        }
        keys[lowerAscii(kd.name)] = std::move(kd);
    }
    return true;
}

std::string serializeHive(const KeyMap& keys) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& [lower, kd] : keys) {
        if (lower.empty() && kd.values.empty()) continue;
        nlohmann::json values = nlohmann::json::array();
        for (const auto& [lname, v] : kd.values) {
            values.push_back({{"name", v.name}, {"type", static_cast<std::uint32_t>(v.type)}, {"data", toHex(v.data)}});
        }
        arr.push_back({{"path", kd.name}, {"values", std::move(values)}});
    }
    nlohmann::json doc = {{"format", "harbo-registry-hive"}, {"version", 1}, {"keys", std::move(arr)}};
    return doc.dump(1) + "\n";
}

bool writeAll(int fd, const std::string& data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces file with data: temporary file, fsync, rename, fsync of the folder.
bool writeAtomically(const std::filesystem::path& file, const std::string& data, std::string& error) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const std::filesystem::path tmp =
        file.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(rng() % 1000000007ULL);
    // A new name of its own: a link planted at it fails the open (O_EXCL), it is never followed.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + tmp.string() + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
    const int savedErrno = errno;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
        error = "cannot write " + file.string() + ": " + std::strerror(ok ? errno : savedErrno);
        ::unlink(tmp.c_str());
        return false;
    }
    const int dfd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

}  // namespace

struct FileRegistry::Hive {
    std::filesystem::path file;
    std::mutex mutex;
    Stamp stamp;
    bool loaded = false;
    bool corrupt = false;
    KeyMap keys;

    // Brings the cache up to date with the file; false when the file is corrupt.
    bool refresh(const Reporter& reporter) {
        const Stamp now = statFile(file);
        if (loaded && now == stamp) return !corrupt;
        stamp = now;
        loaded = true;
        corrupt = false;
        keys.clear();
        if (!now.exists) return true;
        std::string error;
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        if (ec) {
            error = "cannot read: " + ec.message();
        } else if (size > kMaxHiveFileBytes) {
            error = "larger than " + std::to_string(kMaxHiveFileBytes) + " bytes";
        } else {
            std::ifstream in(file, std::ios::binary);
            std::ostringstream ss;
            ss << in.rdbuf();
            if (!in) {
                error = "cannot read";
            } else {
                parseHive(ss.str(), keys, error);
            }
        }
        if (!error.empty()) {
            corrupt = true;
            keys.clear();
            if (reporter) {
                reporter("registry hive " + file.string() + " is corrupt (" + error +
                         "); it is left as it is and its keys are unavailable until it is repaired");
            }
            return false;
        }
        return true;
    }
};

struct FileRegistry::Located {
    Hive* hive = nullptr;
    std::string path;   // effective path within the hive, original spelling
    std::string lower;  // its lower-case form
};

FileRegistry::FileRegistry(std::filesystem::path dir, std::string currentUser, Reporter reporter)
    : dir_(std::move(dir)), currentUser_(std::move(currentUser)), reporter_(std::move(reporter)) {}

FileRegistry::~FileRegistry() = default;

FileRegistry::Hive& FileRegistry::hiveFor(const std::filesystem::path& file) {
    std::lock_guard lock(hivesMutex_);
    auto& slot = hives_[file];
    if (!slot) {
        slot = std::make_unique<Hive>();
        slot->file = file;
    }
    return *slot;
}

RegStatus FileRegistry::locate(const RegKey& key, Located& out) {
    std::vector<std::string> parts = splitPath(effectiveRegPath(key));
    std::filesystem::path file;
    switch (key.hive) {
        case RegHive::LocalMachine: file = dir_ / "HKLM.json"; break;
        case RegHive::ClassesRoot: file = dir_ / "HKCR.json"; break;
        case RegHive::CurrentUser:
        case RegHive::Users: {
            std::string user = currentUser_;
            if (key.hive == RegHive::Users) {
                if (parts.empty()) return RegStatus::InvalidArgument;
                user = parts.front();
                parts.erase(parts.begin());
            }
            if (user.empty() || user == "." || user == ".." || user.find('/') != std::string::npos ||
                user.find('\0') != std::string::npos) {
                return RegStatus::InvalidArgument;
            }
            file = dir_ / "users" / (lowerAscii(user) + ".json");
            break;
        }
    }
    for (const auto& p : parts) {
        if (p.find('\0') != std::string::npos) return RegStatus::InvalidArgument;
    }
    out.hive = &hiveFor(file);
    out.path = joinPath(parts);
    out.lower = lowerAscii(out.path);
    return RegStatus::Ok;
}

namespace {

// Runs a read-only look at the hive.
template <typename F>
RegStatus readHive(FileRegistry::Hive& h, const FileRegistry::Reporter& reporter, F&& f) {
    std::lock_guard lock(h.mutex);
    if (!h.refresh(reporter)) return RegStatus::Corrupt;
    return f(static_cast<const KeyMap&>(h.keys));
}

// Runs a change of the hive under the cross-process lock and writes it back when f changed it.
template <typename F>
RegStatus writeHive(FileRegistry::Hive& h, const FileRegistry::Reporter& reporter, F&& f) {
    std::lock_guard lock(h.mutex);
    std::error_code ec;
    std::filesystem::create_directories(h.file.parent_path(), ec);
    const std::string lockPath = h.file.string() + ".lock";
    // Never through a link at the lock's name: it would make (or lock) whatever file its maker chose.
    const int lfd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lfd < 0) {
        if (reporter) reporter("cannot open registry lock " + lockPath + ": " + std::strerror(errno));
        return RegStatus::IoError;
    }
    while (::flock(lfd, LOCK_EX) != 0 && errno == EINTR) {
    }
    RegStatus status;
    if (!h.refresh(reporter)) {
        status = RegStatus::Corrupt;
    } else {
        KeyMap copy = h.keys;
        bool changed = false;
        status = f(copy, changed);
        if (status == RegStatus::Ok && changed) {
            std::string error;
            if (writeAtomically(h.file, serializeHive(copy), error)) {
                h.keys = std::move(copy);
                h.stamp = statFile(h.file);
            } else {
                if (reporter) reporter(error);
                status = RegStatus::IoError;
            }
        }
    }
    ::flock(lfd, LOCK_UN);
    ::close(lfd);
    return status;
}

bool keyPresent(const KeyMap& keys, const std::string& lower) { return lower.empty() || keys.count(lower) > 0; }

}  // namespace

RegStatus FileRegistry::createKey(const RegKey& key) {
    Located loc;
    if (auto st = locate(key, loc); st != RegStatus::Ok) return st;
    return writeHive(*loc.hive, reporter_, [&](KeyMap& keys, bool& changed) {
        const auto parts = splitPath(loc.path);
        for (std::size_t n = 1; n <= parts.size(); ++n) {
            std::vector<std::string> prefix(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n));
            const std::string name = joinPath(prefix);
            const std::string lower = lowerAscii(name);
            if (!keys.count(lower)) {
                keys[lower].name = name;
                changed = true;
            }
        }
        return RegStatus::Ok;
    });
}

RegStatus FileRegistry::keyExists(const RegKey& key) {
    Located loc;
    if (auto st = locate(key, loc); st != RegStatus::Ok) return st;
    return readHive(*loc.hive, reporter_, [&](const KeyMap& keys) {
        return keyPresent(keys, loc.lower) ? RegStatus::Ok : RegStatus::NotFound;
    });
}

RegStatus FileRegistry::deleteKey(const RegKey& key) {
    Located loc;
    if (auto st = locate(key, loc); st != RegStatus::Ok) return st;
    if (loc.lower.empty()) return RegStatus::InvalidArgument;  // a hive root cannot be deleted
    return writeHive(*loc.hive, reporter_, [&](KeyMap& keys, bool& changed) {
        if (!keys.count(loc.lower)) return RegStatus::NotFound;
        const std::string prefix = loc.lower + "\\";
        for (auto it = keys.begin(); it != keys.end();) {
            if (it->first == loc.lower || it->first.rfind(prefix, 0) == 0) {
                it = keys.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
        return RegStatus::Ok;
    });
}

RegStatus FileRegistry::queryValue(const RegKey& key, std::string_view name, std::size_t maxBytes, RegValue& out) {
    Located loc;
    if (auto st = locate(key, loc); st != RegStatus::Ok) return st;
    return readHive(*loc.hive, reporter_, [&](const KeyMap& keys) {
        auto k = keys.find(loc.lower);
        if (k == keys.end()) return RegStatus::NotFound;
        auto v = k->second.values.find(lowerAscii(name));
        if (v == k->second.values.end()) return RegStatus::NotFound;
        if (v->second.data.size() > maxBytes) return RegStatus::MoreData;
        out = v->second;
        return RegStatus::Ok;
    });
}

RegStatus FileRegistry::setValue(const RegKey& key, std::string_view name, RegType type,
                                 std::span<const std::uint8_t> data) {
    if (name.find('\0') != std::string_view::npos) return RegStatus::InvalidArgument;
    Located loc;
    if (auto st = locate(key, loc); st != RegStatus::Ok) return st;
    return writeHive(*loc.hive, reporter_, [&](KeyMap& keys, bool& changed) {
        if (!keyPresent(keys, loc.lower)) return RegStatus::NotFound;
        KeyData& kd = keys[loc.lower];
        if (loc.lower.empty()) kd.name.clear();
        RegValue v;
        v.name = std::string(name);
        v.type = type;
        v.data.assign(data.begin(), data.end());
        kd.values[lowerAscii(name)] = std::move(v);
        changed = true;
        return RegStatus::Ok;
    });
}

RegStatus FileRegistry::deleteValue(const RegKey& key, std::string_view name) {
    Located loc;
    if (auto st = locate(key, loc); st != RegStatus::Ok) return st;
    return writeHive(*loc.hive, reporter_, [&](KeyMap& keys, bool& changed) {
        auto k = keys.find(loc.lower);
        if (k == keys.end()) return RegStatus::NotFound;
        if (k->second.values.erase(lowerAscii(name)) == 0) return RegStatus::NotFound;
        changed = true;
        return RegStatus::Ok;
    });
}

RegStatus FileRegistry::listValues(const RegKey& key, std::vector<RegValue>& out) {
    Located loc;
    if (auto st = locate(key, loc); st != RegStatus::Ok) return st;
    return readHive(*loc.hive, reporter_, [&](const KeyMap& keys) {
        out.clear();
        auto k = keys.find(loc.lower);
        if (k == keys.end()) return keyPresent(keys, loc.lower) ? RegStatus::Ok : RegStatus::NotFound;
        for (const auto& [lname, v] : k->second.values) out.push_back(v);
        return RegStatus::Ok;
    });
}

RegStatus FileRegistry::listSubKeys(const RegKey& key, std::vector<std::string>& out) {
    Located loc;
    if (auto st = locate(key, loc); st != RegStatus::Ok) return st;
    return readHive(*loc.hive, reporter_, [&](const KeyMap& keys) {
        out.clear();
        if (!keyPresent(keys, loc.lower)) return RegStatus::NotFound;
        const std::string prefix = loc.lower.empty() ? std::string() : loc.lower + "\\";
        for (const auto& [lower, kd] : keys) {
            if (lower.empty() || lower.rfind(prefix, 0) != 0) continue;
            const std::string rest = lower.substr(prefix.size());
            if (rest.empty() || rest.find('\\') != std::string::npos) continue;
            const auto parts = splitPath(kd.name);
            out.push_back(parts.back());
        }
        return RegStatus::Ok;
    });
}

// ---- free helpers of registry.h ----

int win32Error(RegStatus s) {
    switch (s) {
        case RegStatus::Ok: return 0;
        case RegStatus::NotFound: return 2;          // ERROR_FILE_NOT_FOUND
        case RegStatus::MoreData: return 234;        // ERROR_MORE_DATA
        case RegStatus::Corrupt: return 1009;        // ERROR_BADDB
        case RegStatus::IoError: return 1016;        // ERROR_REGISTRY_IO_FAILED
        case RegStatus::InvalidArgument: return 87;  // ERROR_INVALID_PARAMETER
    }
    return 1;
}

const char* toString(RegStatus s) {
    switch (s) {
        case RegStatus::Ok: return "ok";
        case RegStatus::NotFound: return "not found";
        case RegStatus::MoreData: return "more data";
        case RegStatus::Corrupt: return "hive file corrupt";
        case RegStatus::IoError: return "i/o error";
        case RegStatus::InvalidArgument: return "invalid argument";
    }
    return "unknown";
}

const char* toString(RegType t) {
    switch (t) {
        case RegType::None: return "REG_NONE";
        case RegType::String: return "REG_SZ";
        case RegType::ExpandString: return "REG_EXPAND_SZ";
        case RegType::Binary: return "REG_BINARY";
        case RegType::Dword: return "REG_DWORD";
        case RegType::MultiString: return "REG_MULTI_SZ";
        case RegType::Qword: return "REG_QWORD";
    }
    return "REG_UNKNOWN";
}

std::vector<std::uint8_t> regStringBytes(std::string_view utf8) {
    const std::u16string wide = utf::utf8ToUtf16(utf8).value_or(std::u16string());
    std::vector<std::uint8_t> out;
    out.reserve((wide.size() + 1) * 2);
    for (char16_t c : wide) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::vector<std::uint8_t> regDwordBytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

std::string regStringFromBytes(std::span<const std::uint8_t> data) {
    std::u16string wide;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) break;
        wide.push_back(c);
    }
    return utf::utf16ToUtf8Lossy(wide);
}

bool regDwordFromBytes(std::span<const std::uint8_t> data, std::uint32_t& out) {
    if (data.size() < 4) return false;
    out = static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
          (static_cast<std::uint32_t>(data[2]) << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
    return true;
}

std::string effectiveRegPath(const RegKey& key) {
    std::vector<std::string> parts = splitPath(key.path);
    if (key.view == RegView::Wow64_32 && key.hive == RegHive::LocalMachine && !parts.empty() &&
        iequals(parts[0], "SOFTWARE") && (parts.size() < 2 || !iequals(parts[1], "WOW6432Node"))) {
        parts.insert(parts.begin() + 1, "WOW6432Node");
    }
    return joinPath(parts);
}

}  // namespace platform
