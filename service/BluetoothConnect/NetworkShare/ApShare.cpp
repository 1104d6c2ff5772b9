/*
 * Switches the PC's hotspot on and off and keeps the texts that describe it. getUserApConfig comes
 * first: it keeps the user's name and passphrase, which StopAp writes back once the hotspot is
 * off. start and stop take an OperationTurn and hand the work to StartAp and StopAp, which send a
 * request and then poll the state until it settles or the reads run out. operationMutex_ guards
 * just the running flag, fieldsMutex_ the texts, opened_ and the timings; no call to the tethering
 * manager is made under either.
 */
#include "BluetoothConnect/NetworkShare/ApShare.h"

#include <string_view>

#include "Utils/LogMacros.h"
#include "platform/Platform.h"

// The platform-error lines carry the module prefix with a blank instead of the colon.
#define AP_CATCH_LOG(text)                                                                                     \
    ::osko::Utils::writeLog(2, "[ConntctionModule][%s:%d][%.*s] catch msgerr: %s",                            \
                            ::osko::logsupport::fileBaseName(__FILE__), __LINE__,                              \
                            static_cast<int>(::osko::logsupport::qualifiedName(__PRETTY_FUNCTION__).size()),   \
                            ::osko::logsupport::qualifiedName(__PRETTY_FUNCTION__).data(), (text).c_str())

using platform::AccessPointConfiguration;
using platform::CallResult;
using platform::ITetheringManager;
using platform::TetheringBand;
using platform::TetheringState;

namespace {

// "<what><code> and error message is: <message>", the code in signed decimal.
std::string errorText(std::string_view what, const CallResult& r) {
    // The cast makes failure codes negative: 0x80070005 is written as -2147024891.
    return std::string(what) + std::to_string(static_cast<std::int32_t>(r.code)) + " and error message is: " +
           r.message;
}

// StartAp puts this text before every platform error it ends with, whichever step failed, so the
// code and message tell more than the wording.
const char* kAccountError = "Failed to get the Ap's ssid and password,error code is:";
const char* kErrorCode = "error code is:";

// The passphrase the service opens its hotspot with when none was requested: the install's own
// (platform/hotspot_passphrase.h), never a published one.
std::string defaultPassphrase() {
    // Empty when no platform is installed; start() then passes an empty passphrase on to StartAp.
    return platform::isInstalled() ? platform::current().settings.hotspotPassphrase : std::string();
}

// A duration of zero or less returns without touching the platform clock, so timings set to zero
// make the polling run straight through.
void sleepFor(std::chrono::milliseconds d) {
    if (d.count() > 0) platform::current().clock.sleepFor(d);
}

}  // namespace

// Holds the right to run one hotspot operation for the life of a local object, so every return
// path gives it back. The mutex is held only while the flag is read or changed, never during the
// operation, which lets waiters time out. It is not re-entrant: an operation that calls another
// one taking a turn would wait the whole operationWait for itself and then be refused.
class ApShare::OperationTurn {
public:
    OperationTurn(ApShare& ap, std::chrono::milliseconds wait) : ap_(ap) {
        std::unique_lock lock(ap_.operationMutex_);
        // The result is the predicate's value, so a turn that becomes free just as the wait
        // expires is still taken. The flag is set under the same lock, which keeps two waiters
        // from both seeing it clear.
        taken_ = ap_.operationDone_.wait_for(lock, wait, [this] { return !ap_.operationRunning_; });
        if (taken_) ap_.operationRunning_ = true;
    }
    ~OperationTurn() {
        // A turn that timed out must not clear the flag: it belongs to the operation still
        // running, and a third caller could then start beside it.
        if (!taken_) return;
        {
            std::lock_guard lock(ap_.operationMutex_);
            ap_.operationRunning_ = false;
        }
        // Waking one waiter is enough because only one can take the turn, and its own destructor
        // wakes the next.
        ap_.operationDone_.notify_one();
    }
    OperationTurn(const OperationTurn&) = delete;
    OperationTurn& operator=(const OperationTurn&) = delete;
    bool taken() const { return taken_; }

private:
    ApShare& ap_;
    bool taken_ = false;
};

void ApShare::setTimings(const Timings& t) {
    std::lock_guard lock(fieldsMutex_);
    // StartAp and StopAp each copy the timings once at their beginning, so a change made while
    // they poll applies from the next call on.
    timings_ = t;
}

ApShare::Timings ApShare::timings() const {
    std::lock_guard lock(fieldsMutex_);
    return timings_;
}

// ---- texts ----

void ApShare::setRequested(std::string ssid, std::string password) {
    // Both texts change under one lock, so start(), which reads them together, cannot pair a new
    // name with an old passphrase. A start already at work keeps its own copies and writes them
    // back over these when it ends.
    std::lock_guard lock(fieldsMutex_);
    requestSsid_ = std::move(ssid);
    requestPassword_ = std::move(password);
}

std::string ApShare::requestSsid() const {
    std::lock_guard lock(fieldsMutex_);
    return requestSsid_;
}

std::string ApShare::requestPassword() const {
    std::lock_guard lock(fieldsMutex_);
    return requestPassword_;
}

std::string ApShare::ssid() const {
    // Like the other text queries, this returns a copy made under the lock, so the caller's string
    // stays valid when a start or a state query replaces the field.
    std::lock_guard lock(fieldsMutex_);
    return ssid_;
}

std::string ApShare::password() const {
    std::lock_guard lock(fieldsMutex_);
    return password_;
}

std::string ApShare::userSsid() const {
    std::lock_guard lock(fieldsMutex_);
    return userSsid_;
}

std::string ApShare::userPassword() const {
    std::lock_guard lock(fieldsMutex_);
    return userPassword_;
}

std::string ApShare::band() const {
    std::lock_guard lock(fieldsMutex_);
    return band_;
}

std::string ApShare::hotspotShare() const {
    std::lock_guard lock(fieldsMutex_);
    return hotspotShare_;
}

bool ApShare::opened() const {
    std::lock_guard lock(fieldsMutex_);
    return opened_;
}

void ApShare::setCurrent(const std::string& name, const std::string& passphrase) {
    std::lock_guard lock(fieldsMutex_);
    ssid_ = name;
    password_ = passphrase;
}

void ApShare::setOpened(bool opened) {
    std::lock_guard lock(fieldsMutex_);
    opened_ = opened;
}

// ---- the manager and the queries ----

std::shared_ptr<ITetheringManager> ApShare::GetCurrentTetheringManage() {
    if (!platform::isInstalled()) return nullptr;
    std::shared_ptr<ITetheringManager> manager;
    // The manager arrives through the out parameter and the result carries only the error. Callers
    // test the pointer, which is null for a missing platform as well as for a failed call.
    const CallResult r = platform::current().tethering.managerForInternetConnection(manager);
    if (!r) {
        OSKO_LOG(2, " GetCurrentTetheringManage hresult_error 0x%08x ", r.code);
        return nullptr;
    }
    return manager;
}

// Look at the result before on: if the state cannot be read, on is left untouched, and if only the
// configuration read fails, on is already true. Unknown and InTransition count as not on, and the
// stored name and passphrase then stay as they were.
CallResult ApShare::readTetheringOn(ITetheringManager& manager, bool& on) {
    TetheringState state = TetheringState::Unknown;
    if (CallResult r = manager.operationalState(state); !r) return r;
    on = state == TetheringState::On;
    if (!on) return CallResult::success();
    AccessPointConfiguration config;
    if (CallResult r = manager.currentAccessPointConfiguration(config); !r) return r;
    setCurrent(config.ssid, config.passphrase);
    return CallResult::success();
}

bool ApShare::isTetheringOn(std::shared_ptr<ITetheringManager> manager) {
    if (!manager) return false;
    bool on = false;
    // This also covers a hotspot that is on but whose configuration cannot be read, since
    // readTetheringOn reports both failures the same way.
    if (const CallResult r = readTetheringOn(*manager, on); !r) {
        // The hotspot cannot be asked: counted as off.
        OSKO_LOG(2, " hotspot state unreadable, counted as off: %s", errorText(kErrorCode, r).c_str());
        return false;
    }
    return on;
}

// Takes no turn, so it can answer while a start or stop is polling. It leaves opened_ alone, which
// only the start and stop paths set.
bool ApShare::isApOpen() { return isTetheringOn(GetCurrentTetheringManage()); }

// Keeps 0 and -1 apart: 0 is a running hotspot without devices, -1 means no manager, a hotspot
// that is not on, or a failed read. The state is read directly, so asking for the count does not
// refresh the stored name and passphrase.
int ApShare::getClientCount() {
    const auto manager = GetCurrentTetheringManage();
    if (!manager) return -1;
    TetheringState state = TetheringState::Unknown;
    int count = 0;
    if (const CallResult r = manager->operationalState(state); !r) {
        OSKO_LOG(2, " hotspot state unreadable, no client count: %s", errorText(kErrorCode, r).c_str());
        return -1;
    }
    if (state != TetheringState::On) return -1;
    if (const CallResult r = manager->clientCount(count); !r) {
        OSKO_LOG(2, " hotspot client count unreadable: %s", errorText(kErrorCode, r).c_str());
        return -1;
    }
    return count;
}

// ---- start-up ----

bool ApShare::getUserApConfig() {
    // Takes a turn as start and stop do, because a configuration read halfway through a start
    // could hold the service's network instead of the user's.
    const OperationTurn turn(*this, timings().operationWait);
    if (!turn.taken()) {
        OSKO_LOG(2, " another hotspot operation is still running, the user's settings are not read");
        return false;
    }
    const auto manager = GetCurrentTetheringManage();
    if (!manager) {
        OSKO_LOG(2, " Failed to open the Ap, maybe computer is not support the AP !");
        return false;
    }
    AccessPointConfiguration config;
    if (const CallResult r = manager->currentAccessPointConfiguration(config); !r) {
        const std::string text = " " + errorText(kAccountError, r);
        AP_CATCH_LOG(text);
        return false;
    }
    std::string name = config.ssid;
    std::string passphrase = config.passphrase;
    // The length test comes first so that a short name is never taken for the service's own:
    // "osko12" matches, "osk" does not.
    if (name.size() >= 4 && name.compare(0, 4, kOwnSsidPrefix) == 0) {
        // Left behind by a run that ended without a stop: the user's own values are the saved ones.
        osko::Utils::getApReg(name, passphrase);
    } else {
        // Saving only in this branch protects the stored pair. Storing a name of the service's own
        // here would overwrite the user's settings, and a later stop would write the wrong network
        // back.
        osko::Utils::setApReg(name, passphrase);
    }
    OSKO_LOG(2, " Get user's ssid: %s, get user's password: %s", name.c_str(),
             osko::logsupport::secret(passphrase));
    {
        // Stored before the band is looked at, so StopAp has the pair to restore even when the
        // system is too old to report a band.
        std::lock_guard lock(fieldsMutex_);
        userSsid_ = name;
        userPassword_ = passphrase;
    }

    const int build = osko::Utils::getOsVersion("large");
    // Still a success: build 18363, for example, is below 19041, so band_ keeps its earlier value
    // and the call returns true.
    if (build < kFirstBuildWithBand) {
        OSKO_LOG(2, " This PC system version is: %d, is not support getting ap band", build);
        return true;
    }
    const char* band = nullptr;
    switch (config.band) {
        case TetheringBand::Auto: band = "auto"; break;
        case TetheringBand::TwoPointFourGigahertz: band = "2.4GHz"; break;
        case TetheringBand::FiveGigahertz: band = "5GHz"; break;
        default: break;  // a band the service does not name leaves the text as it was
    }
    // A null pointer marks a band without a text here, so band_ is written only for the three
    // named ones.
    if (band) {
        std::lock_guard lock(fieldsMutex_);
        band_ = band;
    }
    return true;
}

// ---- start ----

bool ApShare::start() {
    const Timings t = timings();
    const OperationTurn turn(*this, t.operationWait);
    if (!turn.taken()) {
        OSKO_LOG(2, " another hotspot operation is still running, the AP is not opened");
        return false;
    }
    std::string name;
    std::string passphrase;
    {
        std::lock_guard lock(fieldsMutex_);
        // An empty name replaces both texts, even if a passphrase was requested. A name with an
        // empty passphrase passes through unchanged and is dealt with in StartAp.
        if (requestSsid_.empty()) {
            requestSsid_ = kDefaultSsid;
            requestPassword_ = defaultPassphrase();
        }
        name = requestSsid_;
        passphrase = requestPassword_;
    }
    // The lock has to be released before this call: StartAp takes fieldsMutex_ again through
    // setOpened and setCurrent, and the mutex is not recursive. Both strings go by reference and
    // may come back changed.
    const bool ok = StartAp(name, passphrase);
    {
        // The start may have adopted a running hotspot's values, or emptied them after an error.
        std::lock_guard lock(fieldsMutex_);
        // Written back after a failure too. Texts emptied by a platform error make the next start
        // choose the default network, while a start that merely ran out of polls keeps its
        // request.
        requestSsid_ = name;
        requestPassword_ = passphrase;
        if (ok) {
            ssid_ = name;
            password_ = passphrase;
        }
    }
    return ok;
}

// Fills both texts or, on failure, neither, so the caller's values survive a failed read.
bool ApShare::readCurrentAccount(std::string& name, std::string& passphrase, ITetheringManager& manager) {
    AccessPointConfiguration config;
    if (const CallResult r = manager.currentAccessPointConfiguration(config); !r) {
        OSKO_LOG(2, " hresult_error as : %s", errorText(kAccountError, r).c_str());
        return false;
    }
    name = config.ssid;
    passphrase = config.passphrase;
    return true;
}

bool ApShare::StartAp(std::string& name, std::string& passphrase) {
    const Timings t = timings();
    const auto manager = GetCurrentTetheringManage();
    if (!manager) {
        setOpened(false);
        OSKO_LOG(2, " Failed to open the Ap,maybe computer is not support the AP !");
        return false;
    }

    // Every platform failure below ends the start as a failed one with both texts emptied, so the
    // next start falls back to the default network.
    bool on = false;
    // status carries the first failure through the rest of the method: each later step runs only
    // while it is good, and the block after the polling reports it.
    CallResult status = readTetheringOn(*manager, on);
    if (status && on) {
        // Someone's hotspot is on already: it is used as it is.
        setOpened(true);
        if (!readCurrentAccount(name, passphrase, *manager)) {
            OSKO_LOG(2, " Failed to get AP's account info when AP has already been opened!");
            return false;
        }
        setCurrent(name, passphrase);
        return true;
    }
    // One missing text replaces both: a requested name with an empty passphrase gives way to the
    // name and passphrase the hotspot is configured with, so the two always belong together.
    if (status && (name.empty() || passphrase.empty()) && !readCurrentAccount(name, passphrase, *manager)) {
        OSKO_LOG(2, " Failed to get AP's account info when AP has already been opened!");
        return false;
    }

    AccessPointConfiguration config;
    if (status) status = manager->currentAccessPointConfiguration(config);
    if (status) {
        OSKO_LOG(2, " Start Ap, ssid name is %s", name.c_str());
        // Only the name and passphrase change; the band and the rest stay as the user set them.
        config.ssid = name;
        config.passphrase = passphrase;
        status = manager->configureAccessPoint(config, t.requestTimeout);
    }
    // The start request's own outcome is not looked at: the state decides.
    if (status) status = manager->startTethering(t.requestTimeout);
    // With the default timings this makes up to 100 reads with a 100 ms pause before each but the
    // first, about 9.9 seconds of waiting plus the time the reads take. A failed start request or
    // state read ends the loop through status.
    for (int poll = 0; status && poll < t.startPolls; ++poll) {
        if (poll > 0) sleepFor(t.startPollInterval);
        TetheringState state = TetheringState::Unknown;
        status = manager->operationalState(state);
        if (status && state == TetheringState::On) {
            OSKO_LOG(2, " Successfully open AP!");
            setOpened(true);
            setCurrent(name, passphrase);
            OSKO_LOG(2, " Successfully open AP! ssid_: %s, password_: %s", name.c_str(),
                     osko::logsupport::secret(passphrase));
            return true;
        }
    }
    // Separates a platform error from a hotspot that just did not come on in time; in the second
    // case status is still good and the texts are kept.
    if (!status) {
        name.clear();
        passphrase.clear();
        OSKO_LOG(2, " hresult_error as: %s", errorText(kAccountError, status).c_str());
    }
    OSKO_LOG(2, " Failed to open AP!");
    setOpened(false);
    // Stores empty texts after a platform error, and the attempted network after the polls ran
    // out.
    setCurrent(name, passphrase);
    return false;
}

// ---- stop ----

bool ApShare::stop() {
    OSKO_LOG(2, "Begin to close the AP !");
    // Taken before the manager is fetched, so the hotspot is looked at only after a running start
    // has finished.
    const OperationTurn turn(*this, timings().operationWait);
    if (!turn.taken()) {
        OSKO_LOG(2, "another hotspot operation is still running, the AP is not closed");
        return false;
    }
    const auto manager = GetCurrentTetheringManage();
    if (!manager) {
        setOpened(false);
        return false;
    }
    return StopAp(manager);
}

// Expects the caller to hold the operation turn, as stop() does. True means the hotspot was seen
// to go off, false that it was already off, could not be asked or did not go off.
bool ApShare::StopAp(std::shared_ptr<ITetheringManager> manager) {
    const Timings t = timings();
    OSKO_LOG(2, "Begin to close the AP by inner!");
    if (!manager) {
        setOpened(false);
        OSKO_LOG(2, "Failed to close the AP by inner because pManager == NULL !");
        return false;
    }
    // An unreadable state ends here as well. The hotspot's configuration is not touched on this
    // path.
    if (!isTetheringOn(manager)) {
        setOpened(false);
        OSKO_LOG(2, "It is no need to close the AP by inner because it is not opened!");
        return false;
    }

    CallResult status = manager->stopTethering(t.requestTimeout);
    bool off = false;
    if (status) {
        // With the defaults, a hotspot that stays in transition is given up after 1 s + 120 x 0.5
        // s = 61 seconds of waiting. One that reads On every time adds 1 s per read for the
        // repeated request, which makes 181 seconds.
        sleepFor(t.stopFirstWait);
        for (int read = 0; status && read < t.stopReads; ++read) {
            TetheringState state = TetheringState::Unknown;
            status = manager->operationalState(state);
            if (!status) break;
            // Only InTransition and On keep the loop going.
            if (state != TetheringState::InTransition && state != TetheringState::On) {
                off = true;
                break;
            }
            if (state == TetheringState::On) {
                // It came back on (or never went): ask again.
                status = manager->stopTethering(t.requestTimeout);
                if (!status) break;
                sleepFor(t.stopRepeatWait);
            }
            sleepFor(t.stopReadInterval);
        }
    }
    if (!status) {
        // The temporary text lives until the whole logging call has ended, so the macro may take
        // its c_str().
        AP_CATCH_LOG(errorText("Failed to stop AP:", status));
    } else if (!off) {
        OSKO_LOG(2, "Failed to close the AP by inner: still not off after %d state reads", t.stopReads);
    }
    if (!off) {
        // The hotspot may still be on: its configuration stays, and the stop is not a success.
        setOpened(false);
        OSKO_LOG(2, "End to close the AP by inner!");
        return false;
    }

    // Off: the user's own settings go back.
    std::string userName;
    std::string userPass;
    {
        std::lock_guard lock(fieldsMutex_);
        userName = userSsid_;
        userPass = userPassword_;
    }
    AccessPointConfiguration config;
    // The configuration is read again so that only the name and passphrase are replaced and the
    // band goes back as it stands.
    status = manager->currentAccessPointConfiguration(config);
    if (status) {
        // An empty saved value leaves the current one in place, as when getUserApConfig has not
        // stored anything.
        if (!userName.empty()) config.ssid = userName;
        if (!userPass.empty()) config.passphrase = userPass;
        status = manager->configureAccessPoint(config, t.requestTimeout);
    }
    // A failed restore is only logged: the hotspot is off by now, so the method still returns
    // true.
    if (status) {
        OSKO_LOG(2, "Restore Ap success, ssid: %s \t password: %s", config.ssid.c_str(),
                 osko::logsupport::secret(config.passphrase));
    } else {
        AP_CATCH_LOG(errorText("Failed to stop AP:", status));
    }
    setOpened(false);
    OSKO_LOG(2, "End to close the AP by inner!");
    return true;
}
