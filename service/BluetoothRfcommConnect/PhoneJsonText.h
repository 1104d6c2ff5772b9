#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/outside_json.h"

// A phone's JSON text parsed without raising. The error never quotes the text, which may carry
// the network passphrase: a syntax error is given by its byte position only.
inline bool parsePhoneJsonText(std::string_view text, nlohmann::json& value, std::string& error) {
    try {
        value = platform::outsidejson::parse(text);
        return true;
    } catch (const nlohmann::json::parse_error& e) {
        error = "not a JSON text (syntax error at byte " + std::to_string(e.byte) + ")";
    } catch (const nlohmann::json::exception&) {
        // A number no JSON number type can hold ("1e3000").
        error = "not a JSON text (a number out of range)";
    }
    return false;
}
