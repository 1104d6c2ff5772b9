#pragma once

#include <chrono>
#include <functional>
#include <string>

// Opens the network a connect flow asks for, as both Bluetooth flows do it: the hotspot-or-group
// check, the repair step its code calls for (switch the Wi-Fi radio on, stop the other network
// when nobody uses it), then the start unless the network is on already. Remembers whether this
// attempt started the network, so that a failed or cancelled attempt closes what it opened and
// leaves a network that was open before as it was (the hotspot has no idle rule of its own).
class NetworkShareOpener {
public:
    enum class Network { None, Hotspot, WifiDirect };
    // The pause after a repair step; false when the attempt was cancelled meanwhile.
    using Pause = std::function<bool(std::chrono::milliseconds)>;
    static constexpr std::chrono::milliseconds kRepairPause{500};

    explicit NetworkShareOpener(Pause pause) : pause_(std::move(pause)) {}
    NetworkShareOpener(const NetworkShareOpener&) = delete;
    NetworkShareOpener& operator=(const NetworkShareOpener&) = delete;

    // The hotspot is on (opened now or found on); false with the failing step's log line.
    bool openHotspot();
    // The group is started; radioFailedText is the flow's log line for a radio that stays off.
    bool openWifiDirect(const char* radioFailedText);

    // The network and its passphrase as the phone is to be told them.
    static std::string hotspotSsid();
    static std::string hotspotPassphrase();
    static std::string groupSsid();
    static std::string groupPassphrase();

    // What this opener started itself (None when it found the network on, or opened nothing).
    Network opened() const { return opened_; }
    // Stops the network this opener started, once; nothing when it started none.
    void closeOpened();

private:
    Pause pause_;
    Network opened_ = Network::None;
};
