/*
 * A Bluetooth link for tests with no connection behind it: sendWithSteps keeps the text in sent
 * and returns the result given to the constructor, while the other calls do nothing and answer
 * with constants.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "BluetoothConnect/IBluetoothClient.h"

// A link that records what it was asked to send.
class RecordingClient final : public IBluetoothClient {
public:
    explicit RecordingClient(bool result) : result_(result) {}
    bool connect(std::uint64_t, std::string&, const platform::Guid&) override { return false; }
    bool send(const std::uint8_t*, std::int32_t) override { return false; }
    bool sendWithSteps(const std::string& text, std::string& steps) override {
        sent.push_back(text);
        // Appended rather than assigned, so steps the caller gathered before stay in front.
        steps += "_PC:0";
        return result_;
    }
    bool recvRaw(std::int32_t, std::span<std::uint8_t>, bool) override { return false; }
    bool recv(std::int32_t, std::string&, std::string&) override { return false; }
    void clearReceiveBuffer() override {}
    bool close() override { return true; }
    bool notifyCancel() override { return true; }
    std::int32_t getConnectionState() override { return 0; }

    std::vector<std::string> sent;

private:
    bool result_;
};
