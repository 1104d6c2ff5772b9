/*
 * Listens on a Unix domain socket and gathers what clients send into one string for tests to
 * inspect. Each accepted connection runs readLoop() on its own thread, so bytes from simultaneous
 * clients are mixed in order of arrival. The text, counters and pause flag share a mutex, and
 * changes to them are signalled to the waiting methods.
 */
#include "TestPipeServer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace dropwell::testing {

TestPipeServer::TestPipeServer(std::filesystem::path path, bool accept, int backlog) : path_(std::move(path)) {
    std::filesystem::create_directories(path_.parent_path());
    // bind fails if the path already exists, so a leftover socket file is removed first.
    std::filesystem::remove(path_);
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listenFd_, backlog) != 0)
        throw std::runtime_error("pipe server at " + path_.string());
    // Without an acceptor, clients can still connect into the backlog, but nothing reads from
    // them.
    if (accept) acceptor_ = std::make_unique<SocketAcceptor>(listenFd_, [this](int fd) { readLoop(fd); });
}

TestPipeServer::~TestPipeServer() {
    {
        std::lock_guard lock(mutex_);
        // Wakes paused readers, which the join in stop() would otherwise wait on forever.
        stopping_ = true;
        changed_.notify_all();
    }
    if (acceptor_) acceptor_->stop();
    ::close(listenFd_);
    // The error-code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

void TestPipeServer::readLoop(int fd) {
    {
        std::lock_guard lock(mutex_);
        ++connections_;
        ++open_;
        changed_.notify_all();
    }
    char buf[65536];
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // A pause is noticed only before the next recv; one already blocked still delivers up
            // to a buffer of data.
            changed_.wait(lock, [this] { return !paused_ || stopping_.load(); });
        }
        const ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
        if (r <= 0) break;
        std::lock_guard lock(mutex_);
        received_.append(buf, static_cast<std::size_t>(r));
        changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    --open_;
    changed_.notify_all();
}

std::string TestPipeServer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

bool TestPipeServer::waitForText(const std::string& needle, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.find(needle) != std::string::npos; });
}

bool TestPipeServer::waitForClientsClosed(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Requiring a first connection keeps this from succeeding before any client has arrived.
    return changed_.wait_for(lock, timeout, [&] { return connections_ > 0 && open_ == 0; });
}

std::size_t TestPipeServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

void TestPipeServer::pauseReading(bool paused) {
    std::lock_guard lock(mutex_);
    paused_ = paused;
    changed_.notify_all();
}

}  // namespace dropwell::testing
