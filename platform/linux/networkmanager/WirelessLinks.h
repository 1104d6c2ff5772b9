#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace platform::networkmanager {

// Adds a station interface `name` with the hardware address `address` on the radio (the wireless
// PHY) of the interface `radio` (nl80211's NEW_INTERFACE over generic netlink), waiting at most
// `bound` for the kernel. An interface of that name that is there already is left alone (it may be
// another service's, another program's or a user's): the add then fails. False with the reason.
bool addWirelessInterface(const std::string& radio, const std::string& name, const std::array<std::uint8_t, 6>& address,
                          std::chrono::milliseconds bound, std::string& error);

// Removes a wireless interface (nl80211's DEL_INTERFACE); an interface that is gone already counts
// as removed.
bool removeWirelessInterface(const std::string& name, std::chrono::milliseconds bound, std::string& error);

// What the kernel says of the radio an interface is on: whether its driver can run an access point
// beside a station (one of its interface combinations holds both) and on how many channels at once,
// the channel a connected station of the radio uses, and the channels an access point may start on
// now (the regulatory domain's: neither disabled, nor "no initiating radiation", nor radar-detected).
struct RadioFacts {
    std::string phy;                   // "phy0"
    bool apBesideStation = false;
    // The most channels a combination that holds a station and an access point runs at once; 0:
    // none holds both.
    std::uint32_t channelsAtOnce = 0;
    std::uint32_t stationFrequency = 0;  // MHz; 0: no station of the radio is on a channel
    std::string stationInterface;        // that station's interface
    std::vector<std::uint32_t> accessPointFrequencies;  // MHz, as the radio lists them
};

// Reads them over nl80211 (GET_INTERFACE, then the radio's interfaces and its split GET_WIPHY
// dump), each request bounded by `bound`; false with the reason.
bool readRadioFacts(const std::string& interfaceName, std::chrono::milliseconds bound, RadioFacts& out,
                    std::string& error);

// The parts of a radio's GET_WIPHY answers (the attributes after the generic netlink header)
// this reads: the access point's channels, whether a combination holds a station and an access
// point, and how many channels such a one runs at once. Several answers of one radio (a split dump)
// add up.
void takeWiphyAttributes(const void* attributes, std::size_t size, RadioFacts& out);

// The frequency of a 2.4 GHz (1 to 13) or 5 GHz channel.
inline std::uint32_t frequencyOfChannel(std::uint32_t channel) {
    return channel >= 32 ? 5000 + 5 * channel : 2407 + 5 * channel;
}
inline bool isFiveGigahertz(std::uint32_t mhz) { return mhz >= 4900 && mhz < 5925; }

// Where an access point of the radio starts: the frequency, and, when it is not what was asked
// for, why (a line for the log). With a station on the radio, on the station's channel (most
// radios run one channel at a time); else on 5 GHz when asked for and the domain lets an access
// point start there (the lowest such channel), else on 2.4 GHz channel 6 (or the first channel the
// domain allows there). A station on a channel where the domain lets no access point start: on
// 2.4 GHz as above where the radio runs two channels at once (or cannot say); a radio that runs one
// at a time can start it nowhere, and the choice is refused (frequency 0) with the reason.
// `radio` names the radio in the lines.
struct ChannelChoice {
    std::uint32_t frequency = 0;
    std::string fellBack;
    std::string refused;
};
ChannelChoice accessPointChannel(bool fiveGigahertz, const RadioFacts& facts, const std::string& radio);

// How a backend makes, removes and reads the radios' interfaces (nl80211 unless a test says
// otherwise; withKernelDefaults fills in what is not given).
struct RadioLinks {
    std::function<bool(const std::string& radio, const std::string& name, const std::array<std::uint8_t, 6>& address,
                       std::string& error)>
        add;
    std::function<void(const std::string& name)> remove;
    std::function<bool(const std::string& interfaceName, RadioFacts& out, std::string& error)> facts;
    // Where a choice the radio forced on the backend is told (the service's log); none: untold.
    std::function<void(const std::string& line)> log;
    // The service's state folder, where a backend records the interface it adds until it removes it
    // (AddedLinkRecord), so that one a killed run left is removed at the next start. Given only to
    // the service that holds the folder; empty (another program building the platform): nothing is
    // recorded, and nothing is removed but what this process added itself.
    std::filesystem::path stateFolder;
};
RadioLinks withKernelDefaults(RadioLinks links);

}  // namespace platform::networkmanager
