/*
 * Gathers the facts about one connection attempt into a JSON event and hands it over as text.
 * attemptEvent reads the phone's record and the PC's network state at the moment of the call, so
 * it belongs close to the attempt it describes. send then serialises, logs and transmits whatever
 * event it is given.
 */
#include "PreConnect/PreConnectUsage.h"

#include <chrono>
#include <vector>

#include "BluetoothConnect/NetworkShare/ApShare.h"
#include "ConnectStateFlags.h"
#include "Constants.h"
#include "EventTracking.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"

namespace preconnectusage {

nlohmann::json attemptEvent(const std::string& eventId, IFarawayDevice& channel, std::optional<int> duration,
                            bool result, const std::string& connectUniqueId, const std::string& connectSteps) {
    // Falls back to the system clock when no platform is installed, so createTime is still filled
    // in.
    const auto wall = platform::isInstalled() ? platform::current().clock.wallNow() : std::chrono::system_clock::now();
    const auto createTime =
        std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
    std::string ssid;
    // The return value is not looked at; ssid stays empty unless the call fills it.
    osko::Utils::getWlanConnection(ssid);
    std::vector<std::string> addresses;
    // One call gives both facts: its return value becomes is_vpn and the list it fills becomes
    // pc_ip.
    const bool vpn = osko::Utils::listPhysicalAdapters(addresses);
    std::string pcIp;
    // Each address is followed by "#", the last one too; an empty list gives an empty string.
    for (const auto& a : addresses) pcIp += a + "#";
    int wifiChannel = 0;
    const bool wifiOn = osko::Utils::enableWifi(wifiChannel);

    // Any type other than PAD is reported as 1. The steps go into fail_reason whether or not the
    // attempt succeeded.
    nlohmann::json value = {{"market_name", channel.getName()},
                            {"device_type", channel.getType() == StepResultWords::PAD ? 2 : 1},
                            {"connect_unique_id", connectUniqueId},
                            {"connect_result", result ? 1 : 0},
                            {"fail_reason", connectSteps},
                            {"pc_ssid", ssid},
                            {"is_vpn", vpn ? 1 : 0},
                            {"pc_ip", pcIp},
                            {"pc_blue", ConnectStateFlags::getInstance().isBluetoothAvailable() ? 1 : 0},
                            {"wifi", wifiOn ? 1 : 0},
                            {"firewall", osko::Utils::isFirewallEnabled() ? 1 : 0},
                            {"hotspot_fre", ApShare::getInstance()->band()},
                            {"hotspot_share", ""},
                            {"projection_com", 0}};
    // Without a duration the key is absent rather than 0. It has to be added before value is moved
    // into the event.
    if (duration) value["duration"] = *duration;
    return {{"pType", 0}, {"eventID", eventId}, {"value", std::move(value)}, {"isDayReport", 0}, {"createTime", createTime}};
}

bool send(const nlohmann::json& event, const char* logHead) {
    // Invalid UTF-8, for example in a phone's name, is replaced; the default handler would throw.
    const std::string text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    OSKO_LOG(2, "%s sendBuryPoint, buryPointStr is: %s", logHead, text.c_str());
    EventTracking tracking;
    if (!tracking.Send(text)) return false;
    OSKO_LOG(2, "sendBuryPoint success");
    return true;
}

}  // namespace preconnectusage
