// The Worker's client operations: cancels, disconnect, settings pages, radios, and the queries
// about the PC and the phones it has found. Each answers with a CommandReply text.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "BluetoothConnect/NetworkShare/NetworkShareState.h"
#include "ConnectStateFlags.h"
#include "DeviceHandler/BleDevicesManager.h"
#include "MsgHandler/CommandReply.h"
#include "Utils/LogMacros.h"
#include "Worker.h"
#include "platform/Platform.h"

namespace osko {
namespace {

constexpr int kSettingBluetoothClosed = 1;
constexpr int kSettingNetwork = 2;
// Stands for the pin in log lines; the pin itself is a secret.
constexpr const char* kMaskedPin = "********";

std::string emptySuccess() { return CommandReply(CommandReplyCode::OK, "").toJson(); }

// Opens one settings page; false when the launcher failed (its answer otherwise does not matter).
bool launchSettingsPage(const std::string& uri) {
    bool launched = false;
    const platform::CallResult r = platform::current().launcher.launchUri(uri, launched);
    if (!r) {
        OSKO_LOG(4, "hresult_error 0x%08x message %s", r.code, r.message.c_str());
        return false;
    }
    OSKO_LOG(2, "launch %s: %s", uri.c_str(), launched ? "true" : "false");
    return true;
}

// BLE may be used here: the adapter supports it and the Windows build is new enough.
bool bleUsable(bool supported) { return supported && Utils::getWindowsVersion(); }

// The phones of the BLE device registry that announce the given client, as JSON records. The
// parsers make a phone's texts valid UTF-8; a record whose texts still do not serialise is left
// out, so one bad record cannot empty the whole reply.
std::vector<nlohmann::json> bleDevicesForClient(const std::string& clientKind) {
    std::vector<nlohmann::json> list;
    for (const bledevice& device : BleDevicesManager::getInstance()->getDevicesByClient(clientKind)) {
        nlohmann::json entry = device.toJson();
        try {
            (void)entry.dump();
        } catch (const nlohmann::json::exception& e) {
            OSKO_LOG(4, "BLE device %s left out of the list: %s", device.id.c_str(), e.what());
            continue;
        }
        list.push_back(std::move(entry));
    }
    return list;
}

}  // namespace

// ---- cancels ----

void Worker::waitForIdle(const std::atomic<bool>& idle) {
    const ApiTimings t = m_apiTimings;
    // A flag set without the notice (a flow that writes it directly) is still seen after each sleep.
    std::unique_lock lock(m_idleMutex);
    for (int i = 0; i < t.cancelChecks && !idle.load(); ++i) {
        m_idleCv.wait_for(lock, t.cancelSleep, [&] { return idle.load(); });
    }
}

std::string Worker::cancelConnect() {
    const std::string reply = emptySuccess();
    ConnectStateFlags::getInstance().setCancelConnect(true);
    // A LAN connect waiting for the phone's answer ends its wait now.
    signalAcceptEvent();
    waitForIdle(m_isCanConnectDevice);
    OSKO_LOG(2, " cancelConnect end ...");
    return reply;
}

std::string Worker::cancelPrimaryConnect() {
    const std::string reply = emptySuccess();
    ConnectStateFlags::getInstance().setPrimaryCancel(true);
    waitForIdle(m_isCanPrimaryConnect);
    OSKO_LOG(2, " preconnect_cancel Connect end ...");
    return reply;
}

std::string Worker::cancelSSDPConnect() {
    const std::string reply = emptySuccess();
    // The LAN connect notices the byte at its next check.
    m_cancelSsdpConnect.exchange(true);
    waitForIdle(m_isCanConnectDevice);
    OSKO_LOG(2, " cancelSSDPConnect end ...");
    return reply;
}

void Worker::cancelAttemptsForStop() {
    OSKO_LOG(2, " the service stops: connection attempts are cancelled");
    // BLE and a remembered phone's connect: their waits wake at once (cancel listeners, polls).
    ConnectStateFlags::getInstance().setServiceStopping(true);
    // A LAN connect waiting for the phone's answer ends its wait now.
    m_cancelSsdpConnect.exchange(true);
    signalAcceptEvent();
    // The classic flows end their waits (and close their prompts) now; they are joined by the
    // stop of the Worker. The USB fast connection is ended by the stop of the MTP watcher.
    m_classicFlows.cancelAll();
}

// ---- disconnect ----

std::string Worker::disconnect() {
    OSKO_LOG(2, " disconnect ...");
    auto event = platform::current().namedEvents.createEvent("", false, false);
    if (!event) {
        OSKO_LOG(4, " disconnect: no event to wait on");
        return CommandReply(CommandReplyCode::UNKNOWN, CommandReplyText::UNKNOWN).toJson();
    }
    // The worker thread keeps only a weak reference: if this wait gives up, the event goes with it.
    if (!postWorkerMessage(kMsgStopGo, registerSignal(event), 0)) {
        OSKO_LOG(4, " disconnect: the worker thread does not take messages");
        return CommandReply(CommandReplyCode::UNKNOWN, CommandReplyText::UNKNOWN).toJson();
    }
    if (event->wait(m_apiTimings.disconnectWait) != platform::EventWait::Signalled) {
        OSKO_LOG(4, " disconnect: the worker thread did not answer in %lld ms",
                 static_cast<long long>(m_apiTimings.disconnectWait.count()));
        return CommandReply(CommandReplyCode::UNKNOWN, CommandReplyText::UNKNOWN).toJson();
    }
    OSKO_LOG(2, " disconnect stopGO ok ");
    return emptySuccess();
}

// ---- settings pages and radios ----

std::optional<std::string> Worker::openSetting(const std::string& kind) {
    int error = CommandReplyCode::OK;
    if (kind == "ble" && !Utils::enableBLE()) {
        error = kSettingBluetoothClosed;
        if (!launchSettingsPage("ms-settings:bluetooth")) return std::nullopt;
    }
    if (kind == "wifi") {
        error = kSettingNetwork;
        if (!launchSettingsPage("ms-settings:network")) return std::nullopt;
    }
    return CommandReply(error, "UNKNOWN ").toJson();
}

std::string Worker::enableBluetooth() {
    if (!Utils::supportBLE()) return CommandReply(CommandReplyCode::FAILED, "Computer not support BLE").toJson();
    if (Utils::enableBLE()) return CommandReply(CommandReplyCode::FAILED, "Computer's BLE have been open").toJson();
    if (Utils::openBLE()) return CommandReply(CommandReplyCode::OK, "Open bluetooth successed").toJson();
    return CommandReply(CommandReplyCode::FAILED, "Open bluetooth failed").toJson();
}

std::string Worker::enableWlan() {
    if (!Utils::hasWlanInterface()) return CommandReply(CommandReplyCode::FAILED, "Computer not support Wifi").toJson();
    int channel = 0;
    if (Utils::enableWifi(channel)) {
        return CommandReply(CommandReplyCode::FAILED, "Computer's wifi have been open").toJson();
    }
    if (Utils::openWifiRadio()) return CommandReply(CommandReplyCode::OK, "Open wifi successed").toJson();
    return CommandReply(CommandReplyCode::FAILED, "Open wifi failed").toJson();
}

// ---- queries ----

std::string Worker::queryAdapter() {
    std::lock_guard lock(m_queryAdapterMutex);
    nlohmann::json data = nlohmann::json::object();
    data["wlan"] = Utils::hasWlanInterface();
    int channel = 0;
    data["wlan_enable"] = Utils::enableWifi(channel);
    data["wlan_channel"] = channel;

    std::string ssid;
    Utils::getWlanConnection(ssid);
    data["ssid"] = ssid;
    OSKO_LOG(2, " Get wifi ssid: %s", ssid.c_str());

    const bool supported = Utils::supportBLE();
    const bool ble = bleUsable(supported);
    data["ble"] = ble;
    data["ble_enable"] = ble && Utils::enableBLE();
    data["mac"] = Utils::getRfcommAddressHex();

    bool wiredConnected = false;
    data["wiredNet"] = Utils::isWiredNetConnected(wiredConnected);
    data["wiredNet_enable"] = wiredConnected;
    data["pc_device_id"] = deviceId();

    std::vector<std::string> addresses;
    data["vpn"] = Utils::listPhysicalAdapters(addresses);
    // The PC's own hotspot address (x.x.x.1) is listed only while the hotspot is open.
    if (!NetworkShareState::isApOpen()) {
        std::erase_if(addresses, [](const std::string& a) { return a.size() >= 2 && a.ends_with(".1"); });
    }
    data["pc_ip"] = addresses;

    data["ble_model"] = supported ? Utils::getBluetoothRadioName() : std::string();
    data["ble_version"] = supported ? Utils::getBluetoothVersion() : std::string();
    data["wlan_model"] = Utils::getWlanModel();

    CommandReply reply(CommandReplyCode::OK, "");
    reply.data = std::move(data);
    return reply.toJson();
}

bool Worker::queryDevices(std::string& reply, const std::string& clientKind) {
    std::lock_guard lock(m_queryDevicesMutex);
    nlohmann::json list = nlohmann::json::array();
    if (clientKind.empty() || clientKind == "kapo") {
        for (nlohmann::json device : bleDevicesForClient("kapo")) {
            // The product client reads the name under its own key.
            const auto name = device.find("deviceName");
            device["name"] = name != device.end() ? *name : nlohmann::json("");
            list.push_back(std::move(device));
        }
    } else if (clientKind == "tarnbox") {
        for (nlohmann::json& device : bleDevicesForClient("tarnbox")) list.push_back(std::move(device));
    } else {
        reply = CommandReply(CommandReplyCode::UNKNOWN, CommandReplyText::PARAMETER_ERROR).toJson();
        return false;
    }
    const bool empty = list.empty();
    CommandReply r(CommandReplyCode::OK, "");
    r.data = std::move(list);
    reply = r.toJson();
    return empty;
}

std::optional<std::string> Worker::queryServiceInfo(bool withPin) {
    nlohmann::json data = nlohmann::json::object();
    std::string pin;
    {
        std::lock_guard lock(m_pinMutex);
        if (m_pin.empty()) {
            m_pin = Utils::randomString(8);
            OSKO_LOG(2, " gen pin %s ", m_pin.empty() ? "" : kMaskedPin);
        }
        pin = m_pin;
    }
    const std::string rfcomm = Utils::getRfcommAddressText();
    data["rfcomm"] = rfcomm;
    data["pin"] = rfcomm.empty() || !withPin ? std::string() : pin;

    std::optional<platform::BluetoothAdapterInfo> adapter;
    if (const platform::CallResult r = platform::current().bluetooth.getDefaultAdapter(adapter); !r) {
        OSKO_LOG(4, "hresult_error 0x%08x message %s", r.code, r.message.c_str());
        return std::nullopt;
    }
    data["bluetooth"] = static_cast<unsigned>(adapter && adapter->classicSupported ? 1 : 0);

    platform::OsVersionInfo version;
    if (!platform::current().systemInfo.osVersion(version)) version = {};
    data["win_major"] = version.major;
    data["win_bulidNum"] = version.build;

    data["wlan"] = Utils::hasWlanInterface();
    int channel = 0;
    data["wlan_enable"] = Utils::enableWifi(channel);
    const bool ble = bleUsable(Utils::supportBLE());
    data["ble"] = ble;
    data["ble_enable"] = ble && Utils::enableBLE();
    data["pcid"] = Utils::getDevice_idAsHex();

    CommandReply reply(CommandReplyCode::OK, "");
    reply.data = std::move(data);
    return reply.toJson();
}

std::string Worker::getSystemStatus() {
    nlohmann::json data = nlohmann::json::object();
    data["firewall"] = Utils::isFirewallEnabled();
    data["hotspot_fre"] = NetworkShareState::apBand();
    data["hotspot_share"] = NetworkShareState::apShareText();
    data["projection_com"] = false;
    CommandReply reply(CommandReplyCode::OK, "");
    reply.data = std::move(data);
    return reply.toJson();
}

}  // namespace osko
