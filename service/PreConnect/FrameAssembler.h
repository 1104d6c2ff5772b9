#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Reassembles the phone's PayloadFrames from a byte stream by their length field, so a frame split
// over several receives, or several frames in one receive, lose nothing. At most one frame is held
// at a time (header plus maxPayload bytes). A frame whose length exceeds maxPayload is skipped as its
// bytes arrive; bytes that do not begin a frame are skipped up to the next "PAY_LOAD_1". Both are
// counted, and the caller logs them.
class FrameAssembler {
public:
    explicit FrameAssembler(std::size_t maxPayload) : maxPayload_(maxPayload) {}

    struct Result {
        std::vector<std::string> payloads;  // complete frames' payloads, in arrival order
        std::size_t oversizeFrames = 0;     // frames whose length field exceeded the bound
        std::size_t skippedBytes = 0;       // bytes outside any frame
    };

    // Takes the next received bytes.
    Result feed(std::string_view bytes);
    // Forgets a partial frame (a new connection).
    void reset();
    // Bytes of an unfinished frame held now.
    std::size_t pendingBytes() const { return pending_.size(); }

private:
    const std::size_t maxPayload_;
    std::string pending_;        // a frame's header, then its payload as it arrives
    std::uint32_t expected_ = 0;  // payload bytes of the frame in pending_, once its header is whole
    std::uint64_t skip_ = 0;      // bytes of an oversize frame still to drop
};
