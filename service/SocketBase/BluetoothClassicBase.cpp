/*
 * Opens an RFCOMM stream with a bounded number of tries and passes bytes over it. Sends and
 * receives work on a lease of socket_ rather than on a bare descriptor, since another thread may
 * close the stream meanwhile. A failed send closes the stream; a failed receive leaves it open and
 * records the cause in lastReceiveError_. A successful init leaves networking started, and the
 * close that really ends the stream stops it.
 */
#include "SocketBase/BluetoothClassicBase.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "Utils/LogMacros.h"
#include "platform/Platform.h"

namespace {

void connectPause() { std::this_thread::sleep_for(std::chrono::milliseconds(BluetoothClassicBase::kConnectPauseMs)); }

// Reads and drops what is already waiting on the stream, in pieces of at most 1024 bytes.
void discardPendingInput(int fd) {
    char scratch[1024];
    int pending = 0;
    // Asks again after each piece: 2500 waiting bytes go as 1024, 1024 and 452. MSG_DONTWAIT keeps
    // the read from blocking if the bytes are gone by then.
    while (::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) {
        const std::size_t want = pending < static_cast<int>(sizeof scratch) ? static_cast<std::size_t>(pending) : sizeof scratch;
        if (osko::socketio::receiveSome(fd, scratch, want, MSG_DONTWAIT) <= 0) break;
    }
}

}  // namespace

// Blocks the caller: two attempts that use their full 10 seconds, each followed by 500 ms, take 21
// seconds. The failure exits after startNetworking undo it with stopNetworking.
bool BluetoothClassicBase::init(const platform::BluetoothAddress& address, const platform::Guid& serviceClass) {
    if (osko::startNetworking() != 0) return false;
    // The log lines show the address as the 32-bit numbers they always have.
    const auto low = static_cast<unsigned>(address & 0xFFFFFFFFu);
    auto& rfcomm = platform::current().rfcomm;
    const platform::RfcommService service{serviceClass, 0};
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        const platform::RfcommConnectResult r =
            rfcomm.connect(address, service, std::chrono::seconds(kConnectAttemptSeconds));
        // An Ok status without a valid descriptor counts as a failed attempt.
        if (r.status == platform::RfcommStatus::Ok && r.fd >= 0) {
            // Set before adopt, which makes the stream available to sending threads.
            osko::socketio::limitSendTime(r.fd);
            socket_.adopt(r.fd);
            OSKO_LOG(2, "connect %d success! ------------------------", static_cast<int>(low));
            connectPause();
            return true;
        }
        if (r.status == platform::RfcommStatus::NoAdapter) {
            // Without a radio no stream can be made at all.
            OSKO_LOG(2, "Error: Failed to create socket.");
            socket_.close();
            osko::stopNetworking();
            return false;
        }
        OSKO_LOG(2, "connect %4x try again.", low);
        connectPause();
    }
    OSKO_LOG(4, "Error: Failed to connect to server.");
    socket_.close();
    osko::stopNetworking();
    return false;
}

// Leaves socket_ untouched, so true here doesn't mean that a stream is open.
bool BluetoothClassicBase::init(const std::string& /*ip*/, const int& /*port*/, const int& /*timeoutSeconds*/) {
    return true;
}

bool BluetoothClassicBase::close() {
    // Networking is stopped only if this call closed a stream, so repeated closes don't stop it
    // twice.
    if (socket_.close()) osko::stopNetworking();
    return true;
}

bool BluetoothClassicBase::sendMsg(const char* data, const int& length) {
    const osko::SocketHandle::Lease s = socket_.lease();
    long sent = -1;
    if (s && data && length >= 0) sent = osko::socketio::sendSome(s->fd(), data, static_cast<std::size_t>(length));
    if (sent >= 0) return true;
    OSKO_LOG(2, "Error: Failed to send data.");
    // Passing the lease ties the close to the stream this send used. Null data or a negative
    // length ends here too.
    if (socket_.closeIf(s)) osko::stopNetworking();
    return false;
}

bool BluetoothClassicBase::recvMsg(const int& timeoutSeconds, char* buffer, const int& size, int& discardPending) {
    // False covers both a time-out and a close by the phone; lastReceiveError tells them apart.
    if (recvBytes(timeoutSeconds, buffer, size, discardPending) > 0) {
        OSKO_LOG(2, "Received data: %s", buffer);
        return true;
    }
    OSKO_LOG(2, "Error: timeout or failed to receive data.");
    return false;
}

long BluetoothClassicBase::recvBytes(const int& timeoutSeconds, char* buffer, const int& size, int& discardPending) {
    const osko::SocketHandle::Lease s = socket_.lease();
    long n = -1;
    // Preset for the case that no receive is tried: ENOTCONN without a stream, EINVAL for a null
    // buffer or negative size.
    int error = s ? EINVAL : ENOTCONN;
    lastReceiveError_.store(-1);
    if (s && buffer && size >= 0) {
        if (discardPending == 1) discardPendingInput(s->fd());
        if (!osko::socketio::setReceiveTimeout(s->fd(), timeoutSeconds)) {
            OSKO_LOG(2, "setsockopt for SO_RCVTIMEO failed with error: %u", static_cast<unsigned>(errno));
        }
        n = osko::socketio::receiveSome(s->fd(), buffer, static_cast<std::size_t>(size));
        // Zero is tested first because an orderly close doesn't set errno. An expired SO_RCVTIMEO
        // shows as EAGAIN or EWOULDBLOCK and is stored as ETIMEDOUT.
        error = n == 0 ? 0 : (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
    }
    if (n > 0) {
        // A full read of size 1024 writes buffer[1024], hence the size + 1 bytes the caller must
        // provide.
        buffer[n] = '\0';
        return n;
    }
    lastReceiveError_.store(error);
    return n == 0 ? 0 : -1;
}

void BluetoothClassicBase::discardPending() {
    const osko::SocketHandle::Lease s = socket_.lease();
    if (s) discardPendingInput(s->fd());
}

bool BluetoothClassicBase::isClosed() { return !socket_.isOpen(); }

std::string BluetoothClassicBase::typeName() { return "bt"; }
