#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "BluetoothConnect/BleGattClient.h"
#include "BluetoothConnect/IBluetoothClient.h"
#include "BluetoothConnect/NetworkShare/NetworkShareOpener.h"
#include "Step.h"
#include "platform/guid.h"

class BluetoothBleClient;

// One connection attempt from the PC to a phone the BLE scanner registered: finds the phone's
// record, chooses the network ("ap": the mobile hotspot, "wifiDirect": a Wi-Fi Direct group with the
// PC as group owner), opens a GATT link to the phone, opens the network, writes the network's
// credentials to the phone and reads its two replies. The reply is a CommandReply text whose
// "data" is the phone's address on success; every failure is a reply with its own code and the
// connection steps recorded so far. Nothing is thrown to the caller.
//
// A cancel (the cancel-connect flag) ends the attempt's waits at once; the whole attempt has a
// deadline below the Worker's watchdog. A network this attempt opened is closed again when the
// attempt does not succeed.
class BleConnectFlow {
public:
    struct Timings {
        std::chrono::seconds reply{30};                    // each of the phone's two replies
        std::chrono::milliseconds peerPause{200};          // before the Wi-Fi Direct peer is looked up
        std::chrono::milliseconds peerWait{5000};          // for the peer to appear in the group's table
        std::chrono::milliseconds peerPoll{100};           // how often the table is looked at then
        std::chrono::milliseconds attempt{100000};         // the whole attempt (the watchdog allows 120 s)
        BleGattClient::Timings gatt;
    };

    // The phone's record fields the attempt uses, copied when the phone is found: the registry may
    // drop the record while the attempt runs.
    struct PhoneFacts {
        std::string deviceType;
        std::uint8_t version = 0;
        std::uint64_t address = 0;
        bool isOpenIdSame = false;
    };

    BleConnectFlow();
    explicit BleConnectFlow(Timings timings);
    ~BleConnectFlow();
    BleConnectFlow(const BleConnectFlow&) = delete;
    BleConnectFlow& operator=(const BleConnectFlow&) = delete;

    // mode comes in empty and receives the network chosen; connectDeviceType receives 1 for a pad,
    // 0 for a phone. clientKind is the request's "app": "", "kapo" or "tarnbox".
    std::string start(const std::string& phoneId, const std::string& pcDeviceId, const std::string& pcName,
                      std::string& mode, std::atomic<int>& connectDeviceType, const std::string& clientKind);

    bool bleFindDevice(const std::string& phoneId, PhoneFacts& out, std::string& steps);
    // Makes the client ("ble": over GATT, "classic": over RFCOMM) and connects it.
    bool connectClient(const std::string& clientType, std::uint64_t address, std::string& steps,
                       const platform::Guid& serviceId);
    bool setNetworkShareMode(const std::string& mode, const std::string& phoneId, std::string& steps);
    // The ShareNetworkInfo text for the phone; empty for a mode that is neither "ap" nor "wifiDirect".
    static std::string buildSendData(const std::string& mode, const std::string& pcDeviceId, const std::string& pcName,
                                     const std::string& account, bool isOpenIdSame);
    static std::string makeReply(int code, const std::string& message, const std::string& steps,
                                 const std::string& data = std::string());
    // The network chosen for the client kind and the phone's advertised version byte; mode is
    // left as it is when nothing is chosen.
    static void chooseMode(const std::string& clientKind, std::uint8_t version, std::string& mode);

private:
    std::string run(const std::string& phoneId, const std::string& pcDeviceId, const std::string& pcName,
                    std::string& mode, std::atomic<int>& connectDeviceType, const std::string& clientKind,
                    std::string& steps);
    // The checkpoint between steps: the reply that ends the attempt, or nullopt to go on.
    std::optional<std::string> checkpoint(const std::string& steps);
    // Waits for ms unless the attempt is cancelled or its deadline passes first; false then.
    bool pause(std::chrono::milliseconds ms);
    // The reply wait, bounded by what is left of the attempt.
    std::int32_t replySeconds() const;
    bool deadlinePassed() const;
    void onCancel();

    std::unique_ptr<IBluetoothClient> client;
    BluetoothBleClient* bleClient_ = nullptr;  // the client, when it is the GATT kind
    Step step;
    const Timings timings_;
    std::int64_t deadlineMs_ = 0;
    std::mutex waitMutex_;  // guards cancelled_ and bleClient_ against the cancel listener
    std::condition_variable wake_;
    bool cancelled_ = false;
    NetworkShareOpener network_;
};
