/*
 * Decides whether the hotspot or the Wi-Fi Direct group may be opened, by testing the adapter, the
 * radio, the support for the wanted network and last whether the other network is running. The
 * first obstacle ends the check and sets the code. The two checks mirror each other, each asking
 * the other network's share object for its state.
 */
#include "BluetoothConnect/NetworkShare/TarnboxApWFDStrategy.h"

#include "BluetoothConnect/NetworkShare/ApShare.h"
#include "BluetoothConnect/NetworkShare/WfdShare.h"
#include "BluetoothConnect/NetworkShare/WifiUtils.h"
#include "Utils/LogMacros.h"

namespace {

// Sets code, logs the verdict and hands result back, so that each exit of a check is one return
// with the code already written.
bool answer(const char* check, bool result, int& code, int value, const char* name) {
    code = value;
    OSKO_LOG(2, "%s return %s, error code is %s ", check, result ? "true" : "false", name);
    return result;
}

}  // namespace

bool TarnboxApWFDStrategy::canCreateApNow(void*, int& code) {
    const char* self = "canCreateApNow";
    // With the radio off and a group running, the answer is WIFI_SWITCH_OFF (0), not 3 or 4,
    // because the radio is looked at first.
    if (!WifiUtils::hasWlanInterface()) return answer(self, false, code, NOWIFIADAPTER, "NOWIFIADAPTER");
    if (!WifiUtils::isWlanRadioOn()) return answer(self, false, code, WIFI_SWITCH_OFF, "WIFI_SWITCH_OFF");
    if (!WifiUtils::isWifiAdapterSupportAP()) return answer(self, false, code, WIFI_SUPPORTAP_NO, "WIFI_SUPPORTAP_NO");
    const auto wfd = WfdShare::getInstance();
    if (!wfd->isStarted()) return answer(self, true, code, WIFI_SUPPORTAP, "WIFI_SUPPORTAP");
    const int n = wfd->getWfdDeviceCount();
    OSKO_LOG(2, "get Wfd Connected Device Count is: %d ", n);
    // Both outcomes refuse; the count only picks the code: one phone gives 3, none gives 4.
    if (n > 0) return answer(self, false, code, WIFI_DIRECT_ACTIVE, "WIFI_DIRECT_ACTIVE");
    return answer(self, false, code, WIFI_DIRECT_CONN_NODEVICE, "WIFI_DIRECT_CONN_NODEVICE");
}

bool TarnboxApWFDStrategy::canCreateWFDNow(void*, int& code) {
    const char* self = "canCreateWFDNow";
    if (!WifiUtils::hasWlanInterface()) return answer(self, false, code, NOWIFIADAPTER, "NOWIFIADAPTER");
    if (!WifiUtils::isWlanRadioOn()) return answer(self, false, code, WIFI_SWITCH_OFF, "WIFI_SWITCH_OFF");
    if (!WifiUtils::hasWifiDirectAdapter()) return answer(self, false, code, WIFI_SUPPORTWFD_NO, "WIFI_SUPPORTWFD_NO");
    const auto ap = ApShare::getInstance();
    if (!ap->isApOpen()) return answer(self, true, code, WIFI_SUPPORTWFD, "WIFI_SUPPORTWFD");
    const int n = ap->getClientCount();
    OSKO_LOG(2, "get Ap Connected Device Count is: %d ", n);
    // A count that is not above 0, a negative one included, gives 6; one client gives 7.
    if (n > 0) return answer(self, false, code, WIFI_AP_CONN_WITHDEVICE, "WIFI_AP_CONN_WITHDEVICE");
    return answer(self, false, code, WIFI_AP_CONN_NODEVICE, "WIFI_AP_CONN_NODEVICE");
}
