#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dropwell::testing {

// Accepts the connections of a listening socket and serves each on a thread of its own (at most
// maxConnections over its life; later ones are closed at once). A connection is closed when its
// serve function returns. stop() wakes the accept loop, shuts every open connection (so blocked
// reads and writes return) and joins every thread.
class SocketAcceptor {
public:
    SocketAcceptor(int listenFd, std::function<void(int fd)> serve, std::size_t maxConnections = 64);
    ~SocketAcceptor();
    SocketAcceptor(const SocketAcceptor&) = delete;
    SocketAcceptor& operator=(const SocketAcceptor&) = delete;

    void stop();

private:
    void acceptLoop();

    int listenFd_;
    int wakeFd_;
    std::function<void(int)> serve_;
    std::size_t maxConnections_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace dropwell::testing
