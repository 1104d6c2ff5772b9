/*
 * Cuts a received byte stream into frame payloads, keeping its state between calls to feed. Each
 * pass of the loop drops bytes of an oversize frame, adds one header byte, or copies a run of
 * payload. The states are told apart by skip_ and by the size of pending_.
 */
#include "PreConnect/FrameAssembler.h"

#include <algorithm>

#include "PayloadFrame.h"

namespace {

// The start of "PAY_LOAD_1" that the held bytes may still become.
bool isMagicPrefix(std::string_view held) {
    const std::size_t n = std::min(held.size(), PayloadFrame::kMagic.size());
    return held.substr(0, n) == PayloadFrame::kMagic.substr(0, n);
}

}  // namespace

void FrameAssembler::reset() {
    pending_.clear();
    expected_ = 0;
    // Without this, the first bytes of a new connection could be dropped as the rest of an old
    // oversize frame.
    skip_ = 0;
}

FrameAssembler::Result FrameAssembler::feed(std::string_view bytes) {
    Result out;
    while (!bytes.empty()) {
        if (skip_ > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, bytes.size()));
            skip_ -= n;
            bytes.remove_prefix(n);
            continue;
        }
        if (pending_.size() < PayloadFrame::kHeaderSize) {
            pending_.push_back(bytes.front());
            bytes.remove_prefix(1);
            // Drop held bytes from the front until they can still begin a frame.
            while (!pending_.empty() && !isMagicPrefix(pending_)) {
                // "PAP" cannot begin a frame, so "P" and "A" are dropped and the last "P" is kept
                // as a possible start.
                pending_.erase(0, 1);
                ++out.skippedBytes;
            }
            if (pending_.size() < PayloadFrame::kHeaderSize) continue;
            const auto* h = reinterpret_cast<const unsigned char*>(pending_.data()) + PayloadFrame::kMagic.size();
            // Big-endian length: bytes 00 00 01 02 mean 258. The unsigned view keeps bytes above
            // 127 from turning negative.
            expected_ = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) |
                        std::uint32_t{h[3]};
            if (expected_ > maxPayload_) {
                ++out.oversizeFrames;
                skip_ = expected_;
                pending_.clear();
                expected_ = 0;
                continue;
            }
        } else {
            const std::size_t want = PayloadFrame::kHeaderSize + expected_ - pending_.size();
            const std::size_t n = std::min(want, bytes.size());
            pending_.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
        // Also reached right after the header, so a zero length yields an empty payload at once.
        if (pending_.size() == PayloadFrame::kHeaderSize + expected_) {
            out.payloads.push_back(pending_.substr(PayloadFrame::kHeaderSize));
            pending_.clear();
            expected_ = 0;
        }
    }
    return out;
}
