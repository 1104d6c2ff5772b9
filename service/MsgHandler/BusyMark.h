#pragma once

#include <atomic>
#include <cstdint>

// Claims a command's busy mark for as long as the object lives. The claim is one
// compare-and-exchange from 0 to 1, so of two requests that arrive together exactly one gets the
// mark; the mark is cleared on every way out of the scope that claimed it.
class BusyMark {
public:
    explicit BusyMark(std::atomic<std::uint8_t>& mark) : mark_(mark) {
        std::uint8_t expected = 0;
        claimed_ = mark_.compare_exchange_strong(expected, 1);
    }
    ~BusyMark() {
        if (claimed_) mark_.exchange(0);
    }
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;

    // False: an earlier run of the command still holds the mark.
    bool claimed() const { return claimed_; }

private:
    std::atomic<std::uint8_t>& mark_;
    bool claimed_ = false;
};
