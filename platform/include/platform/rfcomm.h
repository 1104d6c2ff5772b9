#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/call_result.h"
#include "platform/guid.h"

namespace platform {

// A classic Bluetooth device address as a number: AA:BB:CC:DD:EE:FF is 0xAABBCCDDEEFF.
using BluetoothAddress = std::uint64_t;

// Which RFCOMM service of a device to reach: the service class, found through the device's service
// records, or, when channel is not 0, the RFCOMM channel (1 to 30) itself.
struct RfcommService {
    Guid serviceClass;
    std::uint8_t channel = 0;
};

enum class RfcommStatus {
    Ok,
    NoAdapter,   // no Bluetooth radio, or it is off: nothing can be opened at all
    HostDown,    // the device did not answer (out of range, switched off, unknown address)
    NoService,   // the device answered but offers no such service or channel
    Refused,     // the service turned the connection down
    TimedOut,    // no result within the caller's time-out
    Failed,      // anything else
};

const char* toString(RfcommStatus status);

struct RfcommConnectResult {
    RfcommStatus status = RfcommStatus::Failed;
    // With Ok: a connected stream socket that now belongs to the caller. It behaves as a stream
    // socket does: send/recv, shutdown, SO_RCVTIMEO, FIONREAD. The system may hold its own copy of
    // it (BlueZ does), so the link ends when it is shut down (shutdown(2)); close(2) alone only
    // drops this process's descriptor. Else -1.
    int fd = -1;
    // The errno-style code behind a failure (EHOSTDOWN, ECONNREFUSED, ETIMEDOUT ...); 0 with Ok.
    int error = 0;
};

// One accepted connection to a service the PC offers: a connected stream socket that belongs to the
// handler from then on (shut down to end the link, as above), and the phone's address.
using RfcommConnectionHandler = std::function<void(int fd, BluetoothAddress peer)>;

// A service the PC offers over RFCOMM, in the order the system sets one up: create the provider,
// bind a listener with the connection handler, add raw SDP attributes, start advertising.
// Connections arrive on a platform thread. Dropping the last reference stops the service.
class IRfcommServiceProvider {
public:
    virtual ~IRfcommServiceProvider() = default;
    // protectionLevel: the socket protection the listener requires (the system's numbering).
    virtual CallResult bindListener(RfcommConnectionHandler onConnection, int protectionLevel) = 0;
    virtual CallResult setSdpAttribute(std::uint16_t attributeId, std::vector<std::uint8_t> value) = 0;
    virtual CallResult startAdvertising(bool radioDiscoverable) = 0;
};

// Classic Bluetooth RFCOMM streams.
class IRfcomm {
public:
    virtual ~IRfcomm() = default;

    // ---- client side: the PC connects to a device's service ----
    // Opens a stream to the service of the device. Blocks the caller at most `timeout` (a page that
    // gets no answer, or the service look-up); a failure comes back as a status, never as a throw.
    virtual RfcommConnectResult connect(BluetoothAddress device, const RfcommService& service,
                                        std::chrono::milliseconds timeout) = 0;

    // ---- server side: the PC offers a service ----
    // A provider for the service id; null with the platform's error in `result` when it cannot be made.
    virtual std::shared_ptr<IRfcommServiceProvider> createServiceProvider(const Guid& serviceId, CallResult& result) = 0;
};

}  // namespace platform
