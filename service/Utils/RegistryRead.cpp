#include "Utils/RegistryRead.h"

#include "platform/Platform.h"
#include "platform/utf.h"

namespace osko::registry {

std::optional<std::string> queryNarrow(const platform::RegKey& key, std::string_view name, std::size_t maxBytes) {
    if (!platform::isInstalled()) return std::nullopt;
    platform::RegValue v;
    // Read without a limit first: the limit applies to the narrow form, not to the stored bytes.
    if (platform::current().registry.queryValue(key, name, SIZE_MAX, v) != platform::RegStatus::Ok) return std::nullopt;
    std::string narrow;
    if (v.type == platform::RegType::String || v.type == platform::RegType::ExpandString ||
        v.type == platform::RegType::MultiString) {
        std::u16string wide;
        for (std::size_t i = 0; i + 1 < v.data.size(); i += 2) {
            wide.push_back(static_cast<char16_t>(v.data[i] | (v.data[i + 1] << 8)));
        }
        narrow = platform::utf::utf16ToUtf8Lossy(wide);
    } else {
        narrow.assign(v.data.begin(), v.data.end());
    }
    if (narrow.size() > maxBytes) return std::nullopt;
    std::string out;
    out.reserve(narrow.size());
    for (char c : narrow) {
        if (c != '\0') out.push_back(c);
    }
    return out;
}

std::optional<std::string> queryWide(const platform::RegKey& key, std::string_view name, std::size_t maxBytes) {
    if (!platform::isInstalled()) return std::nullopt;
    platform::RegValue v;
    if (platform::current().registry.queryValue(key, name, maxBytes, v) != platform::RegStatus::Ok) return std::nullopt;
    std::size_t units = 0;
    while (2 * units + 1 < v.data.size() && (v.data[2 * units] != 0 || v.data[2 * units + 1] != 0)) ++units;
    if (2 * (units + 1) > maxBytes) return std::nullopt;  // no room left for the terminator
    return platform::regStringFromBytes(std::span<const std::uint8_t>(v.data.data(), 2 * units));
}

int win32Error(platform::RegStatus status) { return platform::win32Error(status); }

}  // namespace osko::registry
