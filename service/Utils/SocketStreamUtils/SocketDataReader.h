#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/call_result.h"

namespace osko {

class SocketHandle;

// The reading half of a stream channel: loads bring bytes from the socket into a buffer, reads
// take them out (numbers big-endian, texts UTF-8). A load of n bytes returns once n bytes have
// arrived, the peer ended the stream, the reader's time-out passed or the socket failed; it then
// answers how many arrived.
//
// One thread uses a reader at a time. The socket may be shut down from another thread, which ends
// a waiting load.
class SocketDataReader {
public:
    enum class LoadEnd {
        Complete,     // every byte asked for arrived
        EndOfStream,  // the peer ended the stream first
        TimedOut,     // the time-out passed first
        Failed,       // the socket failed, or the reader or socket is closed
    };
    // At most this many bytes wait in the buffer; a load that would go beyond fails at once.
    static constexpr std::size_t kMaxBuffered = 1024 * 1024;

    SocketDataReader(std::shared_ptr<SocketHandle> socket, std::chrono::milliseconds timeout);
    SocketDataReader(const SocketDataReader&) = delete;
    SocketDataReader& operator=(const SocketDataReader&) = delete;

    // Loads up to count more bytes; the number that arrived. error tells a time-out or a failure
    // (the bytes that did arrive stay in the buffer); the end of the stream is no error.
    std::uint32_t load(std::uint32_t count, platform::CallResult& error);
    // Why the last load stopped.
    LoadEnd lastLoadEnd() const { return lastEnd_; }
    // Loaded bytes not yet read.
    std::uint32_t unconsumedBufferLength() const;

    // Take loaded bytes; a read of more bytes than are loaded fails and takes none. A text that is
    // not valid UTF-8 fails and its bytes are taken all the same.
    platform::CallResult readByte(std::uint8_t& out);
    platform::CallResult readUInt32(std::uint32_t& out);
    platform::CallResult readString(std::uint32_t count, std::string& out);

    // Drops the buffer; every later call fails as closed. The socket is the channel's to close.
    void close();
    bool isClosed() const { return closed_; }

private:
    const char* take(std::size_t count);

    std::shared_ptr<SocketHandle> socket_;
    const std::chrono::milliseconds timeout_;
    std::string buffer_;
    std::size_t consumed_ = 0;
    LoadEnd lastEnd_ = LoadEnd::Complete;
    bool closed_ = false;
};

}  // namespace osko
