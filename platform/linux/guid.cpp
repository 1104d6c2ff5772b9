/*
 * Prints a GUID's bytes in stored order, none swapped, as braced uppercase hex.
 */
#include "platform/guid.h"

namespace platform {

std::string Guid::toString() const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // 32 digits, four dashes and two braces.
    out.reserve(38);
    out.push_back('{');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Groups of 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0F]);
    }
    out.push_back('}');
    return out;
}

}  // namespace platform
