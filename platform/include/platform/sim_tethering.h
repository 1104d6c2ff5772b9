#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/tethering.h"

namespace platform::sim {

// Calls of the simulated tethering that a test can make fail.
enum class TetheringOperation { CreateManager, ReadState, ReadClientCount, ReadConfiguration, Configure, Start, Stop };

// How a start or stop request ends once its transition time has passed.
enum class TetheringOutcome {
    Settles,      // start: On; stop: Off
    Fails,        // start: back to Off; stop: back to On
    NeverSettles  // stays InTransition
};

// The PC's simulated mobile hotspot. There is one hotspot; every manager the PC hands out works
// on it. By default the PC has an internet connection, the hotspot is off with a configuration of
// its own (the one the user would have set up), and start and stop requests settle at once.
//
// Time: a start or stop request puts the hotspot InTransition; it settles when the platform clock
// has moved on by the scripted delay, as seen at the next state read. A test's manual clock thus
// decides when a transition ends. Clients can join only while the hotspot is On; they all leave
// when it goes off.
//
// A configuration the hotspot cannot carry is refused with kErrorInvalidArgument and leaves the
// stored one as it was: a network name of 1 to 32 bytes, and a passphrase of 8 to 63 printable
// ASCII characters or of 64 hexadecimal digits.
class SimTethering final : public ITethering {
public:
    // The longest time a held request waits for its release when the caller gives no shorter time-out.
    static constexpr std::chrono::seconds kHoldLimit{60};

    // The configuration's name and passphrase fit the hotspot.
    static bool acceptable(const AccessPointConfiguration& config);

    SimTethering();
    ~SimTethering() override;
    SimTethering(const SimTethering&) = delete;
    SimTethering& operator=(const SimTethering&) = delete;

    CallResult managerForInternetConnection(std::shared_ptr<ITetheringManager>& out) override;

    // The time source of transitions, in steady milliseconds (the host gives its platform clock).
    void setClock(std::function<std::int64_t()> nowMs);

    // ---- scripting ----
    // Without an internet connection no manager can be made (kErrorNotFound). Default: present.
    void setInternetConnection(bool present);
    // Makes one call fail with code from now on; 0 lets it succeed again.
    void setFailure(TetheringOperation op, std::uint32_t code, std::string message = "simulated failure");
    // The hotspot's stored configuration, as the user set it up or the last configure left it.
    void setConfiguration(AccessPointConfiguration config);
    AccessPointConfiguration configuration() const;
    // The user switches the hotspot on or off by hand: the state changes at once.
    void setOn(bool on);
    // The state a manager would read now.
    TetheringState state() const;
    // How later start and stop requests behave: the platform-clock milliseconds they stay
    // InTransition and how they end. With bounces, that many stop requests end back On before one
    // settles Off (as a hotspot that flips back on does).
    void setStartBehaviour(std::int64_t delayMs, TetheringOutcome outcome = TetheringOutcome::Settles);
    void setStopBehaviour(std::int64_t delayMs, TetheringOutcome outcome = TetheringOutcome::Settles,
                          int bounces = 0);
    // While held, configure, start and stop requests stay in flight: they complete on release, or
    // fail with kErrorTimeout when the caller's time-out (at most kHoldLimit) passes first.
    void holdRequests();
    void releaseRequests();
    // Requests waiting in a hold now.
    int heldRequests() const;
    // A client joins (only while On; false otherwise) or leaves.
    bool addClient();
    bool removeClient();
    // Start and stop requests received so far.
    int startRequests() const;
    int stopRequests() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace platform::sim
