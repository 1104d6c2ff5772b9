#pragma once

// Probes of what the PC's Wi-Fi can do at this moment, for the choice between hotspot and Wi-Fi
// Direct group. Each opens and releases its own platform handles, keeps no state and answers with
// a bool; no failure leaves a probe. They may run on any thread at the same time.
class WifiUtils {
public:
    // The WLAN service lists at least one interface.
    static bool hasWlanInterface();
    // Some radio (PHY) of the first listed interface is on in software and in hardware.
    static bool isWlanRadioOn();
    // A hotspot manager can be had for the current internet connection.
    static bool isWifiAdapterSupportAP();
    // An adapter's description begins with the name of a Wi-Fi Direct virtual adapter.
    static bool hasWifiDirectAdapter();
};
