// A remembered phone's answer to the PC's connect request, as the connect flow reads it: the LAN
// answer's kind and the Bluetooth answer's verdict with the step it records.
#include <cstdint>
#include <string>

#include "FuzzPlatform.h"
#include "PreConnect/ConnectFlow.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzPlatform platform;
    const std::string text(reinterpret_cast<const char*>(data), size);

    (void)ConnectFlow::wlanDataParser(text);

    ConnectFlow flow;
    std::string steps;
    const int verdict = flow.btDataParser(text, steps);
    FUZZ_CHECK(verdict == 0 || verdict == 1 || verdict == 4 || verdict == 5 || verdict == 6);
    // One entry of the parser's own step or, for a phone that could not join, of the address step.
    const char* expected = verdict == 0   ? "_BPR:0"
                           : verdict == 1 ? "_BPR:-2"
                           : verdict == 4 ? "_BPR:-3"
                           : verdict == 5 ? "_BPR:-1"
                                          : "_BGW:-1";
    FUZZ_CHECK(steps == expected);
    return 0;
}
