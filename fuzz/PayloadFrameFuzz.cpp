// The binary frame of the phone channels: "PAY_LOAD_1", a 4-byte length, the payload.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzPlatform.h"
#include "PayloadFrame.h"

// Runs the frame code in both directions: the input is first read as a received frame under three
// size limits, then wrapped as a payload, and the built frame is read back. The first half tests
// the reader on arbitrary bytes, the second tests builder and reader against each other.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    for (const std::size_t maxFrame : {PayloadFrame::kLanFrameSize, PayloadFrame::kRememberedFrameSize, size}) {
        const std::string payload = PayloadFrame::read(bytes, size, maxFrame);
        // Only bytes after the header, within the frame, up to the first zero byte.
        const std::size_t limit = std::min(size, maxFrame);
        if (limit <= PayloadFrame::kHeaderSize) {
            FUZZ_CHECK(payload.empty());
            continue;
        }
        FUZZ_CHECK(payload.size() <= limit - PayloadFrame::kHeaderSize);
        FUZZ_CHECK(payload.find('\0') == std::string::npos);
        FUZZ_CHECK(std::memcmp(payload.data(), bytes + PayloadFrame::kHeaderSize, payload.size()) == 0);
        // A payload shorter than the room must have stopped at a zero byte. The index stays inside
        // the input, as the right side runs only for a shorter payload.
        FUZZ_CHECK(payload.size() == limit - PayloadFrame::kHeaderSize || bytes[PayloadFrame::kHeaderSize + payload.size()] == '\0');
    }
    // A built frame reads back as its payload up to the payload's first zero byte.
    const std::string_view payload(bytes, size);
    std::string frame;
    const bool built = PayloadFrame::build(payload, PayloadFrame::kRememberedFrameSize, frame);
    FUZZ_CHECK(built == (PayloadFrame::kHeaderSize + size <= PayloadFrame::kRememberedFrameSize));
    if (built) {
        FUZZ_CHECK(frame.size() == PayloadFrame::kHeaderSize + size);
        FUZZ_CHECK(std::string_view(frame).substr(0, PayloadFrame::kMagic.size()) == PayloadFrame::kMagic);
        // Big-endian length. The unsigned char casts keep bytes above 0x7F from sign-extending; 0,
        // 0, 1, 44 gives 256 + 44 = 300.
        const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(frame[10])) << 24) |
                                   (static_cast<std::size_t>(static_cast<unsigned char>(frame[11])) << 16) |
                                   (static_cast<std::size_t>(static_cast<unsigned char>(frame[12])) << 8) |
                                   static_cast<std::size_t>(static_cast<unsigned char>(frame[13]));
        FUZZ_CHECK(length == size);
        const std::string back = PayloadFrame::read(frame.data(), frame.size(), PayloadFrame::kRememberedFrameSize);
        // Without a zero byte, find gives npos and substr keeps the whole payload.
        FUZZ_CHECK(back == payload.substr(0, payload.find('\0')));
    }
    return 0;
}
