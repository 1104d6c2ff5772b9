#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>

namespace platform {

// Time as the service sees it. Rules that count milliseconds read steadyNowMs(); anything shown to
// people or written into file names uses the wall clock in local time.
class IClock {
public:
    virtual ~IClock() = default;
    // Monotonic milliseconds since an arbitrary origin; never goes backwards.
    virtual std::int64_t steadyNowMs() const = 0;
    virtual std::chrono::system_clock::time_point wallNow() const = 0;
    // Lets d pass on this clock. Waits that step through a timed sequence (polls a fixed number of
    // times, so far apart) sleep here, so a test clock can pass the time without real sleeps.
    virtual void sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }
};

class SystemClock final : public IClock {
public:
    std::int64_t steadyNowMs() const override;
    std::chrono::system_clock::time_point wallNow() const override;
};

// Local calendar time of a wall-clock instant (the process's time zone).
std::tm toLocalTime(std::chrono::system_clock::time_point t);

}  // namespace platform
