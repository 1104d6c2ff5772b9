#pragma once

#include <filesystem>
#include <string>

namespace platform::sim {

class SimWorld;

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
//
// False with a readable error when the file cannot be read or does not have this form; the world
// may then hold part of the file.
bool loadSimWorldFile(SimWorld& world, const std::filesystem::path& file, std::string& error);
// The same from the file's text.
bool loadSimWorldText(SimWorld& world, const std::string& text, std::string& error);

}  // namespace platform::sim
