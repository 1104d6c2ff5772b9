#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Step.h"

class DeviceWaitForPreConnect;
class MsgPublisher;
struct StepRecord;

// One primary connection of a remembered phone over the pre-connect channel that is open: the PC
// asks the phone to accept the PC client and answers the phone's address as a CommandReply.
//
// The WLAN road (taken when the WLAN channel is connected) sends the LAN connect request (kind 0)
// over the channel and reads the phone's answer (1 accepted, 2 rejected, 11 busy); without an
// answer it tries once more over a fresh TCP connection. The Bluetooth road makes the PC a Wi-Fi
// Direct group owner, sends "connect_primary" with the group's name and passphrase, and takes the
// phone's address from the group's peer table once it accepted.
//
// Each answer is waited for by a subscriber that is registered with the channel's publisher before
// the request goes out, keeps only the answer it waits for (the LAN kinds above; on Bluetooth an
// answer without a request id, or with the request's own) and removes only itself. A cancel of the primary connection is seen inside
// every wait. The steps reached travel in the reply's "connection_steps".
//
// Made on the command handler's stack for one start(); it leaves the channels open except where
// the WLAN road gives its channel up (a failed send, no answer).
class ConnectFlow {
public:
    // The waits; tests shorten them.
    struct Timings {
        std::chrono::milliseconds wlanReply{3000};      // the answer over the WLAN channel
        std::chrono::milliseconds retryConnect{5000};   // the retry's TCP connect (whole seconds)
        std::chrono::milliseconds retryReply{5000};     // the answer on the retry's connection
        std::chrono::milliseconds btReply{26000};       // the answer over the Bluetooth channel
        std::chrono::milliseconds settle{500};          // after a network repair; after the phone accepted
        std::chrono::milliseconds peerTable{5000};      // for the phone to appear in the group's peer table
        std::chrono::milliseconds poll{100};            // how often a wait looks at the cancel flag
    };
    // Told the phone's device type as soon as the phone is found pre-connected.
    using DeviceTypeSeen = std::function<void(const std::string& deviceType)>;

    // The reply's message for a request that would not fit a frame to the phone: it is refused,
    // not cut.
    static constexpr const char* kRequestTooLong = "connect request too long";

    ConnectFlow();
    virtual ~ConnectFlow();
    ConnectFlow(const ConnectFlow&) = delete;
    ConnectFlow& operator=(const ConnectFlow&) = delete;

    void setTimings(const Timings& t) { timings_ = t; }
    // The timings new flows start with; tests shorten them for the flows the commands make.
    static void setDefaultTimings(const Timings& t);
    static Timings defaultTimings();

    // Runs the whole flow for the remembered phone with this id and writes the CommandReply text
    // into reply. deviceType receives the phone's type once it is found pre-connected;
    // isAutoConnect goes to the phone unchanged.
    void start(std::string& reply, const std::string& deviceId, std::string& deviceType,
               const std::string& isAutoConnect, const DeviceTypeSeen& seen = {});

    // ---- the steps (public for their tests) ----
    bool findPreonnectDevice(const std::string& deviceId, std::string& steps);
    bool setNetworkShare(const std::string& deviceId, std::string& steps);
    // The frames of both requests; false when the request would not fit a frame (nothing is cut).
    bool btBuildSendData(std::string& frame, const std::string& isAutoConnect, const std::string& reqId) const;
    bool wlanBuildSendData(std::string& frame, const std::string& isAutoConnect) const;
    // The kind of a LAN answer (its whole first "bytes" element); -1 when the text is no such record.
    static int wlanDataParser(const std::string& reply);
    // The Bluetooth answer: 0 accepted, 1 busy, 4 refused, 5 unreadable, 6 the phone could not join
    // the group; records the parser's step.
    int btDataParser(const std::string& reply, std::string& steps);
    // The second WLAN attempt over a fresh TCP connection: the answer's kind (1, 2, 11), -1 on any
    // failure, kCancelled when the cancel came meanwhile.
    int retryWlanConnect(std::string& steps, const std::string& isAutoConnect);
    static constexpr int kCancelled = -2;

    static std::string buildResult(int code, const std::string& message, const std::string& steps,
                                   const std::string& data);

private:
    enum class Wait { Answered, TimedOut, Cancelled, ChannelGone };
    class AnswerWait;

    std::string wlanRoad(const std::string& deviceId, const std::string& isAutoConnect, std::string& steps);
    std::string btRoad(const std::string& deviceId, const std::string& isAutoConnect, std::string& steps);
    std::string retryRoad(const std::string& isAutoConnect, std::string& steps);
    // The pause of the timed sequences on the platform clock; false when the cancel came.
    bool pause(std::chrono::milliseconds duration) const;
    static bool cancelled();
    void record(std::string& steps, const StepRecord& step, const std::string& word) const;
    // The phone's address in the Wi-Fi Direct peer table, polled; empty when it did not appear.
    std::string waitForPeerAddress(const std::string& deviceId, bool& wasCancelled) const;

    const Step& step_ = Step::builtIn();
    Timings timings_ = defaultTimings();
    std::shared_ptr<DeviceWaitForPreConnect> device_;
};
