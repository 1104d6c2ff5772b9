#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "DeviceHandler/FarawayDeviceBase.h"
#include "platform/guid.h"

// The pre-connect channel over classic Bluetooth: an RFCOMM stream from the PC to the phone's own
// service. The PC's frames carry "#pcc" before the JSON (counted by the length); the phone's carry
// the JSON alone.
class BtFarawayDevice final : public FarawayDeviceBase {
public:
    // The service class of the phone's pre-connect service.
    static const platform::Guid kPhoneServiceClass;
    static constexpr std::string_view kPcMarker = "#pcc";

    explicit BtFarawayDevice(const Record& record);
    explicit BtFarawayDevice(const FarawayDeviceBase& record) : BtFarawayDevice(record.record()) {}
    ~BtFarawayDevice() override;

    // The number of Bluetooth connections the phone last reported for itself.
    std::atomic<int> connectCount{0};
    // The phone reports two or more Bluetooth connections, or asked to disconnect.
    std::atomic<bool> isMobileBTConnectOverRange{false};

    // A request of the PC on this channel: {"version": "1", "reqId", "cmd", "param"} whose param
    // names the PC (business id, display name, account, open id, type "pc") and adds param.
    static nlohmann::json pcRequest(const std::string& cmd, const std::string& reqId, const nlohmann::json& param);

    void createClient() override;
    bool initClient() override;
    // An address, not connected, a WLAN interface on the PC and the PC's Bluetooth usable.
    bool canPreConnect() override;
    bool hasAddress() override;
    bool responseDataBuild(const std::string& cmd, const std::string& code, const std::string& reqId,
                           std::string& frame) override;
    void mobileAskConnectPC(nlohmann::json message) override;
    bool DeviceInfoDataBuild(std::string& frame) override;
    // Refuses "#bri", an answer that is not an object, a "code" other than "0000", a phone with more
    // than two connections (two unless the user picked this pre-connect), and an "openId" other than
    // the PC's; an answer without "openId" is accepted.
    bool DeviceInfoDataParser(const std::string& answer) override;
    bool isConnectNow() override { return connectNow_.load(); }
    void setConnectNow(const bool& now) override { connectNow_.store(now); }
    bool isSameWifi() override { return false; }
    bool isAutoPreconnectBlocked() override { return autoPreconnectBlocked_.load(); }
    void setAutoPreconnectBlocked(bool blocked) override { autoPreconnectBlocked_.store(blocked); }

protected:
    void logPreConnectStart() override;
    std::string_view pcFramePrefix() const override { return kPcMarker; }
    bool receiveTimedOut(ISocketBase& client, int flag) override;
    std::chrono::milliseconds dispatchInterval() const override { return std::chrono::milliseconds(1000); }
    void handleMessage(const nlohmann::json& message, const std::string& text) override;

private:
    // A "disconnect" from the phone: it wants the link to end; the phone closes it.
    void phoneDisconnect(const nlohmann::json& message);

    std::atomic<bool> connectNow_{false};
    std::atomic<bool> autoPreconnectBlocked_{false};
};
