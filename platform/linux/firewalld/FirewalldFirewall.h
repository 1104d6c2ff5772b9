#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dbus/BusCalls.h"
#include "dbus/CallbackThread.h"
#include "platform/firewall.h"

namespace platform::firewalld {

// The firewall of the profile in force, from firewalld (org.fedoraproject.FirewallD1 on the
// system bus): on when firewalld runs (its "state" is "RUNNING") and either its panic mode is on
// (every packet dropped) or a zone the PC's interfaces are in (getActiveZones; the default zone
// when no interface is bound) does not accept everything (a zone whose target is "ACCEPT", such
// as "trusted", does). Without firewalld on the bus (or without a bus) the PC has no firewall this
// layer knows of: success, off. It only reads; no rule is changed.
//
// The answer is the last reading, made on a thread of the backend's own: at start, whenever
// firewalld sends a signal (it does on every change at run time and after a reload that worked;
// a reload that failed says nothing) or comes to the bus, and when the reading is older than
// kFreshFor. Any signal of firewalld's counts: it takes its name before it can answer (the
// reading made then fails) and ends its start with a burst of its configuration object's
// signals, which bring the first good reading. So a firewalld that hangs holds up no caller; only
// the first question waits for the first reading, at most kFirstReadingWait.
class FirewalldFirewall final : public IFirewall {
public:
    static constexpr std::chrono::milliseconds kCallTimeout{2000};
    static constexpr std::chrono::milliseconds kFirstReadingWait{3000};
    static constexpr std::chrono::seconds kFreshFor{30};

    explicit FirewalldFirewall(dbus::SystemBus* bus);
    ~FirewalldFirewall() override;
    CallResult currentProfileEnabled(bool& enabled) override;

    // Asks firewalld now (on the calling thread).
    CallResult read(bool& enabled);

private:
    void requestReading();

    dbus::BusCalls calls_;
    std::mutex mutex_;
    std::condition_variable read_;
    bool haveReading_ = false;
    bool readingPending_ = false;
    bool enabled_ = false;
    CallResult result_ = CallResult::success();
    std::chrono::steady_clock::time_point readAt_{};
    std::unique_ptr<dbus::CallbackThread> thread_;
    std::vector<dbus::SystemBus::Registration> watches_;  // last: removed first
};

}  // namespace platform::firewalld
