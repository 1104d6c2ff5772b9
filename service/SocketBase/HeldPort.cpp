/*
 * Doubles the wait between tries of a held port and suppresses repeated reports of the same
 * reason, until startOver resets both.
 */
#include "SocketBase/HeldPort.h"

#include <algorithm>

HeldPort::HeldPort(std::chrono::milliseconds first, std::chrono::milliseconds longest)
    : first_(first), longest_(std::max(first, longest)), next_(first) {}

std::chrono::milliseconds HeldPort::nextWait() {
    const auto wait = next_;
    // With waits of 1000 and 3000 ms the calls return 1000, 2000, 3000, 3000.
    next_ = std::min(next_ * 2, longest_);
    return wait;
}

bool HeldPort::changed(const std::string& why) {
    missed_ = true;
    if (why == reported_) return false;
    reported_ = why;
    return true;
}

void HeldPort::startOver() {
    next_ = first_;
    reported_.clear();
    missed_ = false;
}

std::string HeldPort::describe(std::optional<std::uint32_t> holder) {
    return holder ? "a program of account " + std::to_string(*holder) : std::string("another program");
}
