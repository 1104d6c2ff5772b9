#pragma once

#include <cstdint>

// The invented phones of the tests and benchmarks, the same as the demo world that scripts/run.sh
// seeds (harbo-demo seed; README.md, "The demo"). Every name and id here is made up.
namespace platform::testing::demo {

// The name a phone shows: what its BLE advertisement spells, its LAN advert and connect request carry.
inline constexpr const char* kPhoneName = "Demo Phone";

// The demo world's phones, one on each road, by their world-file names.
inline constexpr const char* kBlePhone = "Demo Phone (BLE)";
inline constexpr const char* kClassicPhone = "Demo Phone (Bluetooth)";
inline constexpr const char* kLanTablet = "Demo Tablet (LAN)";
inline constexpr const char* kUsbPhone = "Demo Phone (USB)";
// The BLE phone's advertisement in its short form: version, kind, mask, the id's six bytes
// (112233445566), then the name kPhoneName.
inline constexpr const char* kBleAdvertisement = "04010211223344556644656d6f2050686f6e65";
// The same phone as one of version 2, which the PC suite connects over a Wi-Fi Direct group.
inline constexpr const char* kBleWifiDirectAdvertisement = "04020211223344556644656d6f2050686f6e65";
// A phone the connection center remembers for the PC's account, and the id the demo's is listed
// under: the first four bytes of its business id ("memo") in hexadecimal.
inline constexpr const char* kRememberedPhone = "Demo Phone (remembered)";
inline constexpr const char* kRememberedListedId = "6d656d6f";

// The LAN tablet's advertised id, and the id the service lists it under: the first four bytes of
// the advertised one ("demo") in hexadecimal.
inline constexpr const char* kLanTabletAdvertisedId = "demo-tablet-lan-1";
inline constexpr const char* kLanTabletListedId = "64656d6f";

// Model codes a USB phone reports in its MTP device info: the demo phone's, and a second phone's.
inline constexpr const char* kModel = "DEMO-0001";
inline constexpr const char* kOtherModel = "DEMO-0002";

// The USB vendor and product ids of the phones on the simulated bus.
inline constexpr std::uint16_t kUsbVendorId = 0x1234;
inline constexpr std::uint16_t kUsbProductId = 0x5678;

}  // namespace platform::testing::demo
