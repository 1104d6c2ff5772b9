#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform::testing {

// Holds a backend's readings between what they read and their store (its hook for tests), so that
// a reading begun before a request's own can be made to store after it: the narrow moment of a busy
// machine, widened at will and without sleeping. While held, each reading that comes to the gate on
// a thread other than the one that called hold() (the backend's, not the test's own requests)
// waits there, in the order they come, until the test lets it go; at most kBound, so that a test
// that fails never leaves the backend stuck.
class HeldReadings {
public:
    static constexpr std::chrono::seconds kBound{20};

    HeldReadings() = default;
    HeldReadings(const HeldReadings&) = delete;
    HeldReadings& operator=(const HeldReadings&) = delete;
    ~HeldReadings() { open(); }

    // The hook to give the backend; it may outlive this object.
    std::function<void()> hook() const {
        return [s = state_] { s->arrive(); };
    }
    // From now on the readings that come to the gate wait there; they are counted from 1.
    void hold() {
        std::lock_guard lock(state_->mutex);
        ++state_->round;
        state_->holding = true;
        state_->tester = std::this_thread::get_id();
        state_->arrivals = 0;
        state_->released = 0;
    }
    // Whether the n-th reading since hold() came to the gate, within kBound.
    bool arrived(int n) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, kBound, [&] { return state_->arrivals >= n; });
    }
    // Lets the readings up to the n-th go on to their store.
    void release(int n) {
        std::lock_guard lock(state_->mutex);
        state_->released = n;
        state_->changed.notify_all();
    }
    // Lets every reading go, and holds none from now on.
    void open() {
        std::lock_guard lock(state_->mutex);
        ++state_->round;
        state_->holding = false;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false;
        int round = 0;  // each hold() and open() begins another
        std::thread::id tester;
        int arrivals = 0;
        int released = 0;

        void arrive() {
            std::unique_lock lock(mutex);
            if (!holding || std::this_thread::get_id() == tester) return;
            const int ticket = ++arrivals;
            const int mine = round;
            changed.notify_all();
            changed.wait_for(lock, kBound, [&] { return round != mine || released >= ticket; });
        }
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace platform::testing
