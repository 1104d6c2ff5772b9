#pragma once

#include <chrono>
#include <cstdint>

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
    // With Ok: a connected stream socket that now belongs to the caller (close it with close(2)).
    // It behaves as a stream socket does: send/recv, shutdown, SO_RCVTIMEO, FIONREAD. Else -1.
    int fd = -1;
    // The errno-style code behind a failure (EHOSTDOWN, ECONNREFUSED, ETIMEDOUT ...); 0 with Ok.
    int error = 0;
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
};

}  // namespace platform
