#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SocketAcceptor.h"

namespace dropwell::testing {

// An event as the front end receives it: the JSON text's byte length, "#", the text.
inline std::string frame(const std::string& json) { return std::to_string(json.size()) + "#" + json; }

// The front end's end of the transfer-event pipe: a Unix stream socket listening at path that
// collects everything each client writes.
class TestPipeServer {
public:
    // accept: false leaves the socket listening but never accepting (a server whose queue stays full
    // once backlog connections wait). backlog: the listen queue.
    explicit TestPipeServer(std::filesystem::path path, bool accept = true, int backlog = 8);
    ~TestPipeServer();
    TestPipeServer(const TestPipeServer&) = delete;
    TestPipeServer& operator=(const TestPipeServer&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // All bytes received so far, over all connections, in arrival order.
    std::string received() const;
    bool waitForText(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits (bounded) until every client that connected has closed its end.
    bool waitForClientsClosed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::size_t connections() const;
    // Stops reading (clients' writes then block once the socket buffers are full) or goes on.
    void pauseReading(bool paused);

private:
    void readLoop(int fd);

    std::filesystem::path path_;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string received_;
    std::size_t connections_ = 0;
    std::size_t open_ = 0;
    bool paused_ = false;
    std::unique_ptr<SocketAcceptor> acceptor_;
};

}  // namespace dropwell::testing
