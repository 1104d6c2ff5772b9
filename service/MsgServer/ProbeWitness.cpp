/*
 * Remembers only the latest token issued and whether a request has brought it back.
 */
#include "MsgServer/ProbeWitness.h"

#include <array>
#include <cstdint>
#include <random>

std::string ProbeWitness::expect() {
    // Unguessable: a program on the port must not be able to record one in advance.
    std::random_device source;
    std::array<std::uint32_t, 4> words{};
    for (auto& w : words) w = source();
    std::string token;
    static constexpr char kDigits[] = "0123456789abcdef";
    for (const std::uint32_t w : words) {
        // Top four bits first, leading zeros kept: 0x1f gives 0000001f, so four words make 32
        // digits.
        for (int shift = 28; shift >= 0; shift -= 4) token += kDigits[(w >> shift) & 0xfu];
    }
    std::lock_guard lock(mutex_);
    expected_ = token;
    // Cleared under the same lock, so an earlier receipt cannot vouch for the new token.
    received_ = false;
    return token;
}

void ProbeWitness::received(std::string_view token) {
    std::lock_guard lock(mutex_);
    // Before the first expect(), an empty token would otherwise match.
    if (!expected_.empty() && token == expected_) received_ = true;
}

bool ProbeWitness::wasReceived(const std::string& token) const {
    std::lock_guard lock(mutex_);
    return received_ && token == expected_;
}
