#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

namespace osko {

// The socket descriptor of one socket object, shared by the calls that use it.
//
// A receive may block on the socket while another thread closes the object (a channel is torn down
// while its receive thread waits). close() therefore shuts the socket down at once, which wakes the
// blocked call, and only lets go of the descriptor: the number itself is closed when the last call
// that leased it has returned. No other socket opened meanwhile can get the same number while a call
// still works on the old one.
class SocketHandle {
public:
    // One open descriptor; closed when the last holder lets go.
    class Descriptor {
    public:
        explicit Descriptor(int fd) : fd_(fd) {}
        ~Descriptor();
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        int fd() const { return fd_; }

    private:
        const int fd_;
    };
    using Lease = std::shared_ptr<const Descriptor>;

    SocketHandle() = default;
    // Closes a descriptor still held, as close() does.
    ~SocketHandle();
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;

    // Takes fd (>= 0) over; a descriptor held before is closed as by close(). Returns its lease.
    Lease adopt(int fd);
    // The descriptor for one call, or null when none is held.
    Lease lease() const;
    bool isOpen() const;
    // Lets go of the descriptor after shutting the socket down; false when none was held.
    bool close();
    // close(), but only while the held descriptor is still `which`.
    bool closeIf(const Lease& which);

private:
    static void shutdownAndRelease(Lease held);

    mutable std::mutex mutex_;
    Lease current_;
};

// Calls shared by the socket classes, one system call each (an interrupted call is repeated).
namespace socketio {
// A send waits at most this long for room in the socket's buffer (a peer that stopped reading).
constexpr int kSendTimeoutSeconds = 30;

// Sets SO_RCVTIMEO; 0 (or less) means no time-out. False with errno set when the socket refuses it.
bool setReceiveTimeout(int fd, int seconds);
// Sets SO_SNDTIMEO to kSendTimeoutSeconds.
bool limitSendTime(int fd);
// recv/send of up to n bytes; send never raises SIGPIPE. -1 with errno on failure.
long receiveSome(int fd, char* buffer, std::size_t n, int flags = 0);
long sendSome(int fd, const char* data, std::size_t n);
}  // namespace socketio

// The network stack needs no start or stop on this system; these keep the places (and results)
// where the socket classes start and end it. startNetworking answers 0 for success.
inline int startNetworking() { return 0; }
inline void stopNetworking() {}

}  // namespace osko
