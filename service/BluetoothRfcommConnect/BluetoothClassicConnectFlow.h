#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BluetoothConnect/NetworkShare/NetworkShareOpener.h"
#include "BluetoothRfcommConnect/ClassicFlowTimings.h"
#include "BluetoothRfcommConnect/IConnectFlow.h"
#include "BluetoothRfcommConnect/ShareNetworkInfo.h"
#include "ConnectClaim.h"
#include "ConsentPrompts.h"
#include "DeviceConnectInfoBuilder.h"
#include "GeneralEvent.h"
#include "IApplicationFrontend.h"
#include "Utils/SocketStreamUtils/IWriteReadChannel.h"
#include "Utils/SocketStreamUtils/ReadWriteChannel.h"
#include "platform/rfcomm.h"

namespace osko {
class SocketHandle;
}

// The flow that serves a phone which opened the PC's RFCOMM service. One object per accepted
// connection; it owns the connection's channel. start() runs the whole dialogue on the calling
// thread (the Worker gives each flow a thread of its own, see ClassicFlowRunner):
//
//  1. the version exchange: the phone's TAG_VERSION frame names its protocol version and the PC
//     client it wants ("appsource"); the PC answers with its own version record;
//  2. the busy check: while another connection holds the Worker the phone is told the PC is busy;
//     otherwise this flow claims the Worker until it ends;
//  3. the connection request and 4. the connection result, which end in the hand-off to the client.
//
// The phone and the PC talk in frames of a tag byte (TvlTag), a 32-bit big-endian length and a
// UTF-8 value; every frame the flow reads or writes goes through getTvlMessage and the Notify
// operations below.
class BluetoothClassicConnectFlow : public IConnectFlow {
public:
    // Gives the Worker's can-connect flag back if this flow holds it (the runner's last step, so
    // a flow that ended by an error never leaves the Worker claimed).
    void giveBackClaim();
    // readTimeout: how long one read of the phone's frames waits for its bytes. isCanConnectDevice
    // and connectDeviceType are the Worker's, shared with every other connection path; they must
    // outlive the flow.
    BluetoothClassicConnectFlow(int socketFd, platform::BluetoothAddress phone, std::atomic<bool>* isCanConnectDevice,
                                std::atomic<int>* connectDeviceType,
                                std::chrono::milliseconds readTimeout = osko::ReadWriteChannel::kDefaultReadTimeout);
    ~BluetoothClassicConnectFlow() override;
    BluetoothClassicConnectFlow(const BluetoothClassicConnectFlow&) = delete;
    BluetoothClassicConnectFlow& operator=(const BluetoothClassicConnectFlow&) = delete;

    // The flow's waits; the read time-out is the one given at construction.
    void setTimings(const ClassicFlowTimings& timings) { m_timings = timings; }

    // Runs the dialogue with the phone and returns when it is over: true when the phone was handed
    // to its PC client. Every way out after the claim gives the Worker back.
    bool start() override;
    int flowState() override { return 0; }
    // From any thread: ends the dialogue as soon as possible (a waiting read, pause or wait for the
    // prompt program returns at once and fails; the prompt program ends). The link is shut down.
    void cancel();
    // After start(): a link the dialogue left open is given (bounded) time for the phone to drop
    // it, then closed.
    void releaseLink();

    // ---- steps of start(), in their order ----
    // Reads and checks the phone's version frame, picks the frontend of its appsource and answers
    // with the PC's version. appsource is set once the version passed; deviceType when the phone
    // named one. A frame that is no JSON or holds a value of the wrong type throws
    // (nlohmann::json::exception), which start() reports.
    bool waitAndProcessPhoneVersionMessage(std::int32_t& appsource, std::int32_t& deviceType);
    // Reads the phone's connection request, asks the PC suite whether the PC is free, asks the
    // user (PC suite and product client), opens the network the phone asked for and answers with
    // it. True when the answer was sent. A request member of the wrong JSON type throws.
    bool waitProcessPhoneConnectionRequestMessage(std::int32_t appsource, std::int32_t deviceType);
    // Reads the phone's connection result, hands the phone to its PC client and tells the phone the
    // client's verdict. True when the hand-off ended as the phone was told.
    bool waitAndProcessPhoneConnectResultMessage(std::int32_t appsource);
    // The hand-off record as the steps filled it.
    const osko::DeviceConnectInfo& connectDeviceInfo() const { return m_connectDeviceInfo; }

    // The PC's own Bluetooth address (six bytes), and as "XX:XX:XX:XX:XX:XX".
    bool getRfcommAddress(std::vector<std::uint8_t>& address);
    bool getRfcommRet(std::string& address);

    // The phone's "version" once the version exchange accepted it (0 before): its network mode.
    std::int32_t phoneVersion() const { return m_wifiModePhone.load(); }
    // The frontend the version exchange picked; null before.
    IApplicationFrontend* frontend() const { return m_frontend.get(); }

    // ---- frames of the channel ----
    // Reads the next frame into tvl (a new record). True only for a whole frame whose value is not
    // empty: a zero-length frame (the phone's disconnect or cancel notice among them), a stream
    // that ends or stays silent past the read time-out, a length above kTvlMaxValueLength and a
    // value that is not UTF-8 all give false. The load counts tell how far the read got.
    bool getTvlMessage(IWriteReadChannel::TVL& tvl);
    // Writes one frame and flushes it. iBodySize must be the UTF-8 byte length of strBody (0 with
    // an empty text for a notice without value); a frame whose length field would not match its
    // value is not sent.
    bool NotifyRemoteDevice(std::int32_t eTag, std::uint32_t iBodySize, std::string strBody);
    // The busy notices: TAG_COMPUTER_REFUSE with the value byte 0x01 (a device of the same type is
    // being connected) or 0x0A (a device of the other type).
    bool NotifyRemoteBusy();
    bool NotifyRemoteDiffDeviceBusy();
    // Closes the channel; the flow neither reads nor writes afterwards.
    void DisconnectCommunication();

private:
    void makeChannel(int socketFd, std::chrono::milliseconds readTimeout);
    bool notifyBusy(std::uint8_t code);
    // Waits for d unless the flow is cancelled first; false when it was.
    bool pause(std::chrono::milliseconds d);
    // The busy check after a good version exchange: true when this flow claimed the Worker; false
    // after the phone was told the PC is busy and the link was closed.
    bool claimOrRefuseBusy(std::int32_t deviceType);
    // Waits on a rendezvous unless the flow is cancelled first (then EVENT_WAIT_FAILED).
    EventWaitResult waitRendezvous(GeneralEvent& event, std::chrono::milliseconds timeout);
    // Opens the network the phone's version asked for and fills the answer's ssid, psk and
    // connect_mode; false when it could not be opened. The phone's group connection is recorded
    // under transformId.
    bool openRequestedNetwork(ShareNetworkInfo& answer, const std::string& transformId);
    // Ends a flow that did not hand the phone over: a network it opened is closed again. Once the
    // phone was handed to a PC client the network stays, whatever follows (a client that starts
    // slowly may still take the phone after its verdict's wait).
    void closeOpenedNetwork() {
        if (!m_handedOver) m_network.closeOpened();
    }

    std::unique_ptr<IWriteReadChannel> m_channel;
    std::shared_ptr<osko::SocketHandle> m_socket;  // the channel's socket, shut down by cancel()
    std::unique_ptr<IApplicationFrontend> m_frontend;
    std::atomic<std::int32_t> m_wifiModePhone{0};
    osko::DeviceConnectInfo m_connectDeviceInfo;
    ShareNetworkInfo m_shareNetworkInfo;
    platform::BluetoothAddress phone_;
    std::atomic<bool>* m_pIsCanConnectDevice;
    std::atomic<int>* m_pConnectDeviceType;
    ConnectClaim m_claim;  // this flow's hold of the Worker's can-connect flag
    bool m_handedOver = false;  // the phone went to a PC client (the flow's own thread only)
    ClassicFlowTimings m_timings;

    std::mutex m_cancelMutex;
    std::condition_variable m_cancelCv;
    bool m_cancelled = false;
    GeneralEvent* m_waitingOn = nullptr;  // the rendezvous being waited on, woken by cancel()
    // The consent prompt program: ended once the answer was judged or the wait gave up, and by
    // cancel() (which also wakes a wait for its end).
    AttemptPrompt m_prompt;
    NetworkShareOpener m_network{[this](std::chrono::milliseconds d) { return pause(d); }};
};

// The transform id of a phone: the first four bytes of its host id (the whole text when shorter).
std::string buildTransformid(std::string hostId);
// Fills the hand-off record from a phone's network-share record: every field but medium and device
// type, which the request step sets.
void fillConnectDeviceInfo(osko::DeviceConnectInfo& info, ShareNetworkInfo network, std::string transformId);
