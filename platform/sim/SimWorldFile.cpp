/*
 * Turns JSON text into calls on a SimWorld: one loader per top-level section reads its keys
 * through checking helpers and hands the result to the matching part of the world. Helpers and
 * loaders throw FormatError on a bad value; loadSimWorldText catches it, so the caller gets false
 * and a message. Phones take a longer way: their scripts are first built as plain data, compared
 * with the run's ports and group through Loading, and then given to the world's scripted phones,
 * which must not have started yet. A mismatch found there becomes a note and does not fail the
 * load.
 */
#include "platform/sim_world_file.h"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "platform/safe_files.h"
#include "platform/settings.h"
#include "platform/sim_world.h"
#include "platform/sim_world_phones.h"
#include "platform/usb.h"

namespace platform::sim {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxFileBytes = 1024 * 1024;

// Thrown inside this file only, turned into the error text at its end.
struct FormatError {
    // Reaches the caller's error string as it stands, so it has to name the section and the key by
    // itself.
    std::string text;
};

// Called before a section's keys are read. It makes a misspelt key an error where get would
// quietly use the fallback, and it makes sure j is an object: contains answers false on other JSON
// types, so a section given as a number would otherwise load as one made of defaults.
void onlyKeys(const json& j, const char* where, std::set<std::string> allowed) {
    if (!j.is_object()) throw FormatError{std::string(where) + " must be an object"};
    for (const auto& [k, v] : j.items()) {
        if (!allowed.count(k)) throw FormatError{std::string(where) + ": unknown key \"" + k + "\""};
    }
}

// The fallback stands in only for a missing key. A key that is present with null is read like a
// value, and fails with the wrong-type error for the strings, numbers, booleans and lists read
// here. The library's exception is replaced so that the message names the section and the key.
template <class T>
T get(const json& j, const char* key, const char* where, T fallback) {
    if (!j.contains(key)) return fallback;
    try {
        return j.at(key).get<T>();
    } catch (const json::exception&) {
        throw FormatError{std::string(where) + ": \"" + key + "\" has the wrong type"};
    }
}

std::vector<std::uint8_t> macOf(const std::string& text, const char* where) {
    std::vector<std::uint8_t> out;
    // An empty text is no error here: it gives no bytes, and the caller decides whether an address
    // may be left out. Adapters accept that, bluetoothAddressOf refuses it.
    if (text.empty()) return out;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, ':')) {
        // Both characters are checked before stoul, which alone would take "+5" as 5 and stop
        // quietly after the 1 of "1g". The cast to unsigned char is needed because isxdigit is
        // undefined for negative char values, which bytes outside ASCII can give.
        if (part.size() != 2 || !std::isxdigit(static_cast<unsigned char>(part[0])) ||
            !std::isxdigit(static_cast<unsigned char>(part[1])))
            throw FormatError{std::string(where) + ": bad address \"" + text + "\""};
        out.push_back(static_cast<std::uint8_t>(std::stoul(part, nullptr, 16)));
    }
    if (out.size() != 6) throw FormatError{std::string(where) + ": an address has 6 bytes: \"" + text + "\""};
    return out;
}

void loadBluetooth(SimWorld& world, const json& j) {
    const char* where = "bluetooth";
    onlyKeys(j, where, {"address", "lowEnergy", "centralRole", "peripheralRole", "classic", "radio", "lmpVersion",
                        "hardwareIds"});
    BluetoothAdapterInfo info;
    const auto mac = macOf(get<std::string>(j, "address", where, ""), where);
    // The first byte of the text ends up highest: 01:02:03:04:05:06 becomes 0x010203040506. With
    // no address in the file the loop does not run and info keeps the address it was made with.
    for (std::uint8_t b : mac) info.address = (info.address << 8) | b;
    info.lowEnergySupported = get<bool>(j, "lowEnergy", where, true);
    info.centralRoleSupported = get<bool>(j, "centralRole", where, true);
    info.peripheralRoleSupported = get<bool>(j, "peripheralRole", where, true);
    info.classicSupported = get<bool>(j, "classic", where, true);
    const std::string radio = get<std::string>(j, "radio", where, "on");
    RadioState state;
    if (radio == "on") state = RadioState::On;
    else if (radio == "off") state = RadioState::Off;
    else if (radio == "disabled") state = RadioState::Disabled;
    else throw FormatError{"bluetooth: \"radio\" is on, off or disabled"};
    const int lmp = get<int>(j, "lmpVersion", where, 9);
    // Checked while still an int, because the cast to one byte below would wrap: 256 would become
    // 0.
    if (lmp < 0 || lmp > 255) throw FormatError{"bluetooth: \"lmpVersion\" is 0 to 255"};
    auto ids = get<std::vector<std::string>>(j, "hardwareIds", where,
                                             {"USB\\VID_8087&PID_0026&REV_0002", "USB\\VID_8087&PID_0026"});
    world.bluetooth().addAdapter(info, state, static_cast<std::uint8_t>(lmp), std::move(ids));
}

// Adapters join the world one by one, in file order, as each is read. When the third is bad, the
// first two are already in; loadPhones, in contrast, holds its phones back until the whole list
// has been read.
void loadAdapters(SimWorld& world, const json& j) {
    if (!j.is_array()) throw FormatError{"adapters must be an array"};
    for (const auto& a : j) {
        const char* where = "adapters[]";
        onlyKeys(a, where, {"name", "description", "type", "mac", "ipv4", "up"});
        AdapterInfo info;
        info.name = get<std::string>(a, "name", where, "");
        if (info.name.empty()) throw FormatError{"adapters[]: \"name\" is required"};
        info.description = get<std::string>(a, "description", where, "");
        const std::string type = get<std::string>(a, "type", where, "ethernet");
        if (type == "ethernet") info.type = AdapterType::Ethernet;
        else if (type == "wifi") info.type = AdapterType::Wifi;
        else if (type == "other") info.type = AdapterType::Other;
        else throw FormatError{"adapters[]: \"type\" is ethernet, wifi or other"};
        info.mac = macOf(get<std::string>(a, "mac", where, ""), where);
        for (const auto& text : get<std::vector<std::string>>(a, "ipv4", where, {})) {
            Ipv4Address ip;
            if (!parseIpv4(text, ip)) throw FormatError{"adapters[]: bad IPv4 address \"" + text + "\""};
            info.ipv4.push_back(ip);
        }
        info.status = get<bool>(a, "up", where, true) ? AdapterStatus::Up : AdapterStatus::Down;
        world.adapters().addAdapter(std::move(info));
    }
}

void loadWlan(SimWorld& world, const json& j) {
    onlyKeys(j, "wlan", {"radio", "interfaces"});
    // Set before the interfaces are read, so that a connection in the file is tried with the radio
    // as the file describes it, wherever "radio" stands in the section.
    world.wlan().setRadioOn(get<bool>(j, "radio", "wlan", true));
    const json interfaces = j.contains("interfaces") ? j.at("interfaces") : json::array();
    if (!interfaces.is_array()) throw FormatError{"wlan: \"interfaces\" must be an array"};
    for (const auto& i : interfaces) {
        const char* where = "wlan.interfaces[]";
        onlyKeys(i, where, {"guid", "description", "hardwareRadio", "connection"});
        WlanInterfaceInfo info;
        info.guid = get<std::string>(i, "guid", where, "");
        if (info.guid.empty()) throw FormatError{"wlan.interfaces[]: \"guid\" is required"};
        info.description = get<std::string>(i, "description", where, "");
        // Added before the hardware radio and the connection are set, since both calls below find
        // the interface by its guid.
        world.wlan().addInterface(info);
        world.wlan().setHardwareRadioOn(info.guid, get<bool>(i, "hardwareRadio", where, true));
        if (i.contains("connection")) {
            const json& c = i.at("connection");
            onlyKeys(c, "wlan.interfaces[].connection", {"profile", "ssid", "channel"});
            WlanConnectionInfo conn;
            conn.profileName = get<std::string>(c, "profile", "connection", "");
            // A connection that names only its profile uses that name as the SSID too: "profile":
            // "Home" alone gives the SSID "Home".
            conn.ssid = get<std::string>(c, "ssid", "connection", conn.profileName);
            const auto channel = get<std::uint32_t>(c, "channel", "connection", 1);
            // The world may turn the connection down. That is made an error, so a file cannot ask
            // for a connection and silently get a disconnected interface.
            if (!world.wlan().connect(info.guid, conn, channel))
                throw FormatError{"wlan.interfaces[]: a connection needs the radio on"};
        }
    }
}

void loadFirewall(SimWorld& world, const json& j) {
    onlyKeys(j, "firewall", {"currentProfile", "domain", "private", "public"});
    const std::string current = get<std::string>(j, "currentProfile", "firewall", "private");
    if (current == "domain") world.firewall().setCurrentProfile(FirewallProfile::Domain);
    else if (current == "private") world.firewall().setCurrentProfile(FirewallProfile::Private);
    else if (current == "public") world.firewall().setCurrentProfile(FirewallProfile::Public);
    else throw FormatError{"firewall: \"currentProfile\" is domain, private or public"};
    // The three switches are written whether the file names them or not: a firewall section that
    // gives only "public": false still sets the domain and private profiles to enabled.
    world.firewall().setEnabled(FirewallProfile::Domain, get<bool>(j, "domain", "firewall", true));
    world.firewall().setEnabled(FirewallProfile::Private, get<bool>(j, "private", "firewall", true));
    world.firewall().setEnabled(FirewallProfile::Public, get<bool>(j, "public", "firewall", true));
}

void loadHotspot(SimWorld& world, const json& j) {
    onlyKeys(j, "hotspot", {"internet", "ssid", "passphrase", "band", "on", "startDelayMs", "stopDelayMs"});
    auto& hotspot = world.tethering();
    // Starts from the hotspot's present configuration, so an ssid or passphrase missing from the
    // file keeps its value. The band does not work that way: without the key it is set to auto,
    // whatever it was.
    AccessPointConfiguration config = hotspot.configuration();
    config.ssid = get<std::string>(j, "ssid", "hotspot", config.ssid);
    config.passphrase = get<std::string>(j, "passphrase", "hotspot", config.passphrase);
    const std::string band = get<std::string>(j, "band", "hotspot", "auto");
    if (band == "auto") config.band = TetheringBand::Auto;
    else if (band == "2.4GHz") config.band = TetheringBand::TwoPointFourGigahertz;
    else if (band == "5GHz") config.band = TetheringBand::FiveGigahertz;
    else if (band == "6GHz") config.band = TetheringBand::SixGigahertz;
    else throw FormatError{"hotspot: \"band\" is auto, 2.4GHz, 5GHz or 6GHz"};
    const auto startDelay = get<std::int64_t>(j, "startDelayMs", "hotspot", 0);
    const auto stopDelay = get<std::int64_t>(j, "stopDelayMs", "hotspot", 0);
    // The texts, the band and both delays are checked before the first setter below, so an error
    // in one of them leaves the hotspot as it was.
    if (startDelay < 0 || stopDelay < 0) throw FormatError{"hotspot: delays are not negative"};
    hotspot.setConfiguration(std::move(config));
    hotspot.setInternetConnection(get<bool>(j, "internet", "hotspot", true));
    hotspot.setOn(get<bool>(j, "on", "hotspot", false));
    hotspot.setStartBehaviour(startDelay);
    hotspot.setStopBehaviour(stopDelay);
}

// Unlike the adapter's own address in loadBluetooth, a phone's address may not be left out. The
// bytes are joined in the same order, first byte highest.
BluetoothAddress bluetoothAddressOf(const json& j, const char* where) {
    const auto mac = macOf(get<std::string>(j, "address", where, ""), where);
    if (mac.empty()) throw FormatError{std::string(where) + ": \"address\" is required"};
    BluetoothAddress address = 0;
    for (std::uint8_t b : mac) address = (address << 8) | b;
    return address;
}

// Reads pairs of digits: "0aff" gives the bytes 0x0a and 0xff, while "0af" is refused for its odd
// length. A missing key gives an empty result, which suits the optional scan response;
// loadBlePhone itself refuses an empty advertisement.
std::vector<std::uint8_t> hexOf(const json& j, const char* key, const char* where) {
    const std::string text = get<std::string>(j, key, where, "");
    std::vector<std::uint8_t> out;
    if (text.size() % 2 != 0) throw FormatError{std::string(where) + ": \"" + key + "\" is hex digits in pairs"};
    for (std::size_t i = 0; i < text.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) || !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            throw FormatError{std::string(where) + ": \"" + key + "\" is hex digits in pairs"};
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Both bounds are allowed values, and the upper one is an hour. The fallback goes through the same
// check, so it has to lie in the range as well. The repeating adverts pass 10 as the least, which
// keeps the players from sending one on each turn of their loop: "everyMs": 5 is refused with "is
// 10 to 3600000".
std::chrono::milliseconds millisecondsOf(const json& j, const char* key, const char* where, std::int64_t fallback,
                                         std::int64_t least = 0) {
    const auto ms = get<std::int64_t>(j, key, where, fallback);
    if (ms < least || ms > 3600 * 1000)
        throw FormatError{std::string(where) + ": \"" + key + "\" is " + std::to_string(least) + " to 3600000"};
    return std::chrono::milliseconds(ms);
}

// Both bounds are allowed values. Callers that store the result in 16 bits rely on this check,
// made on the full int: a port of 70000 is refused here, where a bare cast would have turned it
// into 4464.
int intIn(const json& j, const char* key, const char* where, int fallback, int least, int most) {
    const int v = get<int>(j, key, where, fallback);
    if (v < least || v > most)
        throw FormatError{std::string(where) + ": \"" + key + "\" is " + std::to_string(least) + " to " + std::to_string(most)};
    return v;
}

// The phone's behaviour on a road (where), or on all its roads; an unknown one is refused with the
// phone's name and the value.
SimPhoneBehaviour behaviourOf(const json& j, const char* where, const std::string& phone, SimPhoneBehaviour fallback) {
    // This gives the behaviour its two levels. loadPhones reads the phone's own value with Accepts
    // as the fallback, then passes the result as the fallback for each road. A phone that is busy,
    // with "accepts" under lan, takes requests on the LAN and is busy on its other roads.
    if (!j.contains("behaviour")) return fallback;
    const std::string b = get<std::string>(j, "behaviour", where, "");
    if (b == "accepts") return SimPhoneBehaviour::Accepts;
    if (b == "busy") return SimPhoneBehaviour::Busy;
    if (b == "refuses") return SimPhoneBehaviour::Refuses;
    if (b == "silent") return SimPhoneBehaviour::Silent;
    throw FormatError{std::string(where) + ": the phone \"" + phone + "\" has the unknown \"behaviour\" \"" + b +
                      "\" (accepts, busy, refuses or silent)"};
}

// The fallback is parsed like a text from the file, so a default GUID with a typing error would
// show up as a format error as soon as the key is left out.
Guid guidOf(const json& j, const char* key, const char* where, const char* fallback) {
    const std::string text = get<std::string>(j, key, where, fallback);
    const auto guid = Guid::parse(text);
    if (!guid) throw FormatError{std::string(where) + ": \"" + key + "\" is a braced GUID: \"" + text + "\""};
    return *guid;
}

std::string ipv4Of(const json& j, const char* key, const char* where, const std::string& fallback) {
    const std::string text = get<std::string>(j, key, where, fallback);
    Ipv4Address ip;
    // The slash is looked for separately, because a single host address is wanted here: a text
    // with a prefix length is refused even where parseIpv4 takes it. The fallback is checked too,
    // so the defaults that the scripts carry have to be plain addresses.
    if (!parseIpv4(text, ip) || text.find('/') != std::string::npos)
        throw FormatError{std::string(where) + ": \"" + key + "\" is an IPv4 address: \"" + text + "\""};
    return text;
}

// Port 0 is excluded: to a listening socket it means that the system picks a free port, which the
// PC could not know.
std::uint16_t portOf(const json& j, const char* key, const char* where, int fallback) {
    return static_cast<std::uint16_t>(intIn(j, key, where, fallback, 1, 65535));
}

// Only "address" and "advertisement" must be in the file. playBle later repeats the advertisement
// every s.every, sends the scan response along with it when there is one, and answers each write
// of the PC after s.replyDelay, as s.behaviour says.
SimBlePhoneScript loadBlePhone(const json& j, const std::string& name, SimPhoneBehaviour behaviour) {
    const char* where = "phones[].ble";
    onlyKeys(j, where, {"address", "companyId", "advertisement", "scanResponse", "everyMs", "service", "ip",
                        "replyDelayMs", "behaviour"});
    SimBlePhoneScript s;
    s.address = bluetoothAddressOf(j, where);
    s.companyId = static_cast<std::uint16_t>(intIn(j, "companyId", where, 0xFFFF, 0, 0xFFFF));
    s.advertisement = hexOf(j, "advertisement", where);
    if (s.advertisement.empty()) throw FormatError{"phones[].ble: \"advertisement\" is required"};
    s.scanResponse = hexOf(j, "scanResponse", where);
    s.every = millisecondsOf(j, "everyMs", where, 500, 10);
    s.service = guidOf(j, "service", where, "{9FED64FD-E91A-499E-88DD-73DFE023FEEF}");
    s.ip = ipv4Of(j, "ip", where, s.ip);
    s.replyDelay = millisecondsOf(j, "replyDelayMs", where, 0);
    s.behaviour = behaviourOf(j, where, name, behaviour);
    return s;
}

SimClassicPhoneScript loadClassicPhone(const json& j, const std::string& name, SimPhoneBehaviour behaviour) {
    const char* where = "phones[].classic";
    onlyKeys(j, where, {"address", "pcService", "opensAfterMs", "appsource", "network", "deviceType", "username",
                        "openId", "ip", "behaviour", "asksAgainWhenBusy", "askAgainAfterMs"});
    SimClassicPhoneScript s;
    s.address = bluetoothAddressOf(j, where);
    s.pcService = guidOf(j, "pcService", where, "{c3ede024-577b-4dc1-9756-e22dd359cf4c}");
    s.opensAfter = millisecondsOf(j, "opensAfterMs", where, 1000);
    s.appsource = intIn(j, "appsource", where, 3, 1, 3);
    const std::string network = get<std::string>(j, "network", where, "hotspot");
    // The number goes out in the phone's version frame, and visitPc derives the connect mode from
    // it: 2 gives "wifiDirect", otherwise "ap".
    if (network == "hotspot") s.version = 1;
    else if (network == "wifiDirect") s.version = 2;
    else throw FormatError{"phones[].classic: \"network\" is hotspot or wifiDirect"};
    const std::string type = get<std::string>(j, "deviceType", where, "phone");
    // A phone's 0 is never sent: visitPc adds "deviceType" to the version frame only when it is
    // not 0, so only a pad names its type.
    if (type == "phone") s.deviceType = 0;
    else if (type == "pad") s.deviceType = 1;
    else throw FormatError{"phones[].classic: \"deviceType\" is phone or pad"};
    s.hostname = name;
    s.username = get<std::string>(j, "username", where, "");
    s.openId = get<std::string>(j, "openId", where, "");
    s.ip = ipv4Of(j, "ip", where, s.ip);
    s.behaviour = behaviourOf(j, where, name, behaviour);
    // Counts the further visits after a busy notice, not the visits in all: with 2, playClassic
    // makes at most three. With the default 0 the phone goes for good at the first notice.
    s.asksAgainWhenBusy = intIn(j, "asksAgainWhenBusy", where, 0, 0, 100);
    s.askAgainAfter = millisecondsOf(j, "askAgainAfterMs", where, 2000);
    return s;
}

// What the loader tells of a file that the run's service cannot meet.
struct Loading {
    // Both members refer to what loadSimWorldText was given, so a Loading must not outlive that
    // call. Notes are added as phones are read and stay in the caller's list even when a later
    // phone makes the load fail.
    const SimWorldRun& run;
    std::vector<std::string>& notes;

    // A value a phone names where the run uses another: the phone keeps it, and a note says so.
    template <class T>
    void differs(const std::string& phone, const char* road, const char* key, const T& named, const T& used,
                 const char* setting, const char* consequence) {
        // The loaders use the run's value as the fallback for a missing key, so a note arises only
        // when the file itself names another value. With a service on port 6000, "lanPort": 5000
        // gives a note and a phone that listens on 5000; leaving the key out gives neither.
        if (named == used) return;
        std::ostringstream line;
        line << "the simulated world's phone \"" << phone << "\" names " << road << " \"" << key << "\" " << named
             << ", but the service uses " << setting << " " << used << ": " << consequence;
        notes.push_back(line.str());
    }
};

SimLanPhoneScript loadLanPhone(const json& j, const std::string& name, std::size_t index, SimPhoneBehaviour behaviour,
                               Loading& loading) {
    const char* where = "phones[].lan";
    onlyKeys(j, where, {"address", "group", "ssdpPort", "lanPort", "advert", "everyMs", "behaviour"});
    SimLanPhoneScript s;
    const SimWorldRun& run = loading.run;
    s.address = ipv4Of(j, "address", where, "");
    s.group = ipv4Of(j, "group", where, run.ssdpGroup);
    s.ssdpPort = portOf(j, "ssdpPort", where, run.ssdpPort);
    s.lanPort = portOf(j, "lanPort", where, run.lanPort);
    loading.differs(name, "lan", "group", s.group, run.ssdpGroup, "HARBO_SSDP_GROUP",
                    "the PC and the phone do not hear each other");
    loading.differs(name, "lan", "ssdpPort", s.ssdpPort, run.ssdpPort, "HARBO_PORT_SSDP",
                    "the PC and the phone do not hear each other");
    loading.differs(name, "lan", "lanPort", s.lanPort, run.lanPort, "HARBO_PORT_LAN",
                    "the PC's connect requests go to another port");
    s.every = millisecondsOf(j, "everyMs", where, 2000, 10);
    // The advert's keys are not held to a fixed list: extra ones are sent as they stand, so a file
    // can try fields that the defaults below do not know.
    json advert = j.contains("advert") ? j.at("advert") : json::object();
    if (!advert.is_object()) throw FormatError{"phones[].lan: \"advert\" must be an object"};
    // What a phone's advert carries, unless the file says otherwise.
    const json defaults{{"deviceId", "lan-phone-" + std::to_string(index + 1)},
                        {"deviceName", name},
                        {"deviceType", "mobile"},
                        {"account", ""},
                        {"openId", ""},
                        {"pcCustomizedData", ""},
                        {"serviceRecord", "com.osko.tarnbox.SERVICE"}};
    for (const auto& [k, v] : defaults.items()) {
        // A value in the file wins, even an empty one; only missing keys are filled in.
        if (!advert.contains(k)) advert[k] = v;
    }
    // Kept as text, since playLan passes it straight to lanAdvertDatagram, which wraps it in
    // Base64.
    s.advert = advert.dump();
    s.behaviour = behaviourOf(j, where, name, behaviour);
    return s;
}

// Two phones plugged at one place of the bus would be one device with two sets of interfaces.
void samePlaceOnTheBus(const std::vector<SimPhoneScript>& phones) {
    std::set<std::string> places;
    for (const auto& phone : phones) {
        // Phones without USB are skipped. As loadUsbPhone uses "1-1" when no place is named, two
        // USB phones that both leave out "deviceName" collide here, and one of them has to name
        // another port.
        if (phone.usb && !places.insert(phone.usb->device.deviceName).second)
            throw FormatError{"phones[].usb: two phones at \"" + phone.usb->device.deviceName + "\""};
    }
}

SimUsbPhoneScript loadUsbPhone(const json& j, const std::string& name, SimPhoneBehaviour behaviour) {
    const char* where = "phones[].usb";
    onlyKeys(j, where, {"pluggedInAfterMs", "unplugAfterMs", "plugAgainFile", "deviceName", "vendorId", "productId",
                        "name", "mtp", "adb", "fastConnection", "deviceInfo", "behaviour"});
    SimUsbPhoneScript s;
    s.pluggedInAfter = millisecondsOf(j, "pluggedInAfterMs", where, 1000);
    // Left unset when the key is missing, and that differs from 0: playUsb keeps an unset phone
    // plugged in, while 0 pulls it out on the first turn of its loop.
    if (j.contains("unplugAfterMs")) s.unplugAfter = millisecondsOf(j, "unplugAfterMs", where, 0);
    if (j.contains("plugAgainFile")) {
        const std::filesystem::path file = get<std::string>(j, "plugAgainFile", where, "");
        // A path ending in a slash has no file name and is refused with the relative ones.
        if (!file.is_absolute() || !file.has_filename())
            throw FormatError{"phones[].usb: \"plugAgainFile\" is the absolute path of a file: \"" + file.string() + "\""};
        // The phone removes what appears there: only in a folder no other account can change.
        std::string why;
        // The folder is opened only to judge it now, so that a bad place is reported at load time.
        // The descriptor is closed at once, because takePlugAgainRequest opens and judges the
        // folder anew at each look.
        const int folder = openWorldFileFolder(file, &why);
        if (folder < 0) throw FormatError{"phones[].usb: the \"plugAgainFile\" " + file.string() + " is refused: " + why};
        ::close(folder);
        s.plugAgainFile = file;
    }
    s.device.deviceName = get<std::string>(j, "deviceName", where, "1-1");
    if (!usb::isDeviceName(s.device.deviceName))
        throw FormatError{"phones[].usb: \"deviceName\" is a bus-port name such as \"1-2.3\": \"" +
                          s.device.deviceName + "\""};
    s.device.vendorId = static_cast<std::uint16_t>(intIn(j, "vendorId", where, s.device.vendorId, 0, 0xFFFF));
    s.device.productId = static_cast<std::uint16_t>(intIn(j, "productId", where, s.device.productId, 0, 0xFFFF));
    s.device.name = get<std::string>(j, "name", where, name);
    s.device.mtp = get<bool>(j, "mtp", where, true);
    s.device.adb = get<bool>(j, "adb", where, false);
    if (!s.device.mtp && !s.device.adb) throw FormatError{"phones[].usb: a phone with neither \"mtp\" nor \"adb\" has no interface"};
    // Follows "mtp" when the file is silent, so a phone with adb alone needs no "fastConnection":
    // false. Only an explicit true without mtp reaches the error below.
    s.fastConnection = get<bool>(j, "fastConnection", where, s.device.mtp);
    if (s.fastConnection && !s.device.mtp)
        throw FormatError{"phones[].usb: \"fastConnection\" runs over MTP: it needs \"mtp\""};
    if (j.contains("deviceInfo")) {
        const json& info = j.at("deviceInfo");
        const char* infoWhere = "phones[].usb.deviceInfo";
        onlyKeys(info, infoWhere, {"manufacturer", "model", "deviceVersion", "serialNumber", "vendorExtensionDesc"});
        s.manufacturer = get<std::string>(info, "manufacturer", infoWhere, s.manufacturer);
        s.model = get<std::string>(info, "model", infoWhere, s.model);
        s.deviceVersion = get<std::string>(info, "deviceVersion", infoWhere, s.deviceVersion);
        s.serialNumber = get<std::string>(info, "serialNumber", infoWhere, s.serialNumber);
        s.vendorExtensionDesc = get<std::string>(info, "vendorExtensionDesc", infoWhere, s.vendorExtensionDesc);
        // Each is one MTP String on the wire: at most 254 units and a terminator.
        for (const std::string* text : {&s.manufacturer, &s.model, &s.deviceVersion, &s.serialNumber,
                                        &s.vendorExtensionDesc}) {
            // Counting bytes is the stricter measure: UTF-8 never takes fewer bytes than UTF-16
            // takes units, so 254 bytes always fit. A text of 100 characters with three bytes each
            // is refused at 300 bytes, though it has only 100 units.
            if (text->size() > 254) throw FormatError{"phones[].usb.deviceInfo: a text is at most 254 bytes"};
        }
    }
    s.behaviour = behaviourOf(j, where, name, behaviour);
    return s;
}

SimRememberedPhoneScript loadRememberedPhone(const json& j, const std::string& name, SimPhoneBehaviour behaviour,
                                             Loading& loading) {
    const char* where = "phones[].remembered";
    onlyKeys(j, where, {"address", "port", "openId", "asksToConnectAfterMs", "replyDelayMs", "behaviour"});
    SimRememberedPhoneScript s;
    s.address = ipv4Of(j, "address", where, "");
    s.port = portOf(j, "port", where, loading.run.lanPort);
    loading.differs(name, "remembered", "port", s.port, loading.run.lanPort, "HARBO_PORT_LAN",
                    "the PC's pre-connect channel goes to another port");
    s.openId = get<std::string>(j, "openId", where, "");
    // The phone puts this id into its handshake reply and into its own request to connect.
    if (s.openId.empty()) throw FormatError{"phones[].remembered: \"openId\" is required (the PC's account's open id)"};
    // Unset means that the phone never asks. With 0 it asks straight after it has answered the
    // PC's device information request; a silent phone does not ask in either case.
    if (j.contains("asksToConnectAfterMs")) s.asksAfter = millisecondsOf(j, "asksToConnectAfterMs", where, 0);
    s.replyDelay = millisecondsOf(j, "replyDelayMs", where, 0);
    s.behaviour = behaviourOf(j, where, name, behaviour);
    return s;
}

void loadPhones(SimWorld& world, const json& j, Loading& loading) {
    if (!j.is_array()) throw FormatError{"phones must be an array"};
    // Counted before any entry is read. add has the same limit for the phones already in the
    // world.
    if (j.size() > SimScriptedPhones::kMaxPhones)
        throw FormatError{"phones: at most " + std::to_string(SimScriptedPhones::kMaxPhones) + " phones"};
    // Every phone is read before any joins the world: a bad one leaves no phone behind.
    std::vector<SimPhoneScript> phones;
    for (std::size_t i = 0; i < j.size(); ++i) {
        const json& p = j[i];
        const char* where = "phones[]";
        onlyKeys(p, where, {"name", "behaviour", "ble", "classic", "lan", "usb", "remembered"});
        SimPhoneScript phone;
        phone.name = get<std::string>(p, "name", where, "");
        if (phone.name.empty()) throw FormatError{"phones[]: \"name\" is required"};
        const SimPhoneBehaviour behaviour = behaviourOf(p, where, phone.name, SimPhoneBehaviour::Accepts);
        if (p.contains("ble")) phone.ble = loadBlePhone(p.at("ble"), phone.name, behaviour);
        if (p.contains("classic")) phone.classic = loadClassicPhone(p.at("classic"), phone.name, behaviour);
        if (p.contains("lan")) phone.lan = loadLanPhone(p.at("lan"), phone.name, i, behaviour, loading);
        if (p.contains("usb")) phone.usb = loadUsbPhone(p.at("usb"), phone.name, behaviour);
        if (p.contains("remembered")) {
            phone.remembered = loadRememberedPhone(p.at("remembered"), phone.name, behaviour, loading);
            // Each of the two roads opens a listener of its own, on its own thread, so they need
            // different ports when they share an address. The ports compared are the final ones:
            // both roads fall back to the run's LAN port, so one of them has to name its own.
            if (phone.lan && phone.lan->address == phone.remembered->address && phone.lan->lanPort == phone.remembered->port)
                throw FormatError{"phones[]: \"" + phone.name + "\" listens on one address and port for lan and remembered"};
        }
        if (!phone.ble && !phone.classic && !phone.lan && !phone.usb && !phone.remembered)
            throw FormatError{"phones[]: \"" + phone.name + "\" takes no road (ble, classic, lan, usb, remembered)"};
        phones.push_back(std::move(phone));
    }
    // Runs after the whole list is read, as it compares phones with each other, and before the
    // first add, so a clash too leaves the world without new phones.
    samePlaceOnTheBus(phones);
    for (auto& phone : phones) {
        // add refuses once the phones have started, because their threads hold references into its
        // list. The world therefore has to be loaded before start is called.
        if (!world.scriptedPhones().add(std::move(phone))) throw FormatError{"phones: the phones already run"};
    }
}

}  // namespace

// Takes over the three values that loadLanPhone and loadRememberedPhone use as fallbacks and
// compare the file with.
SimWorldRun SimWorldRun::of(const Settings& settings) {
    SimWorldRun run;
    run.ssdpGroup = settings.ssdpGroup;
    run.ssdpPort = settings.portSsdp;
    run.lanPort = settings.portLan;
    return run;
}

// Sections are applied in the order below, not in the order of the file, and a missing one leaves
// that part of the world alone. Nothing is rolled back on failure: when "wlan" is bad, the
// Bluetooth adapter and the network adapters read before it stay in the world. error is written
// only when the result is false.
bool loadSimWorldText(SimWorld& world, const std::string& text, const SimWorldRun& run,
                      std::vector<std::string>& notes, std::string& error) {
    Loading loading{run, notes};
    try {
        const json j = json::parse(text);
        if (!j.is_object()) throw FormatError{"the simulated world is a JSON object"};
        if (j.contains("bluetooth")) loadBluetooth(world, j.at("bluetooth"));
        if (j.contains("adapters")) loadAdapters(world, j.at("adapters"));
        if (j.contains("wlan")) loadWlan(world, j.at("wlan"));
        if (j.contains("firewall")) loadFirewall(world, j.at("firewall"));
        if (j.contains("hotspot")) loadHotspot(world, j.at("hotspot"));
        if (j.contains("phoneReport")) {
            std::string reportError;
            // Only judges and stores the path; the file is opened when the phones start. A bad
            // path therefore fails the load before any phone has been added.
            if (!world.scriptedPhones().setReportFile(get<std::string>(j, "phoneReport", "world", ""), reportError))
                throw FormatError{reportError};
        }
        if (j.contains("phones")) loadPhones(world, j.at("phones"), loading);
        return true;
    } catch (const FormatError& e) {
        error = e.text;
    } catch (const json::exception& e) {
        // Mostly text that does not parse, since get already turns the library's type errors into
        // FormatError. Other exceptions pass through to the caller.
        error = std::string("not JSON: ") + e.what();
    }
    return false;
}

std::optional<std::string> readSimWorldFile(const std::filesystem::path& file, std::string& refused) {
    return readTrustedFile(file, "HARBO_SIM_WORLD", kMaxFileBytes, refused);
}

bool loadSimWorldFile(SimWorld& world, const std::filesystem::path& file, const SimWorldRun& run,
                      std::vector<std::string>& notes, std::string& error) {
    // What the world says is played by this process's account: another account that could change
    // the file, or steer the way to it, would choose which files the phones take away or write.
    const auto text = readSimWorldFile(file, error);
    // error already holds the reason given by readSimWorldFile. The path is put in front only
    // below, where the message comes from the text and does not say which file it was.
    if (!text) return false;
    if (!loadSimWorldText(world, *text, run, notes, error)) {
        error = file.string() + ": " + error;
        return false;
    }
    return true;
}

// For callers without service settings: the phones are compared with the values of a default
// SimWorldRun, and the notes are dropped.
bool loadSimWorldFile(SimWorld& world, const std::filesystem::path& file, std::string& error) {
    std::vector<std::string> notes;
    return loadSimWorldFile(world, file, SimWorldRun{}, notes, error);
}

bool loadSimWorldText(SimWorld& world, const std::string& text, std::string& error) {
    std::vector<std::string> notes;
    return loadSimWorldText(world, text, SimWorldRun{}, notes, error);
}

}  // namespace platform::sim
