#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

namespace commandargs {

// Element n of a command's argument taken as an array: an absent or null argument is an empty
// array, an index past the end reads as null, and an argument of another type raises a JSON type
// error (the request then ends without a reply).
inline const nlohmann::json& at(const nlohmann::json& argument, std::size_t n) {
    static const nlohmann::json null;
    if (argument.is_null()) return null;
    if (!argument.is_array()) {
        throw nlohmann::json::type_error::create(302, "command argument must be an array, but is " +
                                                          std::string(argument.type_name()),
                                                 &argument);
    }
    return n < argument.size() ? argument[n] : null;
}

}  // namespace commandargs
