#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// A phone or pad seen in a BLE advertisement, read through typed accessors by key. Records are
// values: nothing is owned or deleted through this interface.
class IBrocastDevice {
public:
    // Copies every advertised value of other into this record; brand stays as it is.
    virtual void update(const IBrocastDevice& other) = 0;
    // The advertisement announces the client: "tarnbox" (the PC suite) or "kapo" (the product client).
    virtual bool isClientInstalled(const std::string& client) const = 0;
    // More than seconds whole seconds have passed since the last advertisement.
    virtual bool isExpired(std::int32_t seconds) const = 0;
    // Accessors by JSON key; an unknown key gives "", false, -1, 0, 0, 0 respectively.
    virtual std::string getString(const std::string& key) const = 0;
    virtual bool getBool(const std::string& key) const = 0;
    virtual std::int32_t getInt(const std::string& key) const = 0;
    virtual std::uint64_t getUint64(const std::string& key) const = 0;
    virtual std::int16_t getShort(const std::string& key) const = 0;
    virtual std::uint8_t getByte(const std::string& key) const = 0;
    // One object with all nineteen keys (ascending key order when serialised).
    virtual nlohmann::json toJson() const = 0;

protected:
    ~IBrocastDevice() = default;
};
