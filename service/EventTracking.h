#pragma once

#include <cstdint>
#include <string>

// Sends one usage event as one UDP datagram to the usage collector on this PC (127.0.0.1, the
// usage port). The events carry the PC's Wi-Fi name and addresses, phone models and connect ids:
// they go only to a port of root's or the user's programs (LocalDatagramPort). No answer is
// expected; a true result only says the datagram was handed over, or that no program was there to
// take it (a datagram nobody takes is lost unseen either way).
class EventTracking {
public:
    EventTracking();
    virtual ~EventTracking() = default;

    // The text byte for byte as one datagram. False for an empty text, one longer than a datagram,
    // a port another account's program could take it on (or whose holder cannot be told), or a
    // failed send.
    virtual bool Send(std::string text);

private:
    std::string host_;
    std::uint16_t port_;
};
