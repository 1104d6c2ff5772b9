#pragma once

#include <string>

#include <nlohmann/json.hpp>

// Phone messages of the pre-connect channels as they may appear in the log. The messages carry the
// signed-in account and its open id (the PC's, and the phone's, which must be the same): those, and
// any token or passphrase, never reach the log in clear.
namespace preconnectlog {

// The JSON text with every value of an identity key ("open_Id", "openId", "userId", "account",
// "accountName", "token", "psk", "password"), at any depth, replaced by "****". A text that is not JSON is
// logged only by its length, as it may be a cut-off message with such a value inside.
std::string masked(const std::string& text);
std::string masked(const nlohmann::json& value);

}  // namespace preconnectlog
