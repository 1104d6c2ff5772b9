/*
 * Connects this PC to a phone on the LAN at a client's request, and lists the known phones.
 * connectSSDP looks up the phone, starts a thread on initTcpClient and waits for the attempt's
 * event. The thread connects, sends the request and stores the phone's answer in the shared
 * SsdpAttempt before it signals. connectSSDP then closes the socket, joins the thread and turns
 * the outcome into a JSON reply that also lists the steps taken. The cancel flag is read between
 * the steps, so a cancel counts even when nothing is waiting.
 */
#include <nlohmann/json.hpp>
#include <thread>

#include "ConnectStateFlags.h"
#include "DeviceHandler/LanDeviceJson.h"
#include "MsgHandler/CommandReply.h"
#include "PayloadFrame.h"
#include "PreConnect/PreConnectLog.h"
#include "SocketBase/TcpSocketBase.h"
#include "Utils/LogMacros.h"
#include "WlanDevicesManager.h"
#include "Worker.h"
#include "platform/Platform.h"
#include "platform/outside_json.h"

namespace osko {
namespace {

// This code and the next go to the client in the reply; the two after them are what the phone
// sends.
constexpr int kReplyTcpFail = -10011;
constexpr int kReplyRejected = -10004;
constexpr int kAnswerAccepted = 1;
constexpr int kAnswerBusy = 11;

// The phone's answer code: the first element of its reply's "bytes"; -1 when the reply holds none.
int answerCode(const std::string& text) {
    const nlohmann::json reply = platform::outsidejson::parseOrDiscard(text);
    if (!reply.is_object()) return -1;
    const auto bytes = reply.find("bytes");
    // The empty test must come before front(), which needs an element. A reply with "bytes" [11]
    // gives 11, while [] and ["1"] give -1.
    if (bytes == reply.end() || !bytes->is_array() || bytes->empty() || !bytes->front().is_number_integer()) return -1;
    return bytes->front().get<int>();
}

}  // namespace

// One LAN connect attempt: what its connect thread and its operation share. Each attempt has its
// own, so a thread that outlives its wait never touches a later attempt.
struct Worker::SsdpAttempt {
    // The address and the event are set before the thread starts, and the thread only reads them,
    // so they need no lock.
    std::string address;
    std::shared_ptr<platform::INamedEvent> accept;
    TcpSocketBase socket;
    std::atomic<bool> connected{false};
    // Starts at -1, the value answerCode gives for an unusable reply, so a receive that fails
    // counts as no answer.
    std::atomic<int> result{-1};
};

// Signals the event of an earlier attempt, if one is still stored, so that its wait ends. The
// caller keeps the returned pointer because a later attempt may replace the member.
std::shared_ptr<platform::INamedEvent> Worker::createAcceptEvent() {
    if (auto old = std::atomic_exchange(&m_acceptEvent, std::shared_ptr<platform::INamedEvent>())) {
        OSKO_LOG(2, "createAcceptEvent but accepterSyncEvent_ not null\n");
        old->set();
    }
    auto fresh = platform::current().namedEvents.createEvent("", false, false);
    std::atomic_store(&m_acceptEvent, fresh);
    return fresh;
}

// Runs on the connect thread. Each way out must go through done(), or connectSSDP would sit out
// its full wait, and the result must be stored before that signal.
void Worker::initTcpClient(const std::shared_ptr<SsdpAttempt>& attempt) {
    const auto done = [&] {
        attempt->socket.close();
        if (attempt->accept) attempt->accept->set();
    };
    if (m_cancelSsdpConnect.load()) {
        done();
        return;
    }
    // Connect and receive each get this limit, so together they can outlast the single wait in
    // connectSSDP, which then closes the socket to end them.
    const int seconds = static_cast<int>(std::max<std::int64_t>(1, m_lanTimings.phoneAnswer.count()));
    if (!attempt->socket.init(attempt->address, platform::current().settings.portLan, seconds)) {
        OSKO_LOG(2, " connect phone server error: %ld\n", static_cast<long>(errno));
        done();
        return;
    }
    // Set before the request is sent: from here on a failure is reported as a missing answer, not
    // as a failed connect.
    attempt->connected.exchange(true);
    std::string frame, text;
    // The user's own client asked for this phone: the request names the PC's signed-in account.
    if (buildLanConnectFrame(0, kServiceTarnbox, frame, text, true)) {
        // The PC's account and open id stay out of the log.
        OSKO_LOG(2, " send connect data: %s\n", preconnectlog::masked(text).c_str());
        attempt->socket.sendMsg(frame.data(), static_cast<int>(frame.size()));
    }
    // Catches a cancel made during the send, before a receive that may block for the whole limit.
    if (m_cancelSsdpConnect.load()) {
        done();
        return;
    }
    char buffer[PayloadFrame::kLanFrameSize + 1] = {};
    int error = 0;
    if (attempt->socket.recvMsg(seconds, buffer, static_cast<int>(PayloadFrame::kLanFrameSize), error)) {
        const std::string reply = PayloadFrame::read(buffer, PayloadFrame::kLanFrameSize, PayloadFrame::kLanFrameSize);
        OSKO_LOG(2, " recv form phone server: %s\n", preconnectlog::masked(reply).c_str());
        attempt->result.exchange(answerCode(reply));
    }
    done();
}

std::string Worker::connectSSDP(const std::string& deviceIdOrAddress) {
    // Only a cancel made during this attempt counts, and the service's stop, whenever it came.
    m_cancelSsdpConnect.exchange(ConnectStateFlags::getInstance().serviceStopping());
    // Cleared at the start so that an attempt that ends early does not leave the previous one's
    // outcome behind.
    m_isPhoneServerConnected.exchange(false);
    m_ssdpConnectResult.exchange(-1);
    CommandReply reply(CommandReplyCode::OK, "");
    const Step& s = m_step;
    std::string steps = s.getNextStepCode(s.WLAN_GET_CONNECT_STATE) + s.getConnectResult(s.WLAN_GET_CONNECT_STATE, "OK") +
                        s.getNextStepCode(s.WLAN_FIND_DEVICES);
    // Captures steps by reference, so each path must add its last step result before it calls
    // finish.
    const auto finish = [&](CommandReply r) {
        r.connection_steps = steps;
        return r.toJson();
    };

    // Clients name the phone by its device id or by its address.
    wlandevice phone;
    auto* store = WlanDevicesManager::getInstance();
    // The id goes first; the address is tried only when no record has that id.
    if (!store->getDevice(deviceIdOrAddress, phone) && !store->getDeviceByIp(deviceIdOrAddress, phone)) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
        // The logged line is also the text of the reply, so changing its wording changes what the
        // client receives.
        const std::string line = Utils::writeLog(2, "[ConntctionModule][% s:% d][% s]:  address_ % s  findSSDPDevice error not find \n",
                                                 logsupport::fileBaseName(__FILE__), __LINE__, "osko::Worker::connectSSDP",
                                                 deviceIdOrAddress.c_str());
#pragma GCC diagnostic pop
        steps += s.getConnectResult(s.WLAN_FIND_DEVICES, "FAILED");
        return finish(CommandReply(CommandReplyCode::NOT_FOUND, line));
    }
    // Anything but "phone" is stored as 1, which launchService reads as a pad.
    m_connectDeviceType.exchange(phone.deviceType == "phone" ? 0 : 1);
    if (m_cancelSsdpConnect.load()) {
        OSKO_LOG(2, " cancel before initTcp \n");
        steps += s.getConnectResult(s.WLAN_FIND_DEVICES, "CANCEL");
        return finish(CommandReply(CommandReplyCode::CANCEL, CommandReplyText::CANCEL));
    }
    steps += s.getConnectResult(s.WLAN_FIND_DEVICES, "OK") + s.getNextStepCode(s.WLAN_CONNECT_SERVER);

    auto attempt = std::make_shared<SsdpAttempt>();
    // A record without an address cannot be reached: it fails like a refused connect.
    attempt->address = phone.ips.empty() ? std::string() : phone.ips.front();
    attempt->accept = createAcceptEvent();
    if (!attempt->address.empty()) {
        // The thread holds its own shared pointer to the attempt.
        std::thread connector([this, attempt] { initTcpClient(attempt); });
        OSKO_LOG(2, " Enter the accept event waiting!");
        // Ends on the thread's signal, on a time-out or when a later attempt signals this event.
        // Which one it was does not matter, as the outcome is read from the attempt.
        attempt->accept->wait(m_lanTimings.phoneAnswer);
        OSKO_LOG(2, " Leave the accept event waiting!");
        // Closing ends a connect or receive still pending in the thread, which then leaves.
        attempt->socket.close();
        // Joined after the close, since joining first could wait for a pending receive to run out.
        // From here the attempt's values are final.
        connector.join();
    }
    // Clears the member only if it still holds this attempt's event; one stored by a later attempt
    // stays.
    std::atomic_compare_exchange_strong(&m_acceptEvent, &attempt->accept, std::shared_ptr<platform::INamedEvent>());
    m_isPhoneServerConnected.exchange(attempt->connected.load());
    m_ssdpConnectResult.exchange(attempt->result.load());

    if (!attempt->connected.load()) {
        OSKO_LOG(2, " connect phone server failed ... \n");
        steps += s.getConnectResult(s.WLAN_CONNECT_SERVER, "FAILED");
        return finish(CommandReply(kReplyTcpFail, "WLAN CONNECT PHONE TCP SERVER FAIL"));
    }
    steps += s.getConnectResult(s.WLAN_CONNECT_SERVER, "OK") + s.getNextStepCode(s.WLAN_RECV_RESPONSE);
    // A cancel wins over an answer that has already arrived, even an acceptance.
    if (m_cancelSsdpConnect.load()) {
        OSKO_LOG(2, " cancel before return code \n");
        steps += s.getConnectResult(s.WLAN_RECV_RESPONSE, "CANCEL");
        return finish(CommandReply(CommandReplyCode::CANCEL, CommandReplyText::CANCEL));
    }
    const int code = attempt->result.load();
    if (code == kAnswerAccepted) {
        OSKO_LOG(2, " phone is accepted the request, phone ip is: %s\n", attempt->address.c_str());
        steps += s.getConnectResult(s.WLAN_RECV_RESPONSE, "OK");
        CommandReply ok(CommandReplyCode::OK, "");
        // Gives the client the address that was actually used, also when it named the phone by its
        // id.
        ok.data = attempt->address;
        return finish(ok);
    }
    if (code == kAnswerBusy) {
        OSKO_LOG(2, " phone is busy 2122\n");
        // Posted when the phone is busy, silent or refuses, but not after an acceptance, a cancel
        // or a failed connect.
        postWorkerMessage(kMsgStopGo, 0, 0);
        const std::string line = OSKO_LOG(2, " phone is busy.\n");
        OSKO_LOG(2, " return_code_ %d , phone is busy\n", code);
        steps += s.getConnectResult(s.WLAN_RECV_RESPONSE, "BUSY");
        return finish(CommandReply(CommandReplyCode::STATE_BUSY, line));
    }
    // Covers a time-out as well as a reply without a usable code.
    if (code == -1) {
        OSKO_LOG(2, " no response from phone\n");
        postWorkerMessage(kMsgStopGo, 0, 0);
        const std::string line = OSKO_LOG(2, " connect time out or phone wake up tarnbox failed.\n");
        OSKO_LOG(2, " return_code_ %d \n", code);
        steps += s.getConnectResult(s.WLAN_RECV_RESPONSE, "TIMEOUT");
        return finish(CommandReply(CommandReplyCode::NO_DEVICE_FOUND, line));
    }
    // Any code other than 1, 11 and -1 ends here, so 0 or 7 counts as a refusal.
    OSKO_LOG(2, " phone reject 2158\n");
    postWorkerMessage(kMsgStopGo, 0, 0);
    const std::string line = OSKO_LOG(2, " phone reject the connect.\n");
    OSKO_LOG(2, " return_code_ %d \n", code);
    steps += s.getConnectResult(s.WLAN_RECV_RESPONSE, "REJECT");
    return finish(CommandReply(kReplyRejected, line));
}

// Returns true when no phone is known, so the result is not a success flag. The reply is filled
// either way, with an empty array as its data when there are none.
bool Worker::queryAllSSDP(std::string& reply) {
    std::lock_guard lock(m_queryAllSsdpMutex);
    const auto phones = WlanDevicesManager::getInstance()->getAllDevices();
    nlohmann::json data = nlohmann::json::array();
    for (const auto& p : phones) data.push_back(deviceRecordToJson(p));
    CommandReply r(CommandReplyCode::OK, "");
    r.data = std::move(data);
    reply = r.toJson();
    return phones.empty();
}

}  // namespace osko
