#pragma once

// Whether the PC can open its mobile hotspot or its Wi-Fi Direct group for a phone now, and if
// not, why (the code a connect flow turns into a repair step or a failure). The checks change
// nothing; the answer describes the moment of the call.
enum ApWfdErrorCode : int {
    NOWIFIADAPTER = 255,            // no WLAN interface
    WIFI_SWITCH_OFF = 0,            // the Wi-Fi radio is off
    WIFI_SUPPORTAP = 1,             // the hotspot can be opened now
    WIFI_SUPPORTWFD = 1,            // the group can be started now
    WIFI_SUPPORTAP_NO = 2,          // no hotspot manager for the internet connection
    WIFI_SUPPORTWFD_NO = 2,         // no Wi-Fi Direct adapter
    WIFI_DIRECT_ACTIVE = 3,         // a group runs with a phone in it
    WIFI_DIRECT_CONN_NODEVICE = 4,  // a group runs without phone
    WIFI_AP_CONN_NODEVICE = 6,      // the hotspot is on without client
    WIFI_AP_CONN_WITHDEVICE = 7,    // the hotspot is on with a client
};

class TarnboxApWFDStrategy {
public:
    // The object pointer is not used; callers pass what they have. code is always written.
    static bool canCreateApNow(void* unused, int& code);
    static bool canCreateWFDNow(void* unused, int& code);
};
