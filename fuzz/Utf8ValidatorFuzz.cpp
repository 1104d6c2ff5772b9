// The UTF-8 validator, against the platform's strict UTF-8 to UTF-16 conversion.
#include <cstdint>
#include <string_view>

#include "FuzzPlatform.h"
#include "Utils/Utf8Validator.h"
#include "platform/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* message = nullptr;
    int kind = -1;
    const std::size_t offset = validateUtf8(data, size, message, kind);
    const bool valid = message == nullptr;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(valid == platform::utf::utf8ToUtf16(text).has_value());
    if (valid) {
        FUZZ_CHECK(offset == 0 && kind == 0);
        return 0;
    }
    // The first bad sequence: everything before it is valid, and it starts there.
    FUZZ_CHECK(offset < size);
    FUZZ_CHECK(kind >= 1 && kind <= 4);
    const char* prefixMessage = nullptr;
    int prefixKind = -1;
    validateUtf8(data, offset, prefixMessage, prefixKind);
    FUZZ_CHECK(prefixMessage == nullptr);
    FUZZ_CHECK(!platform::utf::utf8ToUtf16(text.substr(offset)).has_value());
    return 0;
}
