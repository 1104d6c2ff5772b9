/*
 * Converts the version record to and from JSON, with two readers of different strictness.
 * from_json takes whichever keys are present and raises on a bad number, while fromJsonText
 * demands an object with all four keys and reports failures as text.
 */
#include "BluetoothRfcommConnect/VersionInfo.h"

#include <nlohmann/json.hpp>

#include "BluetoothRfcommConnect/PhoneJsonText.h"
#include "Utils/JsonInt.h"

void to_json(nlohmann::json& j, const VersionInfo& info) {
    j = nlohmann::json{{"min", info.min}, {"max", info.max}, {"version", info.version}, {"appsource", info.appsource}};
}

void from_json(const nlohmann::json& j, VersionInfo& info) {
    if (!j.is_object()) return;
    const auto number = [&](const char* name, std::int32_t& member) {
        if (const auto it = j.find(name); it != j.end()) member = osko::jsonint::toInt(*it);
    };
    number("min", info.min);
    number("max", info.max);
    number("version", info.version);
    number("appsource", info.appsource);
}

bool VersionInfo::fromJsonText(std::string_view text, VersionInfo& record, std::string& error) {
    nlohmann::json value;
    if (!parsePhoneJsonText(text, value, error)) return false;
    if (!value.is_object()) {
        error = std::string("not a JSON object but ") + value.type_name();
        return false;
    }
    // Filled in place of record, so that a failure at a later key leaves the caller's record
    // untouched.
    VersionInfo read;
    const std::pair<const char*, std::int32_t*> keys[] = {
        {"min", &read.min}, {"max", &read.max}, {"appsource", &read.appsource}, {"version", &read.version}};
    // Presence of all keys is checked before any value is converted: {"min":"x"} is reported as
    // "max" missing, not as a wrong type of "min".
    for (const auto& [name, member] : keys) {
        if (!value.contains(name)) {
            error = std::string("\"") + name + "\" is missing";
            return false;
        }
    }
    for (const auto& [name, member] : keys) {
        try {
            *member = osko::jsonint::toInt(value.at(name));
        } catch (const nlohmann::json::exception& e) {
            error = std::string("\"") + name + "\": " + e.what();
            return false;
        }
    }
    record = read;
    return true;
}

std::string VersionInfo::toJsonText() const { return nlohmann::json(*this).dump(); }
