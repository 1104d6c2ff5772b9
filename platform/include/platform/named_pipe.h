#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

// Named pipes of the desktop system ("\\.\pipe\<name>"), as this machine has them: a Unix stream
// socket at <runtime folder>/harbo/pipe/<name>. The server (another program of the same user)
// creates the socket; the client only connects and writes.
namespace platform::pipe {

inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// $XDG_RUNTIME_DIR when it is an absolute path, else /run/user/<uid>.
std::filesystem::path runtimeFolder();

// "\\.\pipe\name" -> <runtimeFolder>/harbo/pipe/name. nullopt for a name without the prefix, an
// empty rest, a rest holding a separator ('/' or '\') or a NUL, "." or "..", or a path longer
// than a Unix socket address holds.
std::optional<std::filesystem::path> socketPathForPipe(std::string_view pipeName);

enum class ConnectStatus {
    Ok,
    NoServer,    // nothing listens at the path (the system's "file not found")
    TimedOut,    // the server's queue stayed full for the whole wait ("all instances busy")
    WrongOwner,  // the listening process runs as another user
    Failed,      // any other error; error() tells which
};

// One connected client end. Writes go out whole or fail; a write that the server does not take
// within the write time-out fails with ETIMEDOUT.
class PipeClient {
public:
    PipeClient() = default;
    ~PipeClient();
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;

    // Connects to the socket at path, retrying while the server's queue is full, for at most
    // wait. Checks that the server runs as this process's user.
    ConnectStatus connect(const std::filesystem::path& path, std::chrono::milliseconds wait,
                          std::chrono::milliseconds writeTimeout);
    bool isOpen() const { return fd_ >= 0; }
    // The errno of the last failure.
    int error() const { return error_; }

    // Writes all n bytes. False (error() set) when the pipe broke, timed out or is not open.
    bool writeAll(const char* data, std::size_t n);
    // Wakes a write blocked in another thread (it fails with EPIPE); the descriptor stays valid
    // until close(). Safe to call from any thread while the object lives.
    void shutdown();
    void close();

private:
    int fd_ = -1;
    int error_ = 0;
};

}  // namespace platform::pipe
