#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {
struct Settings;
}

namespace platform::sim {

class SimWorld;

// Where the run's service meets the phones: its discovery group and port and its LAN port
// (HARBO_SSDP_GROUP, HARBO_PORT_SSDP, HARBO_PORT_LAN). A phone's road that names none of them takes
// the run's, so a world file follows the settings of whichever run reads it; one that names
// another keeps it, and the loader notes that the service does not use it.
struct SimWorldRun {
    std::string ssdpGroup = "239.255.255.250";
    std::uint16_t ssdpPort = 2200;
    std::uint16_t lanPort = 10191;

    static SimWorldRun of(const Settings& settings);
};

// Sets up the simulated PC from a JSON file (HARBO_SIM_WORLD), so a run of the service has the
// hardware this machine lacks. Sections, each optional (other top-level keys are left to the
// areas that read them):
//
//   "bluetooth": {"address": "A4:C3:F0:11:22:33", "lowEnergy": true, "centralRole": true,
//                 "peripheralRole": true, "classic": true, "radio": "on" | "off" | "disabled",
//                 "lmpVersion": 9, "hardwareIds": ["USB\\VID_8087&PID_0026"]}
//   "adapters":  [{"name": "{...}", "description": "Bluetooth Device (Personal Area Network)",
//                  "type": "ethernet" | "wifi" | "other", "mac": "A4:C3:F0:11:22:33",
//                  "ipv4": ["192.168.1.5/24"], "up": false}]
//   "wlan":      {"radio": true, "interfaces": [{"guid": "{...}", "description": "...",
//                  "hardwareRadio": true, "connection": {"profile": "Home", "ssid": "Home", "channel": 6}}]}
//   "firewall":  {"currentProfile": "domain" | "private" | "public", "domain": true, "private": true, "public": true}
//   "hotspot":   {"internet": true, "ssid": "...", "passphrase": "...", "band": "auto" | "2.4GHz" | "5GHz" | "6GHz",
//                 "on": false, "startDelayMs": 0, "stopDelayMs": 0}
//   "phones":    [{"name": "Demo Phone", "behaviour": "accepts" | "busy" | "refuses" | "silent",
//                  "ble": {...}, "classic": {...}, "lan": {...}, "usb": {...},
//                  "remembered": {...}}]
//                (at most 16 phones, each on one road or more)
//   "phoneReport": "/path/phones.jsonl"   what the phones received from the PC (sim_world_phones.h;
//                                          its folder is one openWorldFileFolder takes)
//
// A phone's roads (each with its own "behaviour", else the phone's; times in ms, 0 to 3600000):
//
//   "ble":     {"address": "A1:B2:C3:D4:E5:F6", "advertisement": "<hex: the manufacturer payload after
//               the company id>", "scanResponse": "<hex>", "companyId": 65535, "everyMs": 500,
//               "service": "{GATT service}" (default the product client's), "ip": "192.168.137.20",
//               "replyDelayMs": 0}
//       advertises on the simulated air, answers the PC's network record over GATT: accepts (joined,
//       reports "ip"), busy, refuses, silent (no answer).
//   "classic": {"address": "...", "opensAfterMs": 1000, "appsource": 3, "network": "hotspot" | "wifiDirect",
//               "deviceType": "phone" | "pad", "username": "", "openId": "", "ip": "...",
//               "pcService": "{the PC's RFCOMM service}", "asksAgainWhenBusy": 0 (0 to 100),
//               "askAgainAfterMs": 2000}
//       opens the PC's RFCOMM service once (retrying while the PC offers none), sends its version and
//       connection request, answers with "ip"; busy and refuses leave after the version exchange,
//       silent sends nothing more. Told the PC is busy with another phone, it goes, or opens the
//       service again "askAgainAfterMs" later, at most "asksAgainWhenBusy" times.
//   "lan":     {"address": "127.0.0.3", "advert": {<advert fields; deviceName defaults to the name>},
//               "everyMs": 2000, "group": <the run's>, "ssdpPort": <the run's>, "lanPort": <the run's>}
//       multicasts its advert from its own address at once, then every "everyMs", and at once again
//       whenever it hears the PC's advert on the group; answers the PC's connect requests on its own
//       "lanPort": accepts, busy, refuses, silent.
//   "usb":     {"pluggedInAfterMs": 1000, "unplugAfterMs": <none: stays>, "plugAgainFile": "<absolute path>"
//               (the user plugs it in again: whenever a file of the run's account appears there, the
//               phone takes it away, is pulled out when in and plugged in again; its folder is one
//               openWorldFileFolder takes), "deviceName": "1-1" (bus-port),
//               "vendorId": 4660, "productId": 22136, "name": "<product name; default the phone's>",
//               "mtp": true, "adb": false (USB debugging: the debug interface), "fastConnection": true
//               (lists operation 0xEA78; needs "mtp"), "deviceInfo": {"manufacturer": "osko",
//               "model": "Sim Phone", "deviceVersion": "1.0", "serialNumber": "SIM0001",
//               "vendorExtensionDesc": "microsoft.com: 1.0; android.com: 1.0;"}}
//       plugs into the PC's USB bus as one composite device (two phones at one "deviceName" are
//       refused), answers GetDeviceInfo with "deviceInfo", and answers the fast connection's
//       verify string: accepts OK, busy DeviceBusy, refuses AccessDenied, silent not at all (the
//       PC's transfer times out). The report notes "plugged", "deviceInfo", "verify" (its sizes
//       only, never the text: the characters, and the bytes of the MTP string that carried them)
//       and "unplugged".
//   "remembered": {"address": "127.0.0.5", "port": <the run's LAN port>, "openId": "<the PC's account's open id>",
//               "asksToConnectAfterMs": 2000, "replyDelayMs": 0}
//       a phone of the connection center's list ("localInet" = "address"): listens on its own address
//       and "port" (the PC dials its LAN port setting) for the PC's pre-connect channel, answers the
//       device-info request with "openId" whatever its behaviour, asks the PC to connect once, that
//       long after its first handshake (on the next link when that one closes first; no key: never;
//       a silent phone never asks), and answers the PC's connect requests: accepts, busy, refuses
//       (the user says no), silent (no answer). At most 4 links at once. What it receives goes to
//       the report with open ids and tokens as "***".
//
// Loading plays nothing: the phones start acting (and the report is opened) when the run starts
// them (SimScriptedPhones::start, once it knows that it starts), and stop with the world.
//
// The file is read only when this process's account trusts it (readTrustedFile: a plain file that
// only root and this account can change, reached through no other account's link), through the
// descriptor that judgement opened: whoever could change it would choose the files its phones
// take away and write. False with a readable error (for a refused file, one line naming the file
// and the account at fault) when the file cannot be used or does not have this form; the world
// may then hold part of the file. notes receives one line for each port or group a phone names
// that the run does not use (naming both), since the PC and that phone then never meet.
bool loadSimWorldFile(SimWorld& world, const std::filesystem::path& file, const SimWorldRun& run,
                      std::vector<std::string>& notes, std::string& error);
// The text of a world file this process may play (at most 1 MiB), as loadSimWorldFile reads it;
// nullopt with the one line of its refusal in refused.
std::optional<std::string> readSimWorldFile(const std::filesystem::path& file, std::string& refused);
// The same from the file's text.
bool loadSimWorldText(SimWorld& world, const std::string& text, const SimWorldRun& run,
                      std::vector<std::string>& notes, std::string& error);
// With the settings' defaults for the run, the notes dropped.
bool loadSimWorldFile(SimWorld& world, const std::filesystem::path& file, std::string& error);
bool loadSimWorldText(SimWorld& world, const std::string& text, std::string& error);

}  // namespace platform::sim
