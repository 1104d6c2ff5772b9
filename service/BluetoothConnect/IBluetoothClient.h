#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/guid.h"

// One Bluetooth transport to one phone: over GATT (BluetoothBleClient) or over an RFCOMM stream
// (BluetoothClassicClient). Every operation blocks its caller until the transport is done; the
// operations that take a steps text append the outcome of their connection step to it
// ("_" + step code + ":" + result code). Neither kind frames or parses the texts.
//
// A client serves one connection: connect once, then any number of sends and receives, notifyCancel
// when the user cancels, close. Owners destroy a client through this interface.
class IBluetoothClient {
public:
    virtual ~IBluetoothClient();
    // Connects to the phone's service; returns when the attempt has ended. False when a step failed
    // (its entry recorded) or the cancel-connect flag was seen between steps (nothing more recorded).
    virtual bool connect(std::uint64_t address, std::string& steps, const platform::Guid& serviceId) = 0;
    virtual bool send(const std::uint8_t* bytes, std::int32_t count) = 0;
    // Sends the text and records the send step.
    virtual bool sendWithSteps(const std::string& text, std::string& steps) = 0;
    // One received text into buffer (never past its end); discardPending drops older input first.
    virtual bool recvRaw(std::int32_t timeoutSeconds, std::span<std::uint8_t> buffer, bool discardPending) = 0;
    // One received text within the time-out; records the first reply's step, then the second's,
    // alternately with every success.
    virtual bool recv(std::int32_t timeoutSeconds, std::string& text, std::string& steps) = 0;
    virtual void clearReceiveBuffer() = 0;
    virtual bool close() = 0;
    // Tells the phone that the user cancelled.
    virtual bool notifyCancel() = 0;
    virtual std::int32_t getConnectionState() = 0;
};
