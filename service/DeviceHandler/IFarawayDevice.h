#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class ISocketBase;
class MsgPublisher;

// The pre-connect channel of a remembered phone.
enum class EConnectType : std::int32_t {
    WLAN = 1,       // TCP to the phone's LAN port (WlanFarawayDevice)
    Bluetooth = 2,  // RFCOMM to the phone's service (BtFarawayDevice)
};

// One network address of a remembered phone, as the connection center lists it. localInet is the
// address the WLAN channel connects to; ssid names the Wi-Fi network the phone has it on.
struct InetInfo {
    std::string inet;
    std::string localInet;
    std::string netmark;
    std::string ssid;

    bool operator==(const InetInfo&) const = default;
};

// Received phone messages between a channel's receive thread and its dispatch thread. Each
// operation holds the lock for its own step only; nothing waits for an element. The queue holds at
// most kMaxMessages texts: a push beyond that is refused, so a phone that floods the channel costs
// a bounded amount of memory.
class SafeMessageQueue {
public:
    static constexpr std::size_t kMaxMessages = 64;

    // Appends at the back; false (nothing stored) when the queue is full.
    bool push(std::string text);
    // Moves the front text into out; false (out untouched) when the queue is empty.
    bool pop(std::string& out);
    bool empty() const;
    std::size_t size() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::deque<std::string> messages_;
};

// One pre-connect channel from the PC to one remembered phone. Every channel object also carries
// the phone's remembered-device record (one entry of the connection center's device list).
//
// The two channels share the record, its accessors and the channel's life cycle (see
// FarawayDeviceBase); what differs is the transport, the frames and the messages each understands.
// Record accessors return copies: a list refresh may replace the record while other threads read it.
class IFarawayDevice {
public:
    virtual ~IFarawayDevice() = default;

    // ---- transport ----
    // Makes the transport object (a TcpSocketBase or a BluetoothClassicBase).
    virtual void createClient() = 0;
    // Connects the transport to the phone.
    virtual bool initClient() = 0;
    // Whether a pre-connect may be tried now.
    virtual bool canPreConnect() = 0;
    // One whole pre-connect attempt on the caller's thread: connect, handshake, start the channel's
    // loops. True when the channel is connected afterwards. The caller holds getPreConnectMutex().
    virtual bool preConnect() = 0;
    // The record has a device id.
    virtual bool isValid() = 0;
    // The phone can be addressed on this transport.
    virtual bool hasAddress() = 0;
    // One send of the bytes; sends of different threads take turns. False without a client.
    virtual bool sendMsg(const char* data, const int& length) = 0;
    // Frames one JSON text as this channel's PC-to-phone frame and sends it.
    virtual bool sendFrameData(const std::string& json) = 0;
    // One receive of at most kReceiveSize bytes into buffer (which holds kReceiveSize + 1 bytes).
    virtual bool recvMsg(const int& timeoutSeconds, char* buffer, int& flag) = 0;
    // Closes and drops the transport object; always true.
    virtual bool destoryClient() = 0;
    // Ends the channel: its loops stop and are joined, the transport is closed and dropped, and the
    // channel counts as disconnected. Always true; harmless on a channel that is not connected.
    virtual bool disconnect() = 0;
    // The transport object, null when there is none. A holder keeps the object alive.
    virtual std::shared_ptr<ISocketBase> getClient() = 0;

    // ---- the channel's loops ----
    // Body of the receive thread: reassembles the phone's frames and queues their texts.
    virtual void recvMessageAndHeartbeatLoop() = 0;
    virtual bool popMessage(std::string& out) = 0;
    virtual void clearMessages() = 0;
    // Body of the dispatch thread: takes queued texts and acts on them.
    virtual void consumeMessageLoop() = 0;

    // ---- the record ----
    // Fills the record from one device-list entry; false (logged, record unusable) when a required
    // key is missing or of another JSON type.
    virtual bool setAllInfo(const nlohmann::json& entry) = 0;
    virtual nlohmann::json getAllInfo() = 0;

    // ---- messages ----
    // One framed reply to the phone; false (logged) when it would not fit a frame buffer.
    virtual bool responseDataBuild(const std::string& cmd, const std::string& code, const std::string& reqId,
                                   std::string& frame) = 0;
    // Serves the phone's request to be connected to the PC (on the channel's request thread).
    virtual void mobileAskConnectPC(nlohmann::json message) = 0;
    virtual std::string getConnectUniqueId() = 0;
    virtual void setConnectUniqueId(const std::string& id) = 0;
    // The framed device-information request of the handshake.
    virtual bool DeviceInfoDataBuild(std::string& frame) = 0;
    // Checks the phone's answer to the device-information request: the text of one frame.
    virtual bool DeviceInfoDataParser(const std::string& answer) = 0;

    // ---- state ----
    virtual bool isConnectNow() = 0;
    virtual void setConnectNow(const bool& now) = 0;
    virtual bool isConnected() = 0;
    virtual void setConnected(const bool& connected) = 0;
    virtual std::string getConnectSteps() = 0;
    virtual void setConnectSteps(const std::string& steps) = 0;
    // A failed handshake step replaces the connection-steps text with that step's entry.
    virtual void recordConnectStep(const bool& result, const std::string& stepName) = 0;
    // The PC is on the Wi-Fi network of one of the phone's addresses.
    virtual bool isSameWifi() = 0;
    // Held by the caller of preConnect around one attempt.
    virtual std::mutex& getPreConnectMutex() = 0;
    virtual std::string getDeviceId() = 0;
    virtual std::vector<InetInfo> getInets() = 0;
    // The address that accepted the WLAN connection; always empty on Bluetooth.
    virtual std::string getConnectIp() = 0;
    virtual int getWifiSwitch() = 0;
    virtual std::string getType() = 0;
    virtual std::string getName() = 0;
    virtual std::string getBluetooth() = 0;
    virtual std::string getReportTime() = 0;
    virtual std::string getModel() = 0;
    virtual std::uint64_t getDiscoverTime() = 0;
    virtual bool isAutoPreconnectBlocked() = 0;
    virtual void setAutoPreconnectBlocked(bool blocked) = 0;
    // Forwards the phone's replies to a waiting connect flow.
    virtual MsgPublisher* getMsgPublisher() = 0;
};
