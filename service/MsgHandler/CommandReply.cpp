#include "MsgHandler/CommandReply.h"

#include "Utils/LogMacros.h"

std::string CommandReply::toJson() const {
    nlohmann::json j = nlohmann::json::object();
    j["error"] = error;
    j["error_message"] = error_message;
    if (data) j["data"] = *data;
    if (connection_steps) j["connection_steps"] = *connection_steps;
    try {
        return j.dump();
    } catch (const nlohmann::json::exception& e) {
        OSKO_LOG(4, "reply serialisation failed: %s", e.what());
        return std::string();
    }
}
