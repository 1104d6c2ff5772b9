// A connection center's "/device/list" reply through the remembered-device manager: parsed,
// cleaned of duplicates and merged into an empty map, then merged once more (which only refreshes
// the phones it made). No channel is opened: nothing is submitted.
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "DeviceHandler/DeviceWaitForPreConnect.h"
#include "DeviceHandler/DeviceWaitForPreConnectManager.h"
#include "FuzzPlatform.h"
#include "platform/outside_json.h"

using nlohmann::json;

namespace {

bool isPhoneId(const std::string& id) {
    if (id.size() != 8) return false;
    for (const char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzPlatform platform;
    // Parsed as the center's client parses a reply (nesting bounded).
    const json reply =
        platform::outsidejson::parseOrDiscard(std::string_view(reinterpret_cast<const char*>(data), size));
    if (reply.is_discarded()) return 0;
    const auto manager = DeviceWaitForPreConnectManager::getInstance();
    manager->clearAllDevices();

    auto parsed = DeviceWaitForPreConnectManager::parseFarawayDevices(reply);
    const bool merged = manager->updateFarawayDevices(reply);
    // A reply is dropped whole exactly when it cannot be read as a list; then nothing changed.
    FUZZ_CHECK(merged == parsed.has_value());
    if (!parsed) {
        FUZZ_CHECK(manager->getFarawayDevices().empty());
        return 0;
    }
    DeviceWaitForPreConnectManager::filterSameWaitForPreConnectDevices(*parsed);

    // The map holds exactly the phones that stayed, under their own ids, none of them a PC.
    const auto listed = manager->getFarawayDevices();
    FUZZ_CHECK(listed.size() == parsed->size());
    std::map<std::pair<std::string, std::string>, std::int64_t> newest;
    for (const auto& [id, record] : *parsed) {
        if (record.bluetooth.empty()) continue;
        const auto t = DeviceWaitForPreConnectManager::parseReportTime(record.reportTime);
        auto [it, added] = newest.try_emplace({record.bluetooth, record.model}, t);
        // Every entry of one address and model that stayed has the same (newest) time.
        FUZZ_CHECK(added || it->second == t);
    }
    for (const auto& device : listed) {
        const std::string id = device->getDeviceId();
        FUZZ_CHECK(isPhoneId(id));
        FUZZ_CHECK(parsed->count(id) == 1);
        FUZZ_CHECK(device->getWlanDevice() && device->getBtDevice());
        FUZZ_CHECK(device->getWlanDevice()->getType() != "pc");
        // The entry the PC clients get always serialises.
        (void)device->toDeviceListJson().dump();
    }
    FUZZ_CHECK(manager->getSortedFarawayDevices().size() == listed.size());

    // The same list again keeps every phone object.
    FUZZ_CHECK(manager->updateFarawayDevices(reply));
    const auto again = manager->getFarawayDevices();
    FUZZ_CHECK(again == listed);
    return 0;
}
