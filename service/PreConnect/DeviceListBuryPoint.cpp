/*
 * Builds a usage event from a parsed device list reply and posts it when the gate allows. The gate
 * is read under the lock, the event is built and posted without it, and an accepted post closes
 * the gate and restarts the count. A post that fails returns before either change.
 */
#include "PreConnect/DeviceListBuryPoint.h"

#include <string>

#include "Constants.h"
#include "NetworkInteraction.h"
#include "Utils/JsonInt.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"


// A reply that is no object, or has no "data" array, still gives an event, with num 0 and empty
// strings.
nlohmann::json DeviceListBuryPoint::buildEvent(const nlohmann::json& reply, int durationMs) {
    std::size_t num = 0;
    std::string types;
    std::string models;
    bool malformed = false;
    const auto data = reply.is_object() ? reply.find("data") : reply.end();
    if (reply.is_object() && data != reply.end() && data->is_array()) {
        // Counts malformed elements too, so num can exceed the entries named in types or models.
        num = data->size();
        for (const auto& element : *data) {
            if (!element.is_object()) {
                malformed = true;
                continue;
            }
            const auto type = element.find("type");
            if (type != element.end() && type->is_number()) {
                int t = 0;
                try {
                    t = osko::jsonint::toInt(*type);
                } catch (const nlohmann::json::exception&) {
                    malformed = true;
                }
                // Types 1, 2 and 7 give "phone#pad#" with num 3: an unknown number adds nothing
                // and is not malformed. A failed conversion leaves t at 0 and also adds nothing.
                types += t == 3 ? "pc#" : t == 2 ? "pad#" : t == 1 ? "phone#" : "";
            } else {
                malformed = true;
            }
            const auto model = element.find("model");
            if (model != element.end() && model->is_string()) {
                models += model->get<std::string>() + "#";
            } else {
                malformed = true;
            }
        }
    }
    if (malformed) OSKO_LOG(3, "device list reply: entries without a numeric type or a text model are left out");
    return nlohmann::json::array({{{"type", 1},
                                   {"eventId", BuryPointIds::DEVICE_LIST_FETCHED},
                                   {"params",
                                    {{"duration", durationMs},
                                     {"num", num},
                                     {"type", types},
                                     {"device_model", models}}}}});
}

bool DeviceListBuryPoint::sendDeviceListBuryPoint(const nlohmann::json& reply, int durationMs) {
    {
        std::lock_guard lock(mutex_);
        if (!sendAllowed_) {
            // Exactly 86400000 ms after the last send is still refused; one millisecond later the
            // gate opens.
            if (!lastSendMs_ || platform::steadyNowMs() - *lastSendMs_ < kGapMs) return false;
            sendAllowed_ = true;
        }
    }
    const std::string text =
        buildEvent(reply, durationMs).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    OSKO_LOG(2, "DeviceList sendBuryPoint, buryPointStr is: %s", text.c_str());
    if (!osko::NetworkInteraction::sendBuryPoint(text)) return false;
    OSKO_LOG(2, "sendBuryPoint success");
    {
        std::lock_guard lock(mutex_);
        sendAllowed_ = false;
    }
    // Called after the block above has released mutex_, because StartTimeCounter locks it again
    // and std::mutex is not recursive.
    StartTimeCounter();
    return true;
}

void DeviceListBuryPoint::StartTimeCounter() {
    std::lock_guard lock(mutex_);
    lastSendMs_ = platform::steadyNowMs();
}
