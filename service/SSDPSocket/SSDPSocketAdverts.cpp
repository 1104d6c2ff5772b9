// The advert format: the PC's "RESPONSE" advert and the phones' adverts in JSON or plain form.

#include <Poco/Base64Encoder.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "DeviceHandler/WlanDeviceObservers.h"
#include "SSDPSocket/SSDPSocket.h"
#include "Utils/Base64Codec.h"
#include "Utils/LogMacros.h"
#include "WlanDevicesManager.h"
#include "platform/outside_json.h"
#include "platform/utf.h"

namespace {

constexpr const char* kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kFullNameMax = 6;     // bytes of a name shown in full
constexpr std::size_t kFullAccountMax = 6;  // bytes of an account shown in full
constexpr std::size_t kIdBytes = 4;         // bytes of the advertised id that make the key

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The 8 hex digits of the first 4 bytes of an advertised id; false when it is shorter.
bool deviceIdKey(const std::string& advertised, std::string& key) {
    if (advertised.size() < kIdBytes) return false;
    key = osko::Utils::bytesToHex(reinterpret_cast<const std::uint8_t*>(advertised.data()), kIdBytes);
    return true;
}

// The bytes between key's first occurrence and the next CR LF (or the end); empty without the key.
std::string plainValue(const std::string& text, std::string_view key) {
    const auto at = text.find(key);
    if (at == std::string::npos) return std::string();
    const auto start = at + key.size();
    const auto end = text.find("\r\n", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void setAccount(osko::wlandevice& record, std::string account) {
    record.isAccountFull = account.size() <= kFullAccountMax;
    record.account = std::move(account);
}

void setName(osko::wlandevice& record, std::string name) {
    record.isDeviceNameFull = name.size() <= kFullNameMax;
    record.deviceName = std::move(name);
}

bool isUtf8Continuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

}  // namespace

std::string SSDPSocket::base64Encode(std::string_view bytes) {
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder.rdbuf()->setLineLength(0);
    encoder.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    encoder.close();
    return out.str();
}

std::string SSDPSocket::advertJson(const std::string& deviceName, const std::string& deviceId,
                                   const std::string& account, const std::string& openId, int port) {
    char service[96];
    std::snprintf(service, sizeof service, "%s--%s", kTarnboxService, kShareService);
    const nlohmann::json advert = {
        {"account", account},   {"deviceId", deviceId}, {"deviceName", deviceName},  {"deviceType", "pc"},
        {"extra", "null"},      {"openId", openId},     {"port", port},              {"serviceRecord", service},
    };
    // An identity that is not valid UTF-8 still goes out, its bad bytes replaced.
    return advert.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string SSDPSocket::buildResponse(const std::string& deviceName, const std::string& deviceId,
                                      const std::string& account, const std::string& openId, int port,
                                      const std::tm& localTime) {
    char date[32] = {};
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &localTime);
    std::string text = "RESPONSE * HTTP/1.1\r\nDATE:";
    text += date;
    text += "\r\n";
    text += kPayloadKey;
    text += base64Encode(advertJson(deviceName, deviceId, account, openId, port));
    text += "\r\n";
    if (text.size() > kAdvertMaxBytes) text.resize(kAdvertMaxBytes);
    return text;
}

void SSDPSocket::handleDatagram(std::string_view text, const std::string& sender, const std::string& pcOpenId) {
    const auto payload = text.find(kPayloadKey);
    if (payload != std::string_view::npos) {
        const std::string_view encoded = text.substr(payload + std::strlen(kPayloadKey));
        const std::string decoded = Base64Codec(kStandardAlphabet).decode(encoded, encoded.size());
        // A PC's advert is for the phones. This PC's own comes back by the multicast loop at each
        // advert, and other PCs' as often: dropped without a line, or they fill the log.
        if (contains(decoded, R"("deviceType":"pc")")) return;
        const bool phone = contains(decoded, R"("deviceType":"mobile")") || contains(decoded, R"("deviceType":"pad")");
        if (!phone || !contains(decoded, kTarnboxService)) {
            OSKO_LOG(1, "ssdp advert from %s is not a phone's, dropped", sender.c_str());
            return;
        }
        insertResponseDevice(decoded, sender, pcOpenId, true);
        return;
    }
    // A mobile needs no service word in the plain form; a pad does.
    const bool accepted = contains(text, "deviceType:mobile") ||
                          (contains(text, "deviceType:pad") && contains(text, kTarnboxService));
    if (!accepted) {
        OSKO_LOG(1, "ssdp datagram from %s is not a phone advert, dropped", sender.c_str());
        return;
    }
    insertResponseDevice(std::string(text), sender, pcOpenId, false);
}

void SSDPSocket::insertResponseDevice(const std::string& text, const std::string& sender, std::string pcOpenId,
                                      bool isJson) {
    if (text.empty() || sender.empty()) return;
    osko::wlandevice record;
    const bool parsed = isJson ? parserResponseData(text, record) : parserTextData(text, record);
    if (!parsed) {
        OSKO_LOG(2, "receive data is empty or parser fail ...");
        return;
    }
    record.isOpenIdSame = !record.openId.empty() && !pcOpenId.empty() && record.openId == pcOpenId;
    record.ips.push_back(sender);
    if (record.deviceId.empty()) return;
    if (!record.isDeviceNameFull) shortenDeviceName(record.deviceName);
    if (!record.isAccountFull) osko::Utils::abbreviate(3, 3, record.account, true);

    WlanDevicesManager* store = WlanDevicesManager::getInstance();
    osko::wlandevice stored;
    const bool known = store->getDevice(record.deviceId, stored);
    // A new name, type or address alone is not worth a new list for the PC clients.
    if (!known || stored.account != record.account || stored.guide != record.guide || stored.openId != record.openId ||
        stored.isOpenIdSame != record.isOpenIdSame) {
        WlanDeviceObservers().notifyAll();
    }
    if (store->storeDevice(record)) {
        // The open id is the phone account's secret: the line tells only whether there is one.
        OSKO_LOG(2, "New SSDP device deviceId:%s  account:%s  openid:%s  deviceName:%s  guide:%s  isOpenIdSame:%d, type:%s",
                 record.deviceId.c_str(), record.account.c_str(), osko::logsupport::secret(record.openId),
                 record.deviceName.c_str(), record.guide.c_str(), record.isOpenIdSame ? 1 : 0,
                 record.deviceType.c_str());
    }
}

bool SSDPSocket::parserResponseData(const std::string& text, osko::wlandevice& record) {
    if (text.empty()) return false;
    nlohmann::json advert;
    // The parse makes the phone's texts valid UTF-8 (bytes that are not become U+FFFD).
    try {
        advert = platform::outsidejson::parse(text);
    } catch (const nlohmann::json::parse_error&) {
        OSKO_LOG(2, "ssdp data json parse_error");
        return false;
    } catch (const nlohmann::json::exception&) {
        // A number too large for any type, for one: an advert the service cannot read.
        OSKO_LOG(2, "ssdp data json exception");
        return false;
    }
    if (!advert.is_object()) return false;
    const auto textOf = [&advert](const char* key, std::string& out) {
        const auto it = advert.find(key);
        if (it == advert.end() || !it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    std::string openId, guide, name, id, type, account;
    if (advert.contains("openId") && !textOf("openId", openId)) return false;
    if (!textOf("pcCustomizedData", guide) || !textOf("deviceName", name) || !textOf("deviceId", id) ||
        !textOf("deviceType", type) || !textOf("account", account)) {
        return false;
    }
    std::string key;
    if (!deviceIdKey(id, key)) return false;

    record.openId = std::move(openId);
    record.guide = std::move(guide);
    if (startsWith(name, "osko ")) name.erase(0, 5);
    else if (startsWith(name, "osko")) name.erase(0, 4);
    setName(record, std::move(name));
    record.deviceId = std::move(key);
    if (type == "mobile") record.deviceType = "phone";
    else if (type == "pad") record.deviceType = "pad";
    setAccount(record, std::move(account));
    return true;
}

bool SSDPSocket::parserTextData(const std::string& text, osko::wlandevice& record) {
    if (text.empty()) return false;
    std::string key;
    if (!deviceIdKey(plainValue(text, "deviceId:"), key)) return false;
    // The phone's texts are made valid UTF-8 here, where they enter (bytes that are not become
    // U+FFFD): the record keeps the phone and a readable name, and every list it is in serialises.
    const auto textOf = [&text](std::string_view line) { return platform::utf::utf8Lossy(plainValue(text, line)); };
    setName(record, textOf("deviceName:"));
    setAccount(record, textOf("account:"));
    record.openId = textOf("openId:");
    record.guide = textOf("pcCustomizedData:");
    record.deviceId = std::move(key);
    if (contains(text, "mobile")) record.deviceType = "phone";
    else if (contains(text, "pad")) record.deviceType = "pad";
    return true;
}

void SSDPSocket::shortenDeviceName(std::string& name) {
    const std::size_t n = name.size();
    if (n <= kFullNameMax) return;
    const auto byte = [&name](std::size_t i) { return static_cast<unsigned char>(name[i]); };
    const auto isFourByteLead = [](unsigned char b) { return b >= 0xF0 && b <= 0xF7; };
    // A four-byte character (an emoji) at either end is kept whole.
    std::size_t head = 3;
    if (isFourByteLead(byte(0)) && isUtf8Continuation(byte(1)) && isUtf8Continuation(byte(2))) head = 4;
    std::size_t tail = 3;
    if (isFourByteLead(byte(n - 4)) && isUtf8Continuation(byte(n - 3)) && isUtf8Continuation(byte(n - 2))) tail = 4;
    // Next to an ASCII end, the broken pieces of a wider character show as spaces.
    if (byte(0) >= 0x01 && byte(0) <= 0x7F) {
        if (byte(1) >= 0x80) name[1] = ' ';
        if (byte(2) >= 0x80) name[2] = ' ';
    }
    if (byte(n - 1) >= 0x01 && byte(n - 1) <= 0x7F) {
        if (byte(n - 2) >= 0x80) name[n - 2] = ' ';
        if (byte(n - 3) >= 0x80) name[n - 3] = ' ';
    }
    osko::Utils::abbreviate(head, tail, name, true);
}
