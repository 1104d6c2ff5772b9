#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// A UDP port of 127.0.0.1 the service sends the user's programs datagrams on (the push service's
// client-id question, which carries the account's open id; the usage events, which carry the PC's
// Wi-Fi name and addresses, phone models and connect ids). Any account may bind a free UDP port, or
// share one bound with address reuse, so a datagram goes there only while every socket the kernel
// could deliver it to (platform::localUdpOwners) is root's, the user's or the service's own
// (isRootOrUserAccount). The look and the send are two steps: a socket bound between them is not
// seen, which only a receiver that lets other accounts share its port allows.
class LocalDatagramPort {
public:
    enum class Verdict {
        Trusted,     // send
        NoReceiver,  // no socket is bound there: nothing would take the datagram
        Refused,     // another account's socket could take it, or who holds the port cannot be told
    };

    // refusalHead opens the line that says why nothing is sent: "<head> 127.0.0.1:<port>: <why>".
    explicit LocalDatagramPort(std::string refusalHead) : refusalHead_(std::move(refusalHead)) {}

    // Looks at the port; anything but Trusted is logged (level 3) when its reason differs from the
    // last one logged.
    Verdict check(std::uint16_t port);

private:
    const std::string refusalHead_;
    std::mutex mutex_;
    std::string lastRefusal_;
};
