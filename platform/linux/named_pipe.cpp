/*
 * Maps a pipe name to a Unix socket path in the user's runtime folder and talks to the server
 * there as a stream client. PipeClient::connect drops any earlier connection, retries while the
 * server is busy, checks who owns the server and only then readies the socket for writeAll.
 * Failures of connect and writeAll leave their errno value in error_, and fd_ is -1 whenever no
 * socket is held.
 */
#include "platform/named_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace platform::pipe {

std::filesystem::path runtimeFolder() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute path counts; an unset, empty or relative value falls back to
    // /run/user/<uid>.
    if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
    return std::filesystem::path("/run/user") / std::to_string(::getuid());
}

std::optional<std::filesystem::path> socketPathForPipe(std::string_view pipeName) {
    if (pipeName.substr(0, kPipePrefix.size()) != kPipePrefix) return std::nullopt;
    const std::string_view rest = pipeName.substr(kPipePrefix.size());
    if (rest.empty() || rest == "." || rest == "..") return std::nullopt;
    // The name must stay a single entry of the folder. The length 3 is given because the literal
    // holds a zero byte, at which it would otherwise end.
    if (rest.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return std::nullopt;
    std::filesystem::path path = runtimeFolder() / "harbo" / "pipe" / std::string(rest);
    // Equality is refused as well, to leave room for the terminating zero.
    if (path.native().size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
    return path;
}

PipeClient::~PipeClient() { close(); }

ConnectStatus PipeClient::connect(const std::filesystem::path& path, std::chrono::milliseconds wait,
                                  std::chrono::milliseconds writeTimeout) {
    close();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof(addr.sun_path)) {
        error_ = ENAMETOOLONG;
        return ConnectStatus::Failed;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());

    // One deadline spans all the retries. It is tested after an attempt, so a wait of zero still
    // tries once.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Non-blocking, so that a full accept queue shows as EAGAIN instead of holding connect
        // past the deadline.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            error_ = errno;
            return ConnectStatus::Failed;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
            fd_ = fd;
            break;
        }
        // Saved first, since closing the socket may change errno.
        const int e = errno;
        ::close(fd);
        error_ = e;
        // No socket file, or one nobody listens on: waiting is left to the caller.
        if (e == ENOENT || e == ECONNREFUSED) return ConnectStatus::NoServer;
        if (e != EAGAIN) return ConnectStatus::Failed;
        // The server's accept queue is full: the system's "all pipe instances are busy".
        if (std::chrono::steady_clock::now() >= deadline) {
            error_ = ETIMEDOUT;
            return ConnectStatus::TimedOut;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    ucred peer{};
    socklen_t len = sizeof(peer);
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        error_ = errno;
        close();
        return ConnectStatus::Failed;
    }
    // Checked before anything is written, so a server run under another user gets no data.
    if (peer.uid != ::geteuid()) {
        error_ = EPERM;
        close();
        return ConnectStatus::WrongOwner;
    }
    // Writes block (bounded by the time-out below) from here on.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    // A zero timeval would mean no time-out at all, hence at least 1 ms. 1500 ms becomes 1 s and
    // 500000 µs.
    const auto ms = writeTimeout.count() > 0 ? writeTimeout.count() : 1;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    error_ = 0;
    return ConnectStatus::Ok;
}

bool PipeClient::writeAll(const char* data, std::size_t n) {
    if (fd_ < 0) {
        error_ = EBADF;
        return false;
    }
    std::size_t done = 0;
    while (done < n) {
        // send may take only part of the data, so the loop goes on from done. MSG_NOSIGNAL turns a
        // closed peer into EPIPE instead of a SIGPIPE that could end the process.
        const ssize_t w = ::send(fd_, data + done, n - done, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            // On a blocking socket EAGAIN means the send time-out ran out. The limit holds for
            // each send, not the whole call, and bytes sent before a failure stay sent.
            error_ = (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    return true;
}

void PipeClient::shutdown() {
    // The descriptor stays open and fd_ stays set: a blocked send returns, but the number cannot
    // be reused before close().
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void PipeClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace platform::pipe
