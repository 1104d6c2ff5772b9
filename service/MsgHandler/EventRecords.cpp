/*
 * Converts the event records to and from JSON through the from_json and to_json overloads that
 * nlohmann finds by argument type. Reading passes each field through the reader for its type, and
 * every reader looks its key up through member. A field without a usable member is left alone, so
 * reading into a fresh record gives defaults, while reading into a filled one merges.
 */
#include "MsgHandler/EventRecords.h"

#include "Utils/JsonInt.h"

using nlohmann::json;

namespace {

// Each reader takes the member only when the input is an object that has it with the field's
// JSON type; otherwise the field keeps its value.
const json* member(const json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    const auto it = j.find(key);
    // Points into j, so it is good only while j lives unchanged. A member holding null still gives
    // a pointer; the type tests turn it away.
    return it == j.end() ? nullptr : &*it;
}

void readText(const json& j, const char* key, std::string& field) {
    if (const json* m = member(j, key); m && m->is_string()) field = m->get<std::string>();
}

void readTextList(const json& j, const char* key, std::vector<std::string>& field) {
    // get<> raises the library's type_error on an element that is not a string.
    if (const json* m = member(j, key); m && m->is_array()) field = m->get<std::vector<std::string>>();
}

void readObject(const json& j, const char* key, json& field) {
    if (const json* m = member(j, key); m && m->is_object()) field = *m;
}

void readUnsigned(const json& j, const char* key, std::uint32_t& field) {
    if (const json* m = member(j, key)) {
        if (const auto bits = osko::jsonint::lowBits32(*m)) field = *bits;
    }
}

void readSigned(const json& j, const char* key, std::int32_t& field) {
    if (const json* m = member(j, key)) {
        // The same bits are read as signed here: 0xFFFFFFFF becomes -1, where readUnsigned keeps
        // 4294967295.
        if (const auto bits = osko::jsonint::lowBits32(*m)) field = static_cast<std::int32_t>(*bits);
    }
}

}  // namespace

void from_json(const json& j, EventCreateRecord& r) {
    readText(j, "userId", r.userId);
    readText(j, "source", r.source);
    // If this throws, userId and source are already taken, while targets and the fields below keep
    // their values.
    readTextList(j, "targets", r.targets);
    readObject(j, "ext", r.ext);
    readText(j, "eventId", r.eventId);
    readSigned(j, "type", r.type);
    readUnsigned(j, "validTime", r.validTime);
    readSigned(j, "retBackType", r.retBackType);
}

void to_json(json& j, const EventCreateRecord& r) {
    // Each inner pair starts with a string, so the library builds an object, not an array. An ext
    // never read is written as null, which readObject skips on the way back.
    j = json{{"userId", r.userId},   {"source", r.source}, {"targets", r.targets},     {"ext", r.ext},
             {"eventId", r.eventId}, {"type", r.type},     {"validTime", r.validTime}, {"retBackType", r.retBackType}};
}

void from_json(const json& j, EventRecord& r) {
    readText(j, "userId", r.userId);
    readText(j, "source", r.source);
    readTextList(j, "targets", r.targets);
    readObject(j, "ext", r.ext);
    readText(j, "eventId", r.eventId);
    readSigned(j, "type", r.type);
    readSigned(j, "status", r.status);
    readText(j, "startTime", r.startTime);
    readText(j, "endTime", r.endTime);
    readUnsigned(j, "validTime", r.validTime);
    readUnsigned(j, "retCode", r.retCode);
    readText(j, "retMsg", r.retMsg);
}

void to_json(json& j, const EventRecord& r) {
    j = json{{"userId", r.userId},       {"source", r.source},       {"targets", r.targets},
             {"ext", r.ext},             {"eventId", r.eventId},     {"type", r.type},
             {"status", r.status},       {"startTime", r.startTime}, {"endTime", r.endTime},
             {"validTime", r.validTime}, {"retCode", r.retCode},     {"retMsg", r.retMsg}};
}

void from_json(const json& j, EventReportRecord& r) {
    readText(j, "userId", r.userId);
    readObject(j, "ext", r.ext);
    readText(j, "eventId", r.eventId);
    readSigned(j, "status", r.status);
    readUnsigned(j, "retCode", r.retCode);
    readText(j, "retMsg", r.retMsg);
}

void to_json(json& j, const EventReportRecord& r) {
    // Empty texts and zeros are written too, so reading this into a filled record overwrites them;
    // only a null ext leaves the old one.
    j = json{{"userId", r.userId}, {"ext", r.ext},         {"eventId", r.eventId},
             {"status", r.status}, {"retCode", r.retCode}, {"retMsg", r.retMsg}};
}
