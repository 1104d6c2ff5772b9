#include "Utils/SocketStreamUtils/SocketDataWriter.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "SocketBase/SocketHandle.h"
#include "Utils/SocketStreamUtils/SocketStreamErrors.h"
#include "Utils/Utf8Validator.h"

namespace osko {

SocketDataWriter::SocketDataWriter(std::shared_ptr<SocketHandle> socket, std::chrono::milliseconds storeTimeout)
    : socket_(std::move(socket)), storeTimeout_(storeTimeout) {}

platform::CallResult SocketDataWriter::writeByte(std::uint8_t value) {
    if (closed_) return streamerror::closed();
    buffer_.push_back(static_cast<char>(value));
    return platform::CallResult::success();
}

platform::CallResult SocketDataWriter::writeUInt32(std::uint32_t value) {
    if (closed_) return streamerror::closed();
    for (int shift = 24; shift >= 0; shift -= 8) buffer_.push_back(static_cast<char>((value >> shift) & 0xFF));
    return platform::CallResult::success();
}

platform::CallResult SocketDataWriter::writeString(std::string_view text, std::uint32_t& written) {
    written = 0;
    if (closed_) return streamerror::closed();
    if (text.size() > UINT32_MAX) return streamerror::outOfBounds();
    const char* message = nullptr;
    int kind = 0;
    validateUtf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), message, kind);
    if (message) return streamerror::noUnicodeMapping();
    buffer_.append(text);
    written = static_cast<std::uint32_t>(text.size());
    return platform::CallResult::success();
}

platform::CallResult SocketDataWriter::store(std::uint32_t& stored) {
    using clock = std::chrono::steady_clock;
    stored = 0;
    const SocketHandle::Lease lease = (closed_ || !socket_) ? nullptr : socket_->lease();
    if (!lease) return streamerror::closed();
    const std::string pending = std::exchange(buffer_, std::string());
    const auto deadline = clock::now() + storeTimeout_;
    std::size_t sent = 0;
    while (sent < pending.size()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return streamerror::timedOut();
        pollfd waitFor{lease->fd(), POLLOUT, 0};
        const int ready = ::poll(&waitFor, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return streamerror::fromErrno(errno);
        }
        if (ready == 0) continue;
        const ssize_t n = ::send(lease->fd(), pending.data() + sent, pending.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            stored = static_cast<std::uint32_t>(sent);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return streamerror::fromErrno(errno);
        }
    }
    return platform::CallResult::success();
}

void SocketDataWriter::close() {
    closed_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
    socket_.reset();
}

}  // namespace osko
