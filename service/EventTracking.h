#pragma once

#include <cstdint>
#include <string>

// Sends one usage event as one UDP datagram to the usage collector on this PC (127.0.0.1, the
// usage port). No answer is expected; a true result only says the datagram was handed over.
class EventTracking {
public:
    EventTracking();
    virtual ~EventTracking() = default;

    // The text byte for byte as one datagram. False for an empty text or a failed send.
    virtual bool Send(std::string text);

private:
    std::string host_;
    std::uint16_t port_;
};
