/*
 * Runs the PC's side of one connection attempt with a phone over a Bluetooth socket, in frames of
 * a tag byte, a four-byte length and a value. start() takes three steps in order: the version
 * exchange, the network request with the user's consent, and the phone's result with the hand-over
 * to the client program. The first step sets m_frontend and m_wifiModePhone, which the later ones
 * rely on, and a claim on a shared flag is taken between the first and the second. cancel() may
 * come from another thread; m_cancelMutex guards what it shares with the waits it has to wake.
 */
#include "BluetoothRfcommConnect/BluetoothClassicConnectFlow.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <string_view>

#include "ApplicationFrontend.h"
#include "BluetoothConnect/NetworkShare/ApShare.h"
#include "BluetoothConnect/NetworkShare/WfdShare.h"
#include "BluetoothRfcommConnect/VersionInfo.h"
#include "ConsentPrompts.h"
#include "Constants.h"
#include "NetworkInteraction.h"
#include "SocketBase/SocketHandle.h"
#include "Utils/JsonInt.h"
#include "Utils/LogMacros.h"
#include "Utils/SocketStreamUtils/SocketDataReader.h"
#include "Utils/SocketStreamUtils/TvlTag.h"
#include "Utils/Utf8Validator.h"
#include "Utils/Utils.h"
#include "platform/call_result.h"
#include "platform/outside_json.h"

// The two atomics are kept as plain pointers and used when the claim is taken, so they must
// outlive the flow.
BluetoothClassicConnectFlow::BluetoothClassicConnectFlow(int socketFd, platform::BluetoothAddress phone,
                                                         std::atomic<bool>* isCanConnectDevice,
                                                         std::atomic<int>* connectDeviceType,
                                                         std::chrono::milliseconds readTimeout)
    : phone_(phone), m_pIsCanConnectDevice(isCanConnectDevice), m_pConnectDeviceType(connectDeviceType) {
    makeChannel(socketFd, readTimeout);
}

BluetoothClassicConnectFlow::~BluetoothClassicConnectFlow() {
    // A flow dropped half-way (its thread never ran) still gives the Worker back.
    giveBackClaim();
}

void BluetoothClassicConnectFlow::makeChannel(int socketFd, std::chrono::milliseconds readTimeout) {
    m_socket = std::make_shared<osko::SocketHandle>();
    // A negative descriptor leaves the handle without a socket. The handle and the channel are
    // made all the same, so cancel(), releaseLink() and the frame methods can use both pointers
    // without a null check.
    if (socketFd >= 0) m_socket->adopt(socketFd);
    m_channel = std::make_unique<osko::ReadWriteChannel>(m_socket, readTimeout);
}

void BluetoothClassicConnectFlow::cancel() {
    // The link goes first: a waiter woken below must find nothing to send its parting notice on.
    // Shutting the socket down also wakes a load or flush under way; the channel closes it for good.
    m_socket->close();
    m_prompt.cancel();
    {
        // The flag is set under the same mutex under which waitRendezvous() announces its event.
        // Either the waiter sees m_cancelled before it waits, or this code finds m_waitingOn and
        // signals it, so no wake-up is lost between the two.
        std::lock_guard lock(m_cancelMutex);
        m_cancelled = true;
        // The waiter checks m_cancelled when it wakes; the event's text is not looked at then.
        if (m_waitingOn) m_waitingOn->setEnable();
    }
    m_cancelCv.notify_all();
}

bool BluetoothClassicConnectFlow::pause(std::chrono::milliseconds d) {
    std::unique_lock lock(m_cancelMutex);
    // True when the whole time went by, false when cancel() cut it short. The predicate is tested
    // before sleeping too, so a pause begun after the cancel returns at once, and a spurious
    // wake-up does not end it.
    return !m_cancelCv.wait_for(lock, d, [this] { return m_cancelled; });
}

EventWaitResult BluetoothClassicConnectFlow::waitRendezvous(GeneralEvent& event, std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(m_cancelMutex);
        if (m_cancelled) return EVENT_WAIT_FAILED;
        // The pointer refers to an event on the caller's stack. It is cleared under the mutex
        // before this method returns, so cancel() cannot reach an event that has gone out of
        // scope.
        m_waitingOn = &event;
    }
    // The mutex is free during the wait; holding it would block cancel() until the timeout, which
    // is the wait it has to end.
    const EventWaitResult result = event.wait(static_cast<std::uint32_t>(timeout.count()));
    std::lock_guard lock(m_cancelMutex);
    m_waitingOn = nullptr;
    // cancel() wakes the waiter by signalling the event, so the result alone would look like a
    // real answer. The flag overrides it.
    return m_cancelled ? EVENT_WAIT_FAILED : result;
}

// The destructor calls this again after start() has done so, and also when no claim was ever
// taken, so release() has to accept both.
void BluetoothClassicConnectFlow::giveBackClaim() { m_claim.release(); }

void BluetoothClassicConnectFlow::releaseLink() {
    if (!m_socket->isOpen()) {
        m_channel->close();  // shut down by cancel(), or closed by the dialogue already
        return;
    }
    // The phone ends the link itself once it read the last frame; whatever it still sends is
    // dropped. Bounded by the linger time, and cut short when the service stops.
    if (const auto lease = m_socket->lease()) {
        // The deadline is fixed once, so a phone that keeps sending cannot stretch the linger
        // time.
        const auto deadline = std::chrono::steady_clock::now() + m_timings.linger;
        char sink[512];
        for (;;) {
            // Rounded up, so a rest of 0.4 ms becomes a poll of 1 ms; cut down to 0 it would end
            // the loop early.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd waitFor{lease->fd(), POLLIN, 0};
            // One poll lasts at most a second, so m_cancelled is looked at again at least that
            // often. A linger time of 2500 ms would be waited as about 1000, 1000 and 500 ms.
            const int ready = ::poll(&waitFor, 1, static_cast<int>(std::min<long long>(left, 1000)));
            {
                std::lock_guard lock(m_cancelMutex);
                if (m_cancelled) break;
            }
            if (ready < 0 && errno != EINTR) break;
            // Nothing arrived, or a signal interrupted the poll: go round again with the time that
            // is left.
            if (ready <= 0) continue;
            // poll() also returns for a hang-up or an error, though only POLLIN was asked for; the
            // read then tells which it was. MSG_DONTWAIT keeps a read that finds nothing from
            // blocking past the deadline.
            const long got = osko::socketio::receiveSome(lease->fd(), sink, sizeof sink, MSG_DONTWAIT);
            // Zero is the end of the stream, the phone having closed its side. The three errno
            // values listed only mean "nothing right now", so the loop goes on after them; any
            // other error ends it.
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        }
    }
    DisconnectCommunication();
}

bool BluetoothClassicConnectFlow::getRfcommAddress(std::vector<std::uint8_t>& address) {
    return osko::Utils::getRfcommAddress(address);
}

bool BluetoothClassicConnectFlow::getRfcommRet(std::string& address) {
    address.clear();
    std::vector<std::uint8_t> bytes;
    if (getRfcommAddress(bytes) && bytes.size() == 6) {
        // Six pairs of hex digits, five colons and the closing zero: 12 + 5 + 1 = 18.
        char text[18];
        std::snprintf(text, sizeof text, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", bytes[0], bytes[1], bytes[2], bytes[3],
                      bytes[4], bytes[5]);
        address = text;
    }
    if (!address.empty()) return true;
    OSKO_LOG(2, "Failed as rfcomm address is empty!");
    return false;
}

namespace {

// The phone's "version" read as the network it wants.
constexpr std::int32_t kPhoneModeHotspot = 1;
constexpr std::int32_t kPhoneModeWifiDirect = 2;
// Looks for the phone's Wi-Fi Direct address before the flow gives up.
constexpr int kWfdLookups = 3;

// The error line of an error that escaped one region of start(); the Worker is given back.
void logEscapedError(const char* region, const std::exception& e) {
    OSKO_LOG(2, "call %s or DisconnectCommunication error! errorCode as: 0x%08x message as: %s", region,
             platform::kErrorUnexpected, e.what());
}

}  // namespace

// Each step has a try block of its own because what must be undone grows on the way: after the
// version step it is the link and perhaps the claim, from the second step on also the network. An
// error that escapes a step is logged and the flow ends without a disconnect notice; a step that
// returns false is followed by an orderly close of the link.
bool BluetoothClassicConnectFlow::start() {
    try {
        std::string address;
        if (!getRfcommRet(address)) {
            // Nothing is said to the phone: without a Bluetooth adapter there is nothing to offer.
            OSKO_LOG(2, "get rfcomm address error while");
            return false;
        }
    } catch (const std::exception& e) {
        OSKO_LOG(2, "call getRfcommRet error! errorCode as: 0x%08x message as: %s", platform::kErrorUnexpected,
                 e.what());
        return false;
    }

    std::int32_t appsource = 0;
    std::int32_t deviceType = 0;
    try {
        const bool exchanged = waitAndProcessPhoneVersionMessage(appsource, deviceType);
        OSKO_LOG(2, "deviceType of Connect Device is %d,", deviceType);
        if (!exchanged) {
            OSKO_LOG(2, "call waitAndProcessPhoneVersionMessage wait over time");
            NotifyRemoteDevice(TAG_DISCONNECT_BLUETOOTH, 0, std::string());
            // Leaves the notice time to reach the phone before the channel is closed; cancel()
            // cuts the pause short.
            pause(m_timings.closeDelay);
            DisconnectCommunication();
            return false;
        }
        // The refusal has been sent and the link closed in there already, and no claim is held, so
        // nothing is left to undo.
        if (!claimOrRefuseBusy(deviceType)) return false;
    } catch (const std::exception& e) {
        logEscapedError("waitAndProcessPhoneVersionMessage", e);
        // The claim may have been taken before the error was thrown; without one this changes
        // nothing.
        giveBackClaim();
        return false;
    }

    try {
        if (!waitProcessPhoneConnectionRequestMessage(appsource, deviceType)) {
            OSKO_LOG(2, "wait getNetWorkFirstMode failed!");
            NotifyRemoteDevice(TAG_DISCONNECT_BLUETOOTH, 0, std::string());
            pause(m_timings.closeDelay);
            DisconnectCommunication();
            // The network is dealt with while the claim is still held. The other way round,
            // another flow could take the claim and begin opening its network while this one is
            // still closing.
            closeOpenedNetwork();
            giveBackClaim();
            return false;
        }
    } catch (const std::exception& e) {
        logEscapedError("waitProcessPhoneConnectionRequestMessage", e);
        closeOpenedNetwork();
        giveBackClaim();
        return false;
    }

    try {
        if (!waitAndProcessPhoneConnectResultMessage(appsource)) {
            OSKO_LOG(2, "wait failed!");
            // No notice is sent from here, unlike after the two steps before: the result step
            // sends its own once it has the client's verdict.
            DisconnectCommunication();
            closeOpenedNetwork();
            giveBackClaim();
            return false;
        }
    } catch (const std::exception& e) {
        logEscapedError("waitAndProcessPhoneConnectResultMessage", e);
        closeOpenedNetwork();
        giveBackClaim();
        return false;
    }
    // The phone ends the link itself after the result step's last frame.
    giveBackClaim();
    return true;
}

bool BluetoothClassicConnectFlow::claimOrRefuseBusy(std::int32_t deviceType) {
    // The test and the claim are one step, so of two phones that arrive together only one goes on.
    m_claim = ConnectClaim(*m_pIsCanConnectDevice);
    if (!m_claim) {
        // The stored type is read after this delay, so the comparison below is with the type
        // recorded at that later moment.
        pause(m_timings.busyDelay);
        if (m_pConnectDeviceType->load() == deviceType) {
            OSKO_LOG(2, "now connecting another same type device, NotifyRemoteBusy");
            NotifyRemoteBusy();
        } else {
            OSKO_LOG(2, "now connecting another different type device, NotifyRemoteDiffDeviceBusy");
            NotifyRemoteDiffDeviceBusy();
        }
        DisconnectCommunication();
        return false;
    }
    // The type is recorded only once the claim is won, so a phone that is refused does not
    // overwrite the type of the one being connected.
    const int previous = m_pConnectDeviceType->exchange(deviceType);
    OSKO_LOG(2, "pre-connecting device type: %d, current connecting device type: %d", previous, deviceType);
    OSKO_LOG(2, " current connecting device type: %d", m_pConnectDeviceType->load());
    return true;
}

bool BluetoothClassicConnectFlow::waitAndProcessPhoneVersionMessage(std::int32_t& appsource, std::int32_t& deviceType) {
    IWriteReadChannel::TVL tvl;
    if (!getTvlMessage(tvl)) {
        OSKO_LOG(2, "getTvlMessage in first TAG_VERSION failed! ");
        return false;
    }
    if (tvl.tag != TAG_VERSION) {
        OSKO_LOG(2, "getTvlMessage in first TAG_VERSION, tag is not equal TAG_VERSION");
        return false;
    }
    OSKO_LOG(2, "receive message: tag is TAG_VERSION");
    OSKO_LOG(2, "TAG_VERSION data  from phone is %s", tvl.value.c_str());

    // The text up to a zero byte, if the phone sent one. Not JSON: the parse error goes to start().
    const nlohmann::json value = platform::outsidejson::parse(std::string_view(tvl.value.c_str()));
    // Looked up before the reads below because at() throws on a missing key; this way an
    // incomplete message ends as a plain false. "deviceType" is not among the required keys.
    if (!value.is_object() || !value.contains("min") || !value.contains("max") || !value.contains("appsource") ||
        !value.contains("version")) {
        OSKO_LOG(2, "the first version message value is invalid!");
        return false;
    }
    // Numbers of the wrong type, or too large for an int, throw to start().
    if (value.contains("deviceType")) deviceType = osko::jsonint::toInt(value.at("deviceType"));
    osko::jsonint::toInt(value.at("min"));  // required, not used: the PC always offers its own range
    osko::jsonint::toInt(value.at("max"));
    const std::int32_t phoneAppsource = osko::jsonint::toInt(value.at("appsource"));
    const std::int32_t version = osko::jsonint::toInt(value.at("version"));

    // Compared as unsigned numbers, a negative version turns into a huge one, -1 into 4294967295,
    // and is refused like a version that is too high. 0 passes, and later opens no network.
    if (static_cast<std::uint32_t>(version) > static_cast<std::uint32_t>(VersionInfo::kPcMax)) {
        OSKO_LOG(2, "unsupport version");
        // start() sends its disconnect notice after the false, so the phone gets two frames: this
        // reason first, then the end of the link.
        NotifyRemoteDevice(TAG_NOT_SUPPORT_VERSION, 0, std::string());
        return false;
    }
    // Kept for the later steps, which choose the network, and the source of the phone's address,
    // by it.
    m_wifiModePhone.exchange(version);
    appsource = phoneAppsource;

    m_frontend = osko::frontend::createApplicationFrontend(appsource);
    if (!m_frontend) return false;
    switch (appsource) {
        case osko::frontend::kAppSourceTarnbox: OSKO_LOG(2, "new an app object: ApplicationTarnbox"); break;
        case osko::frontend::kAppSourceOskoshare: OSKO_LOG(2, "new an app object: ApplicationOskoshare"); break;
        default: OSKO_LOG(2, "new an app object: ApplicationKapo"); break;
    }
    std::string exePath, installDir;
    // Asked before the answer goes out, so the phone gets no version reply when the PC lacks the
    // program. The paths are dropped here; the result step asks for them again.
    if (!m_frontend->isInstalled(exePath, installDir)) {
        OSKO_LOG(2, "this app is not installed!");
        return false;
    }

    const std::string answer = VersionInfo::pcAnswer(appsource).toJsonText();
    if (!NotifyRemoteDevice(TAG_VERSION, static_cast<std::uint32_t>(answer.size()), answer)) {
        OSKO_LOG(2, "send TAG_VERSION response message to mobile device failed!");
        return false;
    }
    OSKO_LOG(2, "send TAG_VERSION response message to mobile device success!");
    return true;
}

namespace {

// The caller has turned away values other than 0 and 1 before this, so the second word stands for
// 0.
std::string deviceTypeText(std::int32_t deviceType) {
    return deviceType == 1 ? StepResultWords::PAD : StepResultWords::PHONE;
}

// Sends a record as a TAG_NET_MODE frame; false (logged) when it cannot be written as JSON.
bool networkRecordText(const ShareNetworkInfo& record, std::string& text) {
    // Nothing goes out from here: the text is left for the caller to pass to NotifyRemoteDevice().
    std::string error;
    if (record.toJsonText(text, error)) return true;
    OSKO_LOG(2, "the network record cannot be sent: %s", error.c_str());
    return false;
}

}  // namespace

// Second step: goes from the checks that cost nothing to those with effects. The frame and the
// device type come first, then whether the PC is free, then the user's consent, and only then is a
// network opened and described to the phone. A refusal on the way therefore leaves no network
// behind.
bool BluetoothClassicConnectFlow::waitProcessPhoneConnectionRequestMessage(std::int32_t appsource,
                                                                           std::int32_t deviceType) {
    try {
        IWriteReadChannel::TVL tvl;
        if (!getTvlMessage(tvl)) {
            OSKO_LOG(2, "getTvlMessage in first TAG_NET_MODE failed! ");
            return false;
        }
        if (tvl.tag != TAG_NET_MODE) {
            OSKO_LOG(2, "getTvlMessage in first TAG_NET_MODE, tag is not equal TAG_NET_MODE");
            return false;
        }
        const std::string request = tvl.value;
        OSKO_LOG(2, "TAG_NET_MODE data  from phone is %s", osko::Utils::frameValueForLog(request).c_str());

        if (deviceType != 0 && deviceType != 1) {
            OSKO_LOG(2, "device type is invalid %d", deviceType);
            return false;
        }
        const std::string typeText = deviceTypeText(deviceType);
        m_connectDeviceInfo.deviceType = typeText;

        // The share client does not go through the PC suite.
        if (appsource != osko::frontend::kAppSourceOskoshare) {
            std::string busyType, status;
            // On false, busyType names the kind of device that holds the PC. The same kind as this
            // phone gets one refusal code, another kind the other.
            if (!osko::NetworkInteraction::IsDeviceConnectable2(typeText, busyType, status)) {
                if (busyType == typeText) {
                    OSKO_LOG(2, "current pc is not avalible to connect, same devicetype busy!");
                    NotifyRemoteBusy();
                } else {
                    OSKO_LOG(2, "current pc is not avalible to connect, different devicetype busy!");
                    NotifyRemoteDiffDeviceBusy();
                }
                return false;
            }
        }

        // Not JSON: parse error, caught below. A member of the wrong type: type error, which start() reports.
        m_shareNetworkInfo = platform::outsidejson::parse(request).get<ShareNetworkInfo>();
        // The result step builds this id again from the phone's second message. For Wi-Fi Direct
        // the lookup there finds the phone only if both host_id values begin with the same four
        // bytes.
        const std::string transformId = buildTransformid(m_shareNetworkInfo.host_id);
        m_connectDeviceInfo.connectMedium = "BLE";
        fillConnectDeviceInfo(m_connectDeviceInfo, m_shareNetworkInfo, transformId);

        if (appsource == osko::frontend::kAppSourceTarnbox || appsource == osko::frontend::kAppSourceKapo) {
            // Built as an array holding one object. Inner lists of pairs whose first part is a
            // text become objects, which gives the form [{"eventId": ..., "params": {"finish": 1},
            // "type": 1}].
            const std::string buryPoint = nlohmann::json::array(
                {{{"eventId", BuryPointIds::CONNECT_REQUEST_HANDLED}, {"params", {{"finish", 1}}}, {"type", 1}}}).dump();
            OSKO_LOG(2, "sendBuryPoint buryPointStr is: %s", buryPoint.c_str());
            // A report that cannot be sent is passed over; the attempt does not depend on it.
            if (osko::NetworkInteraction::sendBuryPoint(buryPoint)) OSKO_LOG(2, "sendBuryPoint success");

            std::string answer;
            {
                // Registered before the prompt starts, so an answer cannot come before anyone waits.
                GeneralEvent allow("ALLOWWINDOWEVENT");
                const OpenConsentPrompt open(ConsentKind::Connect);
                // The prompt goes with the wait for its answer, however that ends; one that answered
                // is given a moment to close itself.
                struct EndPrompt {
                    AttemptPrompt& prompt;
                    std::chrono::milliseconds grace{0};
                    // endPrompt is declared last in this block and so destroyed first: the prompt
                    // is ended while the event and the consent registration still exist. It runs
                    // on every way out, the early returns and exceptions included.
                    ~EndPrompt() { prompt.endProgram(grace); }
                } endPrompt{m_prompt};
                const int exitCode = m_frontend->startAllowedWindows(m_connectDeviceInfo, appsource, m_prompt);
                OSKO_LOG(2, "exitcodeAllowWindow  is %d", exitCode);
                if (exitCode == -1) return false;
                // A timeout and a cancelled wait both end here, without a TAG_COMPUTER_REFUSE; the
                // phone is left to the disconnect notice that start() tries to send.
                if (waitRendezvous(allow, m_timings.consentWait) != EVENT_WAIT_SIGNALED) {
                    OSKO_LOG(2, "allow Window event wait timeout");
                    return false;
                }
                // Copied out because the event goes away with this block.
                answer = allow.getStrData();
                endPrompt.grace = m_timings.promptGrace;
            }
            OSKO_LOG(2, "event waited,jsendinfoStr  is %s !", answer.c_str());
            if (answer.empty()) {
                OSKO_LOG(2, "user dosen't do any operation upon allow window ,send coumputer refuse to mobile device");
                NotifyRemoteDevice(TAG_COMPUTER_REFUSE, 0, std::string());
                return false;
            }
            // Text that is not JSON throws here and ends in the parse_error handler below, so the
            // step fails without a TAG_COMPUTER_REFUSE. The decision itself is taken from the raw
            // text: any answer without Qt_Agree in it counts as a refusal.
            const nlohmann::json form = platform::outsidejson::parse(answer);  // only its form is checked
            (void)form;
            if (answer.find("Qt_Agree") == std::string::npos) {
                OSKO_LOG(2, "you have refuse the allowed window send coumputer refuse to mobile device !");
                NotifyRemoteDevice(TAG_COMPUTER_REFUSE, 0, std::string());
                return false;
            }
            OSKO_LOG(2, "you have agree the allowed window!");
        }

        ShareNetworkInfo answer;
        if (!openRequestedNetwork(answer, transformId)) return false;
        std::string masked;
        answer.hostname = osko::Utils::getComputerName(masked);
        answer.mac = osko::Utils::getWiFiDirect();
        answer.host_id = osko::Utils::getRfcommAddressHex();
        std::string text;
        // The network is open by now. If the answer cannot be written or sent, the false makes
        // start() call closeOpenedNetwork().
        if (!networkRecordText(answer, text) ||
            !NotifyRemoteDevice(TAG_NET_MODE, static_cast<std::uint32_t>(text.size()), text)) {
            OSKO_LOG(2, "failed to notify remote device pc's TAG_NET_MODE message!");
            return false;
        }
        OSKO_LOG(2, "success to notify remote device pc's TAG_NET_MODE message!");
        return true;
    } catch (const nlohmann::json::parse_error&) {
        // Parse errors alone are turned into false. Other errors go up to start(), which still
        // deals with the network and the claim but sends the phone no notice.
        OSKO_LOG(2, "json parse_error");
        return false;
    }
}

bool BluetoothClassicConnectFlow::openRequestedNetwork(ShareNetworkInfo& answer, const std::string& transformId) {
    switch (m_wifiModePhone.load()) {
        case kPhoneModeWifiDirect:
            if (!m_network.openWifiDirect("switch wifi on failed!")) return false;
            // The phone's coming group connection is recorded under its transform id.
            WfdShare::getInstance()->setDeviceKey(transformId);
            // Name and passphrase are read only after the network was opened, since they describe
            // the one now running.
            answer.ssid = NetworkShareOpener::groupSsid();
            answer.psk = NetworkShareOpener::groupPassphrase();
            answer.connect_mode = "wifiDirect";
            return true;
        case kPhoneModeHotspot:
            if (!m_network.openHotspot()) return false;
            answer.ssid = NetworkShareOpener::hotspotSsid();
            answer.psk = NetworkShareOpener::hotspotPassphrase();
            answer.connect_mode = "ap";
            return true;
        default:
            // No network asked for: the answer carries only the PC's identity.
            return true;
    }
}

bool BluetoothClassicConnectFlow::waitAndProcessPhoneConnectResultMessage(std::int32_t appsource) {
    try {
        IWriteReadChannel::TVL tvl;
        if (!getTvlMessage(tvl)) {
            OSKO_LOG(2, "phone not response resultTVL message!");
            return false;
        }
        OSKO_LOG(2, "Second TAG_NET_MODE data  from phone is %s", osko::Utils::frameValueForLog(tvl.value).c_str());
        if (tvl.tag != TAG_NET_MODE) {
            OSKO_LOG(2, "phone response resultTVL tag as: %s !", std::to_string(tvl.tag).c_str());
            return false;
        }
        // Replaces the whole record from the request, so name, account and address come from this
        // later message.
        m_shareNetworkInfo = platform::outsidejson::parse(tvl.value).get<ShareNetworkInfo>();
        const std::string transformId = buildTransformid(m_shareNetworkInfo.host_id);

        if (m_wifiModePhone.load() == kPhoneModeWifiDirect) {
            // The group's handlers record the phone when it joins, which may follow its result.
            bool found = false;
            // Stops at the first hit. With no hit there are three lookups with a pause after each,
            // so the phone has about three times wfdLookupPause to join; a cancel during a pause
            // ends the search as not found.
            for (int i = 0; i < kWfdLookups && !found; ++i) {
                WfdDeviceRecord peer;
                if (WfdShare::getInstance()->getWfdDevice(transformId, peer)) {
                    // The address seen in the group replaces whatever the phone wrote into its
                    // message.
                    m_shareNetworkInfo.phone_ip = peer.ip;
                    found = true;
                    break;
                }
                OSKO_LOG(2, "%s Wfd device not found!", transformId.c_str());
                if (!pause(m_timings.wfdLookupPause)) break;
            }
            if (!found) {
                OSKO_LOG(2, "%s Wfd device not found!", transformId.c_str());
                return false;
            }
        }

        fillConnectDeviceInfo(m_connectDeviceInfo, m_shareNetworkInfo, transformId);
        // In Wi-Fi Direct mode the address comes from the group's record, otherwise from the
        // phone's message. The client cannot be handed a phone without one.
        if (m_connectDeviceInfo.phoneIp.empty()) {
            OSKO_LOG(2, "mobile device ip is empty");
            return false;
        }

        if (appsource == osko::frontend::kAppSourceOskoshare) {
            // Set before the client is started, so it holds even if the start throws.
            m_handedOver = true;
            // The exit code is only logged here, unlike in the consent step, where -1 ends the
            // attempt.
            const int exitCode = m_frontend->startAllowedWindows(m_connectDeviceInfo, appsource, m_prompt);
            OSKO_LOG(2, "exitOskoshareAllowWindow  is %d", exitCode);
            if (!NotifyRemoteDevice(TAG_DISCONNECT_BLUETOOTH, 0, std::string())) {
                OSKO_LOG(2, "failed to notify remote device TAG_DISCONNECT_BLUETOOTH message!");
                return false;
            }
            // This branch closes the link itself, while the one for the other clients leaves it to
            // the phone after a result of 0.
            DisconnectCommunication();
            return true;
        }
        if (appsource != osko::frontend::kAppSourceTarnbox && appsource != osko::frontend::kAppSourceKapo) return false;

        std::string exePath, installDir;
        // Called for exePath, needed below when the client has to be started; whether it is
        // installed was settled in the version step.
        m_frontend->isInstalled(exePath, installDir);
        std::string verdict;
        {
            // Registered before the hand-off, so a client that answers at once is heard.
            GeneralEvent result("FrontendConnectDevice");
            m_handedOver = true;
            if (m_frontend->isRunning()) {
                m_frontend->sendDeviceConnectionParam(m_connectDeviceInfo);
            } else {
                m_frontend->startUpWithDeviceConnectionParam(m_connectDeviceInfo, false, exePath);
            }
            const EventWaitResult waited = waitRendezvous(result, m_timings.clientResultWait);
            // A cancelled wait comes back as EVENT_WAIT_FAILED, not as a timeout. The m_cancelled
            // check below catches it before any verdict is read, because cancel() signals the
            // event without an answer.
            if (waited == EVENT_WAIT_TIMEOUT) {
                OSKO_LOG(2, "electro connect phone over time !");
                return false;
            }
            {
                std::lock_guard lock(m_cancelMutex);
                if (m_cancelled) return false;
            }
            verdict = result.getStrData();
        }
        // A verdict that is not JSON, lacks "connectResult" or holds a wrong type there throws,
        // and the handlers below turn that into false.
        const int connectResult = osko::jsonint::toInt(platform::outsidejson::parse(verdict).at("connectResult"));
        // The return value decides what start() does next. After true (0, -2 and -3) it only gives
        // the claim back; after false it also closes the link and calls closeOpenedNetwork(). A
        // notice that cannot be sent turns 0 and -2 into false.
        switch (connectResult) {
            case 0:
                if (!NotifyRemoteDevice(TAG_DISCONNECT_BLUETOOTH, 0, std::string())) {
                    OSKO_LOG(2, "failed to notify remote device TAG_DISCONNECT_BLUETOOTH message!");
                    return false;
                }
                OSKO_LOG(2, "connect success");
                return true;
            case -3:
                // Whether the refusal got through is not looked at, so this case returns true
                // either way.
                NotifyRemoteBusy();
                OSKO_LOG(2, "failed to connect as pc has connect same type device already!code as: %d", connectResult);
                return true;
            case -2:
                if (!NotifyRemoteDevice(TAG_DISCONNECT_BLUETOOTH, 0, std::string())) {
                    OSKO_LOG(2, "failed to notify remote device TAG_DISCONNECT_BLUETOOTH message!code as: %d",
                             connectResult);
                    return false;
                }
                OSKO_LOG(2, "failed to connect as pc has connect same type device already! code as: %d",
                         connectResult);
                return true;
            default:
                if (!NotifyRemoteDevice(TAG_DISCONNECT_BLUETOOTH, 0, std::string())) {
                    OSKO_LOG(2, "failed to notify remote device TAG_DISCONNECT_BLUETOOTH message!");
                    return false;
                }
                OSKO_LOG(2, "failed to connect ,err code as: %d", connectResult);
                return false;
        }
    } catch (const nlohmann::json::parse_error&) {
        OSKO_LOG(2, "json parse_error");
        return false;
    } catch (const std::exception& e) {
        // Takes what the handler above does not, such as a missing or wrongly typed member. The
        // order matters: parse_error is itself a std::exception and would end up here if this
        // handler came first.
        OSKO_LOG(2, "waitAndProcessPhoneConnectResultMessage catch exception, ex: %s", e.what());
        return false;
    }
}

void BluetoothClassicConnectFlow::DisconnectCommunication() {
    OSKO_LOG(2, "close bluetooth!");
    m_channel->close();
}

std::string buildTransformid(std::string hostId) {
    if (hostId.size() < 4) {
        OSKO_LOG(2, "the requesthostId's length is less than 4");
        return hostId;
    }
    // "abcdef" gives "abcd", while "abc" comes back whole above and an empty id stays empty. The
    // cut counts bytes, not characters.
    return hostId.substr(0, 4);
}

void fillConnectDeviceInfo(osko::DeviceConnectInfo& info, ShareNetworkInfo network, std::string transformId) {
    // The record was passed by value, so these moves empty the copy and leave the caller's
    // m_shareNetworkInfo whole. deviceType and connectMedium are not touched: the request step
    // sets them, and they must survive the second call from the result step.
    info.phoneIp = std::move(network.phone_ip);
    info.phoneName = std::move(network.hostname);
    info.transformId = std::move(transformId);
    info.account = std::move(network.username);
    info.openId = std::move(network.open_id);
    info.extraInfo = std::move(network.extra_info);
    info.replyValue = 0;
    info.seqNo = 0;
    info.autoConnect = false;
}

namespace {

// A load of the frame reader: the bytes that arrived, with a log line when the wait ran out or the
// socket failed (the end of the stream is told by the caller's own line).
std::uint32_t loadFrameBytes(osko::SocketDataReader& reader, std::uint32_t count, const char* what) {
    platform::CallResult error;
    const std::uint32_t delivered = reader.load(count, error);
    // A CallResult converts to true on success. Bytes that came before the failure still count in
    // the returned number, so callers compare it with what they asked for.
    if (!error) {
        OSKO_LOG(2, "load of the %s: %u of %u bytes, hresult_error 0x%08x message %s", what, delivered, count,
                 error.code, error.message.c_str());
    }
    return delivered;
}

}  // namespace

// Reads one frame in three loads: one byte of tag, four of length, then the value, so a value of
// 20 bytes takes 25 on the wire. True means a complete, non-empty text. On false the fields filled
// so far stay in tvl, and the steps treat it as the end of the attempt.
bool BluetoothClassicConnectFlow::getTvlMessage(IWriteReadChannel::TVL& tvl) {
    const auto reader = m_channel->getReaderInstance();
    if (!reader) {
        OSKO_LOG(2, "read Tag is fail from stream");
        return false;
    }
    // At most one byte was asked for, so the count is 0 or 1 and the narrowing loses nothing.
    tvl.tagLoadCount = static_cast<std::uint8_t>(loadFrameBytes(*reader, 1, "tag") & 0xFF);
    if (tvl.tagLoadCount == 0) {
        OSKO_LOG(2, "read Tag is fail from stream");
        return false;
    }
    tvl.tag = m_channel->readUint8();

    tvl.lengthLoadCount = loadFrameBytes(*reader, 4, "length");
    if (tvl.lengthLoadCount != 4) {
        OSKO_LOG(2, "read Length is fail from stream");
        return false;
    }
    tvl.length = m_channel->readUint32();

    if (tvl.length == 0) {
        // A notice without value; the record keeps tag and length so the caller can tell them apart.
        if (tvl.tag == TAG_DISCONNECT_BLUETOOTH) {
            OSKO_LOG(2, "phone tell computer disconnect buletooth");
        } else if (tvl.tag == TAG_PHONE_CANCEL) {
            OSKO_LOG(2, "phone cancel connect");
        }
        // So a bare cancel or disconnect notice ends whichever step was waiting for a frame with a
        // value.
        return false;
    }
    if (tvl.length > kTvlMaxValueLength) {
        // Nothing of the value is loaded: a phone cannot make the PC hold more than the limit.
        OSKO_LOG(2, "read Length %u is more than the %u bytes a value may have", tvl.length, kTvlMaxValueLength);
        return false;
    }

    tvl.valueLoadCount = loadFrameBytes(*reader, tvl.length, "value");
    // A value cut short by a timeout or a closed link is dropped whole; no part of it reaches the
    // JSON parser.
    if (tvl.valueLoadCount != tvl.length) return false;
    tvl.value = m_channel->readString(tvl.length);
    // A value that is not UTF-8 reads as an empty text, which is no frame the flow can use.
    return !tvl.value.empty();
}

// Sends one frame and reports every failure, thrown standard exceptions included, as false, so
// callers can use it while ending an attempt without a handler of their own.
bool BluetoothClassicConnectFlow::NotifyRemoteDevice(std::int32_t eTag, std::uint32_t iBodySize, std::string strBody) {
    try {
        osko::Utils::TagLogsOutstreams(eTag, strBody);
        // The number goes out as the frame's length. If it differed from the bytes that follow,
        // the phone would look for the next frame in the wrong place.
        if (iBodySize != strBody.size()) {
            OSKO_LOG(2, "Notify Remote Device failed! as iBodySize %u is not the %zu bytes of strBody", iBodySize,
                     strBody.size());
            return false;
        }
        // Checked before the first byte is buffered, so a refused value leaves no half frame behind.
        const char* badText = nullptr;
        int kind = 0;
        // badText doubles as the verdict: still null means the text is valid.
        validateUtf8(reinterpret_cast<const std::uint8_t*>(strBody.data()), strBody.size(), badText, kind);
        if (badText) {
            OSKO_LOG(2, "Notify Remote Device failed! as strBody is not UTF-8: %s", badText);
            return false;
        }
        if (!m_channel->writeByte(static_cast<std::uint8_t>(eTag & 0xFF))) {
            OSKO_LOG(2, "Notify Remote Device failed! as write eTag failed");
            return false;
        }
        if (!m_channel->writeUInt32(iBodySize)) {
            OSKO_LOG(2, "Notify Remote Device failed! as write iBodySize failed");
            return false;
        }
        if (!m_channel->WriteString(std::move(strBody))) {
            OSKO_LOG(2, "Notify Remote Device failed! as write strBody failed");
            return false;
        }
        // The parts were only buffered until now, so a frame counts as sent only when the flush
        // succeeds.
        if (!m_channel->flush()) {
            OSKO_LOG(2, "Notify Remote Device failed! as excute writer's flush failed");
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        OSKO_LOG(2, "Notify Remote Device failed! errorCode as: 0x%08x message as: %s", platform::kErrorUnexpected,
                 e.what());
        return false;
    }
}

// Writes a frame of six bytes: the tag, the length 1 and the code. The consent step sends the same
// tag with an empty body when the user did not agree, so the length sets the two kinds of refusal
// apart.
bool BluetoothClassicConnectFlow::notifyBusy(std::uint8_t code) {
    try {
        if (!m_channel->writeByte(TAG_COMPUTER_REFUSE)) {
            OSKO_LOG(2, "Notify Remote Device pc is busy failed! as write eTag failed");
            return false;
        }
        if (!m_channel->writeUInt32(1)) {
            OSKO_LOG(2, "Notify Remote Device pc is busy failed! as write iBodySize failed");
            return false;
        }
        if (!m_channel->writeByte(code)) {
            OSKO_LOG(2, "Notify Remote Device pc is busy failed! as write strBody failed");
            return false;
        }
        if (!m_channel->flush()) {
            OSKO_LOG(2, "Notify Remote Device pc is busy failed! as excute writer's flush failed");
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        OSKO_LOG(2, "Notify Remote Device pc is busy failed! errorCode as: 0x%08x message as: %s",
                 platform::kErrorUnexpected, e.what());
        return false;
    }
}

// 0x01 stands for a PC busy with a device of the same type, 0x0A below for one busy with the other
// type.
bool BluetoothClassicConnectFlow::NotifyRemoteBusy() { return notifyBusy(0x01); }

bool BluetoothClassicConnectFlow::NotifyRemoteDiffDeviceBusy() { return notifyBusy(0x0A); }
