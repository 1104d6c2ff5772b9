#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "DeviceHandler/FarawayDeviceBase.h"

// The kinds of the LAN phone message record (the first element of its "bytes").
namespace LanMessageKind {
inline constexpr int ConnectRequest = 0;     // PC to phone: accept a connection from the PC client
inline constexpr int Accepted = 1;           // phone to PC, answers 0
inline constexpr int Rejected = 2;           // phone to PC, answers 0
inline constexpr int Busy = 11;              // phone to PC, answers 0
inline constexpr int DeviceInfoRequest = 22;  // PC to phone: the handshake
inline constexpr int DeviceInfoReply = 23;    // phone to PC: carries the phone's "open_Id"
inline constexpr int AskConnect = 24;         // phone to PC: connect me
inline constexpr int AskConnectAck = 25;      // PC to phone: request taken
inline constexpr int AskConnectResult = 27;   // PC to phone: the PC suite's answer in "extra_info"
}  // namespace LanMessageKind

// The pre-connect channel over the LAN: a TCP connection from the PC to the phone's LAN port
// (setting HARBO_PORT_LAN) at one of the phone's addresses, with bare-JSON PayloadFrames. Also
// serves as the plain record the device-list parser fills.
class WlanFarawayDevice final : public FarawayDeviceBase {
public:
    static constexpr int kMessageId = 50629384;
    static constexpr const char* kServiceId = "com.osko.tarnbox.SERVICE";
    static constexpr int kConnectSeconds = 5;
    // Addresses dialled together in one attempt (one round); the rest wait for the next rounds.
    static constexpr std::size_t kDialsPerRound = 8;
    // How much of a refused address the log line shows.
    static constexpr std::size_t kAddressLogBytes = 64;
    // The "eventId" of the PC suite's connect request for a phone that asks over the LAN.
    static constexpr const char* kAskConnectEventId = "90817263";

    WlanFarawayDevice();
    // A new channel with the record of another channel (never its connection).
    explicit WlanFarawayDevice(const Record& record);
    explicit WlanFarawayDevice(const FarawayDeviceBase& record) : WlanFarawayDevice(record.record()) {}
    explicit WlanFarawayDevice(const WlanFarawayDevice& record)
        : WlanFarawayDevice(static_cast<const FarawayDeviceBase&>(record)) {}
    ~WlanFarawayDevice() override;

    // The record the PC sends: account, kind, channel, PC name, message id, open id, service id,
    // PC business id and type, keys in ascending order when written.
    static nlohmann::json messageRecord(int kind);
    // The kind of a LAN message: the first element of its "bytes" when that is an integer an int
    // holds; nullopt otherwise.
    static std::optional<int> messageKind(const nlohmann::json& message);

    void createClient() override;
    bool initClient() override;
    bool canPreConnect() override;
    bool hasAddress() override;
    // A record of the kind code; for "27" cmd becomes "extra_info". reqId is not used.
    bool responseDataBuild(const std::string& cmd, const std::string& code, const std::string& reqId,
                           std::string& frame) override;
    void mobileAskConnectPC(nlohmann::json message) override;
    bool DeviceInfoDataBuild(std::string& frame) override;
    // Accepts only a kind-23 answer whose "open_Id" is the PC's own (not empty) open id.
    bool DeviceInfoDataParser(const std::string& answer) override;
    bool isConnectNow() override { return true; }
    void setConnectNow(const bool&) override {}
    bool isSameWifi() override;
    bool isAutoPreconnectBlocked() override { return false; }
    void setAutoPreconnectBlocked(bool) override {}

protected:
    void logPreConnectStart() override;
    std::string_view pcFramePrefix() const override { return ""; }
    bool receiveTimedOut(ISocketBase& client, int flag) override;
    std::chrono::milliseconds dispatchInterval() const override { return std::chrono::milliseconds(100); }
    void handleMessage(const nlohmann::json& message, const std::string& text) override;
    void abortTransport(ISocketBase& client) override;

private:
    // Only the attempt under way (under the pre-connect lock) uses these.
    std::size_t dialRound_ = 0;   // where the next round starts among the dialable addresses
    std::string refusedNoted_;    // the refused addresses last logged
};
