#pragma once

#include <cstdint>
#include <vector>

namespace platform {

// One manufacturer-specific data item of a BLE advertisement: the Bluetooth SIG company
// identifier and the bytes after it.
struct BleManufacturerData {
    std::uint16_t companyId = 0;
    std::vector<std::uint8_t> data;
};

}  // namespace platform
