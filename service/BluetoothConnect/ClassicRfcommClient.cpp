#include "BluetoothConnect/ClassicRfcommClient.h"

#include <algorithm>

#include "Utils/LogMacros.h"

bool ClassicRfcommClient::connectDevicebyAddress(std::uint64_t address, const platform::Guid& serviceClass) {
    return socket_.init(address, serviceClass);
}

bool ClassicRfcommClient::sendData(const std::uint8_t* bytes, std::int32_t count) {
    if (!bytes || count < 0) return false;
    return socket_.sendMsg(reinterpret_cast<const char*>(bytes), count);
}

bool ClassicRfcommClient::recvData(std::uint32_t timeoutSeconds, std::span<std::uint8_t> buffer, bool discardPending) {
    if (buffer.size() < 2) {
        OSKO_LOG(2, "Error: receive buffer of %zu bytes is too small.", buffer.size());
        return false;
    }
    // 0 means "no limit" to the socket; a bounded wait stands in for it so that a silent phone
    // cannot hold the owner's thread for good.
    const std::uint32_t seconds =
        (timeoutSeconds == 0 || timeoutSeconds > kLongestReceiveSeconds) ? kLongestReceiveSeconds : timeoutSeconds;
    const int size = static_cast<int>(std::min(kChunkBytes, buffer.size() - 1));
    int discard = discardPending ? 1 : 0;
    return socket_.recvMsg(static_cast<int>(seconds), reinterpret_cast<char*>(buffer.data()), size, discard);
}

int ClassicRfcommClient::drain() {
    socket_.discardPending();
    return 0;
}
