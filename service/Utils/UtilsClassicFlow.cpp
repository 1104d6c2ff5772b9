/*
 * Masks a frame's "psk" for the log; text that is not a JSON object, or whose "psk" is missing or
 * an empty string, comes back unchanged.
 */
#include <nlohmann/json.hpp>

#include "Utils/Utils.h"
#include "platform/outside_json.h"

namespace osko {

std::string Utils::frameValueForLog(const std::string& value) {
    nlohmann::json j = platform::outsidejson::parseOrDiscard(value);
    if (j.is_discarded() || !j.is_object()) return value;
    const auto psk = j.find("psk");
    if (psk == j.end() || (psk->is_string() && psk->get_ref<const std::string&>().empty())) return value;
    *psk = "****";
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace osko
