#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "dbus/BusCalls.h"
#include "dbus/CallbackThread.h"

namespace platform::networkmanager {

// The shared bus core the Wi-Fi backends use.
using dbus::asBytes;
using dbus::asString;
using dbus::asUint;
using dbus::boolOf;
using dbus::BusCalls;
using dbus::BusReply;
using dbus::bytesOf;
using dbus::CallbackThread;
using dbus::pathsOf;
using dbus::readReply;
using dbus::stringOf;
using dbus::uintOf;

// NetworkManager's names on the system bus.
namespace nm {
inline constexpr const char* kService = "org.freedesktop.NetworkManager";
inline constexpr const char* kPath = "/org/freedesktop/NetworkManager";
inline constexpr const char* kInterface = "org.freedesktop.NetworkManager";
inline constexpr const char* kDevice = "org.freedesktop.NetworkManager.Device";
inline constexpr const char* kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
inline constexpr const char* kAccessPoint = "org.freedesktop.NetworkManager.AccessPoint";
inline constexpr const char* kActive = "org.freedesktop.NetworkManager.Connection.Active";
inline constexpr const char* kSettingsPath = "/org/freedesktop/NetworkManager/Settings";
inline constexpr const char* kSettings = "org.freedesktop.NetworkManager.Settings";
inline constexpr const char* kConnection = "org.freedesktop.NetworkManager.Settings.Connection";

// NetworkManager names "no object" with the path "/".
inline bool isObject(const std::string& path) { return !path.empty() && path != "/"; }

inline constexpr std::uint32_t kDeviceTypeWifi = 2;
// NMDeviceWifiCapabilities: the ciphers, protocols, modes and bands a Wi-Fi device has.
inline constexpr std::uint32_t kWifiCapabilityTkip = 0x04;
inline constexpr std::uint32_t kWifiCapabilityCcmp = 0x08;
inline constexpr std::uint32_t kWifiCapabilityWpa = 0x10;
inline constexpr std::uint32_t kWifiCapabilityRsn = 0x20;
inline constexpr std::uint32_t kWifiCapabilityAp = 0x40;
inline constexpr std::uint32_t kWifiCapabilityFrequencyValid = 0x100;  // the two below are known
inline constexpr std::uint32_t kWifiCapability2Ghz = 0x200;
inline constexpr std::uint32_t kWifiCapability5Ghz = 0x400;

// NMDeviceState
inline constexpr std::uint32_t kDeviceUnknown = 0;
inline constexpr std::uint32_t kDeviceUnmanaged = 10;
inline constexpr std::uint32_t kDeviceUnavailable = 20;
inline constexpr std::uint32_t kDeviceDisconnected = 30;
inline constexpr std::uint32_t kDevicePrepare = 40;
inline constexpr std::uint32_t kDeviceConfig = 50;
inline constexpr std::uint32_t kDeviceNeedAuth = 60;
inline constexpr std::uint32_t kDeviceIpConfig = 70;
inline constexpr std::uint32_t kDeviceIpCheck = 80;
inline constexpr std::uint32_t kDeviceSecondaries = 90;
inline constexpr std::uint32_t kDeviceActivated = 100;
inline constexpr std::uint32_t kDeviceDeactivating = 110;
inline constexpr std::uint32_t kDeviceFailed = 120;

// NM80211Mode
inline constexpr std::uint32_t kModeAdhoc = 1;
inline constexpr std::uint32_t kModeInfrastructure = 2;
inline constexpr std::uint32_t kModeAp = 3;

// NMActiveConnectionState
inline constexpr std::uint32_t kActiveActivating = 1;
inline constexpr std::uint32_t kActiveActivated = 2;
inline constexpr std::uint32_t kActiveDeactivating = 3;
inline constexpr std::uint32_t kActiveDeactivated = 4;
}  // namespace nm

// wpa_supplicant's names on the system bus.
namespace wpa {
inline constexpr const char* kService = "fi.w1.wpa_supplicant1";
inline constexpr const char* kPath = "/fi/w1/wpa_supplicant1";
inline constexpr const char* kInterface = "fi.w1.wpa_supplicant1";
inline constexpr const char* kIface = "fi.w1.wpa_supplicant1.Interface";
inline constexpr const char* kP2pDevice = "fi.w1.wpa_supplicant1.Interface.P2PDevice";
inline constexpr const char* kGroup = "fi.w1.wpa_supplicant1.Group";
}  // namespace wpa

// The system's error code for a request the PC cannot serve (a hotspot on an internet connection
// that cannot be shared, a group owner that is not autonomous).
inline constexpr std::uint32_t kErrorNotSupported = 0x80070032;

// The bound of one reading call (state, properties) is the backends' BusCalls::readBound(): short,
// since callers poll (WifiServices::Options::readBound).

}  // namespace platform::networkmanager
