/*
 * Takes a GATT client through connecting, sending and receiving, and appends a code and a result
 * for the recorded steps to the caller's string. A write gives false until connect has found the
 * characteristics. awaitingPhoneIp starts false and flips after each successful receive, so
 * replies are recorded in turn under two different steps.
 */
#include "BluetoothConnect/BluetoothBleClient.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "ConnectStateFlags.h"
#include "Utils/LogMacros.h"

namespace {

// Zero becomes the GATT client's shortest wait, 100 ms. A plain cast would turn -1 into 4294967295
// seconds.
std::uint32_t seconds(std::int32_t timeoutSeconds) {
    return timeoutSeconds < 0 ? 0u : static_cast<std::uint32_t>(timeoutSeconds);
}

}  // namespace

BluetoothBleClient::~BluetoothBleClient() { OSKO_LOG(2, " =============================="); }

void BluetoothBleClient::record(const StepRecord& record, const char* result, std::string& steps) const {
    steps += step.getNextStepCode(record) + step.getConnectResult(record, result);
}

// The cancel flag is read after the device is opened and again after the service is found, so
// false can follow a step recorded as OK. A failed attempt closes nothing here: what was opened
// stays open until close() or destruction.
bool BluetoothBleClient::connect(std::uint64_t address, std::string& steps, const platform::Guid& serviceId) {
    auto& flags = ConnectStateFlags::getInstance();
    try {
        if (!bleGattClient.connectDevicebyAddress(address)) {
            record(step.BLE_CONNECT_BLUETOOTH_ADDRESS, "FAILED", steps);
            return false;
        }
    } catch (const BleGattClient::Error& e) {
        // The platform could not look the device up at all: no device for this attempt.
        OSKO_LOG(4, " ble  connect::hresult_error 0x%08x message %s", e.code(), e.what());
        record(step.BLE_CONNECT_BLUETOOTH_ADDRESS, "FAILED", steps);
        return false;
    }
    record(step.BLE_CONNECT_BLUETOOTH_ADDRESS, "OK", steps);
    if (flags.getCancelConnect()) return false;

    // Stays false when a call below throws, so a platform failure, a missing service and a cancel
    // during the look-up are all recorded as STATE_ERROR.
    bool found = false;
    try {
        // Subscribed before the look-up, so that status changes during it are followed too.
        bleGattClient.registerConnectionStatusChanged();
        found = bleGattClient.getGattService(serviceId);
    } catch (const BleGattClient::Error& e) {
        OSKO_LOG(4, " ble  connect::hresult_error 0x%08x message %s", e.code(), e.what());
    } catch (const std::exception&) {
        OSKO_LOG(4, " ble connect catch error!");
    }
    if (!found) {
        record(step.BLE_GET_GATTSERVICE, "STATE_ERROR", steps);
        return false;
    }
    record(step.BLE_GET_GATTSERVICE, "OK", steps);
    if (flags.getCancelConnect()) return false;

    try {
        const bool ready = bleGattClient.getCharacteristics();
        OSKO_LOG(4, " bleGattClient.getCharacteristics() have result");
        OSKO_LOG(2, " Statistical test3");
        if (ready) {
            OSKO_LOG(4, " bleGattClient.getCharacteristics() result is true");
            record(step.BLE_GET_CHARACTERISTICS, "OK", steps);
            return true;
        }
        // Recorded when the phone refused a request; a thrown failure is only logged and leaves
        // steps as it was.
        record(step.BLE_GET_CHARACTERISTICS, "RECEIVER_EXTRACHARACTERISTICS_ERROR", steps);
    } catch (const BleGattClient::Error& e) {
        OSKO_LOG(4, " ble  connect::hresult_error 0x%08x message %s", e.code(), e.what());
    } catch (const std::exception&) {
        OSKO_LOG(4, " ble connect catch error!");
    }
    return false;
}

bool BluetoothBleClient::write(const std::string& text) {
    try {
        return bleGattClient.write(text);
    } catch (const BleGattClient::Error& e) {
        OSKO_LOG(4, " ble  connect::hresult_error 0x%08x message %s", e.code(), e.what());
    } catch (const std::exception&) {
        OSKO_LOG(4, " ble connect catch error!");
    }
    return false;
}

bool BluetoothBleClient::send(const std::uint8_t* bytes, std::int32_t count) {
    if (!bytes || count < 0) return false;
    const auto* begin = reinterpret_cast<const char*>(bytes);
    // The search stops at count, so the bytes need no NUL: 'a', 'b', 'c', 0, 'x' with a count of 5
    // sends abc. A count of 0 writes an empty text.
    const std::size_t length = ::strnlen(begin, static_cast<std::size_t>(count));
    return write(std::string(begin, length));
}

bool BluetoothBleClient::sendWithSteps(const std::string& text, std::string& steps) {
    const bool ok = write(text);
    record(step.BLE_SEND_AP_INFO, ok ? "OK" : "FAILED", steps);
    return ok;
}

bool BluetoothBleClient::recvRaw(std::int32_t timeoutSeconds, std::span<std::uint8_t> buffer, bool /*discardPending*/) {
    std::string text;
    // Passing the buffer's size as the limit is what keeps the copy below within bounds.
    if (!bleGattClient.recv(seconds(timeoutSeconds), text, buffer.size())) return false;
    std::copy(text.begin(), text.end(), buffer.begin());
    // In a 16-byte buffer a text of 15 bytes gets its NUL, while one of 16 fills it and has none,
    // so callers cannot count on a terminator.
    if (text.size() < buffer.size()) buffer[text.size()] = 0;
    // Flips as in recv, so the next recorded reply falls under the right step.
    awaitingPhoneIp = !awaitingPhoneIp;
    return true;
}

bool BluetoothBleClient::recv(std::int32_t timeoutSeconds, std::string& text, std::string& steps) {
    std::string received;
    const bool ok = bleGattClient.recv(seconds(timeoutSeconds), received);
    // Chosen before the flag flips: the first success is recorded as BLE_RECV_RESPONSE, the second
    // as BLE_RECV_PHONE_IP, the third as BLE_RECV_RESPONSE again. A failure does not flip it, so a
    // repeated receive is recorded under the same step.
    const StepRecord& reply = awaitingPhoneIp ? step.BLE_RECV_PHONE_IP : step.BLE_RECV_RESPONSE;
    if (!ok) {
        record(reply, awaitingPhoneIp ? "FAILED" : "TIMEOUT", steps);
        return false;
    }
    text = std::move(received);
    record(reply, "OK", steps);
    awaitingPhoneIp = !awaitingPhoneIp;
    return true;
}

bool BluetoothBleClient::close() {
    // Failures are logged inside and not reported, so the true below does not prove a clean close.
    bleGattClient.safeclose();
    return true;
}

bool BluetoothBleClient::notifyCancel() {
    // Must come before close(), which drops the service the notice is sent through.
    bleGattClient.notifyPhoneCancel();
    return true;
}
