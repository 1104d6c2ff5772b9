// A phone's replies during a BLE connection attempt, read by ParserDataV1: the input up to the
// first line feed is the first reply, the rest the second.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "BluetoothConnect/ParserDataV1.h"
#include "FuzzPlatform.h"

namespace {

// The result, or 100 when the reply's value had the wrong JSON type (the flow's -10000).
int first(ParserDataV1& parser, const std::string& text) {
    try {
        return parser.parserFirstData(text);
    } catch (const nlohmann::json::type_error&) {
        return 100;
    }
}

int second(ParserDataV1& parser, const std::string& text, std::string& address) {
    try {
        return parser.parserSecondData(text, address);
    } catch (const nlohmann::json::type_error&) {
        return 100;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzPlatform platform;
    if (size > 16 * 1024) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\n');
    const std::string a = input.substr(0, split);
    const std::string b = split == std::string::npos ? std::string() : input.substr(split + 1);
    ParserDataV1 parser;

    const int r1 = first(parser, a);
    FUZZ_CHECK(r1 == -1 || r1 == 0 || r1 == 1 || r1 == 4 || r1 == 5 || r1 == 100);
    if (a.empty()) FUZZ_CHECK(r1 == -1);  // an empty reply is always "no answer"
    FUZZ_CHECK(first(parser, a) == r1);               // no state between calls

    std::string address = "unset";
    const int r2 = second(parser, b, address);
    FUZZ_CHECK(r2 == -1 || r2 == 2 || r2 == 3 || r2 == 5 || r2 == 100);
    // The caller's address changes only when the phone reported one.
    if (r2 != 2) FUZZ_CHECK(address == "unset");
    if (b.empty()) FUZZ_CHECK(r2 == -1);
    return 0;
}
