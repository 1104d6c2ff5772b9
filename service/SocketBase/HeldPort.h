#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// The first and the longest wait between two tries of a port another program holds.
struct PortWaits {
    std::chrono::milliseconds first{1000};
    std::chrono::milliseconds longest{3000};
};

// Waiting out another program on a port the service is to take (the command port, a LAN adapter's
// listener and discovery ports): the port is tried again after waits that double from the first to
// the longest, so it is taken within the longest wait of being free, and what keeps it (the
// holder's account) is reported once for each holder.
class HeldPort {
public:
    HeldPort(std::chrono::milliseconds first, std::chrono::milliseconds longest);

    // The wait before the next try; each call doubles the next one, up to the longest.
    std::chrono::milliseconds nextWait();
    // Whether why (who holds the port, or what else keeps it from the service) differs from what
    // was reported last, which it then is: report it when true.
    bool changed(const std::string& why);
    // Whether the port was missed since it was last taken (or since the start).
    bool missed() const { return missed_; }
    // Starts over (the port is the service's now, or is to be taken anew): the next wait is the
    // first again, and a holder met later is reported again.
    void startOver();

    // "a program of account N", or "another program" when its account cannot be told.
    static std::string describe(std::optional<std::uint32_t> holder);

private:
    std::chrono::milliseconds first_;
    std::chrono::milliseconds longest_;
    std::chrono::milliseconds next_;
    std::string reported_;
    bool missed_ = false;
};
