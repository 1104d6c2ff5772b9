#pragma once

#include <string>

// What the client operations ask of the PC's two network shares: the mobile hotspot (ApShare's
// hotspot operations) and the Wi-Fi Direct group (WfdShare). Neither share can be opened in this
// build yet, so every question answers as for a share that is off, and says so in the log.
// When the share objects arrive, each function here forwards to its counterpart (named in its
// comment) and the callers stay as they are.
class NetworkShareState {
public:
    // ---- mobile hotspot ----
    // ApShare::isApOpen: the PC's hotspot is on.
    static bool isApOpen();
    // ApShare::getClientCount: phones connected to the hotspot.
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
