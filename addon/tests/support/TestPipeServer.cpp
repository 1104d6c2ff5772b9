#include "TestPipeServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace dropwell::testing {

TestPipeServer::TestPipeServer(std::filesystem::path path, bool accept, int backlog) : path_(std::move(path)) {
    std::filesystem::create_directories(path_.parent_path());
    std::filesystem::remove(path_);
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listenFd_, backlog) != 0)
        throw std::runtime_error("pipe server at " + path_.string());
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (accept) acceptor_ = std::thread([this] { acceptLoop(); });
}

TestPipeServer::~TestPipeServer() {
    stopping_ = true;
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof(one));
    {
        std::lock_guard lock(mutex_);
        for (const int fd : clientFds_) ::shutdown(fd, SHUT_RDWR);
        changed_.notify_all();
    }
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : readers_) t.join();
    ::close(listenFd_);
    ::close(wakeFd_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

void TestPipeServer::acceptLoop() {
    while (!stopping_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (stopping_ || (fds[1].revents & POLLIN) != 0) break;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        if (readers_.size() >= 64) {
            ::close(fd);
            continue;
        }
        ++connections_;
        ++open_;
        clientFds_.push_back(fd);
        readers_.emplace_back([this, fd] { readLoop(fd); });
        changed_.notify_all();
    }
}

void TestPipeServer::readLoop(int fd) {
    char buf[65536];
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return !paused_ || stopping_.load(); });
        }
        const ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
        if (r <= 0) break;
        std::lock_guard lock(mutex_);
        received_.append(buf, static_cast<std::size_t>(r));
        changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    clientFds_.erase(std::remove(clientFds_.begin(), clientFds_.end(), fd), clientFds_.end());
    ::close(fd);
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
