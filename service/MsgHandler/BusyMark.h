#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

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

// The busy marks of a command that answers every account: one mark per account, so that one
// account's runs never make another account's requests answer busy. The accounts that cannot be
// told share one mark.
class AccountBusyMarks {
public:
    // Claims the account's mark; false when an earlier run of that account holds it.
    bool claim(std::optional<std::uint32_t> account) {
        std::lock_guard lock(mutex_);
        return held_.insert(account).second;
    }
    void release(std::optional<std::uint32_t> account) {
        std::lock_guard lock(mutex_);
        held_.erase(account);
    }

private:
    std::mutex mutex_;
    std::set<std::optional<std::uint32_t>> held_;  // one entry per running request: bounded by the request threads
};

// Claims an account's busy mark for as long as the object lives (see BusyMark).
class AccountBusyMark {
public:
    AccountBusyMark(AccountBusyMarks& marks, std::optional<std::uint32_t> account)
        : marks_(marks), account_(account), claimed_(marks.claim(account)) {}
    ~AccountBusyMark() {
        if (claimed_) marks_.release(account_);
    }
    AccountBusyMark(const AccountBusyMark&) = delete;
    AccountBusyMark& operator=(const AccountBusyMark&) = delete;

    bool claimed() const { return claimed_; }

private:
    AccountBusyMarks& marks_;
    const std::optional<std::uint32_t> account_;
    const bool claimed_;
};
