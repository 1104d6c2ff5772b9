/*
 * Writes and reads the Windows-style interface path that stands for one interface of a USB device
 * known by its Linux name, such as "1-2.3". InterfacePath::toString puts the path together; parse
 * splits it at '#', then at '&', and checks each part against the shape toString writes, letter
 * case aside. isDeviceName admits just digits, one '-' and dots, so a device name can't contain
 * either separator.
 */
#include "platform/usb.h"

#include <charconv>
#include <cstdio>
#include <vector>

#include "platform/guid.h"

namespace platform::usb {
namespace {

// Only `text` is folded, so `prefix` must be given in upper case. The folding covers ASCII letters
// and does not depend on the locale.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != prefix[i]) return false;
    }
    return true;
}

// "VID_1234" with prefix "VID_" and exactly `digits` hexadecimal digits.
template <typename T>
bool readHexField(std::string_view field, std::string_view prefix, std::size_t digits, T& out) {
    // The exact length keeps short and long numbers out: "VID_12AB" passes with 4 digits,
    // "VID_12A" does not.
    if (field.size() != prefix.size() + digits || !startsWithNoCase(field, prefix)) return false;
    const std::string_view hex = field.substr(prefix.size());
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
    if (ec != std::errc() || end != hex.data() + hex.size()) return false;
    out = static_cast<T>(value);
    return true;
}

bool isSmallNumber(std::string_view text, unsigned min, unsigned max) {
    // No leading zeros, so a number has a single spelling and "1-02" can't be a second name for
    // "1-2".
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text.front() == '0')) return false;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= min && value <= max;
}

}  // namespace

// Empty pieces are kept and there is at least one: "a##b" gives "a", "", "b". Callers rely on that
// when they count pieces. The pieces point into `text`, whose characters must outlive them.
std::vector<std::string_view> split(std::string_view text, char delimiter) {
    std::vector<std::string_view> pieces;
    while (true) {
        const std::size_t at = text.find(delimiter);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

// "1-2.3" is bus 1, then ports 2 and 3. "1-" fails on its empty port, and "1-2:1.0" on the ':'.
bool isDeviceName(std::string_view name) {
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos || !isSmallNumber(name.substr(0, dash), 1, 255)) return false;
    const auto ports = split(name.substr(dash + 1), '.');
    if (ports.size() > 7) return false;
    for (std::string_view port : ports) {
        if (!isSmallNumber(port, 1, 255)) return false;
    }
    return true;
}

std::string InterfacePath::toString() const {
    char ids[64];
    // The interface number is written twice, here with two digits and below with four: interface 1
    // gives MI_01 and 0001.
    std::snprintf(ids, sizeof ids, "VID_%04X&PID_%04X&MI_%02X", vendorId, productId, interfaceNumber);
    char number[8];
    std::snprintf(number, sizeof number, "%04X", interfaceNumber);
    return std::string("\\\\?\\USB#") + ids + "#1&" + deviceName + "&0&" + number + "#" + interfaceClass;
}

std::optional<InterfacePath> InterfacePath::parse(std::string_view id) {
    const auto pieces = split(id, '#');
    // Seven characters make up the whole first piece, so length and prefix together amount to a
    // comparison that ignores case.
    if (pieces.size() != 4 || !startsWithNoCase(pieces[0], "\\\\?\\USB") || pieces[0].size() != 7) return std::nullopt;
    InterfacePath path;
    const auto ids = split(pieces[1], '&');
    if (ids.size() != 3 || !readHexField(ids[0], "VID_", 4, path.vendorId) ||
        !readHexField(ids[1], "PID_", 4, path.productId) || !readHexField(ids[2], "MI_", 2, path.interfaceNumber)) {
        return std::nullopt;
    }
    const auto instance = split(pieces[2], '&');
    std::uint16_t repeated = 0;
    // The two interface numbers must agree: MI_01 with 0002 is refused.
    if (instance.size() != 4 || instance[0] != "1" || instance[2] != "0" || !isDeviceName(instance[1]) ||
        !readHexField(instance[3], "", 4, repeated) || repeated != path.interfaceNumber) {
        return std::nullopt;
    }
    path.deviceName = std::string(instance[1]);
    // 38 characters are 32 digits, 4 hyphens and 2 braces. The text is kept as given, with its
    // letter case.
    if (pieces[3].size() != 38 || pieces[3].front() != '{' || !Guid::parse(pieces[3])) return std::nullopt;
    path.interfaceClass = std::string(pieces[3]);
    return path;
}

}  // namespace platform::usb
