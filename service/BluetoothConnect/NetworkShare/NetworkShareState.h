#pragma once

#include <string>

// What the client operations ask of the PC's two network shares: the mobile hotspot (ApShare) and
// the Wi-Fi Direct group (WfdShare). Each forwards to its counterpart named in its comment.
class NetworkShareState {
public:
    // ---- mobile hotspot ----
    // ApShare::isApOpen: the PC's hotspot is on.
    static bool isApOpen();
    // ApShare::getClientCount: phones connected to the hotspot; -1 when it is not on.
    static int apClientCount();
    // ApShare::stop: false when nothing was stopped.
    static bool stopAp();
    // ApShare band_: the hotspot band recorded at start-up ("auto", "2.4GHz", "5GHz"), or empty.
    static std::string apBand();
    // ApShare hotspotShare_: a text nothing fills.
    static std::string apShareText();

    // ---- Wi-Fi Direct group ----
    // WfdShare::isStarted: the group's advertisement runs.
    static bool isWfdStarted();
    // WfdShare::getWfdDevice: deviceId is a key of the group's device map.
    static bool wfdHasDevice(const std::string& deviceId);
    // WfdShare::getWfdDeviceCount: phones connected to the group.
    static int wfdDeviceCount();
    // WfdShare::stop: false when the group was not started or could not be stopped.
    static bool stopWfd();
};
