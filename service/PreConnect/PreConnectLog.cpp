#include "PreConnect/PreConnectLog.h"

#include <array>
#include <string_view>

namespace preconnectlog {
namespace {

constexpr std::array<std::string_view, 8> kIdentityKeys = {"open_Id", "openId", "userId",  "account",
                                                           "accountName", "token", "psk", "password"};

bool isIdentityKey(const std::string& key) {
    for (std::string_view k : kIdentityKeys) {
        if (key == k) return true;
    }
    return false;
}

void maskInPlace(nlohmann::json& value, int depth) {
    // Parsed messages are at most a few kilobytes; the depth bound keeps a deeply nested one from
    // costing more than its size.
    if (depth > 64) return;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (isIdentityKey(it.key()) && !(it->is_string() && it->get_ref<const std::string&>().empty())) {
                *it = "****";
            } else {
                maskInPlace(*it, depth + 1);
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) maskInPlace(element, depth + 1);
    }
}

}  // namespace

std::string masked(const nlohmann::json& value) {
    nlohmann::json copy = value;
    maskInPlace(copy, 0);
    return copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string masked(const std::string& text) {
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return "(" + std::to_string(text.size()) + " bytes, not JSON)";
    return masked(j);
}

}  // namespace preconnectlog
