#include "Utils/SocketStreamUtils/SocketDataReader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "SocketBase/SocketHandle.h"
#include "Utils/SocketStreamUtils/SocketStreamErrors.h"
#include "Utils/Utf8Validator.h"

namespace osko {

SocketDataReader::SocketDataReader(std::shared_ptr<SocketHandle> socket, std::chrono::milliseconds timeout)
    : socket_(std::move(socket)), timeout_(timeout) {}

std::uint32_t SocketDataReader::unconsumedBufferLength() const {
    return static_cast<std::uint32_t>(buffer_.size() - consumed_);
}

std::uint32_t SocketDataReader::load(std::uint32_t count, platform::CallResult& error) {
    using clock = std::chrono::steady_clock;
    error = platform::CallResult::success();
    lastEnd_ = LoadEnd::Failed;
    const SocketHandle::Lease lease = (closed_ || !socket_) ? nullptr : socket_->lease();
    if (!lease) {
        error = streamerror::closed();
        return 0;
    }
    if (count > kMaxBuffered - std::min<std::size_t>(unconsumedBufferLength(), kMaxBuffered)) {
        error = streamerror::outOfBounds();
        return 0;
    }
    // Bytes already taken out are dropped before the buffer grows.
    buffer_.erase(0, consumed_);
    consumed_ = 0;

    const auto deadline = clock::now() + timeout_;
    std::uint32_t delivered = 0;
    char chunk[16 * 1024];
    while (delivered < count) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) {
            lastEnd_ = LoadEnd::TimedOut;
            error = streamerror::timedOut();
            return delivered;
        }
        pollfd waitFor{lease->fd(), POLLIN, 0};
        const int ready = ::poll(&waitFor, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            error = streamerror::fromErrno(errno);
            return delivered;
        }
        if (ready == 0) continue;  // the deadline check above ends the wait
        const std::size_t want = std::min<std::size_t>(sizeof chunk, count - delivered);
        const long got = socketio::receiveSome(lease->fd(), chunk, want, MSG_DONTWAIT);
        if (got > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(got));
            delivered += static_cast<std::uint32_t>(got);
        } else if (got == 0) {
            lastEnd_ = LoadEnd::EndOfStream;
            return delivered;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error = streamerror::fromErrno(errno);
            return delivered;
        }
    }
    lastEnd_ = LoadEnd::Complete;
    return delivered;
}

const char* SocketDataReader::take(std::size_t count) {
    if (buffer_.size() - consumed_ < count) return nullptr;
    const char* at = buffer_.data() + consumed_;
    consumed_ += count;
    return at;
}

platform::CallResult SocketDataReader::readByte(std::uint8_t& out) {
    if (closed_) return streamerror::closed();
    const char* at = take(1);
    if (!at) return streamerror::outOfBounds();
    out = static_cast<std::uint8_t>(*at);
    return platform::CallResult::success();
}

platform::CallResult SocketDataReader::readUInt32(std::uint32_t& out) {
    if (closed_) return streamerror::closed();
    const char* at = take(4);
    if (!at) return streamerror::outOfBounds();
    const auto* b = reinterpret_cast<const unsigned char*>(at);
    out = (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
          (static_cast<std::uint32_t>(b[2]) << 8) | static_cast<std::uint32_t>(b[3]);
    return platform::CallResult::success();
}

platform::CallResult SocketDataReader::readString(std::uint32_t count, std::string& out) {
    if (closed_) return streamerror::closed();
    const char* at = take(count);
    if (!at) return streamerror::outOfBounds();
    const char* message = nullptr;
    int kind = 0;
    validateUtf8(reinterpret_cast<const std::uint8_t*>(at), count, message, kind);
    if (message) return streamerror::noUnicodeMapping();
    out.assign(at, count);
    return platform::CallResult::success();
}

void SocketDataReader::close() {
    closed_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
    consumed_ = 0;
    socket_.reset();
}

}  // namespace osko
