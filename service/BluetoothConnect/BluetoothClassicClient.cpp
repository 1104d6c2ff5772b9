/*
 * Hands the connection work to rfcommClient and adds the step records: connect, sendWithSteps and
 * recv append their outcome to the caller's string. awaitingPhoneIp selects the step a reply is
 * recorded under and flips after each successful recv.
 */
#include "BluetoothConnect/BluetoothClassicClient.h"

#include <cstring>

#include "ConnectStateFlags.h"
#include "Utils/LogMacros.h"

namespace {

// A plain cast would turn -1 into 4294967295 seconds; negative values become 0 instead.
std::uint32_t seconds(std::int32_t timeoutSeconds) {
    return timeoutSeconds < 0 ? 0u : static_cast<std::uint32_t>(timeoutSeconds);
}

}  // namespace

BluetoothClassicClient::~BluetoothClassicClient() { OSKO_LOG(2, " =============================="); }

void BluetoothClassicClient::record(const StepRecord& record, const char* result, std::string& steps) const {
    steps += step.getNextStepCode(record) + step.getConnectResult(record, result);
}

bool BluetoothClassicClient::connect(std::uint64_t address, std::string& steps, const platform::Guid& serviceId) {
    // The link must also report itself connected; that is asked only after the connect call
    // succeeded.
    if (rfcommClient.connectDevicebyAddress(address, serviceId) && rfcommClient.isConnected()) {
        record(step.BLE_CONNECT_BLUETOOTH_ADDRESS, "OK", steps);
        // A cancelled attempt gives false although its step was just recorded as OK.
        return !ConnectStateFlags::getInstance().getCancelConnect();
    }
    record(step.BLE_CONNECT_BLUETOOTH_ADDRESS, "FAILED", steps);
    return false;
}

bool BluetoothClassicClient::send(const std::uint8_t* bytes, std::int32_t count) {
    return rfcommClient.sendData(bytes, count);
}

bool BluetoothClassicClient::sendWithSteps(const std::string& text, std::string& steps) {
    // The size is tested before the cast, since 2147483648 bytes would not fit the signed count.
    // Such a text is not sent and is recorded as FAILED.
    const bool ok = text.size() <= static_cast<std::size_t>(INT32_MAX) &&
                    rfcommClient.sendData(reinterpret_cast<const std::uint8_t*>(text.data()),
                                          static_cast<std::int32_t>(text.size()));
    record(step.BLE_SEND_AP_INFO, ok ? "OK" : "FAILED", steps);
    return ok;
}

bool BluetoothClassicClient::recvRaw(std::int32_t timeoutSeconds, std::span<std::uint8_t> buffer, bool discardPending) {
    return rfcommClient.recvData(seconds(timeoutSeconds), buffer, discardPending);
}

bool BluetoothClassicClient::recv(std::int32_t timeoutSeconds, std::string& text, std::string& steps) {
    // buffer_ is a member shared by successive calls, so two recv calls must not overlap.
    const bool ok = rfcommClient.recvData(seconds(timeoutSeconds), buffer_, false);
    // A failure leaves the flag alone, so the next try is recorded under the same step.
    const StepRecord& reply = awaitingPhoneIp ? step.BLE_RECV_PHONE_IP : step.BLE_RECV_RESPONSE;
    if (!ok) {
        record(reply, awaitingPhoneIp ? "FAILED" : "TIMEOUT", steps);
        return false;
    }
    const auto* chunk = reinterpret_cast<const char*>(buffer_.data());
    // Bounded by the buffer, which may hold no NUL. Bytes after the first NUL are left out: 'o',
    // 'k', 0, 'x' gives ok.
    text.assign(chunk, ::strnlen(chunk, buffer_.size()));
    record(reply, "OK", steps);
    awaitingPhoneIp = !awaitingPhoneIp;
    return true;
}

bool BluetoothClassicClient::close() {
    rfcommClient.closeSocket();
    return true;
}
