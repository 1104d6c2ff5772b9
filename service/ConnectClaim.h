#pragma once

#include <atomic>

// The Worker claimed for one connection attempt: its can-connect flag is taken with one
// compare-and-exchange, so of two attempts that arrive together only one goes on, and given back
// when the claim is released or goes out of scope, on every way out of the attempt, an exception
// included. Only the holder gives the flag back.
class ConnectClaim {
public:
    ConnectClaim() = default;
    // Tries to take the flag (true: idle).
    explicit ConnectClaim(std::atomic<bool>& canConnect) : flag_(&canConnect) {
        bool idle = true;
        held_ = flag_->compare_exchange_strong(idle, false);
    }
    ~ConnectClaim() { release(); }
    ConnectClaim(ConnectClaim&& other) noexcept : flag_(other.flag_), held_(other.held_) { other.held_ = false; }
    ConnectClaim& operator=(ConnectClaim&& other) noexcept {
        if (this != &other) {
            release();
            flag_ = other.flag_;
            held_ = other.held_;
            other.held_ = false;
        }
        return *this;
    }
    ConnectClaim(const ConnectClaim&) = delete;
    ConnectClaim& operator=(const ConnectClaim&) = delete;

    bool held() const { return held_; }
    explicit operator bool() const { return held_; }
    // Gives the flag back now; nothing when not held.
    void release() {
        if (!held_) return;
        held_ = false;
        flag_->store(true);
    }

private:
    std::atomic<bool>* flag_ = nullptr;
    bool held_ = false;
};
