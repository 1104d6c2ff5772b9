#include "MsgHandler/CommandReply.h"

std::string CommandReply::toJson() const {
    nlohmann::json j = nlohmann::json::object();
    j["error"] = error;
    j["error_message"] = error_message;
    if (data) j["data"] = *data;
    if (connection_steps) j["connection_steps"] = *connection_steps;
    // Texts from outside are made valid UTF-8 where they enter; should one still not be, its bad
    // bytes become U+FFFD here rather than the whole reply (and every record in it) being lost.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
