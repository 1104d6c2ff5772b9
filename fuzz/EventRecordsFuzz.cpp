// The connection center's event records, read from JSON a client or the connection center sent.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "FuzzPlatform.h"
#include "MsgHandler/EventRecords.h"
#include "platform/outside_json.h"

using nlohmann::json;

namespace {

// Reading may only fail with the library's type error; what it read writes and reads back the same.
template <class Record>
void check(const json& input) {
    Record record;
    try {
        input.get_to(record);
    } catch (const json::type_error&) {
        return;
    }
    const json written = record;
    FUZZ_CHECK(json(written.get<Record>()) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Parsed as a caller's request or a center's reply is (nesting bounded).
    const json input =
        platform::outsidejson::parseOrDiscard(std::string_view(reinterpret_cast<const char*>(data), size));
    if (input.is_discarded()) return 0;
    check<EventCreateRecord>(input);
    check<EventRecord>(input);
    check<EventReportRecord>(input);
    return 0;
}
