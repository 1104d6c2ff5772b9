/*
 * Opens the network a phone is to join, either the hotspot or a Wi-Fi Direct group. Each open asks
 * TarnboxApWFDStrategy whether the network can be created, clears the obstacles it knows how to
 * clear, pauses, and starts the network unless it is already running. opened_ remembers only a
 * network started here, so closeOpened leaves one that was already running alone. The name and
 * passphrase queries belong after a successful open.
 */
#include "BluetoothConnect/NetworkShare/NetworkShareOpener.h"

#include <utility>

#include "BluetoothConnect/NetworkShare/ApShare.h"
#include "BluetoothConnect/NetworkShare/TarnboxApWFDStrategy.h"
#include "BluetoothConnect/NetworkShare/WfdShare.h"
#include "Utils/LogMacros.h"
#include "Utils/Utils.h"

bool NetworkShareOpener::openHotspot() {
    // A refusal that leaves the code at -1 falls into the default case and ends the attempt.
    int code = -1;
    if (!TarnboxApWFDStrategy::canCreateApNow(nullptr, code)) {
        switch (code) {
            // Without a usable Wi-Fi adapter the hotspot is given up; openWifiDirect, in contrast,
            // switches the radio on.
            case WIFI_SWITCH_OFF:
            case NOWIFIADAPTER:
                OSKO_LOG(2, "wifi's status not meet!");
                return false;
            case WIFI_DIRECT_CONN_NODEVICE:
                // A group nobody uses makes room for the hotspot.
                if (!WfdShare::getInstance()->stop()) {
                    OSKO_LOG(2, "stop wifi direct failed!");
                    return false;
                }
                // When pause_ returns false the attempt ends before anything is started. After a
                // full pause the check is not repeated; the start itself shows whether the repair
                // helped.
                if (!pause_(kRepairPause)) return false;
                break;
            default:
                return false;
        }
    }
    const auto ap = ApShare::getInstance();
    // isApOpen also refreshes the stored name and passphrase, so hotspotSsid and hotspotPassphrase
    // describe a hotspot that was already running.
    if (!ap->isApOpen()) {
        OSKO_LOG(2, "ap haven't opened, open now");
        if (!ap->start()) {
            OSKO_LOG(2, "ap start failed!");
            return false;
        }
        // Set only after a successful start, so closeOpened has nothing to stop after a failed
        // one.
        opened_ = Network::Hotspot;
    }
    return true;
}

// The caller's text is logged only when the radio cannot be switched on. It is passed as an
// argument to "%s", so percent signs in it do no harm.
bool NetworkShareOpener::openWifiDirect(const char* radioFailedText) {
    int code = -1;
    if (!TarnboxApWFDStrategy::canCreateWFDNow(nullptr, code)) {
        switch (code) {
            case WIFI_SWITCH_OFF:
                if (!osko::Utils::openWifiRadio()) {
                    OSKO_LOG(2, "%s", radioFailedText);
                    return false;
                }
                if (!pause_(kRepairPause)) return false;
                break;
            case WIFI_AP_CONN_NODEVICE:
                // A hotspot nobody uses makes room for the group.
                if (!ApShare::getInstance()->stop()) {
                    OSKO_LOG(2, "stop ap failed!");
                    return false;
                }
                if (!pause_(kRepairPause)) return false;
                break;
            default:
                return false;
        }
    }
    const auto wfd = WfdShare::getInstance();
    // A group already running is reused and not recorded in opened_.
    if (!wfd->isStarted()) {
        OSKO_LOG(2, "wifi direct haven't opened, open now");
        if (!wfd->start()) {
            OSKO_LOG(2, "wifi direct start failed!");
            return false;
        }
        opened_ = Network::WifiDirect;
    }
    return true;
}

std::string NetworkShareOpener::hotspotSsid() { return ApShare::getInstance()->ssid(); }
std::string NetworkShareOpener::hotspotPassphrase() { return ApShare::getInstance()->password(); }
std::string NetworkShareOpener::groupSsid() { return WfdShare::getInstance()->legacySsid(); }
std::string NetworkShareOpener::groupPassphrase() { return WfdShare::getInstance()->legacyPassphrase(); }

void NetworkShareOpener::closeOpened() {
    // Cleared before the stop, so a second call does nothing, even if the stop failed; that
    // failure is only logged.
    const Network opened = std::exchange(opened_, Network::None);
    switch (opened) {
        case Network::Hotspot:
            OSKO_LOG(2, "the attempt failed: close the hotspot it opened");
            if (!ApShare::getInstance()->stop()) OSKO_LOG(2, "stop ap failed!");
            break;
        case Network::WifiDirect:
            OSKO_LOG(2, "the attempt failed: close the Wi-Fi Direct group it opened");
            if (!WfdShare::getInstance()->stop()) OSKO_LOG(2, "stop wifi direct failed!");
            break;
        case Network::None: break;
    }
}
