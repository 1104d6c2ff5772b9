// The local text framing of the command API: "<length>#<payload>", or a bare JSON object.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzPlatform.h"
#include "MsgServer/FramedMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string_view> payload = FramedMessage::read(text);
    if (!payload) {
        FUZZ_CHECK(text.find('#') == std::string_view::npos);
        return 0;
    }
    // The payload is a view into the text, whatever the length prefix claims.
    if (!payload->empty()) {
        FUZZ_CHECK(payload->data() >= text.data());
        FUZZ_CHECK(payload->data() + payload->size() <= text.data() + text.size());
    }
    // Framing what was read and reading it again gives the same payload.
    std::string framed;
    FUZZ_CHECK(FramedMessage::write(*payload, framed) == !payload->empty());
    if (!payload->empty()) {
        const std::optional<std::string_view> again = FramedMessage::read(framed);
        FUZZ_CHECK(again.has_value() && *again == *payload);
        std::string viaHelper;
        FUZZ_CHECK(frameHttpBody(std::string(*payload), viaHelper) && viaHelper == framed);
    }
    return 0;
}
