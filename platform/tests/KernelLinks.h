#pragma once
// The kernel's side of the interfaces a Wi-Fi backend adds to a radio, as the tests play it.

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "WifiMocks.h"
#include "networkmanager/WirelessLinks.h"

namespace platform::testing {

// What was added, on which radio and with which address, and what was removed; NetworkManager,
// where the test runs one, meets each new interface as it does. What the kernel says of each
// interface's radio (an interface not in facts cannot be read), and the lines the backend logged.
// Where netClass is given, the kernel lists each interface there as it does in /sys/class/net (a
// wireless one, with its index) while it exists, and a name taken there is not added again.
struct KernelLinks {
    std::mutex mutex;
    std::vector<std::string> added, removed, radios, devices;
    std::vector<std::array<std::uint8_t, 6>> addresses;
    std::map<std::string, networkmanager::RadioFacts> facts;
    std::vector<std::string> lines;
    NmMock* nm = nullptr;
    bool refuse = false;
    bool networkManagerKeeps = false;  // NetworkManager never gives a new interface back
    bool networkManagerIgnores = false;  // NetworkManager makes no device of a new interface
    bool networkManagerUnmanages = false;  // NetworkManager makes an unmanaged device of it
    std::filesystem::path netClass;
    int nextIndex = 40;  // the index the kernel gives the next interface (under mutex)

    // links() as the service gets them: the interfaces it adds recorded in its state folder.
    networkmanager::RadioLinks links(const std::filesystem::path& stateFolder) {
        networkmanager::RadioLinks l = links();
        l.stateFolder = stateFolder;
        return l;
    }

    networkmanager::RadioLinks links() {
        networkmanager::RadioLinks l;
        l.add = [this](const std::string& radio, const std::string& name, const std::array<std::uint8_t, 6>& address,
                       std::string& error) {
            if (refuse) {
                error = "the radio takes no more interfaces";
                return false;
            }
            if (!netClass.empty()) {
                std::lock_guard lock(mutex);
                if (std::filesystem::exists(netClass / name)) {
                    error = "an interface named " + name + " is there already";
                    return false;
                }
                std::filesystem::create_directories(netClass / name / "phy80211");
                std::ofstream(netClass / name / "ifindex") << nextIndex++ << "\n";
            }
            std::string device;
            if (nm && networkManagerUnmanages) {
                device = nm->wifiLinkUnmanaged(name);
            } else if (nm && !networkManagerIgnores) {
                device = nm->wifiLinkAdded(name, !networkManagerKeeps);
            }
            std::lock_guard lock(mutex);
            added.push_back(name);
            radios.push_back(radio);
            addresses.push_back(address);
            devices.push_back(device);
            return true;
        };
        l.remove = [this](const std::string& name) {
            if (nm && !networkManagerIgnores) nm->wifiLinkRemoved(name);
            std::lock_guard lock(mutex);
            removed.push_back(name);
            if (!netClass.empty()) {
                std::error_code ec;
                std::filesystem::remove_all(netClass / name, ec);
            }
        };
        l.facts = [this](const std::string& name, networkmanager::RadioFacts& out, std::string& error) {
            std::lock_guard lock(mutex);
            const auto it = facts.find(name);
            if (it == facts.end()) {
                error = "no nl80211 answer for " + name;
                return false;
            }
            out = it->second;
            return true;
        };
        l.log = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
        return l;
    }
    std::vector<std::string> removedNames() {
        std::lock_guard lock(mutex);
        return removed;
    }
    std::vector<std::string> addedNames() {
        std::lock_guard lock(mutex);
        return added;
    }
    void setFacts(const std::string& name, const networkmanager::RadioFacts& f) {
        std::lock_guard lock(mutex);
        facts[name] = f;
    }
    std::string log() {
        std::lock_guard lock(mutex);
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }
};

}  // namespace platform::testing
