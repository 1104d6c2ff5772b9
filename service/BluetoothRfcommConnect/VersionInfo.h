#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The version record of the classic Bluetooth exchange: the protocol versions a side speaks
// (min to max), the version it chose, and the PC client the phone asked for (appsource).
struct VersionInfo {
    // What the PC offers in its answer, whatever the phone sent.
    static constexpr std::int32_t kPcMin = 1;
    static constexpr std::int32_t kPcMax = 15;
    static constexpr std::int32_t kPcVersion = 1;

    std::int32_t min = 0;
    std::int32_t max = 0;
    std::int32_t version = 0;
    std::int32_t appsource = 0;

    bool operator==(const VersionInfo&) const = default;

    // The PC's answer to a phone that asked for the client appsource.
    static VersionInfo pcAnswer(std::int32_t appsource) { return {kPcMin, kPcMax, kPcVersion, appsource}; }

    // Reads a whole record from a JSON text without raising: an object with the numbers "min",
    // "max", "appsource" and "version" (each read as an int: a fraction is cut off, a boolean is 0
    // or 1; a number no int can hold is refused). Other keys are ignored. False with the reason
    // (no JSON, no object, which key is missing or of the wrong type); record is then unchanged.
    static bool fromJsonText(std::string_view text, VersionInfo& record, std::string& error);
    // The compact JSON text: {"appsource":..,"max":..,"min":..,"version":..}.
    std::string toJsonText() const;
};

// The JSON library's customisation points. from_json reads each of the four keys when present and
// raises the library's type error at a value that is not a number.
void to_json(nlohmann::json& j, const VersionInfo& info);
void from_json(const nlohmann::json& j, VersionInfo& info);
