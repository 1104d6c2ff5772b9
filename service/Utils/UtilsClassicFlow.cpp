#include <nlohmann/json.hpp>

#include "Utils/Utils.h"

namespace osko {

std::string Utils::frameValueForLog(const std::string& value) {
    nlohmann::json j = nlohmann::json::parse(value, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return value;
    const auto psk = j.find("psk");
    if (psk == j.end() || (psk->is_string() && psk->get_ref<const std::string&>().empty())) return value;
    *psk = "****";
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace osko
