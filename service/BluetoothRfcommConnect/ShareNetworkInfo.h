#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The network-share record that the PC and a phone exchange as JSON: the phone's connection
// request, the PC's answer with the network it opened (psk is that network's passphrase) and the
// phone's connection result. A plain value; a new record has every text empty, openid_verify false
// and token 0.
struct ShareNetworkInfo {
    std::string hostname;
    std::string ssid;
    std::string psk;
    std::string mac;
    std::string host_id;
    std::string phone_ip;
    std::string username;
    std::string connect_from;
    std::string connect_mode;
    std::string open_id;
    std::string connectionType;
    std::string extra_info;
    bool openid_verify = false;
    std::int32_t token = 0;

    bool operator==(const ShareNetworkInfo&) const = default;

    // Reads the record's keys from a JSON value into record, as from_json does, without raising.
    // A key that is absent leaves its member as it was, a value that is not an object fills nothing;
    // both are no failure. A key of the wrong type (or a token no int can hold) stops the read there,
    // with the members before it filled: false, and error names the key and the expected type.
    static bool fromJson(const nlohmann::json& value, ShareNetworkInfo& record, std::string& error);
    // The same from a JSON text; a text that is not JSON fills nothing and fails. error never
    // quotes the text, which may hold a passphrase.
    static bool fromJsonText(std::string_view text, ShareNetworkInfo& record, std::string& error);
    // The compact JSON text, keys in ascending order; false (out unchanged) when a text member is not
    // valid UTF-8, with error naming the member.
    bool toJsonText(std::string& out, std::string& error) const;
};

// The JSON library's customisation points. to_json always writes all 14 keys. from_json reads
// "hostname", "ssid", "psk", "phone_ip", "connect_from", "username", "mac", "host_id", "open_id",
// "token", "connectionType", "openid_verify" and "extra_info" in that order, each when present
// ("connect_mode" is never read), and raises the library's type error at a value of the wrong type.
void to_json(nlohmann::json& j, const ShareNetworkInfo& info);
void from_json(const nlohmann::json& j, ShareNetworkInfo& info);
