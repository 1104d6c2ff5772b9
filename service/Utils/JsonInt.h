#pragma once

#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace osko::jsonint {

// A JSON value read as an int the way json::get<int>() reads it (a fraction is cut off, a
// boolean is 0 or 1, other types raise a JSON type error), except that a number an int cannot
// hold raises a JSON out-of-range error: get<int>() converts such a float with undefined
// behaviour and wraps such an integer. Numbers from outside (a phone, a client) may be anything.
inline int toInt(const nlohmann::json& value) {
    const auto outOfRange = [&value] {
        return nlohmann::json::out_of_range::create(406, "number " + value.dump() + " does not fit an int", &value);
    };
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Both bounds are exact doubles; a NaN fails both tests.
        if (!(d > static_cast<double>(INT_MIN) - 1.0 && d < static_cast<double>(INT_MAX) + 1.0)) throw outOfRange();
        return static_cast<int>(d);
    }
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT_MAX)) throw outOfRange();
        return static_cast<int>(u);
    }
    if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        if (i < INT_MIN || i > INT_MAX) throw outOfRange();
        return static_cast<int>(i);
    }
    return value.get<int>();
}

// A JSON array read as ints, each as toInt reads it; a value that is not an array raises the
// error get<std::vector<int>>() raises.
inline std::vector<int> toIntList(const nlohmann::json& value) {
    if (!value.is_array()) return value.get<std::vector<int>>();
    std::vector<int> out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(toInt(element));
    return out;
}

// The low 32 bits of a JSON number, for records whose fields keep what fits and drop the rest: a
// fraction is cut off toward zero, an integer wider than 32 bits keeps its low bits (a negative
// one in two's complement). Floats are reduced exactly with fmod, so no value converts with
// undefined behaviour. Not a number: nullopt.
inline std::optional<std::uint32_t> lowBits32(const nlohmann::json& value) {
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        double r = std::fmod(std::trunc(d), 4294967296.0);  // exact, in (-2^32, 2^32)
        if (r < 0) r += 4294967296.0;
        return static_cast<std::uint32_t>(r);
    }
    if (value.is_number_unsigned()) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<std::uint32_t>(value.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace osko::jsonint
