#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "DeviceHandler/IFarawayDevice.h"
#include "EventNotify/MsgPublisher.h"
#include "PayloadFrame.h"
#include "PreConnect/FrameAssembler.h"
#include "PreConnect/PreConnectLog.h"
#include "Step.h"

class ISocketBase;

// What both pre-connect channels share: the remembered-device record, the channel state, the
// handshake's course and the channel's three threads.
//
// A successful preConnect starts one session: a receive thread (reassembles the phone's frames and
// queues their texts), a dispatch thread (acts on the queued texts) and a request thread (serves the
// phone's requests to connect, one at a time, so a slow PC suite never holds up the dispatch of the
// phone's other messages). The session ends when the phone closes the link or the link fails (the
// channel then counts as disconnected and reports the end to the abnormal-connection publisher), or
// when disconnect() is called. disconnect(), the next preConnect and the destructor join the
// session's threads before the transport object is dropped; no thread is left detached.
//
// A derived channel calls stopLoops() first thing in its destructor, so no thread of the channel
// runs into a half-destroyed object.
class FarawayDeviceBase : public IFarawayDevice {
public:
    // Every frame the PC builds fits this buffer; a phone frame holds at most this much after its
    // 14-byte header.
    static constexpr std::size_t kFrameBufferSize = PayloadFrame::kRememberedFrameSize;
    static constexpr std::size_t kMaxPhonePayload = kFrameBufferSize - PayloadFrame::kHeaderSize;
    // One receive asks for at most this many bytes.
    static constexpr int kReceiveSize = 512;
    // The handshake waits this long for each of at most two answers.
    static constexpr int kHandshakeReceiveSeconds = 3;
    // A receive of the receive thread waits this long; a time-out only makes it look at its stop flag.
    static constexpr int kLoopReceiveSeconds = 5;
    // Requests to connect waiting for the request thread; more are dropped with a log line.
    static constexpr std::size_t kMaxPendingRequests = 4;

    // The record of one remembered phone, as the connection center lists it.
    struct Record {
        std::string userId;
        std::string deviceId;
        std::string cloudDeviceId;
        std::string type;
        std::string name;
        std::string bluetooth;
        std::uint64_t bluetoothAddress = 0;
        std::string company;
        std::string model;
        std::string reportTime;
        std::vector<InetInfo> inets;
        std::uint64_t discoverTime = 0;
        int btSwitch = 2;
        int wifiSwitch = 2;
        bool cloudConnectionSupported = false;
        nlohmann::json ext;
    };

    ~FarawayDeviceBase() override;
    FarawayDeviceBase(const FarawayDeviceBase&) = delete;
    FarawayDeviceBase& operator=(const FarawayDeviceBase&) = delete;

    // Copies every record field of other (the channel state stays); copying itself changes nothing.
    void copyInfo(const FarawayDeviceBase& other);
    // Replaces the record whole (the channel state stays).
    void copyInfo(const Record& record);
    Record record() const;
    EConnectType connectType() const { return type_; }

    // Ends an attempt under way at once (its connect and handshake waits give up, the attempt
    // fails), from any thread and without waiting for it; the next attempt starts with allowAttempt.
    void abortAttempt();
    // Lets attempts run again after an abort (the caller of an attempt, under the pre-connect lock,
    // before it checks that the attempt is still wanted).
    void allowAttempt() { attemptAborted_ = false; }
    bool attemptAborted() const { return attemptAborted_.load(); }

    // Runs the channel's loops over a client that is already connected and past the handshake, as a
    // successful preConnect leaves it (tests and fuzzing feed a channel this way). False when the
    // channel is connected already. Without ownThreads no thread starts: the caller runs the
    // session's turns with pumpSession.
    bool adoptConnection(std::shared_ptr<ISocketBase> client, bool ownThreads = true);
    // One turn of a session adopted without threads, on the calling thread: one receive (waiting
    // at most receiveSeconds, 0: until something comes), the dispatch of the messages queued, the
    // requests to connect that wait. False once the session has ended (or there is no such one).
    bool pumpSession(int receiveSeconds);

    // ---- operations both channels do the same way ----
    bool preConnect() final;
    bool isValid() final;
    bool sendMsg(const char* data, const int& length) final;
    bool recvMsg(const int& timeoutSeconds, char* buffer, int& flag) final;
    // Logs the JSON (masked), frames it as this channel's PC frame and sends it.
    bool sendFrameData(const std::string& json) final;
    bool destoryClient() final;
    bool disconnect() final;
    // The end of a channel that ended by itself, handled later (the abnormal-end report): the
    // channel is disconnected as above, unless an attempt began since it ended (opening: what
    // openingCount() was while it was open), whose channel is not the one that ended. True when it
    // was disconnected.
    bool disconnectEnded(std::uint64_t opening);
    // Attempts begun so far (preConnect, adoptConnection).
    std::uint64_t openingCount() const;
    std::shared_ptr<ISocketBase> getClient() final;
    void recvMessageAndHeartbeatLoop() final;
    bool popMessage(std::string& out) final;
    void clearMessages() final;
    void consumeMessageLoop() final;
    bool setAllInfo(const nlohmann::json& entry) final;
    nlohmann::json getAllInfo() final;
    std::string getConnectUniqueId() final;
    void setConnectUniqueId(const std::string& id) final;
    bool isConnected() final;
    void setConnected(const bool& connected) final;
    std::string getConnectSteps() final;
    void setConnectSteps(const std::string& steps) final;
    void recordConnectStep(const bool& result, const std::string& stepName) final;
    std::mutex& getPreConnectMutex() final { return preConnectMutex_; }
    std::string getDeviceId() final;
    std::vector<InetInfo> getInets() final;
    std::string getConnectIp() final;
    int getWifiSwitch() final;
    std::string getType() final;
    std::string getName() final;
    std::string getBluetooth() final;
    std::string getReportTime() final;
    std::string getModel() final;
    std::uint64_t getDiscoverTime() final;
    MsgPublisher* getMsgPublisher() final { return &msgPublisher_; }

    // The PC as the phone sees it.
    struct PcIdentity {
        std::string account;     // the signed-in account
        std::string openId;      // its open id
        std::string deviceName;  // the PC's display name (the masked host name)
        std::string businessId;  // the PC's business id (its Bluetooth address in hex)
    };
    static PcIdentity pcIdentity();
    // Compact JSON text; invalid UTF-8 inside is replaced rather than raised.
    static std::string compact(const nlohmann::json& value);

    // The record's device id: the first four bytes of the business id as 8 lower-case hex digits,
    // zero bytes standing in for missing ones.
    static std::string shortDeviceId(const std::string& businessId);
    // A Bluetooth address text as a number: ":" removed, hex digits read up to the first other
    // character (at most 16); 0 when it does not begin with one.
    static std::uint64_t parseBluetoothAddress(const std::string& colonFree);
    // The text of one received payload: up to its first zero byte.
    static std::string payloadText(const std::string& payload);

protected:
    explicit FarawayDeviceBase(EConnectType type);

    // ---- what each channel does its own way ----
    // Logs the attempt's opening line.
    virtual void logPreConnectStart() = 0;
    // What leads the JSON in the PC's frames on this channel.
    virtual std::string_view pcFramePrefix() const = 0;
    // A failed receive that returned no count: true when it only timed out.
    virtual bool receiveTimedOut(ISocketBase& client, int flag) = 0;
    // The dispatch thread looks at the queue at least this often.
    virtual std::chrono::milliseconds dispatchInterval() const = 0;
    // Acts on one queued message (a JSON object; text is as it came) on the dispatch thread. A JSON
    // type error it raises makes the message a malformed one: logged and dropped.
    virtual void handleMessage(const nlohmann::json& message, const std::string& text) = 0;
    // Ends the transport's connect or receive under way on another thread (abortAttempt).
    virtual void abortTransport(ISocketBase& client);

    // ---- for the channels ----
    // One PayloadFrame of the payload in frame; false (logged) when it would not fit kFrameBufferSize.
    static bool buildFrame(std::string_view payload, std::string& frame);
    // The PC's frame of a JSON text on this channel.
    bool buildPcFrame(const std::string& json, std::string& frame) const;
    // The phone's handshake answer as a JSON object: logged (masked) under logHead first; nullopt
    // for a refusal ("#bri" anywhere), a text that is not JSON ("json parse_error") or another value.
    static std::optional<nlohmann::json> readHandshakeAnswer(const std::string& answer, const char* logHead);
    // value (null when absent) is a text equal to the PC's own open id, which must be known;
    // otherwise logged and false.
    static bool isPcOpenId(const nlohmann::json* value);
    // Asks the PC suite to connect the phone ("/connectDevice", a request from the pre-connect
    // channel with this event id); the result for the phone: {"retCode", "retMsg"}, 20000 and
    // "UNKNOWN" when the suite gave none.
    nlohmann::json askPcSuiteToConnect(const nlohmann::json& eventId);
    // Hands a request to connect to the request thread; false (logged) when too many wait.
    bool queueRequest(nlohmann::json request);
    void setConnectIp(const std::string& ip);
    void setClient(std::shared_ptr<ISocketBase> client);
    // Sends one built frame.
    bool sendFrame(const std::string& frame);
    // Ends the session and joins its threads (see the class comment).
    void stopLoops();
    // Whether a line about the phone's traffic may be written now: a phone that floods its channel
    // gets a few lines a second at most (preconnectlog::LineBudget).
    bool logsTraffic();
    // The step record a handshake step name stands for on this channel.
    const StepRecord* stepRecordFor(const std::string& stepName) const;
    const Step& steps() const { return step_; }
public:
    // Reads a record from a device-list entry, nullopt when it is malformed (logged).
    static std::optional<Record> readRecord(const nlohmann::json& entry);

protected:

    mutable std::mutex recordMutex_;  // guards record_
    Record record_;

private:
    struct Session;
    enum class Received { Data, Waiting, Ended, Stopped };

    // Waits up to the handshake time for the phone's next frame; nullopt when none came.
    std::optional<std::string> receiveHandshakeFrame();
    // One receive of the client into buffer; the byte count as ISocketBase::recvBytes gives it.
    long receiveInto(ISocketBase& client, int timeoutSeconds, char* buffer, int& flag);
    // Starts the session of a connection that passed its handshake; false (nothing opened) when a
    // disconnect came since the attempt began (epoch: disconnectCount() then) or the client is gone.
    bool startSession(std::uint64_t epoch, bool ownThreads = true);
    std::uint64_t disconnectCount() const;
    // An attempt begins: counted, and the disconnect count it must see unchanged is returned. It
    // waits first (up to kEndWait) for the ends under way: an end counted before the attempt began
    // is over before the attempt makes its client, and so never closes the new one.
    std::uint64_t beginOpening();
    // With stateMutex_ held: a disconnect is counted, and its end is under way until endCounted().
    void countEnd();
    // What disconnect does once the disconnect is counted; the end is over when it returns.
    void endCounted();
    void endChannel();
    std::shared_ptr<Session> currentSession() const;
    // Queues the payloads of one feed for the session's dispatch thread, or, without a session (the
    // handshake), keeps them for the handshake; logs what the assembler dropped.
    void takeFrames(FrameAssembler::Result result, Session* session);
    // One receive of the session's client, its frames queued: Data, Waiting (timed out), Ended (the
    // phone closed the link or it failed) or Stopped (the session or the channel was ended here).
    Received receiveOnce(const std::shared_ptr<Session>& s, int timeoutSeconds, char* buffer);
    // The receiving is over; byPhone: the link ended, which is reported.
    void channelEnded(const std::shared_ptr<Session>& s, bool byPhone);
    // Acts on every queued message.
    void drainMessages();
    // The next request to connect; with wait, waits for one while the session runs.
    std::optional<nlohmann::json> nextRequest(const std::shared_ptr<Session>& s, bool wait);
    void serveRequest(const std::shared_ptr<Session>& s, nlohmann::json request);
    void receiveLoop(const std::shared_ptr<Session>& s);
    void dispatchLoop(const std::shared_ptr<Session>& s);
    void requestLoop(const std::shared_ptr<Session>& s);
    void logStatistics(int node);

    const EConnectType type_;
    // The built-in step tables, read-only and shared by every channel.
    const Step& step_;
    MsgPublisher msgPublisher_;
    SafeMessageQueue messages_;
    std::mutex preConnectMutex_;
    std::mutex sendMutex_;  // sends of different threads take turns
    preconnectlog::LineBudget trafficLog_;

    mutable std::mutex stateMutex_;  // guards what follows
    std::string connectUniqueId_;
    std::string connectIp_;
    std::string connectSteps_;
    std::shared_ptr<ISocketBase> client_;
    std::shared_ptr<Session> session_;
    // Threads of an ended session that could not be joined by the thread that ended it (a session
    // thread cannot join itself); the next stopLoops joins them.
    std::vector<std::thread> unjoined_;
    // Disconnects asked for so far.
    std::uint64_t disconnects_ = 0;
    // Attempts begun so far.
    std::uint64_t openings_ = 0;
    // Counted disconnects whose end is still under way, and the wake of the attempts that wait
    // for them.
    int endsUnderWay_ = 0;
    std::condition_variable endsOver_;
    static constexpr std::chrono::seconds kEndWait{10};

    std::atomic<bool> connected_{false};
    std::atomic<bool> attemptAborted_{false};
    // Only the thread running preConnect (under preConnectMutex) and then the receive thread use it.
    FrameAssembler assembler_{kMaxPhonePayload};
    std::deque<std::string> handshakeLeftover_;
};
