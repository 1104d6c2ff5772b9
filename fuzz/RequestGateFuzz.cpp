// The command server's gate reading a request's head and body as they come (RequestGate::arrival):
// the bytes of any local program, up to what the gate peeks at.
#include <cstdint>
#include <string_view>

#include "FuzzPlatform.h"
#include "MsgServer/RequestGate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= RequestGate::kPeekLimit) return 0;  // never more than that is looked at
    const char* bytes = reinterpret_cast<const char*>(data);
    using Arrival = RequestGate::Arrival;
    const Arrival whole = RequestGate::arrival(bytes, size);
    // The gate acts on the first verdict it reaches as the bytes come: once the bytes so far have
    // one, more bytes never change it (a client waiting to be told to go on is not yet one).
    // Checked where a line has just ended and one byte short of the end.
    const std::string_view text(bytes, size);
    auto sameOnceDecided = [&](std::size_t prefix) {
        const Arrival early = RequestGate::arrival(bytes, prefix);
        FUZZ_CHECK(early == Arrival::Partial || early == Arrival::AwaitsContinue || early == whole);
    };
    // Told to go on only while none of the body has come: the bytes end with the head's end.
    FUZZ_CHECK(whole != Arrival::AwaitsContinue || text.ends_with("\r\n\r\n"));
    for (std::size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', lf + 1)) sameOnceDecided(lf + 1);
    if (size > 0) sameOnceDecided(size - 1);
    // A head that has not ended within less than the peek limit is no verdict of its own.
    FUZZ_CHECK(whole != Arrival::Refused);
    return 0;
}
