#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The connection center's event records as the PC clients and the connection center exchange
// them. Reading is lenient: a member is taken only when present with the expected JSON type,
// anything else leaves the field as it was. Writing always gives every member.
// The one read failure: a "targets" array holding a non-string raises nlohmann::json::type_error.

struct EventCreateRecord {
    std::string userId;
    std::string source;
    std::vector<std::string> targets;
    nlohmann::json ext;  // null until read; an object when read
    std::string eventId;
    std::int32_t type = 0;
    std::uint32_t validTime = 0;
    std::int32_t retBackType = 0;
};

struct EventRecord {
    std::string userId;
    std::string source;
    std::vector<std::string> targets;
    nlohmann::json ext;
    std::string eventId;
    std::int32_t type = 0;
    std::int32_t status = 0;
    std::string startTime;
    std::string endTime;
    std::uint32_t validTime = 0;
    std::uint32_t retCode = 0;
    std::string retMsg;
};

struct EventReportRecord {
    std::string userId;
    nlohmann::json ext;
    std::string eventId;
    std::int32_t status = 0;
    std::uint32_t retCode = 0;
    std::string retMsg;
};

void from_json(const nlohmann::json& j, EventCreateRecord& record);
void to_json(nlohmann::json& j, const EventCreateRecord& record);
void from_json(const nlohmann::json& j, EventRecord& record);
void to_json(nlohmann::json& j, const EventRecord& record);
void from_json(const nlohmann::json& j, EventReportRecord& record);
void to_json(nlohmann::json& j, const EventReportRecord& record);
