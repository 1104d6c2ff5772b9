/*
 * Keeps one socket descriptor behind a mutex and hands it out as shared leases, with a few thin
 * system-call wrappers beside it. The mutex guards only the pointer swap: adopt(), close() and
 * closeIf() take the old lease out under the lock, then shut it down after unlocking. The
 * descriptor is closed wherever the last lease ends, which may be in a thread that was still
 * receiving.
 */
#include "SocketBase/SocketHandle.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace osko {

SocketHandle::Descriptor::~Descriptor() { ::close(fd_); }

SocketHandle::~SocketHandle() { close(); }

SocketHandle::Lease SocketHandle::adopt(int fd) {
    Lease fresh = std::make_shared<const Descriptor>(fd);
    // Declared outside the locked block so that the shutdown, and perhaps the final close, of the
    // old socket run without the mutex.
    Lease old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(current_, fresh);
    }
    if (old) shutdownAndRelease(std::move(old));
    return fresh;
}

SocketHandle::Lease SocketHandle::lease() const {
    std::lock_guard lock(mutex_);
    return current_;
}

bool SocketHandle::isOpen() const {
    std::lock_guard lock(mutex_);
    return current_ != nullptr;
}

bool SocketHandle::close() {
    Lease old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(current_);
        current_.reset();
    }
    if (!old) return false;
    shutdownAndRelease(std::move(old));
    return true;
}

bool SocketHandle::closeIf(const Lease& which) {
    Lease old;
    {
        std::lock_guard lock(mutex_);
        // Descriptor objects are compared, not their numbers. A null `which` is refused first,
        // since it would otherwise equal an empty handle.
        if (!which || current_ != which) return false;
        old = std::move(current_);
        current_.reset();
    }
    shutdownAndRelease(std::move(old));
    return true;
}

void SocketHandle::shutdownAndRelease(Lease held) {
    // Wakes a receive, send or connect blocked on it in another thread; that call still holds its
    // own lease, so the number stays ours until it returns. An unconnected socket answers ENOTCONN
    // but is woken all the same.
    ::shutdown(held->fd(), SHUT_RDWR);
    held.reset();
}

namespace socketio {

bool setReceiveTimeout(int fd, int seconds) {
    timeval tv{};
    // A zero timeval makes the kernel wait without limit, so a negative value ends up the same as
    // 0.
    if (seconds > 0) tv.tv_sec = seconds;
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool limitSendTime(int fd) {
    timeval tv{};
    tv.tv_sec = kSendTimeoutSeconds;
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

long receiveSome(int fd, char* buffer, std::size_t n, int flags) {
    ssize_t r;
    // A repeated receive starts the socket's full time-out again, so signals can stretch the total
    // wait.
    do {
        r = ::recv(fd, buffer, n, flags);
    } while (r < 0 && errno == EINTR);
    return static_cast<long>(r);
}

long sendSome(int fd, const char* data, std::size_t n) {
    ssize_t r;
    do {
        r = ::send(fd, data, n, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    return static_cast<long>(r);
}

}  // namespace socketio
}  // namespace osko
