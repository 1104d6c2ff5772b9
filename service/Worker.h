#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "BluetoothConnect/BleConnectFlow.h"
#include "BluetoothRfcommConnect/ClassicFlowRunner.h"
#include "BluetoothRfcommConnect/ClassicFlowTimings.h"
#include "ConnectClaim.h"
#include "Step.h"
#include "platform/named_events.h"
#include "platform/rfcomm.h"

class BleScanner;
class BlePublisher;
class TcpSocketBase;

namespace osko {

// The service's central object: the PC's identity, the flags and counters that the main loop,
// the client operations and the connection flows share, the worker thread with its message queue,
// and the BLE scanner and publisher.
//
// Flags shared between threads are atomics, written with an exchange. The object lives for the
// whole process; stop() ends its thread and releases the process-wide share and account objects.
class Worker {
public:
    static constexpr std::uint32_t kMsgConnectDone = 10000;  // posted by the connect commands; dropped
    static constexpr std::uint32_t kMsgStopGo = 10001;       // wParam: a signal id from registerSignal()

    // Services a phone's LAN connect request can address.
    static constexpr int kServiceTarnbox = 1;
    static constexpr int kServiceShare = 2;
    // Reply codes of the LAN connect channel.
    static constexpr int kReplyAgree = 3;
    static constexpr int kReplyReject = 4;
    static constexpr int kReplyBusySameType = 11;
    static constexpr int kReplyBusyOtherType = 12;

    // How long the LAN requests wait for each party; tests shorten them.
    struct LanTimings {
        std::chrono::seconds requestReceive{10};              // a phone's request after it connected
        std::chrono::milliseconds promptAnswer{60000};        // the user's answer to the consent prompt
        std::chrono::milliseconds clientResult{30000};        // the PC client's result of a hand-off
        std::chrono::milliseconds sharePromptDelay{1000};     // between the share reply and its prompt
        std::chrono::seconds phoneAnswer{30};                 // the LAN connect to a phone: connect and answer
    };
    // One hand-off's result slot: the PC client reports into the slot of its sequence number.
    struct NfcSlot {
        int seqNo = 0;
        std::shared_ptr<platform::INamedEvent> event;
        std::atomic<int> state{-1};
    };

    Worker();
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // ---- worker thread ----
    // Starts the worker thread; returns once its queue accepts messages.
    void startMessageThread();
    bool postWorkerMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);
    // An event that the worker thread signals when it takes a kMsgStopGo message carrying id.
    // The worker keeps only a weak reference: a waiter that gave up may drop the event at once.
    std::uintptr_t registerSignal(const std::shared_ptr<platform::INamedEvent>& event);

    // ---- thread timer of the service thread ----
    void startSsdpTimer();
    void onTimer();
    void peekTimerMessage();

    // ---- millisecond counters (0 = not running) ----
    void startGoCheckCounter();
    void StartWfdTimeCounter();
    void StartBleTimeCounter();
    std::int64_t goCheckElapsedMs() const { return elapsedSince(m_goCheckStart); }
    std::int64_t wfdElapsedMs() const { return elapsedSince(m_wfdStart); }
    std::int64_t bleConnectElapsedMs() const { return elapsedSince(m_bleConnectStart); }
    bool isBleCounterRunning() const { return m_bleConnectStart.load() != 0; }
    bool isWfdCounterRunning() const { return m_wfdStart.load() != 0; }

    // A connect command's hold on the Worker: the can-connect flag claimed as every connection path
    // claims it (ConnectClaim: one compare-and-exchange), and the watchdog's counter, which runs
    // while the command's attempt holds the Worker. Both are given back on every way out of the
    // scope that made the claim; the flag with one store, after the counter stopped, so a claim
    // that follows at once is never undone.
    class AttemptClaim {
    public:
        explicit AttemptClaim(Worker& worker);
        ~AttemptClaim();
        AttemptClaim(const AttemptClaim&) = delete;
        AttemptClaim& operator=(const AttemptClaim&) = delete;
        // False: another attempt holds the Worker.
        bool claimed() const { return claim_.held(); }

    private:
        Worker& worker_;
        ConnectClaim claim_;
    };

    // ---- small accessors ----
    void SetIsCanConnectDeivce(bool flag);
    bool getIsCanPrimaryConnect() const { return m_isCanPrimaryConnect.load(); }
    void setIsCanPrimaryConnect(bool flag);
    void setIsStoppingNetworkShare(bool flag) { m_isStoppingNetworkShare.exchange(flag); }
    // The device type of the phone of the primary connection under way (or the last one); the
    // connect command writes it while another request may read it for its busy reply.
    std::string primaryDeviceType() const {
        std::lock_guard lock(m_primaryDeviceTypeMutex);
        return m_primaryDeviceType;
    }
    void setPrimaryDeviceType(std::string type) {
        std::lock_guard lock(m_primaryDeviceTypeMutex);
        m_primaryDeviceType = std::move(type);
    }
    int getConnectDeviceType() const { return m_connectDeviceType.load(); }
    void setNfcConnectionEvent(int result, int seqNo);
    void signalAcceptEvent();

    // ---- LAN connect requests of phones ----
    void setLanTimings(const LanTimings& t) { m_lanTimings = t; }
    // Thread body of one accepted connection on the LAN port; owns and closes socketFd. The
    // phone's time to send its request counts from acceptedAt.
    void recvTcp(std::string phoneAddress, int socketFd,
                 std::chrono::steady_clock::time_point acceptedAt = std::chrono::steady_clock::now());
    // A reply to a phone's request. The signed-in account and its open id (which a phone compares
    // to prove it is the same account's) go only with the user's consent (withAccount): any host
    // of the LAN may ask, and every other reply carries them as empty strings.
    void sendTcp(int replyCode, int serviceKind, TcpSocketBase& socket, bool withAccount = false);
    // The LanConnectMessage of the PC with this code, framed; false when it cannot be framed.
    // Without withAccount "account" and "open_Id" are empty (the keys stay, in their places).
    bool buildLanConnectFrame(int code, int serviceKind, std::string& frame, std::string& text, bool withAccount);

    // ---- LAN connect to a phone ----
    struct SsdpAttempt;
    // Connects the LAN phone with this device id (or, failing that, this address); the reply text.
    std::string connectSSDP(const std::string& deviceIdOrAddress);
    std::shared_ptr<platform::INamedEvent> createAcceptEvent();
    void initTcpClient(const std::shared_ptr<SsdpAttempt>& attempt);
    // The LAN phones as the "SSDPQueryAll" list; true when there is none.
    bool queryAllSSDP(std::string& reply);
    void launchService(int serviceKind, const std::string& phoneName, const std::string& phoneId,
                       const std::string& phoneAddress, const std::string& phoneOpenId, TcpSocketBase& socket,
                       std::string& phoneAccount, const std::string& sharePort);
    // Ends the LAN requests under way (service stop): their links are closed and their waits end.
    void cancelLanRequests();
    // A new result slot with the next sequence number.
    std::shared_ptr<NfcSlot> createNfcConnectionEvent();
    // Waits for the slot's result (bounded), retires the slot and returns the result (-1 none).
    int waitNfcConnectionEvent(const std::shared_ptr<NfcSlot>& slot);

    // ---- consent prompts of the PC suite ----
    std::string getAllowedWindowPath();
    // 0 when the user agreed (at once for the share service), -1 when refused or not asked.
    // The account is shortened in place. autoConnect receives the user's auto-connect choice.
    int startAllowedWindow(int serviceKind, const std::string& phoneName, const std::string& phoneId,
                           const std::string& phoneAddress, const std::string& phoneOpenId, std::string& phoneAccount,
                           const std::string& deviceType, bool* autoConnect = nullptr);
    int startOskoShareAllowedWindow(const std::string& phoneName, const std::string& phoneId,
                                    const std::string& phoneAddress, const std::string& phoneOpenId, int seqNo,
                                    const std::string& sharePort);
    std::string userOpenId() const;

    // ---- the PC's RFCOMM service and the advertisement upkeep ----
    static const platform::Guid kRfcommServiceId;
    static const char* const kRfcommServiceName;
    // Run by the main loop at every go-check: reloads the account data after the PC suite's
    // database changed, and creates the RFCOMM service while it is missing; an advertisement the
    // platform aborted meanwhile (refused, given up) is started again with a fresh payload, at
    // go-checks further apart (up to kBleRetryLongestGap) while its restarts keep failing.
    void checkAndStartBlePublisher();
    // Go-checks passed over at most between two restarts of an advertisement that stays off the
    // air: about a minute.
    static constexpr int kBleRetryLongestGap = 12;
    bool getFileIsChange();
    bool isSystemProfileAppData();
    bool openClassicalBluetooth();
    // Starts the advertisement anew with a fresh payload (the account or the installed clients may
    // have changed), and takes the device id it carries. offTheAir: the advertisement it replaces
    // sends nothing, and its stop leaves Bluetooth's availability alone.
    void startBlePublisherAnew(bool offTheAir = false);
    platform::CallResult writeSdpServiceName(platform::IRfcommServiceProvider& provider);
    // Each accepted connection of the PC's service; the socket belongs to the connection's flow.
    void OnRfcommConnectionReceived(int socketFd, platform::BluetoothAddress phone);
    void setRfcommRetryPause(std::chrono::milliseconds pause) { m_rfcommRetryPause = pause; }
    // Ends the classic Bluetooth connections under way and joins their threads (service stop).
    void cancelClassicFlows() { m_classicFlows.stopAll(); }
    // The classic flows' waits; tests shorten them.
    void setClassicFlowTimings(const ClassicFlowTimings& t) {
        std::lock_guard lock(m_rfcommMutex);
        m_classicFlowTimings = t;
    }

    // ---- BLE connect ----
    // The waits of the "connect" command's attempts; tests shorten them.
    void setBleConnectTimings(const BleConnectFlow::Timings& t) {
        std::lock_guard lock(m_identityMutex);
        m_bleConnectTimings = t;
    }
    BleConnectFlow::Timings bleConnectTimings() const {
        std::lock_guard lock(m_identityMutex);
        return m_bleConnectTimings;
    }

    // ---- hotspot name ----
    void getBleOskoApSsid();

    // ---- client operations (Api.cpp) ----
    // Each answers with a CommandReply text. The cancels wait for the attempt they cancel and
    // disconnect waits for the worker thread; both waits are bounded by these timings, which
    // tests shorten.
    struct ApiTimings {
        int cancelChecks = 10;                            // sleeps before a cancel answers anyway
        std::chrono::milliseconds cancelSleep{1000};
        std::chrono::milliseconds disconnectWait{30000};  // for the worker thread to take its message
        std::chrono::milliseconds messageThreadStart{10000};  // for the worker thread to make its queue
    };
    void setApiTimings(const ApiTimings& t) { m_apiTimings = t; }
    std::string cancelConnect();
    std::string cancelPrimaryConnect();
    std::string cancelSSDPConnect();
    // The service stops: every connect command's attempt under way (BLE, LAN, a remembered phone's)
    // ends now as its cancel would end it, and one that starts later ends at once. Does not wait:
    // the commands answer their callers as their attempts end.
    void cancelAttemptsForStop();
    std::string disconnect();
    // "ble" opens the Bluetooth settings page while the radio is off, "wifi" the network page.
    // nullopt when the page could not be launched (logged).
    std::optional<std::string> openSetting(const std::string& kind);
    std::string enableBluetooth();
    std::string enableWlan();
    std::string queryAdapter();
    // The BLE phones that suit the client kind (the request's "app": "kapo", "tarnbox" or empty).
    // True when the list is empty.
    bool queryDevices(std::string& reply, const std::string& clientKind);
    // nullopt when the Bluetooth adapter could not be asked (logged). The pin, which lets a phone
    // pair with the PC, only withPin (for the user's own programs); "" otherwise.
    std::optional<std::string> queryServiceInfo(bool withPin = true);
    std::string getSystemStatus();

    void stop();

    // The PC's identity, written by the start-up on the service thread.
    std::string deviceId() const;
    void setDeviceId(std::string id);
    std::string deviceName() const;
    void setDeviceName(std::string name);
    std::string apSsid() const;

    // ---- shared state (see the operations that use each) ----
    std::string m_pin;
    std::atomic<std::uint32_t> m_messageThreadId{0};
    // Set by the stop: the worker thread ends at its next look, though the quit posted to it found
    // no queue (a thread the machine was slow to run).
    std::atomic<bool> m_messageThreadEnds{false};
    std::atomic<int> m_nfcSeqNo{0};  // the last hand-off's sequence number
    std::shared_ptr<platform::INamedEvent> m_acceptEvent;
    std::atomic<bool> m_cancelSsdpConnect{false};
    std::atomic<bool> m_isPhoneServerConnected{false};
    std::atomic<std::int64_t> m_goCheckStart{0};
    std::atomic<std::int64_t> m_bleConnectStart{0};
    std::atomic<std::int64_t> m_wfdStart{0};
    std::atomic<bool> m_allowResult{false};
    std::atomic<bool> m_autoConnect{false};
    std::mutex m_queryDevicesMutex;
    std::mutex m_queryAllSsdpMutex;
    std::mutex m_queryAdapterMutex;
    std::atomic<bool> m_isRfcommCreated{false};
    std::atomic<int> m_ssdpConnectResult{-1};
    std::atomic<bool> m_isSsdpScan{false};
    std::atomic<bool> m_ssdpTick{true};
    std::atomic<bool> m_isCanConnectDevice{true};
    std::atomic<int> m_connectDeviceType{0};  // 0 phone, 1 pad
    std::atomic<bool> m_isStoppingNetworkShare{false};
    std::atomic<bool> m_isCanceling{false};
    Step m_step;
    std::atomic<bool> m_isSupportBle{true};
    std::atomic<bool> m_isCanPrimaryConnect{true};
    std::atomic<bool> m_isPrimaryCancel{false};
    // The PC's BLE scanner, owned for the life of the Worker.
    std::unique_ptr<BleScanner> m_bleScanner;
    // The PC's BLE advertisement, restarted by the upkeep while the RFCOMM service is missing.
    std::unique_ptr<BlePublisher> m_blePublisher;

private:
    void handlerMessage();
    void joinMessageThread();
    std::int64_t elapsedSince(const std::atomic<std::int64_t>& start) const;
    void startCounter(std::atomic<std::int64_t>& start);

    mutable std::mutex m_primaryDeviceTypeMutex;
    std::string m_primaryDeviceType;
    mutable std::mutex m_identityMutex;
    std::string m_userOpenId;  // the PC suite's signed-in user as the share prompt last read it
    // "HH:MM:SS" of the PC suite's database as last seen; empty: never seen; kDatabaseMissing: gone
    // since; kDatabaseRetry: its last reload was put off (busy), so the next turn reloads.
    std::string m_databaseTime;
    static constexpr const char* kDatabaseMissing = "missing";
    static constexpr const char* kDatabaseRetry = "retry";
    std::mutex m_rfcommMutex;
    std::shared_ptr<platform::IRfcommServiceProvider> m_rfcommProvider;
    std::chrono::milliseconds m_rfcommRetryPause{500};
    // The restarts of an advertisement off the air while the RFCOMM service stays: go-checks to
    // pass over before the next, and how many the one after it waits. The go-check's thread only.
    int m_bleRetryWait = 0;
    int m_bleRetryGap = 0;
    LanTimings m_lanTimings;
    // The busy test and the claim of the Worker by a LAN request are one step.
    std::mutex m_claimMutex;
    std::mutex m_lanSocketsMutex;
    std::set<TcpSocketBase*> m_lanSockets;
    std::atomic<bool> m_lanStopping{false};
    std::mutex m_nfcMutex;
    std::map<int, std::shared_ptr<NfcSlot>> m_nfcSlots;
    std::string m_deviceId;
    std::string m_deviceName;
    std::string m_apSsid;
    std::string m_apPassword;
    BleConnectFlow::Timings m_bleConnectTimings;  // guarded by m_identityMutex

    std::mutex m_signalsMutex;
    std::uintptr_t m_nextSignal = 1;
    std::map<std::uintptr_t, std::weak_ptr<platform::INamedEvent>> m_signals;

    std::mutex m_threadMutex;
    std::thread m_thread;

    ClassicFlowTimings m_classicFlowTimings;  // guarded by m_rfcommMutex
    // Declared after the flags its flows use: its threads end before those go away.
    ClassicFlowRunner m_classicFlows;

    // ---- client operations ----
    // Sleeps in cancel steps until idle is set or the steps are used up.
    // Wakes early when the flag is set through SetIsCanConnectDeivce or setIsCanPrimaryConnect.
    void waitForIdle(const std::atomic<bool>& idle);
    void notifyIdle();
    std::mutex m_idleMutex;
    std::condition_variable m_idleCv;
    ApiTimings m_apiTimings;
    std::mutex m_pinMutex;  // guards m_pin
};

}  // namespace osko
