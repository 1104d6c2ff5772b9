#include "DeviceHandler/ReportDevicesV2.h"

#include "DeviceHandler/DeviceWaitForPreConnect.h"
#include "DeviceHandler/DeviceWaitForPreConnectManager.h"
#include "PreConnect/PreConnectLog.h"
#include "Utils/LogMacros.h"

ReportDevicesV2::ReportDevicesV2()
    : reporter_("/RH2RF_PUSH_GATT_CLIENT_LIST", "gatt", &ReportDevicesV2::buildList, [](const std::string& body) {
          // The entries carry the phones' owners and the account: the log shows them masked.
          OSKO_LOG(2, " [INTERACTION][CONNSERVERT_TO_TARNBOX] SendDevices content: %s ",
                   preconnectlog::masked(body).c_str());
      }) {}

void ReportDevicesV2::update() { reporter_.requestPush(); }

nlohmann::json ReportDevicesV2::buildList() {
    nlohmann::json list = nlohmann::json::array();
    // A push may still run while the service stops: it never makes the manager (and its pools)
    // again; without one there are no remembered phones.
    const auto manager = DeviceWaitForPreConnectManager::peekInstance();
    if (!manager) return list;
    for (const auto& device : manager->getFarawayDevices()) {
        nlohmann::json entry = device->toDeviceListJson();
        if (DeviceListReporter::entrySerialises(entry, "ReportDevicesV2::sendDevices")) list.push_back(std::move(entry));
    }
    return list;
}
