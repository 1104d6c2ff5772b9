/*
 * Converts the network-share record to and from JSON. Both ways of reading go through readMembers,
 * which raises the library's error at the first bad value: from_json lets it pass to the caller,
 * while fromJson turns it into an error text that names the key. Writing by toJsonText checks the
 * texts first and then serialises through to_json.
 */
#include "BluetoothRfcommConnect/ShareNetworkInfo.h"

#include <nlohmann/json.hpp>

#include "BluetoothRfcommConnect/PhoneJsonText.h"
#include "Utils/JsonInt.h"
#include "Utils/Utf8Validator.h"

namespace {

// Reads the keys in their order; `key` names the one being read, so a caller that catches the
// library's error can tell where the read stopped.
void readMembers(const nlohmann::json& j, ShareNetworkInfo& info, const char*& key) {
    if (!j.is_object()) return;
    const auto text = [&](const char* name, std::string& member) {
        // Set before the lookup, because get() may throw and the caller then needs the name of
        // this key.
        key = name;
        // Only an absent key keeps the member's old value; a key that is present with null is a
        // type error, as null is no string.
        if (const auto it = j.find(name); it != j.end()) member = it->get<std::string>();
    };
    text("hostname", info.hostname);
    text("ssid", info.ssid);
    text("psk", info.psk);
    text("phone_ip", info.phone_ip);
    text("connect_from", info.connect_from);
    text("username", info.username);
    text("mac", info.mac);
    text("host_id", info.host_id);
    text("open_id", info.open_id);
    key = "token";
    // A number too large for an int is an error, not a wrapped or undefined value.
    if (const auto it = j.find("token"); it != j.end()) info.token = osko::jsonint::toInt(*it);
    text("connectionType", info.connectionType);
    key = "openid_verify";
    if (const auto it = j.find("openid_verify"); it != j.end()) info.openid_verify = it->get<bool>();
    text("extra_info", info.extra_info);
    key = nullptr;
}

// The verdict is read from message alone: it starts null, and a text counts as valid if the
// validator leaves it so.
bool validUtf8(const std::string& text) {
    const char* message = nullptr;
    int kind = 0;
    validateUtf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), message, kind);
    return message == nullptr;
}

}  // namespace

void to_json(nlohmann::json& j, const ShareNetworkInfo& info) {
    j = nlohmann::json{{"hostname", info.hostname},
                       {"ssid", info.ssid},
                       {"psk", info.psk},
                       {"mac", info.mac},
                       {"host_id", info.host_id},
                       {"phone_ip", info.phone_ip},
                       {"username", info.username},
                       {"connect_from", info.connect_from},
                       {"connect_mode", info.connect_mode},
                       {"token", info.token},
                       {"connectionType", info.connectionType},
                       {"openid_verify", info.openid_verify},
                       {"open_id", info.open_id},
                       {"extra_info", info.extra_info}};
}

// The key is dropped here because the library's exception itself goes on to the caller.
void from_json(const nlohmann::json& j, ShareNetworkInfo& info) {
    const char* key = nullptr;
    readMembers(j, info, key);
}

// Members are written straight into record, so a failure leaves it partly filled:
// {"hostname":"a","ssid":5} sets hostname to "a", leaves ssid as it was and gives an error that
// starts with "ssid". A caller that needs all or nothing must pass a scratch record.
bool ShareNetworkInfo::fromJson(const nlohmann::json& value, ShareNetworkInfo& record, std::string& error) {
    const char* key = nullptr;
    try {
        readMembers(value, record, key);
        return true;
    } catch (const nlohmann::json::exception& e) {
        // The library's text names only the types involved (or the number), never a text value.
        error = std::string("\"") + (key ? key : "?") + "\": " + e.what();
        return false;
    }
}

bool ShareNetworkInfo::fromJsonText(std::string_view text, ShareNetworkInfo& record, std::string& error) {
    nlohmann::json value;
    if (!parsePhoneJsonText(text, value, error)) return false;
    return fromJson(value, record, error);
}

bool ShareNetworkInfo::toJsonText(std::string& out, std::string& error) const {
    // Holds every text member that to_json writes. A text member added to the record belongs here
    // too, since dump() throws on invalid UTF-8 and this function does not catch that.
    const std::pair<const char*, const std::string*> texts[] = {
        {"hostname", &hostname},         {"ssid", &ssid},       {"psk", &psk},
        {"mac", &mac},                   {"host_id", &host_id}, {"phone_ip", &phone_ip},
        {"username", &username},         {"connect_from", &connect_from},
        {"connect_mode", &connect_mode}, {"open_id", &open_id}, {"connectionType", &connectionType},
        {"extra_info", &extra_info},
    };
    for (const auto& [name, member] : texts) {
        if (!validUtf8(*member)) {
            error = std::string("\"") + name + "\" is not valid UTF-8";
            return false;
        }
    }
    // Reached only once every text has passed, which is why out keeps its old content on failure.
    out = nlohmann::json(*this).dump();
    return true;
}
