/*
 * Answers a phone that asks to connect over the LAN. recvTcp reads one frame from an accepted
 * socket and checks its JSON; for the tarnbox service it must also win the claim on connecting
 * before launchService may run. launchService gets the user's decision, replies through sendTcp
 * and passes the phone to the PC client, then waits for that client's result in a numbered slot of
 * m_nfcSlots. cancelLanRequests can end these waits from outside, so the open sockets and the
 * slots are shared state, each behind its own mutex.
 */
#include <nlohmann/json.hpp>
#include <thread>

#include "ConnectClaim.h"
#include "Constants.h"
#include "NamedWin32Events.h"
#include "NetworkInteraction.h"
#include "PayloadFrame.h"
#include "PreConnect/PreConnectLog.h"
#include "SocketBase/TcpSocketBase.h"
#include "Sqlite3/DatabaseContent.h"
#include "Utils/JsonInt.h"
#include "Utils/LogMacros.h"
#include "Utils/RegistryRead.h"
#include "Worker.h"
#include "platform/Platform.h"
#include "platform/outside_json.h"

namespace osko {
namespace {

// A request's service_id must equal one of these two texts exactly; any other gives kind 0 and the
// phone gets no answer.
constexpr const char* kTarnboxService = "com.osko.tarnbox.SERVICE";
constexpr const char* kShareService = "com.osko.share.CONNECT_PC";
// Goes unchanged into each message buildLanConnectFrame makes, so it does not tell one exchange
// from another.
constexpr int kReplyId = 50629384;

// The id the prompt and the hand-off know a phone by: the first four bytes of its "target_id" in
// hexadecimal, or the whole text when it is shorter.
std::string phoneIdOf(const std::string& targetId) {
    // Keeps the four-byte read below inside the string.
    if (targetId.size() < 4) {
        OSKO_LOG(2, "id length less than 4");
        return targetId;
    }
    // Takes bytes, not characters: a target_id of "1234abcd" gives the hexadecimal form of its
    // bytes 31 32 33 34.
    return Utils::bytesToHex(reinterpret_cast<const std::uint8_t*>(targetId.data()), 4);
}

// The "extra_info" text of a request as JSON; null when the request has none. Throws for a
// member of the wrong type or a text that is not JSON.
nlohmann::json extraInfoOf(const nlohmann::json& request) {
    // A null result is not an object, so the callers fall back to device type 0 or an empty port.
    if (!request.contains("extra_info")) return nullptr;
    // The member is a string that itself holds JSON, hence a second parse after the request's own.
    return platform::outsidejson::parse(request.at("extra_info").get<std::string>());
}

}  // namespace

// Handles one phone from its only frame to the end of the hand-off, so it can block for as long as
// the prompt and the PC client take.
void Worker::recvTcp(std::string phoneAddress, int socketFd, std::chrono::steady_clock::time_point acceptedAt) {
    OSKO_LOG(2, "recvTcp thread is created");
    TcpSocketBase socket;
    if (!socket.adopt(socketFd)) return;
    {
        // The stop flag is tested under the mutex that cancelLanRequests holds while it sets the
        // flag and closes the set. A socket is therefore either closed there or turned away here,
        // and none slips in between.
        std::lock_guard lock(m_lanSocketsMutex);
        if (m_lanStopping.load()) {
            socket.close();
            return;
        }
        // The set holds a plain pointer to a local variable, so it must be erased before this
        // function's socket is destroyed.
        m_lanSockets.insert(&socket);
    }
    // Declared after the socket and so destroyed before it: the pointer leaves the set while the
    // socket still exists, on each return and on an exception.
    struct Unregister {
        Worker& w;
        TcpSocketBase* s;
        ~Unregister() {
            std::lock_guard lock(w.m_lanSocketsMutex);
            w.m_lanSockets.erase(s);
        }
    } unregister{*this, &socket};
    char buffer[PayloadFrame::kLanFrameSize + 1] = {};
    int error = 0;
    // One receive, bounded in time and size: a silent or flooding phone only costs its own thread.
    // Its time counts from the accept (in whole seconds, as the socket's receive time-out takes it).
    const auto left = acceptedAt + m_lanTimings.requestReceive - std::chrono::steady_clock::now();
    // Rounded up and at least 1: 2.3 seconds left give 3, and 0.4 give 1. Time already used up
    // also gives 1, but the next test then fails before any receive.
    const int waitSeconds = static_cast<int>(std::max<std::int64_t>(
        1, std::chrono::ceil<std::chrono::seconds>(left).count()));
    if (left <= std::chrono::steady_clock::duration::zero() ||
        !socket.recvMsg(waitSeconds, buffer, static_cast<int>(PayloadFrame::kLanFrameSize), error)) {
        socket.close();
        OSKO_LOG(2, "recvTcp thread was killed");
        return;
    }
    const std::string text = PayloadFrame::read(buffer, PayloadFrame::kLanFrameSize, PayloadFrame::kLanFrameSize);
    // The phone's account and open id stay out of the log.
    OSKO_LOG(2, "recv buffer: %s", preconnectlog::masked(text).c_str());

    try {
        // From here a bad request ends in a catch below and the socket is closed without a reply.
        const nlohmann::json request = platform::outsidejson::parse(text);
        const std::string service = request.at("service_id").get<std::string>();
        const int kind = service == kTarnboxService ? kServiceTarnbox : service == kShareService ? kServiceShare : 0;
        const auto bytes = jsonint::toIntList(request.at("bytes"));
        // A connect request carries 0 as its first byte, as the one initTcpClient sends does. An
        // empty list is tested first because front() needs an element.
        if (kind != 0 && !bytes.empty() && bytes.front() == 0) {
            const std::string targetId = request.at("target_id").get<std::string>();
            const std::string name = request.at("deviceName").get<std::string>();
            const std::string openId = request.at("open_Id").get<std::string>();
            std::string account = request.at("account").get<std::string>();
            if (kind == kServiceTarnbox) {
                const nlohmann::json extra = extraInfoOf(request);
                const int deviceType =
                    extra.is_object() && extra.contains("deviceType") ? jsonint::toInt(extra.at("deviceType")) : 0;
                const std::string phoneId = phoneIdOf(targetId);
                // Given back on every way out of the hand-off, an exception included.
                ConnectClaim claim;
                int busyReply = 0;
                {
                    // Claim and device type change under one lock. Otherwise a second phone's
                    // thread could fail to get the claim and compare its type with the one stored
                    // before the winner's.
                    std::lock_guard lock(m_claimMutex);
                    claim = ConnectClaim(m_isCanConnectDevice);
                    if (claim) {
                        m_connectDeviceType.exchange(deviceType);
                    } else if (deviceType == m_connectDeviceType.load()) {
                        OSKO_LOG(2, "now connecting another same type device, notify remote busy");
                        busyReply = kReplyBusySameType;
                    } else {
                        OSKO_LOG(2, "now connecting another different type device, send different device busy");
                        busyReply = kReplyBusyOtherType;
                    }
                }
                // The busy reply goes out after the lock is released, so a phone that is slow to
                // take it does not hold up others trying to claim.
                if (!claim) {
                    sendTcp(busyReply, kind, socket);
                    socket.close();
                    return;
                }
                // The claim lives until this block ends, so a second tarnbox phone is told busy
                // even while the first one's prompt is still open.
                launchService(kind, name, phoneId, phoneAddress, openId, socket, account, std::string());
            } else {
                jsonint::toInt(request.at("type"));  // required, its value unused
                const nlohmann::json extra = extraInfoOf(request);
                const std::string port =
                    extra.is_object() && extra.contains("port") ? extra.at("port").get<std::string>() : std::string();
                // No claim is taken for the share service, so its hand-off can run beside a
                // tarnbox one.
                launchService(kind, name, phoneIdOf(targetId), phoneAddress, openId, socket, account, port);
            }
        }
    } catch (const nlohmann::json::parse_error&) {
        // This handler must stay ahead of the std::exception one, which would otherwise catch
        // parse errors too.
        OSKO_LOG(2, "json parse_error");
    } catch (const std::exception&) {
        // A missing member or one of the wrong type ends here. Unwinding has already released the
        // claim, if one was held.
        OSKO_LOG(2, "recvTcp json::exception");
    }
    socket.close();
    OSKO_LOG(2, "recvTcp thread was killed");
}

// Makes both the replies to a phone and this PC's own request. On success text is the JSON that
// went into frame, for the caller to log; false means that even the shortened message did not fit.
bool Worker::buildLanConnectFrame(int code, int serviceKind, std::string& frame, std::string& text, bool withAccount) {
    auto account = DatabaseContent::getInstance()->snapshot();
    // The members stay in the message as empty texts, so the set of keys is the same with and
    // without the account.
    if (!withAccount) {
        account.account.clear();
        account.openId.clear();
    }
    // The inner braces around code make a one-element array: code 0 is sent as [0], the form
    // answerCode and recvTcp read.
    nlohmann::json message = {
        {"account", account.account},
        {"bytes", {code}},
        {"channel", 0},
        {"deviceName", deviceName()},
        {"id", kReplyId},
        {"open_Id", account.openId},
        {"service_id", serviceKind == kServiceTarnbox ? kTarnboxService : serviceKind == kServiceShare ? kShareService : ""},
        {"target_id", deviceId()},
        {"type", 1},
    };
    // By default dump throws on text that is not valid UTF-8; with replace, bad bytes in a device
    // name become the replacement character.
    const auto dump = [](const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
    text = dump(message);
    if (PayloadFrame::build(text, PayloadFrame::kLanFrameSize, frame)) return true;
    // A very long PC name or account would not fit the phone's frame: send the message without them.
    message["deviceName"] = "";
    // The open id stays in, if the caller asked for the account.
    message["account"] = "";
    text = dump(message);
    return PayloadFrame::build(text, PayloadFrame::kLanFrameSize, frame);
}

// Leaves the socket open for the caller to close, and sends nothing when no frame could be built.
void Worker::sendTcp(int replyCode, int serviceKind, TcpSocketBase& socket, bool withAccount) {
    std::string frame, text;
    if (!buildLanConnectFrame(replyCode, serviceKind, frame, text, withAccount)) return;
    OSKO_LOG(2, "send connect data: %s", preconnectlog::masked(text).c_str());
    socket.sendMsg(frame.data(), static_cast<int>(frame.size()));
}

// Wakes the places where a hand-off blocks, but does not wait for the threads to finish.
void Worker::cancelLanRequests() {
    {
        std::lock_guard lock(m_lanSocketsMutex);
        m_lanStopping.exchange(true);
        // Closing shuts the link down, which wakes a receive blocked on it.
        for (TcpSocketBase* s : m_lanSockets) s->close();
    }
    // The slots are copied under the lock and signalled outside it; the shared pointers keep each
    // one alive if its waiter erases it meanwhile.
    std::vector<std::shared_ptr<NfcSlot>> slots;
    {
        std::lock_guard lock(m_nfcMutex);
        for (auto& [seq, slot] : m_nfcSlots) slots.push_back(slot);
    }
    for (auto& slot : slots) slot->event->set();
    // A prompt still waiting for the user counts as refused.
    m_allowResult.exchange(false);
    // Signalled after the result is stored, so the prompt that wakes reads the refusal.
    if (auto allow = ALLOW_EVENT()) allow->set();
}

// Each slot made here must be passed to waitNfcConnectionEvent, which takes it out of the map
// again.
std::shared_ptr<Worker::NfcSlot> Worker::createNfcConnectionEvent() {
    auto slot = std::make_shared<NfcSlot>();
    slot->event = platform::current().namedEvents.createEvent("", false, false);
    {
        std::lock_guard lock(m_nfcMutex);
        slot->seqNo = ++m_nfcSeqNo;
        m_nfcSlots[slot->seqNo] = slot;
    }
    OSKO_LOG(2, "[createNfcConnectionEvent]:is created Nfc connection event");
    return slot;
}

// The slot is erased after the wait, so a later report finds none. A time-out or a cancel leaves
// the state as it was, and the caller gets that value.
int Worker::waitNfcConnectionEvent(const std::shared_ptr<NfcSlot>& slot) {
    if (slot->event) slot->event->wait(m_lanTimings.clientResult);
    {
        std::lock_guard lock(m_nfcMutex);
        m_nfcSlots.erase(slot->seqNo);
    }
    return slot->state.load();
}

void Worker::launchService(int serviceKind, const std::string& phoneName, const std::string& phoneId,
                           const std::string& phoneAddress, const std::string& phoneOpenId, TcpSocketBase& socket,
                           std::string& phoneAccount, const std::string& sharePort) {
    OSKO_LOG(2, "PC receive LAN connection");
    // Stays reset while the decision is open and is set again below; a refused or busy tarnbox
    // request returns before that.
    if (auto ev = CONNECT_EVENT()) ev->reset();
    // The share service asks nobody, so it leaves the answer of a PC suite prompt alone.
    if (serviceKind == kServiceTarnbox) {
        // Cleared before the prompt opens, so an answer left from an earlier prompt cannot count
        // as consent for this phone.
        m_allowResult.exchange(false);
        m_autoConnect.exchange(false);
    }
    // Only 1 means a pad; any other value, such as the 0 used when the request names no type,
    // counts as a phone.
    const std::string deviceType = m_connectDeviceType.load() == 1 ? StepResultWords::PAD : StepResultWords::PHONE;

    if (serviceKind == kServiceTarnbox) {
        std::string busyType, status;
        // The claim covers hand-offs under way, while this check covers a device that is already
        // connected.
        if (!NetworkInteraction::IsDeviceConnectable2(deviceType, busyType, status)) {
            if (busyType == deviceType) {
                OSKO_LOG(2, "PC has connected other device, same devicetype busy!");
                sendTcp(kReplyBusySameType, serviceKind, socket);
            } else {
                OSKO_LOG(2, "PC has connected other device, different devicetype busy!");
                sendTcp(kReplyBusyOtherType, serviceKind, socket);
            }
            OSKO_LOG(2, "Final finished");
            return;
        }
    }

    const std::string buryPoint = nlohmann::json::array(
        {{{"eventId", BuryPointIds::CONNECT_REQUEST_HANDLED}, {"params", {{"finish", 1}}}, {"type", 1}}}).dump();
    // A failure here is only logged; the connection goes on.
    if (!NetworkInteraction::sendBuryPoint(buryPoint)) OSKO_LOG(2, "sendBuryPoint failed");

    bool autoConnect = false;
    const int exitCode =
        startAllowedWindow(serviceKind, phoneName, phoneId, phoneAddress, phoneOpenId, phoneAccount, deviceType, &autoConnect);
    OSKO_LOG(2, "startAllowedWindow exitCode is %d", exitCode);
    if (exitCode != 0) OSKO_LOG(2, "reject for exitCode %d", exitCode);

    // For the share service a nonzero exitCode is only logged, since its own prompt comes after
    // the reply.
    if (serviceKind == kServiceTarnbox) {
        if (exitCode != 0) {
            sendTcp(kReplyReject, serviceKind, socket);
            return;
        }
        // The user agreed: this phone may learn whose PC it is.
        sendTcp(kReplyAgree, serviceKind, socket, true);
    }
    if (auto ev = CONNECT_EVENT()) ev->set();
    // Created before the client hears of the phone, because the slot's number travels with the
    // phone's data and the client may report at once.
    const auto slot = createNfcConnectionEvent();

    if (serviceKind == kServiceTarnbox) {
        const platform::RegKey key{platform::RegHive::LocalMachine, "SOFTWARE\\tarnbox", platform::RegView::Wow64_32};
        if (const auto inst = registry::queryNarrow(key, "InstPath", 128)) {
            const std::string program = *inst + "/tarnbox.exe";
            // A client that is already running takes the phone directly; the program is started
            // with the same data only when that fails.
            if (!Utils::SendPhoneInfoToTarnbox1(phoneAddress, phoneName, "WLAN", phoneId, slot->seqNo, autoConnect,
                                                phoneAccount, deviceType, phoneOpenId)) {
                OSKO_LOG(2, "Failed to send  phone info  to Tarnbox by HttpReqeust(9199),start Tarnbox.exe.");
                Utils::startTarnbox1(program, phoneAddress, phoneName, slot->seqNo, "WLAN", phoneId, false, autoConnect,
                                     phoneAccount, deviceType, phoneOpenId);
            }
        }
    } else {
        // Agreed before anyone was asked (the share client asks later): no account with it.
        sendTcp(kReplyAgree, serviceKind, socket);
        std::this_thread::sleep_for(m_lanTimings.sharePromptDelay);
        startOskoShareAllowedWindow(phoneName, phoneId, phoneAddress, phoneOpenId, slot->seqNo, sharePort);
    }

    // The phone's socket stays open during this wait, since recvTcp closes it only after this
    // function returns.
    const int state = waitNfcConnectionEvent(slot);
    OSKO_LOG(2, "Nfc Connect State is :%d", state);
    // The state only picks a log line; the phone is not told of it.
    switch (state) {
        case 0: OSKO_LOG(2, "the PC client connected the phone"); break;
        case -3: OSKO_LOG(2, "the PC client is busy"); break;
        case -2: OSKO_LOG(2, "the PC client gave up the connection"); break;
        default: OSKO_LOG(2, "the connection failed or the PC client did not report"); break;
    }
}

}  // namespace osko
