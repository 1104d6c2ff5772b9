/*
 * Reads the steady and wall clocks and breaks a time point into local calendar fields; steady
 * milliseconds count from an unspecified start, so only their differences carry meaning.
 */
#include "platform/clock.h"

namespace platform {

std::int64_t SystemClock::steadyNowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::chrono::system_clock::time_point SystemClock::wallNow() const { return std::chrono::system_clock::now(); }

std::tm toLocalTime(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm out{};
    ::localtime_r(&tt, &out);
    return out;
}

}  // namespace platform
