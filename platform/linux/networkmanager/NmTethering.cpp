#include "NmTethering.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <sstream>
#include <thread>

#include "AddedLinks.h"
#include "NmNames.h"
#include "SystemFiles.h"
#include "NmWlan.h"
#include "OwnAccessPoint.h"
#include "WpaWifiDirect.h"
#include "platform/access_point_rules.h"
#include "platform/portable_device.h"

namespace platform::networkmanager {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSecuritySetting = "802-11-wireless-security";
constexpr std::size_t kMaxSharedLeaseFile = 256 * 1024;

CallResult failureOf(const BusReply& r, const char* what) {
    const std::string text = std::string(what) + ": " + r.describe();
    if (r.status == BusReply::Status::TimedOut) return CallResult::failure(kErrorTimeout, text);
    if (r.errorName.find("AccessDenied") != std::string::npos ||
        r.errorName.find("PermissionDenied") != std::string::npos ||
        r.errorName.find("NotAuthorized") != std::string::npos) {
        return CallResult::failure(kErrorAccessDenied, text);
    }
    return CallResult::failure(kErrorUnexpected, text);
}

// The time left of a request's wait.
std::chrono::milliseconds leftOf(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// The hotspot's active connections: NetworkManager's active connections of the profile.
struct Activation {
    std::string path;
    std::uint32_t state = 0;
    std::vector<std::string> devices;
};

CallResult ourActivations(BusCalls& calls, std::vector<Activation>& out) {
    out.clear();
    BusReply failure;
    const auto list = calls.get(nm::kService, nm::kPath, nm::kInterface, "ActiveConnections", calls.readBound(), &failure);
    if (!list) return failureOf(failure, "the active connections cannot be read");
    std::map<std::string, sdbus::Variant> holder{{"a", *list}};
    for (const auto& path : pathsOf(holder, "a")) {
        std::map<std::string, sdbus::Variant> active;
        if (!calls.getAll(nm::kService, path, nm::kActive, calls.readBound(), active, &failure)) {
            if (failure.serviceAbsent() || failure.status == BusReply::Status::TimedOut) {
                return failureOf(failure, "an active connection cannot be read");
            }
            continue;  // ended meanwhile
        }
        if (stringOf(active, "Uuid") != NmTethering::kProfileUuid) continue;
        out.push_back(Activation{path, uintOf(active, "State"), pathsOf(active, "Devices")});
    }
    return CallResult::success();
}

// NetworkManager refused a profile because one of its UUID exists (src/core/settings/nm-settings.c).
bool uuidTaken(const BusReply& r) {
    return r.status == BusReply::Status::Failed && r.errorName == "org.freedesktop.NetworkManager.Settings.UuidExists";
}

// The profile's object; empty when NetworkManager has none of this uuid.
CallResult findProfile(BusCalls& calls, std::chrono::milliseconds timeout, std::string& path) {
    path.clear();
    BusReply r = calls.call(nm::kService, nm::kSettingsPath, nm::kSettings, "GetConnectionByUuid", timeout,
                            [](sdbus::MethodCall& m) { m << std::string(NmTethering::kProfileUuid); });
    if (r.ok()) {
        sdbus::ObjectPath p;
        if (!readReply(r, p)) return CallResult::failure(kErrorUnexpected, "the hotspot profile cannot be found");
        path = p;
        return CallResult::success();
    }
    // NetworkManager answers an unknown uuid with an error of its own.
    if (r.serviceAbsent() || r.status != BusReply::Status::Failed || failureOf(r, "").code == kErrorAccessDenied) {
        return failureOf(r, "the hotspot profile cannot be found");
    }
    return CallResult::success();
}

// The prefix of the interface the backend adds on a radio whose station carries the internet
// connection, for the hotspot beside it.
constexpr const char* kAddedLinkPrefix = "hs-";
// How often NetworkManager's device of the added interface is looked at while it is readied.
constexpr std::chrono::milliseconds kAddedDeviceLook{100};

std::string addedLinkName(const std::string& radio) {
    return kAddedLinkPrefix + radio.substr(0, 15 - std::strlen(kAddedLinkPrefix));
}

// Where the hotspot can run: the primary connection and a free Wi-Fi device that can be an access
// point; else, where the internet comes over a Wi-Fi station whose radio can run an access point
// beside it, that radio (the hotspot then runs on an interface added to it).
CallResult findPlace(BusCalls& calls, const RadioLinks& links, HotspotPlace& out) {
    std::map<std::string, sdbus::Variant> manager;
    BusReply failure;
    if (!calls.getAll(nm::kService, nm::kPath, nm::kInterface, calls.readBound(), manager, &failure)) {
        if (failure.status == BusReply::Status::TimedOut) return failureOf(failure, "NetworkManager did not answer");
        return CallResult::failure(kErrorNotFound, "no internet connection profile: " + failure.describe());
    }
    out.primaryConnection = stringOf(manager, "PrimaryConnection");
    if (!nm::isObject(out.primaryConnection)) return CallResult::failure(kErrorNotFound, "no internet connection profile");
    std::vector<std::string> sharing;
    if (auto devices = calls.get(nm::kService, out.primaryConnection, nm::kActive, "Devices", calls.readBound())) {
        std::map<std::string, sdbus::Variant> holder{{"d", *devices}};
        sharing = pathsOf(holder, "d");
    }
    // A managed Wi-Fi device that can carry a WPA-protected access point: its capabilities and interface.
    auto accessPointDevice = [&](const std::string& path, std::uint32_t& capabilities, std::string& interface) {
        std::map<std::string, sdbus::Variant> device;
        if (!calls.getAll(nm::kService, path, nm::kDevice, calls.readBound(), device)) return false;
        if (uintOf(device, "DeviceType") != nm::kDeviceTypeWifi || !boolOf(device, "Managed", true)) return false;
        const auto caps = calls.get(nm::kService, path, nm::kWireless, "WirelessCapabilities", calls.readBound());
        if (!caps || !NmTethering::canCarry(asUint(*caps))) return false;
        capabilities = asUint(*caps);
        interface = stringOf(device, "Interface");
        return true;
    };
    for (const auto& path : pathsOf(manager, "Devices")) {
        if (std::find(sharing.begin(), sharing.end(), path) != sharing.end()) continue;
        if (!accessPointDevice(path, out.capabilities, out.interfaceName)) continue;
        out.device = path;
        std::string error;
        out.radioKnown = !out.interfaceName.empty() && links.facts(out.interfaceName, out.radio, error);
        return CallResult::success();
    }
    std::string why = "no Wi-Fi radio can run it";
    for (const auto& path : sharing) {
        std::string interface;
        if (!accessPointDevice(path, out.capabilities, interface) || interface.empty()) continue;
        std::string error;
        RadioFacts facts;
        if (!links.facts(interface, facts, error)) {
            why = "it comes over the Wi-Fi of " + interface + ", whose radio cannot be asked whether it can run a "
                  "hotspot beside that connection (" + error + ")";
            continue;
        }
        const std::string radio = interface + (facts.phy.empty() ? std::string() : " (" + facts.phy + ")");
        if (!facts.apBesideStation) {
            why = "it comes over the Wi-Fi of " + radio + ", and that radio's driver cannot run a hotspot beside its "
                  "Wi-Fi connection";
            continue;
        }
        out.device.clear();
        out.interfaceName.clear();
        out.stationInterface = interface;
        out.radio = std::move(facts);
        out.radioKnown = true;
        return CallResult::success();
    }
    return CallResult::failure(kErrorNotSupported, "the internet connection cannot be shared over Wi-Fi: " + why);
}

TetheringState stateOf(const std::vector<Activation>& activations) {
    TetheringState state = TetheringState::Off;
    for (const auto& a : activations) {
        if (a.state == nm::kActiveActivated) return TetheringState::On;
        if (a.state == nm::kActiveActivating || a.state == nm::kActiveDeactivating) state = TetheringState::InTransition;
    }
    return state;
}


}  // namespace

// What every manager of the hotspot shares: the bus, the configuration last given, and the hotspot
// as last read. NetworkManager's signals (and its coming and going) make the backend read again on
// its own thread where the hotspot can run and whether it runs; the questions of the service's
// command API (is there a hotspot, is it on) answer from that reading at once, so a
// NetworkManager that hangs holds up none of them. The requests (configure, start, stop) call it.
struct HotspotCore {
    std::shared_ptr<BusCalls> calls;
    std::filesystem::path leasesFolder;
    std::filesystem::path netClass;
    std::shared_ptr<AddedLinkRecord> record;  // of the interface added beside a station (the service's only)
    RadioLinks links;                         // the added interface recorded
    std::mutex mutex;
    std::string addedLink;  // the interface added beside a station while it exists (under mutex)
    int starting = 0;       // starts under way (under mutex)
    // Held while a reading removes an interface of a hotspot that ended, and while a start
    // begins: a start never finds an interface that is about to go.
    std::mutex linkMutex;
    std::optional<AccessPointConfiguration> lastConfiguration;  // of this run

    // ---- the access point of its own, where NetworkManager does not manage the added interface ----
    std::atomic<bool> ending{false};     // the service stops: the waits of a start give up
    std::optional<OwnAccessPoint> own;   // set at construction
    std::unique_ptr<GroupDhcp> dhcp;     // its DHCP server
    // Held while that access point starts or ends, so that an end never races its start.
    std::mutex ownMutex;
    std::string ownPath;  // wpa_supplicant's interface while that access point runs (under mutex)

    bool ownRunning() {
        std::lock_guard lock(mutex);
        return !ownPath.empty();
    }
    // Ends that access point (only the one of `only` when given): wpa_supplicant's interface and
    // the DHCP server go; true when one ran. The added interface is the caller's to remove.
    bool endOwn(const std::string& only = {}) {
        std::lock_guard guard(ownMutex);
        std::string path;
        {
            std::lock_guard lock(mutex);
            if (ownPath.empty() || (!only.empty() && only != ownPath)) return false;
            path.swap(ownPath);
        }
        dhcp->stop();
        own->drop(path, {});
        return true;
    }
    // Whether wpa_supplicant still runs that access point; one that cannot say now counts as up.
    bool ownUp(const std::string& path) {
        BusReply failure;
        const auto state = calls->get(wpa::kService, path, wpa::kIface, "State", calls->readBound(), &failure);
        if (!state) return failure.status == BusReply::Status::TimedOut;
        const std::string s = asString(*state);
        return s != "disconnected" && s != "inactive" && s != "interface_disabled";
    }

    // ---- the reading (under mutex) ----
    std::condition_variable read;
    bool haveReading = false;
    CallResult placeResult = CallResult::failure(kErrorNotFound, "no internet connection profile");
    CallResult activationsResult = CallResult::success();
    std::vector<Activation> activations;
    std::uint64_t readings = 0;  // counts the readings taken
    // The readings of the activations run side by side: the backend's on its thread, and a
    // request's own right after it (a start's, a stop's). Each takes a number as it begins, and the
    // one stored is the one begun last: a reading begun before the request's (the hotspot still
    // as it was) that comes to store after it would otherwise put the hotspot back as it was,
    // until NetworkManager next says something.
    std::uint64_t activationsBegun = 0;   // the last number taken
    std::uint64_t activationsStored = 0;  // the number of the reading in activations

    // The number of a reading of the activations that begins now.
    std::uint64_t beginActivations() {
        std::lock_guard lock(mutex);
        return ++activationsBegun;
    }
    // With mutex held: whether the reading of that number is newer than the one stored, which it
    // then replaces.
    bool newerActivations(std::uint64_t begun) {
        if (begun <= activationsStored) return false;
        activationsStored = begun;
        return true;
    }
    std::atomic<bool> refreshPending{false};
    std::unique_ptr<CallbackThread> thread;
    std::vector<dbus::SystemBus::Registration> watches;  // removed before the thread stops
    std::unique_ptr<dbus::ReadAgain> readAgain;          // stopped before the thread
    std::function<void()> readingHookForTests;           // (under mutex) see setReadingHookForTests

    void requestRefresh() {
        if (!thread || refreshPending.exchange(true)) return;
        if (!thread->post([this] { refresh(); })) refreshPending.store(false);
    }
    void refresh() {
        refreshPending.store(false);
        std::string ownNow;
        {
            std::lock_guard lock(mutex);
            ownNow = ownPath;
        }
        // An access point of its own that wpa_supplicant dropped or that went down ends as at a stop.
        if (!ownNow.empty() && !ownUp(ownNow) && endOwn(ownNow)) {
            if (links.log) links.log("hotspot: the access point on " + addedLinkNameNow() + " ended");
            dropEndedLink();
        }
        HotspotPlace place;
        const CallResult placed = findPlace(*calls, links, place);
        std::vector<Activation> now;
        const std::uint64_t begun = beginActivations();
        const CallResult active = ourActivations(*calls, now);
        // A NetworkManager that is there but does not answer tells nothing new; it is read again.
        const bool unanswered = placed.code == kErrorTimeout || active.code == kErrorTimeout;
        if (readAgain) {
            if (unanswered) {
                readAgain->failed();
            } else {
                readAgain->reset();
            }
        }
        readingHeldForTests();
        bool ended = false;
        {
            std::lock_guard lock(mutex);
            if (unanswered && haveReading) return;
            haveReading = true;
            ++readings;
            placeResult = placed;
            // A request's reading begun after this one was stored meanwhile: it stays. What
            // NetworkManager said since is read again (the request asked for a reading after its
            // own, and each signal since this one began asks for another).
            if (newerActivations(begun)) {
                activationsResult = active;
                ended = active && stateOf(now) == TetheringState::Off;
                activations = std::move(now);
            }
        }
        read.notify_all();
        if (ended) dropEndedLink();
    }
    void readingHeldForTests() {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            hook = readingHookForTests;
        }
        if (hook) hook();
    }
    // A hotspot beside a station that ended by itself (NetworkManager gave it up, someone else
    // stopped it): its interface goes as at a stop, unless a start is under way.
    void dropEndedLink() {
        std::lock_guard guard(linkMutex);
        {
            std::lock_guard lock(mutex);
            if (starting != 0 || addedLink.empty() || !ownPath.empty()) return;
        }
        removeAddedLink();
    }
    // The activations just read by a request (its reading numbered begun): the questions right
    // after it see them, unless a reading begun later was stored meanwhile; the reading after it
    // asked for here follows.
    void tookActivations(std::uint64_t begun, const std::vector<Activation>& now) {
        {
            std::lock_guard lock(mutex);
            if (newerActivations(begun)) {
                activations = now;
                activationsResult = CallResult::success();
            }
        }
        requestRefresh();
    }
    // Waits for the first reading (bounded); false without one.
    bool reading(std::unique_lock<std::mutex>& lock) {
        return read.wait_for(lock, kFirstReadingWait, [this] { return haveReading; });
    }
    // Waits at most `bound` for a reading after `seen` (NetworkManager said something).
    void nextReading(std::uint64_t seen, std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex);
        read.wait_for(lock, bound, [&] { return readings != seen; });
    }
    std::uint64_t readingCount() {
        std::lock_guard lock(mutex);
        return readings;
    }
    static constexpr std::chrono::milliseconds kFirstReadingWait{5000};

    std::string addedLinkNameNow() {
        std::lock_guard lock(mutex);
        return addedLink;
    }
    // The added interface goes (the hotspot stopped, its start failed, the backend ends); a removal
    // under way elsewhere is waited for, so that it is gone when this returns.
    void dropAddedLink() {
        std::lock_guard guard(linkMutex);
        removeAddedLink();
    }
    // With linkMutex held.
    void removeAddedLink() {
        std::string name;
        {
            std::lock_guard lock(mutex);
            name.swap(addedLink);
        }
        if (!name.empty()) links.remove(name);
    }
    // The interface a killed run of the service added and recorded; no other.
    void dropLeftovers() { removeLeftover(links, *record, "hotspot"); }
};

namespace {

bool isInterfaceName(const std::string& name) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == '.';
    });
}

class NmHotspotManager final : public ITetheringManager {
public:
    explicit NmHotspotManager(std::shared_ptr<HotspotCore> core) : core_(std::move(core)) {}

    // The bound of one reading call.
    std::chrono::milliseconds readBound() const { return core_->calls->readBound(); }

    CallResult operationalState(TetheringState& out) override {
        std::unique_lock lock(core_->mutex);
        if (!core_->ownPath.empty()) {
            out = TetheringState::On;
            return CallResult::success();
        }
        if (!core_->reading(lock)) return CallResult::failure(kErrorTimeout, "NetworkManager did not answer");
        if (!core_->activationsResult) return core_->activationsResult;
        out = stateOf(core_->activations);
        return CallResult::success();
    }

    CallResult clientCount(int& out) override {
        if (core_->ownRunning()) {
            const std::string ifname = core_->addedLinkNameNow();
            if (stationCount(ifname, out)) return CallResult::success();
            if (leaseCount(core_->dhcp->leaseFile(ifname), out)) return CallResult::success();
            return CallResult::failure(kErrorUnexpected, "the hotspot's clients cannot be counted");
        }
        std::vector<Activation> activations;
        if (CallResult r = ourActivations(*core_->calls, activations); !r) return r;
        out = 0;
        const auto on = std::find_if(activations.begin(), activations.end(),
                                     [](const Activation& a) { return a.state == nm::kActiveActivated; });
        if (on == activations.end() || on->devices.empty()) return CallResult::success();
        const auto name = core_->calls->get(nm::kService, on->devices.front(), nm::kDevice, "Interface", readBound());
        const std::string ifname = name ? asString(*name) : std::string();
        if (!isInterfaceName(ifname)) return CallResult::failure(kErrorUnexpected, "the hotspot's interface is unknown");
        if (stationCount(ifname, out)) return CallResult::success();
        if (leaseCount(core_->leasesFolder / ("dnsmasq-" + ifname + ".leases"), out)) return CallResult::success();
        return CallResult::failure(kErrorUnexpected, "the hotspot's clients cannot be counted");
    }

    CallResult currentAccessPointConfiguration(AccessPointConfiguration& out) override {
        std::string profile;
        if (CallResult r = findProfile(*core_->calls, readBound(), profile); !r) return r;
        std::optional<AccessPointConfiguration> last;
        {
            std::lock_guard lock(core_->mutex);
            last = core_->lastConfiguration;
        }
        if (profile.empty()) {
            // No profile yet: nothing is configured (or the profile was deleted after this run
            // configured it, and the next start makes it again from that configuration).
            out = last.value_or(AccessPointConfiguration{});
            return CallResult::success();
        }
        BusReply r = core_->calls->call(nm::kService, profile, nm::kConnection, "GetSettings", readBound());
        if (!r.ok()) return failureOf(r, "the hotspot profile cannot be read");
        ConnectionSettings settings;
        if (!readReply(r, settings)) return CallResult::failure(kErrorUnexpected, "the hotspot profile cannot be read");
        AccessPointConfiguration config = NmTethering::configurationOf(settings);
        config.passphrase = secretOf(profile);
        if (config.passphrase.empty() && last && last->ssid == config.ssid) config.passphrase = last->passphrase;
        out = std::move(config);
        return CallResult::success();
    }

    CallResult configureAccessPoint(const AccessPointConfiguration& config, std::chrono::milliseconds timeout) override {
        if (!NmTethering::acceptable(config)) return CallResult::failure(kErrorInvalidArgument, "The parameter is incorrect.");
        const auto deadline = Clock::now() + timeout;
        HotspotPlace place;
        if (CallResult r = findPlace(*core_->calls, core_->links, place); !r) return r;
        std::string profile;
        if (CallResult r = findProfile(*core_->calls, std::min(leftOf(deadline), readBound()), profile); !r) return r;
        const ConnectionSettings settings =
            NmTethering::settingsFor(config, place.capabilities, channelFor(config, place, true).frequency);
        BusReply r;
        if (profile.empty()) {
            r = core_->calls->call(nm::kService, nm::kSettingsPath, nm::kSettings, "AddConnection", leftOf(deadline),
                                   [&](sdbus::MethodCall& m) { m << settings; });
            // NetworkManager keeps one profile of a UUID: one made since it was looked for (another
            // start of the hotspot, another run) takes the settings instead.
            if (uuidTaken(r) && findProfile(*core_->calls, std::min(leftOf(deadline), readBound()), profile) &&
                !profile.empty()) {
                r = core_->calls->call(nm::kService, profile, nm::kConnection, "Update", leftOf(deadline),
                                       [&](sdbus::MethodCall& m) { m << settings; });
            }
        } else {
            r = core_->calls->call(nm::kService, profile, nm::kConnection, "Update", leftOf(deadline),
                                   [&](sdbus::MethodCall& m) { m << settings; });
        }
        if (!r.ok()) return failureOf(r, "the hotspot profile cannot be saved");
        std::lock_guard lock(core_->mutex);
        core_->lastConfiguration = config;
        return CallResult::success();
    }

    CallResult startTethering(std::chrono::milliseconds timeout) override {
        const auto deadline = Clock::now() + timeout;
        if (core_->ownRunning()) return CallResult::success();
        std::vector<Activation> activations;
        if (CallResult r = ourActivations(*core_->calls, activations); !r) return r;
        // A hotspot that is on or on its way stays as it is.
        for (const auto& a : activations) {
            if (a.state == nm::kActiveActivated) return CallResult::success();
            if (a.state == nm::kActiveActivating) return settle(a.path, deadline);
        }
        CallResult started = startHere(deadline);
        // The reading after the start: an interface added for a hotspot that came to nothing goes.
        core_->requestRefresh();
        return started;
    }

    CallResult startHere(Clock::time_point deadline) {
        // The readings leave the interface added for this start alone meanwhile.
        struct Starting {
            HotspotCore& core;
            explicit Starting(HotspotCore& c) : core(c) {
                std::lock_guard guard(core.linkMutex);
                std::lock_guard lock(core.mutex);
                ++core.starting;
            }
            ~Starting() {
                std::lock_guard lock(core.mutex);
                --core.starting;
            }
        } starting(*core_);
        HotspotPlace place;
        if (CallResult r = findPlace(*core_->calls, core_->links, place); !r) return r;
        if (const std::string why = channelRefused(place); !why.empty()) {
            if (core_->links.log) core_->links.log("hotspot: " + why);
            return CallResult::failure(kErrorNotSupported, "the hotspot cannot start: " + why);
        }
        if (place.device.empty()) {
            bool unmanaged = false;
            if (CallResult r = addBesideStation(place, deadline, unmanaged); !r) {
                if (unmanaged) r = startOwn(place, deadline, r);
                if (!r) core_->dropAddedLink();
                return r;
            }
        }
        CallResult started = start(place, deadline);
        if (!started) core_->dropAddedLink();
        return started;
    }

    CallResult start(const HotspotPlace& place, Clock::time_point deadline) {
        std::string profile;
        if (CallResult r = findProfile(*core_->calls, std::min(leftOf(deadline), readBound()), profile); !r) return r;
        std::optional<AccessPointConfiguration> last;
        {
            std::lock_guard lock(core_->mutex);
            last = core_->lastConfiguration;
        }
        if (!profile.empty()) {
            if (CallResult r = onTheChosenChannel(profile, place, deadline); !r) return r;
        }
        BusReply reply;
        if (!profile.empty()) {
            reply = core_->calls->call(nm::kService, nm::kPath, nm::kInterface, "ActivateConnection", leftOf(deadline),
                                       [&](sdbus::MethodCall& m) {
                                           m << sdbus::ObjectPath(profile) << sdbus::ObjectPath(place.device)
                                             << sdbus::ObjectPath("/");
                                       });
        } else {
            if (!last) return CallResult::failure(kErrorNotFound, "the hotspot has no configuration");
            const ConnectionSettings settings =
                NmTethering::settingsFor(*last, place.capabilities, channelFor(*last, place, true).frequency);
            reply = core_->calls->call(nm::kService, nm::kPath, nm::kInterface, "AddAndActivateConnection",
                                       leftOf(deadline), [&](sdbus::MethodCall& m) {
                                           m << settings << sdbus::ObjectPath(place.device) << sdbus::ObjectPath("/");
                                       });
            // The profile was made again meanwhile (NetworkManager keeps one of a UUID): that one starts.
            if (uuidTaken(reply) && findProfile(*core_->calls, std::min(leftOf(deadline), readBound()), profile) &&
                !profile.empty()) {
                reply = core_->calls->call(nm::kService, nm::kPath, nm::kInterface, "ActivateConnection",
                                           leftOf(deadline), [&](sdbus::MethodCall& m) {
                                               m << sdbus::ObjectPath(profile) << sdbus::ObjectPath(place.device)
                                                 << sdbus::ObjectPath("/");
                                           });
            }
        }
        if (!reply.ok()) return failureOf(reply, "the hotspot cannot be started");
        sdbus::ObjectPath active;
        try {
            if (!profile.empty()) {
                reply.reply >> active;
            } else {
                sdbus::ObjectPath made;
                reply.reply >> made >> active;
            }
        } catch (const sdbus::Error&) {
            return CallResult::failure(kErrorUnexpected, "NetworkManager's answer to the hotspot's start cannot be read");
        }
        return settle(active, deadline);
    }

    CallResult stopTethering(std::chrono::milliseconds timeout) override {
        const auto deadline = Clock::now() + timeout;
        if (core_->endOwn()) {
            core_->dropAddedLink();
            core_->requestRefresh();
            return CallResult::success();
        }
        std::vector<Activation> activations;
        if (CallResult r = ourActivations(*core_->calls, activations); !r) return r;
        for (const auto& a : activations) {
            if (a.state != nm::kActiveActivated && a.state != nm::kActiveActivating) continue;
            BusReply reply = core_->calls->call(nm::kService, nm::kPath, nm::kInterface, "DeactivateConnection",
                                                leftOf(deadline),
                                                [&](sdbus::MethodCall& m) { m << sdbus::ObjectPath(a.path); });
            // An activation that ended meanwhile is as good as stopped.
            if (!reply.ok() && (reply.serviceAbsent() || reply.status == BusReply::Status::TimedOut)) {
                return failureOf(reply, "the hotspot cannot be stopped");
            }
        }
        core_->dropAddedLink();
        settled(deadline);
        return CallResult::success();
    }

private:
    // The channel for a configuration where the access point runs; tell: the log hears a choice
    // other than the one asked for. A radio the start refuses (channelRefused) gets the band's own
    // channel in the profile.
    ChannelChoice channelFor(const AccessPointConfiguration& config, const HotspotPlace& place, bool tell) {
        const bool five = NmTethering::wantsFiveGigahertz(config, place.capabilities);
        const ChannelChoice fixed{frequencyOfChannel(five ? NmTethering::kChannel5Ghz : NmTethering::kChannel2Ghz), {}, {}};
        if (!place.radioKnown) return fixed;
        ChannelChoice choice = accessPointChannel(five, place.radio, radioOf(place));
        if (!choice.refused.empty()) return fixed;
        if (tell && !choice.fellBack.empty() && core_->links.log) core_->links.log("hotspot: " + choice.fellBack);
        return choice;
    }
    static std::string radioOf(const HotspotPlace& place) {
        return place.stationInterface.empty() ? place.interfaceName : place.stationInterface;
    }
    // Why the radio can run no access point now, whatever the band asked for: a station of a radio
    // that runs one channel at a time on a channel where none may start. Empty when it can.
    static std::string channelRefused(const HotspotPlace& place) {
        return place.radioKnown ? accessPointChannel(false, place.radio, radioOf(place)).refused : std::string();
    }

    // The profile asks for the channel chosen for the radio now (another radio, a station that
    // moved, a country set since it was configured): its band and channel are set again, the
    // rest as it is, the passphrase included.
    CallResult onTheChosenChannel(const std::string& profile, const HotspotPlace& place, Clock::time_point deadline) {
        BusReply r = core_->calls->call(nm::kService, profile, nm::kConnection, "GetSettings",
                                        std::min(leftOf(deadline), readBound()));
        ConnectionSettings settings;
        if (!readReply(r, settings)) return failureOf(r, "the hotspot profile cannot be read");
        AccessPointConfiguration config = NmTethering::configurationOf(settings);
        const ConnectionSettings wanted =
            NmTethering::settingsFor(config, place.capabilities, channelFor(config, place, true).frequency);
        auto& wifi = settings["802-11-wireless"];
        const auto& want = wanted.at("802-11-wireless");
        if (stringOf(wifi, "band") == stringOf(want, "band") && uintOf(wifi, "channel") == uintOf(want, "channel")) {
            return CallResult::success();
        }
        wifi["band"] = want.at("band");
        wifi["channel"] = want.at("channel");
        const std::string passphrase = secretOf(profile);
        if (!passphrase.empty()) settings[kSecuritySetting]["psk"] = sdbus::Variant(passphrase);
        r = core_->calls->call(nm::kService, profile, nm::kConnection, "Update", leftOf(deadline),
                               [&](sdbus::MethodCall& m) { m << settings; });
        return r.ok() ? CallResult::success() : failureOf(r, "the hotspot profile cannot be saved");
    }

    // The interface beside the station that carries the internet connection: added to its radio,
    // made a device by NetworkManager, which manages it; place then names it.
    // unmanaged: set when the interface is there but NetworkManager did not manage it in time.
    CallResult addBesideStation(HotspotPlace& place, Clock::time_point deadline, bool& unmanaged) {
        const std::string name = addedLinkName(place.stationInterface);
        const auto address = NmTethering::addedAddress(kernelAddress(core_->netClass, place.stationInterface));
        // One this backend added and still holds, or one a killed run of the service left, goes first.
        core_->dropAddedLink();
        core_->dropLeftovers();
        std::string error;
        if (!core_->links.add(place.stationInterface, name, address, error)) {
            return CallResult::failure(kErrorNotSupported, "the hotspot cannot run beside the Wi-Fi connection of " +
                                                               place.stationInterface + ": " + error);
        }
        {
            std::lock_guard lock(core_->mutex);
            core_->addedLink = name;
        }
        // Half the wait at most: the other half is left for the access point of its own.
        const auto ready = Clock::now() + std::min(NmTethering::kAddedDeviceReady, leftOf(deadline) / 2);
        std::string device;
        for (;;) {
            BusReply r = core_->calls->call(nm::kService, nm::kPath, nm::kInterface, "GetDeviceByIpIface",
                                            std::max(std::chrono::milliseconds(1), std::min(leftOf(ready), readBound())),
                                            [&](sdbus::MethodCall& m) { m << name; });
            // The service's stop, or NetworkManager gone, ends the wait.
            if (r.status == BusReply::Status::Cancelled || r.serviceAbsent()) {
                return failureOf(r, "the hotspot's interface cannot be waited for");
            }
            sdbus::ObjectPath path;
            if (device.empty() && readReply(r, path)) device = path;
            if (!device.empty()) {
                std::map<std::string, sdbus::Variant> props;
                if (core_->calls->getAll(nm::kService, device, nm::kDevice, readBound(), props) &&
                    boolOf(props, "Managed", true) && uintOf(props, "State") >= nm::kDeviceDisconnected) {
                    break;
                }
            }
            if (leftOf(ready) <= kAddedDeviceLook) {
                unmanaged = true;
                return CallResult::failure(kErrorNotSupported, "the hotspot cannot run beside the Wi-Fi connection of " +
                                                                   place.stationInterface + ": NetworkManager does not "
                                                                   "manage the interface " + name + " added for it");
            }
            std::this_thread::sleep_for(kAddedDeviceLook);
        }
        place.device = device;
        place.interfaceName = name;
        const auto caps = core_->calls->get(nm::kService, device, nm::kWireless, "WirelessCapabilities", readBound());
        if (caps && NmTethering::canCarry(asUint(*caps))) place.capabilities = asUint(*caps);
        return CallResult::success();
    }

    // The hotspot on the added interface NetworkManager did not manage (place names the station):
    // wpa_supplicant's access point with the configured SSID and passphrase on the station's
    // channel, and DHCP of its own there. notManaged: why NetworkManager's way failed.
    CallResult startOwn(const HotspotPlace& place, Clock::time_point deadline, const CallResult& notManaged) {
        const std::string name = addedLinkName(place.stationInterface);
        auto refused = [&](const std::string& why) {
            return CallResult::failure(notManaged.code, notManaged.message + ", and wpa_supplicant cannot run it there: " + why);
        };
        AccessPointConfiguration config;
        if (CallResult r = currentAccessPointConfiguration(config); !r) return refused(r.message);
        if (!NmTethering::acceptable(config)) return refused("the hotspot has no configuration");
        const std::uint32_t frequency = channelFor(config, place, true).frequency;
        std::lock_guard guard(core_->ownMutex);
        std::string path, why;
        const auto upBound = std::max(std::chrono::milliseconds(0), std::min(OwnAccessPoint::kAccessPointUp, leftOf(deadline)));
        // NetworkManager has had its wait: a device it shows for the interface now is told to let go.
        const bool up = core_->own->releaseFromNetworkManager(name, std::chrono::milliseconds(0), why) &&
                        core_->own->start(name, config.ssid, config.passphrase, frequency, upBound, path, why) &&
                        core_->dhcp->start(name, why);
        if (!up || core_->ending) {
            core_->dhcp->stop();
            core_->own->drop(path, {});
            return refused(up ? std::string("the service stops") : why);
        }
        {
            std::lock_guard lock(core_->mutex);
            core_->ownPath = path;
        }
        if (core_->links.log) {
            core_->links.log("hotspot: NetworkManager does not manage " + name + "; wpa_supplicant runs the hotspot there");
        }
        return CallResult::success();
    }

    // NetworkManager answers an activation at once and brings the access point up later, or gives
    // up (a channel the regulatory domain forbids, the supplicant timing out: 25 s and more). The
    // start completes once the activation is activated or has ended (NetworkManager removes an
    // ended one); what it reached, the state tells. Its signals wake the wait; between them it
    // looks again every kSettleLook. Past the deadline the start fails with the time-out; the
    // service's stop ends the calls and so the wait.
    CallResult settle(const std::string& active, Clock::time_point deadline) {
        for (;;) {
            const std::uint64_t seen = core_->readingCount();
            BusReply failure;
            const auto left = leftOf(deadline);
            if (left <= std::chrono::milliseconds(0)) {
                return CallResult::failure(kErrorTimeout, "the hotspot did not come up in time");
            }
            const auto state = core_->calls->get(nm::kService, active, nm::kActive, "State", std::min(left, readBound()),
                                                 &failure);
            if (state) {
                const std::uint32_t s = asUint(*state);
                if (s == nm::kActiveActivated || s == nm::kActiveDeactivating || s == nm::kActiveDeactivated) break;
            } else if (failure.status == BusReply::Status::TimedOut) {
                // NetworkManager busy bringing the access point up answers late: looked at again
                // within the caller's wait.
            } else if (failure.status != BusReply::Status::Failed || failure.serviceAbsent() ||
                       failureOf(failure, "").code == kErrorAccessDenied) {
                return failureOf(failure, "the hotspot's activation cannot be read");
            } else {
                break;  // the activation object is gone: it ended
            }
            core_->nextReading(seen, std::min(leftOf(deadline), kSettleLook));
        }
        settled(deadline);
        return CallResult::success();
    }
    static constexpr std::chrono::milliseconds kSettleLook{250};

    // After a request: its activations as they are now, for the questions right after it.
    void settled(Clock::time_point deadline) {
        std::vector<Activation> now;
        const auto left = std::min(leftOf(deadline), readBound());
        if (left <= std::chrono::milliseconds(0)) return;
        const std::uint64_t begun = core_->beginActivations();
        if (ourActivations(*core_->calls, now)) core_->tookActivations(begun, now);
    }

    // The profile's passphrase as NetworkManager hands it out to root (GetSecrets of the security
    // setting); empty when it does not. GetSettings never carries secrets.
    std::string secretOf(const std::string& profile) {
        BusReply r = core_->calls->call(nm::kService, profile, nm::kConnection, "GetSecrets", readBound(),
                                        [](sdbus::MethodCall& m) { m << std::string(kSecuritySetting); });
        ConnectionSettings secrets;
        if (!readReply(r, secrets)) return {};
        const auto security = secrets.find(kSecuritySetting);
        return security == secrets.end() ? std::string() : stringOf(security->second, "psk");
    }

    bool stationCount(const std::string& ifname, int& out) {
        BusReply r = core_->calls->call(wpa::kService, wpa::kPath, wpa::kInterface, "GetInterface", readBound(),
                                        [&](sdbus::MethodCall& m) { m << ifname; });
        sdbus::ObjectPath path;
        if (!readReply(r, path)) return false;
        const auto stations = core_->calls->get(wpa::kService, path, wpa::kIface, "Stations", readBound());
        if (!stations || !stations->containsValueOfType<std::vector<sdbus::ObjectPath>>()) return false;
        out = static_cast<int>(stations->get<std::vector<sdbus::ObjectPath>>().size());
        return true;
    }

    bool leaseCount(const std::filesystem::path& file, int& out) {
        std::string text;
        if (!readSystemFile(file, kMaxSharedLeaseFile, text)) return false;
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        out = unexpiredLeases(text, now);
        return true;
    }

    std::shared_ptr<HotspotCore> core_;
};

}  // namespace

int unexpiredLeases(const std::string& text, long long nowSeconds) {
    int count = 0;
    for (const auto& lease : dnsmasqLeases(text)) {
        if (lease.expiry == 0 || lease.expiry > nowSeconds) ++count;
    }
    return count;
}

NmTethering::NmTethering(std::shared_ptr<BusCalls> calls, std::filesystem::path leasesFolder, RadioLinks links,
                         std::filesystem::path netClass, GroupDhcp::Options dhcp)
    : core_(std::make_shared<HotspotCore>()) {
    core_->calls = std::move(calls);
    core_->leasesFolder = std::move(leasesFolder);
    core_->netClass = std::move(netClass);
    core_->record = std::make_shared<AddedLinkRecord>(links.stateFolder, "hotspot-interface", core_->netClass);
    core_->links = recordedLinks(withKernelDefaults(std::move(links)), core_->record, "hotspot");
    core_->own.emplace(core_->calls, core_->links, core_->ending);
    dhcp.network = kOwnNetwork;
    core_->dhcp = std::make_unique<GroupDhcp>(std::move(dhcp));
    if (!core_->calls->hasBus()) {
        core_->haveReading = true;
        return;
    }
    core_->thread = std::make_unique<CallbackThread>(8);
    HotspotCore* core = core_.get();
    core_->readAgain = std::make_unique<dbus::ReadAgain>(std::chrono::milliseconds(500), std::chrono::milliseconds(8000),
                                                          [core] { core->requestRefresh(); });
    core_->thread->post([core] { core->dropLeftovers(); });
    const std::string from = std::string("type='signal',sender='") + nm::kService + "',";
    const std::string changed = from + "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',arg0='";
    // The primary connection, the devices and their capabilities, the active connections and
    // their states; NetworkManager's own signals of older releases.
    for (const std::string& rule : {changed + nm::kInterface + "'", changed + nm::kDevice + "'",
                                    changed + nm::kWireless + "'", changed + nm::kActive + "'",
                                    from + "interface='" + nm::kInterface + "'",
                                    from + "interface='" + nm::kDevice + "',member='StateChanged'"}) {
        if (auto r = core_->calls->subscribe(nm::kService, rule, [core](sdbus::Message&) { core->requestRefresh(); })) {
            core_->watches.push_back(std::move(r));
        }
    }
    if (auto r = core_->calls->watchOwner(nm::kService, [core](const std::string&) { core->requestRefresh(); })) {
        core_->watches.push_back(std::move(r));
    }
    // An access point of its own: wpa_supplicant dropping its interface, the interface's state, and
    // wpa_supplicant going.
    const std::string wpaFrom = std::string("type='signal',sender='") + wpa::kService + "',";
    auto ownNews = [core](sdbus::Message&) {
        if (core->ownRunning()) core->requestRefresh();
    };
    for (const std::string& rule : {wpaFrom + "interface='" + wpa::kInterface + "',member='InterfaceRemoved'",
                                    wpaFrom + "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                                              "arg0='" + wpa::kIface + "'"}) {
        if (auto r = core_->calls->subscribe(wpa::kService, rule, ownNews)) core_->watches.push_back(std::move(r));
    }
    if (auto r = core_->calls->watchOwner(wpa::kService, [core](const std::string&) {
            if (core->ownRunning()) core->requestRefresh();
        })) {
        core_->watches.push_back(std::move(r));
    }
    // The service's stop: an access point of its own ends while the bus still carries the stop's
    // own calls (wpa_supplicant would keep its interface otherwise).
    if (dbus::SystemBus* bus = core_->calls->bus()) {
        const std::weak_ptr<HotspotCore> weak = core_;
        core_->watches.push_back(bus->onStop([weak] {
            auto c = weak.lock();
            if (!c) return;
            c->ending = true;
            if (c->endOwn()) c->dropAddedLink();
        }));
    }
    core_->requestRefresh();
}

NmTethering::~NmTethering() {
    // Nothing reads for the core once its watches and thread are gone; managers still held answer
    // from the last reading and call as before.
    core_->ending = true;
    core_->watches.clear();
    if (core_->readAgain) core_->readAgain->stop();
    if (core_->thread) core_->thread->stop();
    // The service stops: the hotspot's access point of its own and the interface added for the
    // hotspot go with it.
    core_->endOwn();
    core_->dropAddedLink();
}

CallResult NmTethering::managerForInternetConnection(std::shared_ptr<ITetheringManager>& out) {
    {
        std::unique_lock lock(core_->mutex);
        if (!core_->reading(lock)) return CallResult::failure(kErrorTimeout, "NetworkManager did not answer");
        if (!core_->placeResult) return core_->placeResult;
    }
    out = std::make_shared<NmHotspotManager>(core_);
    return CallResult::success();
}

void NmTethering::setReadingHookForTests(std::function<void()> hook) {
    std::lock_guard lock(core_->mutex);
    core_->readingHookForTests = std::move(hook);
}

bool NmTethering::acceptable(const AccessPointConfiguration& config) {
    return isAccessPointName(config.ssid) && isAccessPointPassphrase(config.passphrase) &&
           config.band != TetheringBand::SixGigahertz;
}

bool NmTethering::canCarry(std::uint32_t capabilities) {
    const bool protocol = (capabilities & (nm::kWifiCapabilityRsn | nm::kWifiCapabilityWpa)) != 0;
    const bool cipher = (capabilities & (nm::kWifiCapabilityCcmp | nm::kWifiCapabilityTkip)) != 0;
    return (capabilities & nm::kWifiCapabilityAp) != 0 && protocol && cipher;
}

bool NmTethering::wantsFiveGigahertz(const AccessPointConfiguration& config, std::uint32_t capabilities) {
    // The bands are known only where the device says so (FrequencyValid).
    const bool bandsKnown = (capabilities & nm::kWifiCapabilityFrequencyValid) != 0;
    const bool has5 = bandsKnown && (capabilities & nm::kWifiCapability5Ghz) != 0;
    const bool only5 = has5 && (capabilities & nm::kWifiCapability2Ghz) == 0;
    return only5 || (config.band == TetheringBand::FiveGigahertz && has5);
}

std::array<std::uint8_t, 6> NmTethering::addedAddress(const std::vector<std::uint8_t>& station) {
    std::array<std::uint8_t, 6> a{0x02, 0x48, 0x42, 0x00, 0x00, 0x01};
    if (station.size() == a.size()) std::copy(station.begin(), station.end(), a.begin());
    // Locally administered and unicast; the bit above flipped, so never the station's own (which
    // may be locally administered already).
    a[0] = static_cast<std::uint8_t>(((a[0] | 0x02) & 0xFE) ^ 0x04);
    return a;
}

ConnectionSettings NmTethering::settingsFor(const AccessPointConfiguration& config, std::uint32_t capabilities) {
    return settingsFor(config, capabilities,
                       frequencyOfChannel(wantsFiveGigahertz(config, capabilities) ? kChannel5Ghz : kChannel2Ghz));
}

ConnectionSettings NmTethering::settingsFor(const AccessPointConfiguration& config, std::uint32_t capabilities,
                                            std::uint32_t frequency) {
    ConnectionSettings s;
    s["connection"]["id"] = sdbus::Variant(std::string(kProfileName));
    s["connection"]["uuid"] = sdbus::Variant(std::string(kProfileUuid));
    s["connection"]["type"] = sdbus::Variant(std::string("802-11-wireless"));
    s["connection"]["autoconnect"] = sdbus::Variant(false);
    s["802-11-wireless"]["ssid"] = sdbus::Variant(std::vector<std::uint8_t>(config.ssid.begin(), config.ssid.end()));
    s["802-11-wireless"]["mode"] = sdbus::Variant(std::string("ap"));
    const bool five = isFiveGigahertz(frequency);
    s["802-11-wireless"]["band"] = sdbus::Variant(std::string(five ? "a" : "bg"));
    s["802-11-wireless"]["channel"] = sdbus::Variant(channelOfFrequency(frequency));
    auto& security = s[kSecuritySetting];
    const bool rsn = (capabilities & nm::kWifiCapabilityRsn) != 0;
    const std::string cipher = (capabilities & nm::kWifiCapabilityCcmp) != 0 ? "ccmp" : "tkip";
    security["key-mgmt"] = sdbus::Variant(std::string("wpa-psk"));
    security["proto"] = sdbus::Variant(std::vector<std::string>{rsn ? "rsn" : "wpa"});
    security["pairwise"] = sdbus::Variant(std::vector<std::string>{cipher});
    security["group"] = sdbus::Variant(std::vector<std::string>{cipher});
    security["psk"] = sdbus::Variant(config.passphrase);
    // 0: NetworkManager keeps the secret itself, in its own root-only profile store.
    security["psk-flags"] = sdbus::Variant(std::uint32_t{0});
    s["ipv4"]["method"] = sdbus::Variant(std::string("shared"));
    s["ipv6"]["method"] = sdbus::Variant(std::string("ignore"));
    return s;
}

AccessPointConfiguration NmTethering::configurationOf(const ConnectionSettings& settings) {
    AccessPointConfiguration config;
    const auto wifi = settings.find("802-11-wireless");
    if (wifi == settings.end()) return config;
    const auto ssid = bytesOf(wifi->second, "ssid");
    config.ssid.assign(ssid.begin(), ssid.end());
    const std::string band = stringOf(wifi->second, "band");
    if (band == "bg") config.band = TetheringBand::TwoPointFourGigahertz;
    if (band == "a") config.band = TetheringBand::FiveGigahertz;
    return config;
}

}  // namespace platform::networkmanager
