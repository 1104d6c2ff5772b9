#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Constants.h"
#include "Utils/LogMacros.h"
#include "Utils/Utf8Validator.h"
#include "Utils/WlanConsole.h"
#include "platform/Platform.h"
#include "platform/utf.h"

namespace osko {
namespace {

using platform::AdapterInfo;
using platform::AdapterType;

constexpr const char* kBluetoothAdapter = "Bluetooth Device";
constexpr const char* kWifiDirectAdapters[] = {
    "Microsoft Wi-Fi Direct Virtual Adapter",
    "Qualcomm FastConnect 6900 Wi-Fi 6E Dual Band Simultaneous (DBS) WiFiCx Network Adapter",
};
constexpr const char* kNoAddress = "0.0.0.0";
constexpr std::size_t kMaskedPart = 3;
constexpr std::size_t kMaxWholeName = 5;
constexpr std::size_t kMinManufacturerData = 10;

// The PC's adapters; false (logged as the address lookups log it when log is set) on failure.
bool readAdapters(std::vector<AdapterInfo>& out, bool log) {
    if (!platform::isInstalled()) return false;
    if (auto e = platform::current().adapters.listAdapters(out)) {
        if (log) OSKO_LOG(2, "get mac error %d\n", static_cast<int>(e));
        return false;
    }
    return true;
}

// The adapter's first IPv4 address as dotted text, "0.0.0.0" when it has none. A down adapter
// has none: on the desktop system an adapter loses its addresses with its medium.
std::string firstAddress(const AdapterInfo& a) {
    if (a.status != platform::AdapterStatus::Up || a.ipv4.empty()) return kNoAddress;
    return a.ipv4.front().addressText();
}

bool isEthernetOrWifi(const AdapterInfo& a) { return a.type == AdapterType::Ethernet || a.type == AdapterType::Wifi; }

std::string colonText(const std::vector<std::uint8_t>& b) {
    char text[18];
    std::snprintf(text, sizeof text, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", b[0], b[1], b[2], b[3], b[4], b[5]);
    return text;
}

// Ends in a point followed by the digit 1: the address the PC itself has as hotspot or group owner.
bool isOwnGatewayAddress(const std::string& address) {
    return address.size() >= 2 && address.compare(address.size() - 2, 2, ".1") == 0;
}

bool isHigh(unsigned char c) { return c >= 0x80; }

// True when the three bytes are exactly one UTF-8 character (a CJK character, for instance).
bool isOneUtf8Character(const std::string& three) {
    const char* message = nullptr;
    int kind = 0;
    validateUtf8(reinterpret_cast<const std::uint8_t*>(three.data()), three.size(), message, kind);
    return message == nullptr && (static_cast<unsigned char>(three[0]) & 0xF0) == 0xE0;
}

// Three bytes of the name shown as they are when they are one whole character, else only their
// ASCII bytes.
std::string maskPart(const std::string& three) {
    const bool allHigh = isHigh(three[0]) && isHigh(three[1]) && isHigh(three[2]);
    if (allHigh) return isOneUtf8Character(three) ? three : std::string();
    std::string out;
    for (char c : three) {
        if (c != 0 && !isHigh(static_cast<unsigned char>(c))) out.push_back(c);
    }
    return out;
}

std::string maskName(const std::string& name) {
    if (name.size() <= kMaxWholeName) return name;
    return maskPart(name.substr(0, kMaskedPart)) + "****" + maskPart(name.substr(name.size() - kMaskedPart));
}

// Single bytes up to 0x7F, or pairs of a lead byte 0x81-0xFE and a trail byte 0x40-0xFE other than 0x7F.
bool isGbk(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c <= 0x7F) {
            ++i;
            continue;
        }
        if (c < 0x81 || c > 0xFE || i + 1 >= bytes.size()) return false;
        const auto t = static_cast<unsigned char>(bytes[i + 1]);
        if (t < 0x40 || t > 0xFE || t == 0x7F) return false;
        i += 2;
    }
    return true;
}

// GBK (the Chinese ANSI code page, 936) to UTF-8; nullopt when the conversion fails.
std::optional<std::string> gbkToUtf8(const std::string& bytes) {
    iconv_t cd = ::iconv_open("UTF-8", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string in = bytes;
    std::string out(bytes.size() * 2 + 4, '\0');  // a GBK pair becomes at most 3 bytes, a single byte 1
    char* inPtr = in.data();
    std::size_t inLeft = in.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    const std::size_t r = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    ::iconv_close(cd);
    if (r == static_cast<std::size_t>(-1) || inLeft != 0) return std::nullopt;
    out.resize(out.size() - outLeft);
    return out;
}

// The connection's profile name as UTF-8: UTF-8 as it is, GBK converted, anything else with its
// bad bytes replaced.
std::string profileNameText(std::string bytes) {
    if (auto nul = bytes.find('\0'); nul != std::string::npos) bytes.resize(nul);
    if (platform::utf::isUtf8(bytes)) return bytes;
    if (isGbk(bytes)) {
        if (auto text = gbkToUtf8(bytes)) return *text;
    }
    return platform::utf::utf8Lossy(bytes);
}

}  // namespace

bool Utils::getRfcommAddress(std::vector<std::uint8_t>& address) {
    std::vector<AdapterInfo> adapters;
    if (!readAdapters(adapters, true)) return false;
    for (const auto& a : adapters) {
        if (a.description.find(kBluetoothAdapter) != std::string::npos && a.mac.size() == 6) {
            address.insert(address.end(), a.mac.begin(), a.mac.end());
            return true;
        }
    }
    return false;
}

std::string Utils::getRfcommAddressText() {
    std::vector<std::uint8_t> address;
    if (!getRfcommAddress(address)) return std::string();
    return colonText(address);
}

std::string Utils::getRfcommAddressHex() {
    std::vector<std::uint8_t> address;
    if (!getRfcommAddress(address)) return std::string();
    return bytesToHex(address.data(), address.size());
}

std::string Utils::getWiFiDirect() {
    std::vector<AdapterInfo> adapters;
    if (!readAdapters(adapters, true)) return std::string();
    for (const auto& a : adapters) {
        if (a.mac.size() != 6) continue;
        for (const char* name : kWifiDirectAdapters) {
            if (a.description.rfind(name, 0) == 0) {
                const std::string text = colonText(a.mac);
                OSKO_LOG(2, "Physical address: %s ", text.c_str());
                return text;
            }
        }
    }
    return std::string();
}

void Utils::getDeviceId(std::string& id) {
    std::vector<std::uint8_t> address;
    if (getRfcommAddress(address)) {
        id = bytesToHex(address.data(), address.size());
        return;
    }
    OSKO_LOG(2, "getRfcommAddress error while startBlePublisher!!! \n");
    std::vector<AdapterInfo> adapters;
    if (!readAdapters(adapters, false)) return;
    for (const auto& a : adapters) {
        if (!id.empty()) break;
        if (!isEthernetOrWifi(a)) continue;
        // The system keeps hardware addresses in a fixed field; a shorter one reads as zeros.
        std::uint8_t six[6] = {};
        std::memcpy(six, a.mac.data(), std::min<std::size_t>(a.mac.size(), 6));
        id = bytesToHex(six, 6);
    }
}

std::optional<std::string> Utils::getComputerNameBuffered() {
    // The system's computer-name buffer, in UTF-16 units with the terminator; a name that does not
    // fit is a failed call there.
    constexpr std::size_t kComputerNameUnits = 16;
    if (!platform::isInstalled()) return std::nullopt;
    std::string name;
    if (!platform::current().systemInfo.hostName(name) || name.empty()) return std::nullopt;
    const auto wide = platform::utf::utf8ToUtf16(name);
    if (!wide || wide->size() >= kComputerNameUnits) return std::nullopt;
    return name;
}

std::string Utils::getComputerName(std::string& masked) {
    if (!platform::isInstalled()) return std::string();
    std::string name;
    if (!platform::current().systemInfo.hostName(name) || name.empty()) return std::string();
    masked = maskName(name);
    return name;
}

bool Utils::listPhysicalAdapters(std::vector<std::string>& addresses) {
    std::vector<AdapterInfo> adapters;
    if (!readAdapters(adapters, false)) return false;
    bool vpn = false;
    for (const auto& a : adapters) {
        const std::string address = firstAddress(a);
        const bool hasAddress = address != kNoAddress;
        const auto& d = a.description;
        if (hasAddress && d.find("Cisco") != std::string::npos && d.find("Secure") != std::string::npos &&
            d.find("Virtual") != std::string::npos) {
            vpn = true;
        }
        if (isEthernetOrWifi(a) && hasAddress) addresses.push_back(address);
    }
    return vpn;
}

std::vector<Utils::AdapterNetwork> Utils::listAdapterNetworks() {
    std::vector<AdapterNetwork> out;
    std::vector<AdapterInfo> adapters;
    if (!readAdapters(adapters, false)) return out;
    for (const auto& a : adapters) {
        if (!isEthernetOrWifi(a)) continue;
        const std::string address = firstAddress(a);
        if (address == kNoAddress) continue;
        AdapterNetwork n;
        n.address = address;
        n.mask = a.ipv4.front().maskText();
        if (a.type == AdapterType::Wifi) getWlanConnection(n.connection);
        out.push_back(std::move(n));
    }
    return out;
}

void Utils::getWlanConnection(std::string& name) {
    name.clear();
    std::vector<AdapterInfo> adapters;
    if (!readAdapters(adapters, false)) return;
    bool usable = false;
    for (const auto& a : adapters) {
        const std::string address = firstAddress(a);
        if (a.type == AdapterType::Wifi && address != kNoAddress && !isOwnGatewayAddress(address)) usable = true;
    }
    if (!usable) return;

    platform::IWlan& wlan = platform::current().wlan;
    std::vector<platform::WlanInterfaceInfo> list;
    if (wlan.openClient() != 0 || wlan.listInterfaces(list) != 0) return;
    for (const auto& i : list) {
        platform::WlanConnectionInfo connection;
        if (wlan.queryCurrentConnection(i.guid, connection) == 0) {
            name = profileNameText(connection.profileName);
            return;
        }
    }
}

std::string Utils::getWlanModel() {
    if (!platform::isInstalled()) return std::string();
    platform::IWlan& wlan = platform::current().wlan;
    std::vector<platform::WlanInterfaceInfo> list;
    if (!listWlanInterfacesOrSay(wlan, list) || list.empty()) return std::string();
    std::vector<platform::WlanPhyRadioState> phys;
    if (wlan.queryRadioState(list.front().guid, phys) != 0) return std::string();
    return list.front().description;
}

bool Utils::isWiredNetConnected(bool& connected) {
    std::vector<AdapterInfo> adapters;
    if (!readAdapters(adapters, false)) return false;
    bool wired = false;
    for (const auto& a : adapters) {
        if (a.type != AdapterType::Ethernet) continue;
        wired = true;
        if (firstAddress(a) != kNoAddress) {
            connected = true;
            break;
        }
    }
    return wired;
}

bool Utils::checkManufacturerData(const std::vector<platform::BleManufacturerData>& manufacturerData) {
    for (const auto& item : manufacturerData) {
        if (item.companyId == BleCompany::MAKER_ID) return item.data.size() >= kMinManufacturerData;
    }
    return false;
}

}  // namespace osko
