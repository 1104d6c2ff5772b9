/*
 * Simulates a mobile hotspot whose state, settings and prepared failures live in one Core behind a
 * mutex. SimTethering's setters decide how requests will behave, and the managers it hands out
 * carry those requests out on the same Core. Starting or stopping begins a timed transition that
 * no thread or timer completes: settle compares the clock with the deadline whenever the state is
 * next needed. Start, stop and configure requests can also be held, blocking their callers until
 * they are released or time out.
 */
#include "platform/sim_tethering.h"

#include "platform/access_point_rules.h"
#include "platform/portable_device.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace platform::sim {

namespace {

std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The hotspot itself, shared by the simulation and every manager handed out, so a manager that a
// caller still holds never outlives what it reads.
struct SimTethering::Core {
    enum class Phase { Off, On, Starting, Stopping };

    mutable std::mutex mutex;
    std::condition_variable released;
    std::function<std::int64_t()> nowMs = steadyMs;

    bool internet = true;
    std::map<TetheringOperation, CallResult> failures;
    AccessPointConfiguration config{"SIMPC 4821", "sim-user-pass", TetheringBand::Auto};
    Phase phase = Phase::Off;
    std::int64_t settlesAt = 0;  // of a transition
    TetheringOutcome transitionOutcome = TetheringOutcome::Settles;
    int clients = 0;

    std::int64_t startDelayMs = 0;
    TetheringOutcome startOutcome = TetheringOutcome::Settles;
    std::int64_t stopDelayMs = 0;
    TetheringOutcome stopOutcome = TetheringOutcome::Settles;
    int stopBouncesLeft = 0;

    bool held = false;
    int waiting = 0;
    int starts = 0;
    int stops = 0;

    // Success doubles as "nothing injected", so callers leave early only when the result tests
    // false.
    CallResult failureOf(TetheringOperation op) const {
        const auto it = failures.find(op);
        return it == failures.end() ? CallResult::success() : it->second;
    }

    // Ends a transition whose time has come. Caller holds mutex.
    void settle() {
        if (phase != Phase::Starting && phase != Phase::Stopping) return;
        // With a start begun at 1000 and a delay of 500, the phase stays Starting at 1499. From
        // 1500 on it becomes On if the outcome is Settles, or falls back to Off if it fails.
        // NeverSettles lasts until setOn, or a stop request during a start, intervenes.
        if (transitionOutcome == TetheringOutcome::NeverSettles || nowMs() < settlesAt) return;
        const bool succeeded = transitionOutcome == TetheringOutcome::Settles;
        if (phase == Phase::Starting) {
            phase = succeeded ? Phase::On : Phase::Off;
        } else {
            phase = succeeded ? Phase::Off : Phase::On;
        }
        if (phase != Phase::On) clients = 0;
    }

    TetheringState stateNow() {
        settle();
        switch (phase) {
            case Phase::Off: return TetheringState::Off;
            case Phase::On: return TetheringState::On;
            default: return TetheringState::InTransition;
        }
    }

    // The deadline is a point on nowMs's clock. A delay of 0 still passes through the transition,
    // but the next settle ends it unless the outcome is NeverSettles.
    void beginTransition(Phase to, std::int64_t delay, TetheringOutcome outcome) {
        phase = to;
        settlesAt = nowMs() + delay;
        transitionOutcome = outcome;
        clients = 0;
    }

    // Waits out a hold; false when the caller's time-out passed first. Caller holds lock.
    bool waitForRelease(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout) {
        if (!held) return true;
        ++waiting;
        // kHoldLimit caps the wait even when the caller allows longer, so a forgotten release
        // cannot block a request for good.
        const auto limit = std::min<std::chrono::milliseconds>(timeout, kHoldLimit);
        const bool ok = released.wait_for(lock, limit, [this] { return !held; });
        --waiting;
        return ok;
    }
};

namespace {

// Reads answer even during a hold; the three requests that change something wait for its release
// first. An injected failure returns before out or the hotspot is touched.
class SimTetheringManager final : public ITetheringManager {
public:
    explicit SimTetheringManager(std::shared_ptr<SimTethering::Core> core) : core_(std::move(core)) {}

    CallResult operationalState(TetheringState& out) override {
        std::lock_guard lock(core_->mutex);
        if (auto f = core_->failureOf(TetheringOperation::ReadState); !f) return f;
        out = core_->stateNow();
        return CallResult::success();
    }

    CallResult clientCount(int& out) override {
        std::lock_guard lock(core_->mutex);
        if (auto f = core_->failureOf(TetheringOperation::ReadClientCount); !f) return f;
        core_->settle();
        out = core_->clients;
        return CallResult::success();
    }

    CallResult currentAccessPointConfiguration(AccessPointConfiguration& out) override {
        std::lock_guard lock(core_->mutex);
        if (auto f = core_->failureOf(TetheringOperation::ReadConfiguration); !f) return f;
        out = core_->config;
        return CallResult::success();
    }

    CallResult configureAccessPoint(const AccessPointConfiguration& config, std::chrono::milliseconds timeout) override {
        std::unique_lock lock(core_->mutex);
        // Failures are looked up after the wait, so one set during a hold still applies to the
        // requests it was holding.
        if (!core_->waitForRelease(lock, timeout)) return timedOut();
        if (auto f = core_->failureOf(TetheringOperation::Configure); !f) return f;
        if (!SimTethering::acceptable(config)) {
            return CallResult::failure(kErrorInvalidArgument, "The parameter is incorrect.");
        }
        core_->config = config;
        return CallResult::success();
    }

    CallResult startTethering(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(core_->mutex);
        if (!core_->waitForRelease(lock, timeout)) return timedOut();
        if (auto f = core_->failureOf(TetheringOperation::Start); !f) return f;
        // Counts requests that got past the hold and any injected failure, even if the hotspot is
        // already on. Success means the request was accepted; whether it reaches On shows in later
        // reads.
        ++core_->starts;
        core_->settle();
        // A hotspot that is on or on its way stays as it is.
        if (core_->phase == SimTethering::Core::Phase::Off) {
            core_->beginTransition(SimTethering::Core::Phase::Starting, core_->startDelayMs, core_->startOutcome);
        }
        return CallResult::success();
    }

    CallResult stopTethering(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(core_->mutex);
        if (!core_->waitForRelease(lock, timeout)) return timedOut();
        if (auto f = core_->failureOf(TetheringOperation::Stop); !f) return f;
        ++core_->stops;
        core_->settle();
        if (core_->phase == SimTethering::Core::Phase::Off) return CallResult::success();
        TetheringOutcome outcome = core_->stopOutcome;
        // With two bounces left, the first two stops go through Stopping and return to On, and the
        // third turns the hotspot off. Bounces are spent only while stopOutcome is Settles. A stop
        // sent during Stopping begins the transition anew and can spend one too.
        if (outcome == TetheringOutcome::Settles && core_->stopBouncesLeft > 0) {
            --core_->stopBouncesLeft;
            outcome = TetheringOutcome::Fails;
        }
        core_->beginTransition(SimTethering::Core::Phase::Stopping, core_->stopDelayMs, outcome);
        return CallResult::success();
    }

private:
    static CallResult timedOut() { return CallResult::failure(kErrorTimeout, "the request did not complete in time"); }

    std::shared_ptr<SimTethering::Core> core_;
};

}  // namespace

SimTethering::SimTethering() : core_(std::make_shared<Core>()) {}

// Wakes callers still blocked in a hold instead of leaving them to time out. Their manager shares
// ownership of the Core, so it outlives this object.
SimTethering::~SimTethering() { releaseRequests(); }

// The connection is checked only here, so a manager obtained earlier keeps working after
// setInternetConnection(false).
CallResult SimTethering::managerForInternetConnection(std::shared_ptr<ITetheringManager>& out) {
    std::lock_guard lock(core_->mutex);
    if (auto f = core_->failureOf(TetheringOperation::CreateManager); !f) return f;
    if (!core_->internet) return CallResult::failure(kErrorNotFound, "no internet connection profile");
    out = std::make_shared<SimTetheringManager>(core_);
    return CallResult::success();
}

// An empty function restores the steady clock. nowMs runs with the mutex held, so it must not call
// back into this object. A pending deadline is not converted to the new clock.
void SimTethering::setClock(std::function<std::int64_t()> nowMs) {
    std::lock_guard lock(core_->mutex);
    core_->nowMs = nowMs ? std::move(nowMs) : steadyMs;
}

void SimTethering::setInternetConnection(bool present) {
    std::lock_guard lock(core_->mutex);
    core_->internet = present;
}

void SimTethering::setFailure(TetheringOperation op, std::uint32_t code, std::string message) {
    std::lock_guard lock(core_->mutex);
    if (code == 0) {
        core_->failures.erase(op);
    } else {
        core_->failures[op] = CallResult::failure(code, std::move(message));
    }
}

bool SimTethering::acceptable(const AccessPointConfiguration& config) {
    return isAccessPointName(config.ssid) && isAccessPointPassphrase(config.passphrase);
}

// Stores the configuration without the acceptable check that configureAccessPoint applies.
void SimTethering::setConfiguration(AccessPointConfiguration config) {
    std::lock_guard lock(core_->mutex);
    core_->config = std::move(config);
}

AccessPointConfiguration SimTethering::configuration() const {
    std::lock_guard lock(core_->mutex);
    return core_->config;
}

// Sets the phase directly, ending any transition in progress, since settle ignores On and Off.
void SimTethering::setOn(bool on) {
    std::lock_guard lock(core_->mutex);
    core_->phase = on ? Core::Phase::On : Core::Phase::Off;
    core_->clients = 0;
}

TetheringState SimTethering::state() const {
    std::lock_guard lock(core_->mutex);
    return core_->stateNow();
}

// Applies from the next start; a transition already under way keeps the deadline and outcome it
// began with. Negative delays become 0.
void SimTethering::setStartBehaviour(std::int64_t delayMs, TetheringOutcome outcome) {
    std::lock_guard lock(core_->mutex);
    core_->startDelayMs = std::max<std::int64_t>(0, delayMs);
    core_->startOutcome = outcome;
}

void SimTethering::setStopBehaviour(std::int64_t delayMs, TetheringOutcome outcome, int bounces) {
    std::lock_guard lock(core_->mutex);
    core_->stopDelayMs = std::max<std::int64_t>(0, delayMs);
    core_->stopOutcome = outcome;
    core_->stopBouncesLeft = std::max(0, bounces);
}

void SimTethering::holdRequests() {
    std::lock_guard lock(core_->mutex);
    core_->held = true;
}

void SimTethering::releaseRequests() {
    {
        std::lock_guard lock(core_->mutex);
        core_->held = false;
    }
    core_->released.notify_all();
}

int SimTethering::heldRequests() const {
    std::lock_guard lock(core_->mutex);
    return core_->waiting;
}

// Clients can join only while the hotspot is On, and any start or stop transition drops the count
// to 0.
bool SimTethering::addClient() {
    std::lock_guard lock(core_->mutex);
    if (core_->stateNow() != TetheringState::On) return false;
    ++core_->clients;
    return true;
}

bool SimTethering::removeClient() {
    std::lock_guard lock(core_->mutex);
    core_->settle();
    if (core_->clients == 0) return false;
    --core_->clients;
    return true;
}

int SimTethering::startRequests() const {
    std::lock_guard lock(core_->mutex);
    return core_->starts;
}

int SimTethering::stopRequests() const {
    std::lock_guard lock(core_->mutex);
    return core_->stops;
}

}  // namespace platform::sim
