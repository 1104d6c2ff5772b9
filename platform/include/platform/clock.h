#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace platform {

// Time as the service sees it. Rules that count milliseconds read steadyNowMs(); anything shown to
// people or written into file names uses the wall clock in local time.
class IClock {
public:
    virtual ~IClock() = default;
    // Monotonic milliseconds since an arbitrary origin; never goes backwards.
    virtual std::int64_t steadyNowMs() const = 0;
    virtual std::chrono::system_clock::time_point wallNow() const = 0;
};

class SystemClock final : public IClock {
public:
    std::int64_t steadyNowMs() const override;
    std::chrono::system_clock::time_point wallNow() const override;
};

// Local calendar time of a wall-clock instant (the process's time zone).
std::tm toLocalTime(std::chrono::system_clock::time_point t);

}  // namespace platform
