/*
 * Polls the listening socket and an eventfd on one thread, and hands accepted connections to
 * worker threads. One mutex covers the stop flag, the open descriptors and additions to the worker
 * list. Stopping sets the flag first, then wakes the poll, then joins the acceptor before the
 * workers.
 */
#include "SocketAcceptor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace dropwell::testing {

SocketAcceptor::SocketAcceptor(int listenFd, std::function<void(int fd)> serve, std::size_t maxConnections)
    : listenFd_(listenFd), wakeFd_(::eventfd(0, EFD_CLOEXEC)), serve_(std::move(serve)), maxConnections_(maxConnections) {
    acceptor_ = std::thread([this] { acceptLoop(); });
}

SocketAcceptor::~SocketAcceptor() {
    stop();
    ::close(wakeFd_);
}

void SocketAcceptor::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        // Workers delist and close their descriptor under this same lock, so a listed number can't
        // have been closed and reused.
        for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof(one));
    if (acceptor_.joinable()) acceptor_.join();
    // Joined without the lock, which finishing workers need; with the acceptor gone, the list no
    // longer grows.
    for (auto& t : workers_) t.join();
}

void SocketAcceptor::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if ((fds[1].revents & POLLIN) != 0) return;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        // Accepted after stop() walked open_, so it must be closed here.
        if (stopping_) {
            ::close(fd);
            return;
        }
        if (workers_.size() >= maxConnections_) {
            ::close(fd);
            continue;
        }
        open_.push_back(fd);
        workers_.emplace_back([this, fd] {
            serve_(fd);
            std::lock_guard done(mutex_);
            open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
            ::close(fd);
        });
    }
}

}  // namespace dropwell::testing
