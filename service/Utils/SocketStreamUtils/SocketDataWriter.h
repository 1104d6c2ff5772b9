#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/call_result.h"

namespace osko {

class SocketHandle;

// The writing half of a stream channel: writes fill an output buffer (numbers big-endian, texts
// UTF-8); store() sends the buffer and returns once the socket took all of it, the peer is gone or
// the time-out passed. One thread uses a writer at a time.
class SocketDataWriter {
public:
    SocketDataWriter(std::shared_ptr<SocketHandle> socket, std::chrono::milliseconds storeTimeout);
    SocketDataWriter(const SocketDataWriter&) = delete;
    SocketDataWriter& operator=(const SocketDataWriter&) = delete;

    platform::CallResult writeByte(std::uint8_t value);
    platform::CallResult writeUInt32(std::uint32_t value);
    // The text's bytes; a text that is not valid UTF-8 is refused and nothing is appended.
    platform::CallResult writeString(std::string_view text, std::uint32_t& written);
    // Sends the buffer; stored gets the bytes the socket took. The buffer is empty afterwards,
    // also after a failure (the rest of a partly sent frame is never sent later).
    platform::CallResult store(std::uint32_t& stored);
    std::uint32_t unstoredBufferLength() const { return static_cast<std::uint32_t>(buffer_.size()); }

    // Drops the buffer; every later call fails as closed. The socket is the channel's to close.
    void close();

private:
    std::shared_ptr<SocketHandle> socket_;
    const std::chrono::milliseconds storeTimeout_;
    std::string buffer_;
    bool closed_ = false;
};

}  // namespace osko
