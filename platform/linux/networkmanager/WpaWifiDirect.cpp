#include "WpaWifiDirect.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "dbus/CallbackThread.h"
#include "WfdHandlers.h"
#include "AddedLinks.h"
#include "GroupDhcp.h"
#include "NmNames.h"
#include "OwnAccessPoint.h"
#include "SystemFiles.h"
#include "WirelessLinks.h"
#include "platform/portable_device.h"
#include "platform/tethering.h"

namespace platform::networkmanager {

struct WpaPublisher;
struct WpaListener;
struct WpaDevice;

namespace {

// Publisher status numbers as the system reports them.
constexpr int kRawStarted = 1;
constexpr int kRawStopped = 2;
constexpr int kRawAborted = 3;

// The bound of a request to wpa_supplicant (making or ending a group, removing a client).
constexpr std::chrono::milliseconds kRequestTimeout{5000};
// The longest a group takes to form once asked for (wpa_supplicant's own formation gives up sooner).
constexpr std::chrono::seconds kGroupFormation{30};
// How long opening a joined station waits for its address, and how often it looks.
constexpr std::chrono::milliseconds kAddressWait{1500};
constexpr std::chrono::milliseconds kAddressLook{100};
constexpr std::size_t kQueuedEvents = 64;
// How long after its start a group keeps the scans of its radio's station interface off while no
// phone of it has an address yet: longer than a phone is given to join and answer.
constexpr std::chrono::seconds kJoinShield{40};
constexpr std::size_t kMaxNeighbourTable = 256 * 1024;
constexpr const char* kWifiDirectAdapter = "Microsoft Wi-Fi Direct Virtual Adapter";

// How long the service's stop waits for a running group to be ended (its calls share the stop's
// own short budget).
constexpr std::chrono::milliseconds kStopWait{2000};
// The channel of a group when the radio is on none: 6, which every regulatory domain allows.
constexpr std::uint32_t kDefaultFrequency = 2437;
constexpr std::size_t kMaxSsid = 32;
constexpr std::size_t kPassphraseLength = 16;
constexpr const char* kOwnLinkPrefix = "wfd-";
// How the backend's log lines begin.
constexpr const char* kWho = "Wi-Fi Direct group";

// Random letters and digits (the kernel's random source).
std::string randomText(std::size_t n) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    while (out.size() < n) {
        unsigned char bytes[32];
        const ssize_t got = ::getrandom(bytes, sizeof bytes, 0);
        for (ssize_t i = 0; i < got && out.size() < n; ++i) {
            // 62 letters: bytes from 248 up are skipped, so each letter is equally likely.
            if (bytes[i] < 248) out.push_back(kAlphabet[bytes[i] % 62]);
        }
    }
    return out;
}

// A random unicast address of the locally administered kind.
std::array<std::uint8_t, 6> randomLocalAddress() {
    std::array<std::uint8_t, 6> a{};
    while (::getrandom(a.data(), a.size(), 0) != static_cast<ssize_t>(a.size())) {
    }
    a[0] = static_cast<std::uint8_t>((a[0] & 0xFC) | 0x02);
    return a;
}

// The legacy settings of a group of the backend's own: a P2P group's name form ("DIRECT-" and two
// random characters) followed by the PC's name, and a random passphrase.
WfdLegacySettings newLegacySettings() {
    std::string ssid = "DIRECT-" + randomText(2) + "-";
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) {
        for (const char* c = host; *c && ssid.size() < kMaxSsid; ++c) {
            if (std::isalnum(static_cast<unsigned char>(*c)) || *c == '-') ssid.push_back(*c);
        }
    }
    if (ssid.back() == '-') ssid.pop_back();
    return {ssid, randomText(kPassphraseLength)};
}

// The group's interface on the radio: "wfd-" and as much of the radio's name as a kernel interface
// name (15 bytes) holds.
std::string ownLinkName(const std::string& radio) {
    return kOwnLinkPrefix + radio.substr(0, 15 - std::strlen(kOwnLinkPrefix));
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

CallResult failureOf(const BusReply& r, const char* what) {
    const std::string text = std::string(what) + ": " + r.describe();
    if (r.status == BusReply::Status::TimedOut) return CallResult::failure(kErrorTimeout, text);
    if (r.errorName.find("AccessDenied") != std::string::npos ||
        r.errorName.find("PermissionDenied") != std::string::npos) {
        return CallResult::failure(kErrorAccessDenied, text);
    }
    return CallResult::failure(kErrorUnexpected, text);
}


}  // namespace

// What the Wi-Fi Direct objects share: the bus, the thread their handlers run on, the group that
// runs (one at a time) and the stations in it. Signal handlers reach it through a weak reference.
struct WfdCore {
    WfdCore(std::shared_ptr<BusCalls> c, std::filesystem::path table, std::filesystem::path net,
            GroupDhcp::Options dhcpOptions, GroupLinks groupLinks)
        : calls(std::move(c)),
          neighbourTable(std::move(table)),
          netClass(std::move(net)),
          record(std::make_shared<AddedLinkRecord>(groupLinks.stateFolder, "wfd-interface", netClass)),
          links(recordedLinks(withKernelDefaults(std::move(groupLinks)), record, kWho)),
          own(calls, links, ending),
          dhcp(std::move(dhcpOptions)),
          thread(kQueuedEvents) {}

    std::shared_ptr<BusCalls> calls;
    const std::filesystem::path neighbourTable;
    const std::filesystem::path netClass;
    const std::shared_ptr<AddedLinkRecord> record;  // of the group's own interface (the service's only)
    const GroupLinks links;                         // that interface recorded
    std::atomic<bool> ending{false};  // the backend ends: the waits of a start give up
    const OwnAccessPoint own;         // the group of its own: its access point and interface
    GroupDhcp dhcp;  // started and stopped on thread (and at the backend's end, after it)
    CallbackThread thread;
    std::unique_ptr<dbus::ReadAgain> readAgain;  // made before the first read, stopped before thread

    mutable std::mutex mutex;
    WfdEventToken nextToken = 1;
    std::optional<P2pDeviceFacts> p2p;  // as last read
    // The readings of the P2P device run side by side: the backend's on its thread (wpa_supplicant's
    // interfaces changed) and a group's start's own on the caller's. Each takes a number as it
    // begins, and the one stored is the one begun last: a reading begun before the start's that
    // comes to store after it would otherwise take back what the start read (the device the group
    // was asked of gone from the adapters, a start refused for want of a device that is there)
    // until wpa_supplicant's interfaces next change. wpa_supplicant leaving counts as a reading.
    std::uint64_t p2pBegun = 0;   // the last number taken
    std::uint64_t p2pStored = 0;  // the number of the reading in p2p
    std::function<void()> readingHookForTests;  // (under mutex) see setReadingHookForTests
    std::weak_ptr<WpaPublisher> publisher;  // whose group runs or is being made
    bool starting = false;                  // GroupAdd sent, no GroupStarted yet
    std::chrono::steady_clock::time_point startingSince;
    bool stopAsked = false;
    std::string devicePath;      // the P2P device the group was asked of
    std::string groupObject;     // empty: no group
    std::string groupInterface;  // the group's interface object
    std::string groupInterfaceName;
    bool ownGroup = false;  // the group (running or being made) is on an interface of this backend's own
    std::string ownLink;    // that interface while it exists on the radio
    WfdLegacySettings legacy;
    std::set<std::string> stations;  // lower-case hardware addresses
    std::string shieldedStation;     // the radio's station interface kept from scanning; empty: none
    std::string shieldedRadio;
    std::chrono::steady_clock::time_point shieldUntil;
    // A scan is ended from a thread of its own: the backend's thread runs the handlers of a phone
    // that joins, which may take seconds (waiting for its address) just while a scan must end at
    // once. Stopped before the core goes.
    CallbackThread scans{kQueuedEvents};
    std::vector<std::weak_ptr<WpaListener>> listeners;
    std::vector<std::weak_ptr<WpaDevice>> devices;

    // Handlers (all on thread).
    void groupStarted(const std::string& role, const std::string& group, const std::string& interface);
    void groupFailed();
    void groupFinished(const std::string& group, const std::string& interface);
    void stationJoined(const std::string& interface, const std::string& mac);
    void stationLeft(const std::string& interface, const std::string& mac);
    void serviceGone();
    void readP2pDevice();
    // The group on an interface of this backend's own (see the class's comment).
    bool networkManagerHolds(const std::string& interfaceName);
    void startOwnGroup(const std::string& radio, std::uint32_t frequency);
    ChannelChoice channelOf(const std::string& radio, const std::string& devicePath);
    // Ends a scan of the radio's station interface that is under way (see the definition).
    void endScanOf(const std::string& radio);
    // A scan on one radio takes it off the group's channel for seconds (a scan of every channel),
    // and meanwhile the group hears no phone: its association, its keys and its DHCP requests go
    // unanswered, and a manager that scans again and again (NetworkManager after a change of its
    // device) leaves a joining phone only the gaps. So from the group's start until a phone of it
    // has its address (at most kJoinShield), a scan of the radio's station interface is ended as
    // soon as it starts; its manager scans again later.
    void shieldJoin(const std::string& radio);
    void scanStarted(const std::string& path);
    // The station interface of a radio in wpa_supplicant; empty when it has none.
    std::string stationOf(const std::string& radio);
    void abortScan(const std::string& station, const std::string& radio);
    void interfaceRemoved(const std::string& path);
    void interfaceState(const std::string& path, const std::string& state);
    // The service stops: a running group ends with it.
    void endAtStop();
    // Ends the group as over (group lock held by no one); who learns it: the publisher, the devices.
    void endGroup(bool requested);
    // The group's addresses, before any phone can ask for one: its interface addressed and its
    // DHCP server started. Without them (no DHCP server configured, or it cannot start or is
    // refused) the group still runs, and a phone that addresses itself is found in the neighbour
    // table; a configured server that does not start is told in the log, with why.
    void serveAddresses(const std::string& interfaceName);
    void report(const std::shared_ptr<WpaPublisher>& p, WfdPublisherStatus status, int raw);
    std::vector<std::string> addressesOf(const std::string& mac) const;
};

struct WpaPublisher final : IWfdAdvertisementPublisher, std::enable_shared_from_this<WpaPublisher> {
    explicit WpaPublisher(std::shared_ptr<WfdCore> c) : core(std::move(c)) {}

    CallResult setAutonomousGroupOwnerEnabled(bool enabled) override {
        std::lock_guard lock(core->mutex);
        autonomous = enabled;
        return CallResult::success();
    }

    CallResult legacySettings(WfdLegacySettings& out) override {
        std::lock_guard lock(core->mutex);
        out = core->publisher.lock().get() == this && !core->groupObject.empty() ? core->legacy : WfdLegacySettings{};
        return CallResult::success();
    }

    CallResult addStatusChanged(StatusHandler handler, WfdEventToken& token) override {
        std::lock_guard lock(core->mutex);
        return addWfdHandler(handlers, core->nextToken, std::move(handler), token);
    }

    void removeStatusChanged(WfdEventToken token) override {
        std::lock_guard lock(core->mutex);
        handlers.erase(token);
    }

    CallResult start() override {
        std::string devicePath;
        {
            std::lock_guard lock(core->mutex);
            if (!autonomous) {
                return CallResult::failure(kErrorNotSupported, "only an autonomous group owner is offered");
            }
            // A group asked for long ago that never came will not come any more.
            if (core->starting && std::chrono::steady_clock::now() - core->startingSince > kGroupFormation) {
                core->starting = false;
            }
            if (core->starting || !core->groupObject.empty()) {
                // A group of this PC is being made or runs (an earlier publisher's): this publisher
                // takes it over rather than asking for a second one.
                const bool running = !core->groupObject.empty();
                core->publisher = weak_from_this();
                core->stopAsked = false;
                if (running) {
                    auto self = shared_from_this();
                    auto c = core;
                    c->thread.post([c, self] { c->report(self, WfdPublisherStatus::Started, kRawStarted); });
                }
                return CallResult::success();
            }
        }
        core->readP2pDevice();
        std::string radio;
        {
            std::lock_guard lock(core->mutex);
            if (!core->p2p) return CallResult::failure(kErrorNotFound, "no Wi-Fi Direct device");
            devicePath = core->p2p->path;
            radio = core->p2p->interfaceName;
        }
        const bool own = core->networkManagerHolds(radio);
        // The group of its own runs as an access point on a channel chosen here: a radio that can
        // start one nowhere beside its station refuses the group now, with the reason.
        ChannelChoice channel;
        if (own) {
            channel = core->channelOf(radio, devicePath);
            if (!channel.refused.empty()) {
                return CallResult::failure(kErrorNotSupported, "the group cannot be made: " + channel.refused);
            }
        }
        {
            std::lock_guard lock(core->mutex);
            core->publisher = weak_from_this();
            core->starting = true;
            core->startingSince = std::chrono::steady_clock::now();
            core->stopAsked = false;
            core->devicePath = devicePath;
            core->ownGroup = own;
        }
        if (own) {
            auto c = core;
            const std::uint32_t frequency = channel.frequency;
            if (c->thread.post([c, radio, frequency] { c->startOwnGroup(radio, frequency); })) {
                return CallResult::success();
            }
            std::lock_guard lock(core->mutex);
            core->starting = false;
            core->ownGroup = false;
            return CallResult::failure(kErrorUnexpected, "the group cannot be made now");
        }
        core->endScanOf(radio);
        BusReply r = core->calls->call(wpa::kService, devicePath, wpa::kP2pDevice, "GroupAdd", kRequestTimeout,
                                       [](sdbus::MethodCall& m) {
                                           m << std::map<std::string, sdbus::Variant>{{"persistent", sdbus::Variant(false)}};
                                       });
        if (!r.ok()) {
            bool refused = false;
            {
                std::lock_guard lock(core->mutex);
                if (core->publisher.lock().get() == this) {
                    // Unanswered, the group may still come: it is ended as soon as it does.
                    if (r.status == BusReply::Status::TimedOut) {
                        core->stopAsked = true;
                    } else {
                        core->starting = false;
                        refused = !r.serviceAbsent();
                    }
                }
            }
            // wpa_supplicant refused the group (2.10 answers InvalidArgs for one it cannot start,
            // with no GroupFormationFailure): the publisher is aborted, as one whose group failed.
            if (refused) {
                auto self = shared_from_this();
                auto c = core;
                c->thread.post([c, self] { c->report(self, WfdPublisherStatus::Aborted, kRawAborted); });
            }
            return failureOf(r, "the group cannot be made");
        }
        return CallResult::success();
    }

    CallResult stop() override {
        std::string interface;
        {
            std::lock_guard lock(core->mutex);
            if (core->publisher.lock().get() != this) return CallResult::success();
            if (core->starting) {
                // The group comes later; it is ended as soon as it does.
                core->stopAsked = true;
                return CallResult::success();
            }
            if (core->groupObject.empty()) return CallResult::success();
            core->stopAsked = true;
            interface = core->groupInterface;
            if (core->ownGroup) {
                auto c = core;
                if (c->thread.post([c] { c->endGroup(true); })) return CallResult::success();
                return CallResult::failure(kErrorUnexpected, "the group cannot be ended now");
            }
        }
        BusReply r = core->calls->call(wpa::kService, interface, wpa::kP2pDevice, "Disconnect", kRequestTimeout);
        if (!r.ok()) {
            if (r.status == BusReply::Status::TimedOut) return failureOf(r, "the group cannot be ended");
            // The group is gone already (or wpa_supplicant is): it is over all the same.
            auto c = core;
            c->thread.post([c] { c->endGroup(true); });
        }
        return CallResult::success();
    }

    std::shared_ptr<WfdCore> core;
    WfdHandlerMap<StatusHandler> handlers;  // under core->mutex
    bool autonomous = false;
};

struct WpaListener final : IWfdConnectionListener {
    explicit WpaListener(std::shared_ptr<WfdCore> c) : core(std::move(c)) {}

    CallResult addConnectionRequested(RequestHandler handler, WfdEventToken& token) override {
        std::lock_guard lock(core->mutex);
        return addWfdHandler(handlers, core->nextToken, std::move(handler), token);
    }

    void removeConnectionRequested(WfdEventToken token) override {
        std::lock_guard lock(core->mutex);
        handlers.erase(token);
    }

    std::shared_ptr<WfdCore> core;
    WfdHandlerMap<RequestHandler> handlers;  // under core->mutex
};

struct WpaDevice final : IWfdDevice {
    WpaDevice(std::shared_ptr<WfdCore> c, std::string m) : core(std::move(c)), mac(std::move(m)) {}

    std::string deviceId() const override { return mac; }

    CallResult connectionStatus(WfdConnectionStatus& out) override {
        std::lock_guard lock(core->mutex);
        out = connectedLocked() ? WfdConnectionStatus::Connected : WfdConnectionStatus::Disconnected;
        return CallResult::success();
    }

    CallResult connectionEndpointPairs(std::vector<std::string>& remoteHosts) override {
        {
            std::lock_guard lock(core->mutex);
            if (!connectedLocked()) {
                remoteHosts.clear();
                return CallResult::success();
            }
        }
        remoteHosts = core->addressesOf(mac);
        return CallResult::success();
    }

    CallResult addConnectionStatusChanged(StatusHandler handler, WfdEventToken& token) override {
        std::lock_guard lock(core->mutex);
        return addWfdHandler(handlers, core->nextToken, std::move(handler), token);
    }

    void removeConnectionStatusChanged(WfdEventToken token) override {
        std::lock_guard lock(core->mutex);
        handlers.erase(token);
    }

    CallResult close() override {
        std::string devicePath;
        {
            std::lock_guard lock(core->mutex);
            if (closed) return CallResult::success();
            closed = true;
            if (!core->stations.count(mac)) return CallResult::success();
            devicePath = core->devicePath;
        }
        BusReply r = core->calls->call(wpa::kService, devicePath, wpa::kP2pDevice, "RemoveClient", kRequestTimeout,
                                       [&](sdbus::MethodCall& m) {
                                           m << std::map<std::string, sdbus::Variant>{{"iface", sdbus::Variant(mac)}};
                                       });
        if (r.status == BusReply::Status::TimedOut) return failureOf(r, "the phone cannot be removed from the group");
        return CallResult::success();
    }

    bool connectedLocked() const { return !closed && core->stations.count(mac) > 0; }

    std::shared_ptr<WfdCore> core;
    const std::string mac;
    WfdHandlerMap<StatusHandler> handlers;  // under core->mutex
    bool closed = false;                              // under core->mutex
};

// ---- the core's handlers ----

void WfdCore::report(const std::shared_ptr<WpaPublisher>& p, WfdPublisherStatus status, int raw) {
    if (!p) return;
    std::vector<IWfdAdvertisementPublisher::StatusHandler> hs;
    {
        std::lock_guard lock(mutex);
        hs = wfdHandlersOf(p->handlers);
    }
    for (auto& h : hs) h(status, raw);
}

void WfdCore::groupStarted(const std::string& role, const std::string& group, const std::string& interface) {
    std::shared_ptr<WpaPublisher> p;
    {
        std::lock_guard lock(mutex);
        // Only the group this PC asked for, as its owner.
        if (!starting || role != "GO") return;
        starting = false;
        groupObject = group;
        groupInterface = interface;
        p = publisher.lock();
    }
    std::map<std::string, sdbus::Variant> props;
    calls->getAll(wpa::kService, group, wpa::kGroup, calls->readBound(), props);
    const auto ssid = bytesOf(props, "SSID");
    WfdLegacySettings settings{std::string(ssid.begin(), ssid.end()), stringOf(props, "Passphrase")};
    std::string ifname;
    if (auto name = calls->get(wpa::kService, interface, wpa::kIface, "Ifname", calls->readBound())) ifname = asString(*name);
    bool stopNow = false;
    bool requested = false;
    {
        std::lock_guard lock(mutex);
        legacy = settings;
        groupInterfaceName = ifname;
        // A group nobody can join (its name unreadable) is no start: it ends, as aborted unless its
        // end was asked for (the reads of a group that comes late may last past the request's
        // time-out, which asks for its end).
        requested = stopAsked;
        stopNow = stopAsked || !p || settings.ssid.empty();
    }
    if (stopNow) {
        BusReply r = calls->call(wpa::kService, interface, wpa::kP2pDevice, "Disconnect", kRequestTimeout);
        if (!r.ok()) endGroup(requested);
        return;
    }
    std::string radio;
    {
        std::lock_guard lock(mutex);
        if (p2p) radio = p2p->interfaceName;
    }
    if (!radio.empty()) shieldJoin(radio);
    serveAddresses(ifname);
    report(p, WfdPublisherStatus::Started, kRawStarted);
}

void WfdCore::serveAddresses(const std::string& interfaceName) {
    std::string why;
    if (dhcp.start(interfaceName, why) || !dhcp.configured() || !links.log) return;
    links.log(std::string(kWho) + ": no addresses are handed out on " + interfaceName + " (" + why +
              "); a phone is found only by an address it gives itself");
}

void WfdCore::groupFailed() {
    std::shared_ptr<WpaPublisher> p;
    {
        std::lock_guard lock(mutex);
        if (!starting) return;
        starting = false;
        stopAsked = false;
        p = publisher.lock();
    }
    report(p, WfdPublisherStatus::Aborted, kRawAborted);
}

void WfdCore::groupFinished(const std::string& group, const std::string& interface) {
    bool requested = false;
    {
        std::lock_guard lock(mutex);
        if (groupObject.empty() || (group != groupObject && interface != groupInterface)) return;
        requested = stopAsked;
    }
    endGroup(requested);
}

void WfdCore::endGroup(bool requested) {
    std::shared_ptr<WpaPublisher> p;
    std::vector<IWfdDevice::StatusHandler> left;
    std::string dropPath, dropName;
    {
        std::lock_guard lock(mutex);
        if (groupObject.empty() && !starting) return;
        if (ownGroup) {
            dropPath = groupInterface;
            dropName = ownLink;
        }
        groupObject.clear();
        groupInterface.clear();
        groupInterfaceName.clear();
        ownGroup = false;
        ownLink.clear();
        starting = false;
        stopAsked = false;
        shieldedStation.clear();
        for (auto& d : stillHeld(devices)) {
            if (!d->closed && stations.count(d->mac)) {
                for (auto& h : wfdHandlersOf(d->handlers)) left.push_back(std::move(h));
            }
        }
        stations.clear();
        p = publisher.lock();
    }
    dhcp.stop();
    if (!dropName.empty()) own.drop(dropPath, dropName);
    for (auto& h : left) h(WfdConnectionStatus::Disconnected);
    if (requested) {
        report(p, WfdPublisherStatus::Stopped, kRawStopped);
    } else {
        report(p, WfdPublisherStatus::Aborted, kRawAborted);
    }
}

void WfdCore::stationJoined(const std::string& interface, const std::string& mac) {
    std::vector<IWfdConnectionListener::RequestHandler> hs;
    const std::string id = lowered(mac);
    {
        std::lock_guard lock(mutex);
        if (groupObject.empty() || interface != groupInterface) return;
        if (!stations.insert(id).second) return;
        for (auto& l : stillHeld(listeners)) {
            for (auto& h : wfdHandlersOf(l->handlers)) hs.push_back(std::move(h));
        }
    }
    const WfdConnectionRequest request{id, id, false};
    for (auto& h : hs) h(request);
}

void WfdCore::stationLeft(const std::string& interface, const std::string& mac) {
    std::vector<IWfdDevice::StatusHandler> hs;
    const std::string id = lowered(mac);
    {
        std::lock_guard lock(mutex);
        if (groupObject.empty() || interface != groupInterface) return;
        if (stations.erase(id) == 0) return;
        for (auto& d : stillHeld(devices)) {
            if (d->mac == id && !d->closed) {
                for (auto& h : wfdHandlersOf(d->handlers)) hs.push_back(std::move(h));
            }
        }
    }
    for (auto& h : hs) h(WfdConnectionStatus::Disconnected);
}

void WfdCore::serviceGone() {
    endGroup(false);
    std::lock_guard lock(mutex);
    p2pStored = ++p2pBegun;
    p2p.reset();
}

void WfdCore::readP2pDevice() {
    std::uint64_t begun;
    {
        std::lock_guard lock(mutex);
        begun = ++p2pBegun;
    }
    bool unanswered = false;
    auto found = findP2pDevice(*calls, netClass, &unanswered);
    // A wpa_supplicant slow at the machine's start (or hung) is read again until it answers.
    if (readAgain) {
        if (unanswered) {
            readAgain->failed();
        } else {
            readAgain->reset();
        }
    }
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex);
        hook = readingHookForTests;
    }
    if (hook) hook();
    std::lock_guard lock(mutex);
    // An answer that did not come in time says nothing about the device: one known before stays
    // known (a busy wpa_supplicant would otherwise refuse a group it can make). Its leaving the bus
    // forgets it.
    if (unanswered && !found) return;
    // One begun later was stored meanwhile: it stays. Whatever changed since this one began is
    // read again (each of wpa_supplicant's signals since asks for a reading of its own).
    if (begun <= p2pStored) return;
    p2pStored = begun;
    p2p = std::move(found);
}

bool WfdCore::networkManagerHolds(const std::string& interfaceName) {
    BusReply r = calls->call(nm::kService, nm::kPath, nm::kInterface, "GetDeviceByIpIface", calls->readBound(),
                             [&](sdbus::MethodCall& m) { m << interfaceName; });
    // NetworkManager not running, or without a device of that interface, leaves the group alone.
    if (r.serviceAbsent() || r.errorName.find("UnknownDevice") != std::string::npos) return false;
    sdbus::ObjectPath device;
    if (!readReply(r, device)) return true;  // it cannot say: the group that does not depend on it
    const auto managed = calls->get(nm::kService, device, nm::kDevice, "Managed", calls->readBound());
    return !managed || !managed->containsValueOfType<bool>() || managed->get<bool>();
}

// wpa_supplicant queues an access point's start (and a group's) behind the radio's scan under way,
// and a full scan of both bands (NetworkManager's periodic one, say) takes seconds: past the
// service's wait for the group to start. The station's scan is ended first; its manager scans again
// later. A scan that ended meanwhile is no failure.
void WfdCore::endScanOf(const std::string& radio) {
    const std::string station = stationOf(radio);
    if (station.empty()) return;
    const auto scanning = calls->get(wpa::kService, station, wpa::kIface, "Scanning", calls->readBound());
    if (!scanning || !scanning->containsValueOfType<bool>() || !scanning->get<bool>()) return;
    abortScan(station, radio);
}

std::string WfdCore::stationOf(const std::string& radio) {
    BusReply known = calls->call(wpa::kService, wpa::kPath, wpa::kInterface, "GetInterface", calls->readBound(),
                                 [&](sdbus::MethodCall& m) { m << radio; });
    sdbus::ObjectPath station;
    if (!readReply(known, station)) return {};
    return station;
}

void WfdCore::abortScan(const std::string& station, const std::string& radio) {
    BusReply r = calls->call(wpa::kService, station, wpa::kIface, "AbortScan", calls->readBound());
    // A scan that ended meanwhile is no failure.
    if (!r.ok() && r.errorName.find("ScanError") == std::string::npos && links.log) {
        links.log(std::string(kWho) + ": the scan of " + radio + " could not be ended: " + r.describe());
    }
}

void WfdCore::shieldJoin(const std::string& radio) {
    const std::string station = stationOf(radio);
    std::lock_guard lock(mutex);
    shieldedStation = station;
    shieldedRadio = radio;
    shieldUntil = std::chrono::steady_clock::now() + kJoinShield;
}

void WfdCore::scanStarted(const std::string& path) {
    std::vector<std::string> joined;
    std::string radio;
    {
        std::lock_guard lock(mutex);
        if (groupObject.empty() || shieldedStation.empty() || path != shieldedStation) return;
        if (std::chrono::steady_clock::now() >= shieldUntil) {
            shieldedStation.clear();
            return;
        }
        joined.assign(stations.begin(), stations.end());
        radio = shieldedRadio;
    }
    // A phone with its address has joined: the radio's scans go on as they will.
    for (const auto& mac : joined) {
        if (!addressesOf(mac).empty()) {
            {
                std::lock_guard lock(mutex);
                shieldedStation.clear();
            }
            if (links.log) links.log(std::string(kWho) + ": the scans of " + radio + " go on: a phone has joined the group");
            return;
        }
    }
    if (links.log) links.log(std::string(kWho) + ": a scan of " + radio + " is ended while a phone joins the group");
    abortScan(path, radio);
}

ChannelChoice WfdCore::channelOf(const std::string& radio, const std::string& devicePath) {
    // One channel at a time on most radios: the group goes where the radio's station is.
    const auto bss = calls->get(wpa::kService, devicePath, wpa::kIface, "CurrentBSS", calls->readBound());
    const std::string path = bss ? asString(*bss) : std::string();
    std::uint32_t station = 0;
    if (!path.empty() && path != "/") {
        const auto frequency = calls->get(wpa::kService, path, "fi.w1.wpa_supplicant1.BSS", "Frequency", calls->readBound());
        station = frequency ? asUint(*frequency) : 0;
    }
    // Where the regulatory domain lets an access point start: a station on a 5 GHz channel that is
    // "no initiating radiation" here (a PC without a country set) would take the group down with it.
    RadioFacts facts;
    std::string error;
    if (!links.facts(radio, facts, error)) return {station > 0 ? station : kDefaultFrequency, {}, {}};
    if (facts.stationFrequency == 0) facts.stationFrequency = station;
    const ChannelChoice choice = accessPointChannel(false, facts, radio);
    if (!choice.fellBack.empty() && links.log) links.log(std::string(kWho) + ": " + choice.fellBack);
    if (!choice.refused.empty() && links.log) links.log(std::string(kWho) + ": " + choice.refused);
    return choice;
}

void WfdCore::startOwnGroup(const std::string& radio, std::uint32_t frequency) {
    const std::string name = ownLinkName(radio);
    const WfdLegacySettings settings = newLegacySettings();
    std::string why;
    std::string path;
    // An interface of that name left in wpa_supplicant by a run that could not remove it would take
    // the new kernel interface of the name back, with its old network.
    BusReply known = calls->call(wpa::kService, wpa::kPath, wpa::kInterface, "GetInterface", calls->readBound(),
                                 [&](sdbus::MethodCall& m) { m << name; });
    sdbus::ObjectPath stale;
    if (readReply(known, stale)) own.drop(stale, {});
    // One a killed run of the service left on the radio goes first; one of that name of anyone
    // else's stays, and the add fails.
    removeLeftover(links, *record, kWho);
    const bool added = links.add(radio, name, randomLocalAddress(), why);
    if (added) {
        std::lock_guard lock(mutex);
        ownLink = name;
    }
    const bool released = added && own.releaseFromNetworkManager(name, OwnAccessPoint::kDeviceAppears, why);
    if (released) endScanOf(radio);
    bool up = released && own.start(name, settings.ssid, settings.passphrase, frequency, OwnAccessPoint::kAccessPointUp, path, why);
    std::shared_ptr<WpaPublisher> p;
    bool requested = false;
    {
        std::lock_guard lock(mutex);
        p = publisher.lock();
        requested = stopAsked;
        if (up && !requested && starting && p) {
            starting = false;
            groupObject = path;
            groupInterface = path;
            groupInterfaceName = name;
            legacy = settings;
        } else {
            up = false;
            starting = false;
            stopAsked = false;
            ownGroup = false;
            ownLink.clear();
        }
    }
    if (!up) {
        own.drop(path, added ? name : std::string());
        report(p, requested ? WfdPublisherStatus::Stopped : WfdPublisherStatus::Aborted,
               requested ? kRawStopped : kRawAborted);
        return;
    }
    shieldJoin(radio);
    serveAddresses(name);
    report(p, WfdPublisherStatus::Started, kRawStarted);
}

void WfdCore::endAtStop() {
    std::string interface;
    bool own = false;
    {
        std::lock_guard lock(mutex);
        if (groupObject.empty()) return;
        own = ownGroup;
        interface = groupInterface;
        stopAsked = true;
    }
    if (!own) calls->call(wpa::kService, interface, wpa::kP2pDevice, "Disconnect", kRequestTimeout);
    endGroup(true);
}

void WfdCore::interfaceRemoved(const std::string& path) {
    bool ours = false;
    bool requested = false;
    {
        std::lock_guard lock(mutex);
        ours = ownGroup && !groupObject.empty() && path == groupInterface;
        requested = stopAsked;
    }
    if (ours) endGroup(requested);
    readP2pDevice();
}

void WfdCore::interfaceState(const std::string& path, const std::string& state) {
    // An access point that runs is "completed"; the radio switched off or the interface gone
    // leave it.
    if (state != "disconnected" && state != "inactive" && state != "interface_disabled") return;
    bool ours = false;
    bool requested = false;
    {
        std::lock_guard lock(mutex);
        ours = ownGroup && !groupObject.empty() && path == groupInterface;
        requested = stopAsked;
    }
    if (!ours) return;
    // The news may have waited here while the group started (its way up passes through those
    // states): what counts is the state now.
    const auto now = calls->get(wpa::kService, path, wpa::kIface, "State", calls->readBound());
    if (now && asString(*now) == "completed") return;
    endGroup(requested);
}

std::vector<std::string> WfdCore::addressesOf(const std::string& mac) const {
    std::string ifname;
    {
        std::lock_guard lock(mutex);
        ifname = groupInterfaceName;
    }
    if (ifname.empty()) return {};
    // The lease the group's DHCP server gave it, else what the kernel has seen of it.
    if (auto leased = dhcp.addressOf(mac); !leased.empty()) return {leased};
    std::string table;
    if (!readSystemFile(neighbourTable, kMaxNeighbourTable, table)) return {};
    return neighbourAddresses(table, ifname, mac);
}

// ---- free functions ----

std::vector<std::uint8_t> kernelAddress(const std::filesystem::path& netClass, const std::string& interfaceName) {
    // A name from the bus: one plain path component of a kernel interface name's length.
    if (!plainInterfaceName(interfaceName)) return {};
    std::string text;
    if (!readSystemFile(netClass / interfaceName / "address", 64, text)) return {};
    std::vector<std::uint8_t> out;
    std::size_t at = 0;
    while (out.size() < 6) {
        if (at + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[at])) ||
            !std::isxdigit(static_cast<unsigned char>(text[at + 1]))) {
            return {};
        }
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16)));
        at += 2;
        if (out.size() < 6 && (at >= text.size() || text[at++] != ':')) return {};
    }
    if (at < text.size() && text[at] != '\n') return {};
    return out;
}

std::optional<P2pDeviceFacts> findP2pDevice(BusCalls& calls, const std::filesystem::path& netClass, bool* unanswered) {
    std::map<std::string, sdbus::Variant> root;
    BusReply failure;
    if (!calls.getAll(wpa::kService, wpa::kPath, wpa::kInterface, calls.readBound(), root, &failure)) {
        if (unanswered) *unanswered = failure.status == BusReply::Status::TimedOut;
        return std::nullopt;
    }
    // "p2p" among the capabilities: built with Wi-Fi Direct.
    const auto caps = root.find("Capabilities");
    if (caps == root.end() || !caps->second.containsValueOfType<std::vector<std::string>>()) return std::nullopt;
    const auto names = caps->second.get<std::vector<std::string>>();
    if (std::find(names.begin(), names.end(), "p2p") == names.end()) return std::nullopt;
    std::optional<P2pDeviceFacts> fallback;
    // An interface that did not answer in time may be the device: nothing can be said then.
    auto timedOut = [&](const BusReply& r) {
        if (r.status != BusReply::Status::TimedOut) return false;
        if (unanswered) *unanswered = true;
        return true;
    };
    for (const auto& path : pathsOf(root, "Interfaces")) {
        std::map<std::string, sdbus::Variant> iface;
        if (!calls.getAll(wpa::kService, path, wpa::kIface, calls.readBound(), iface, &failure)) {
            if (timedOut(failure)) return std::nullopt;
            continue;
        }
        P2pDeviceFacts facts{path, stringOf(iface, "Ifname"), bytesOf(iface, "MACAddress")};
        // wpa_supplicant 2.10 has no MACAddress: the kernel's address of the interface is its P2P
        // device address (wpa_supplicant takes the interface's own address for it).
        if (facts.address.size() != 6) facts.address = kernelAddress(netClass, facts.interfaceName);
        // The driver's own P2P device is the one to use where wpa_supplicant exports it; a group's
        // interface ("p2p-wlan0-0", or one of this backend's own) never is. 2.10 exports no
        // "p2p-dev-*" object: its P2PDevice calls and signals are on the Wi-Fi interface's own object.
        if (startsWith(facts.interfaceName, "p2p-dev-")) return facts;
        if (startsWith(facts.interfaceName, "p2p-") || startsWith(facts.interfaceName, kOwnLinkPrefix) || fallback) {
            continue;
        }
        if (calls.get(wpa::kService, path, wpa::kP2pDevice, "P2PDeviceConfig", calls.readBound(), &failure)) {
            fallback = facts;
        } else if (timedOut(failure)) {
            return std::nullopt;
        }
    }
    return fallback;
}

std::vector<std::string> neighbourAddresses(const std::string& table, const std::string& interfaceName,
                                            const std::string& hardwareAddress) {
    std::vector<std::string> out;
    const std::string wanted = lowered(hardwareAddress);
    std::istringstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string ip, type, flags, mac, mask, device;
        if (!(fields >> ip >> type >> flags >> mac >> mask >> device)) continue;
        // Flags 0x0: an entry still being resolved.
        if (device != interfaceName || lowered(mac) != wanted || flags == "0x0") continue;
        out.push_back(ip);
    }
    return out;
}

// ---- the backend ----

WpaWifiDirect::WpaWifiDirect(std::shared_ptr<BusCalls> calls, std::filesystem::path neighbourTable,
                             std::filesystem::path netClass, GroupDhcp::Options dhcp, GroupLinks links,
                             bool settleNow)
    : core_(std::make_shared<WfdCore>(std::move(calls), std::move(neighbourTable), std::move(netClass),
                                      std::move(dhcp), std::move(links))) {
    const std::weak_ptr<WfdCore> weak = core_;
    auto post = [weak](std::function<void(WfdCore&)> fn) {
        if (auto c = weak.lock()) c->thread.post([c, fn = std::move(fn)] { fn(*c); });
    };
    auto postScan = [weak](const std::string& path) {
        if (auto c = weak.lock()) c->scans.post([c, path] { c->scanStarted(path); });
    };
    core_->readAgain = std::make_unique<dbus::ReadAgain>(std::chrono::milliseconds(500), std::chrono::milliseconds(8000),
                                                          [post] { post([](WfdCore& c) { c.readP2pDevice(); }); });
    if (settleNow) {
        core_->readP2pDevice();
    } else {
        post([](WfdCore& c) { c.readP2pDevice(); });
    }
    // The group's interface a killed run of the service left on its radio.
    post([](WfdCore& c) { removeLeftover(c.links, *c.record, kWho); });
    const std::string from = std::string("type='signal',sender='") + wpa::kService + "',";
    // The readers only read the message and post to the backend's thread.
    auto add = [&](const std::string& rule, std::function<void(sdbus::Message&)> handler) {
        if (auto r = core_->calls->subscribe(wpa::kService, rule, std::move(handler))) matches_.push_back(std::move(r));
    };
    auto groupFacts = [](sdbus::Message& m, std::string& role, std::string& group, std::string& interface) {
        std::map<std::string, sdbus::Variant> props;
        m >> props;
        role = stringOf(props, "role");
        group = stringOf(props, "group_object");
        interface = stringOf(props, "interface_object");
    };
    add(from + "interface='" + wpa::kP2pDevice + "',member='GroupStarted'", [post, groupFacts](sdbus::Message& m) {
        std::string role, group, interface;
        groupFacts(m, role, group, interface);
        post([=](WfdCore& c) { c.groupStarted(role, group, interface); });
    });
    add(from + "interface='" + wpa::kP2pDevice + "',member='GroupFinished'", [post, groupFacts](sdbus::Message& m) {
        std::string role, group, interface;
        groupFacts(m, role, group, interface);
        post([=](WfdCore& c) { c.groupFinished(group, interface); });
    });
    add(from + "interface='" + wpa::kP2pDevice + "',member='GroupFormationFailure'",
        [post](sdbus::Message&) { post([](WfdCore& c) { c.groupFailed(); }); });
    add(from + "interface='" + wpa::kIface + "',member='StaAuthorized'", [post](sdbus::Message& m) {
        std::string mac;
        m >> mac;
        const std::string path = m.getPath();
        post([=](WfdCore& c) { c.stationJoined(path, mac); });
    });
    add(from + "interface='" + wpa::kIface + "',member='StaDeauthorized'", [post](sdbus::Message& m) {
        std::string mac;
        m >> mac;
        const std::string path = m.getPath();
        post([=](WfdCore& c) { c.stationLeft(path, mac); });
    });
    // wpa_supplicant's interfaces coming and going change the P2P device.
    add(from + "interface='" + wpa::kInterface + "',member='InterfaceAdded'",
        [post](sdbus::Message&) { post([](WfdCore& c) { c.readP2pDevice(); }); });
    add(from + "interface='" + wpa::kInterface + "',member='InterfaceRemoved'", [post](sdbus::Message& m) {
        sdbus::ObjectPath path;
        m >> path;
        post([path = std::string(path)](WfdCore& c) { c.interfaceRemoved(path); });
    });
    // The state of the interfaces: a group's own access point leaving "completed", a station
    // starting a scan (Scanning).
    add(from + "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',arg0='" + wpa::kIface + "'",
        [post, postScan](sdbus::Message& m) {
            std::string interface;
            std::map<std::string, sdbus::Variant> changed;
            m >> interface >> changed;
            const std::string path = m.getPath();
            const auto scanning = changed.find("Scanning");
            if (scanning != changed.end() && scanning->second.containsValueOfType<bool>() &&
                scanning->second.get<bool>()) {
                postScan(path);
            }
            const auto state = changed.find("State");
            if (state == changed.end()) return;
            post([path, text = asString(state->second)](WfdCore& c) { c.interfaceState(path, text); });
        });
    // The service's stop: a running group ends with it, on the backend's thread, while the bus still
    // carries the stop's own calls (an interface of the backend's own would outlive it on the radio).
    if (dbus::SystemBus* bus = core_->calls->bus()) {
        matches_.push_back(bus->onStop([weak] {
            auto c = weak.lock();
            if (!c) return;
            c->ending = true;
            auto done = std::make_shared<std::promise<void>>();
            auto ended = done->get_future();
            if (c->thread.post([c, done] {
                    c->endAtStop();
                    done->set_value();
                })) {
                ended.wait_for(kStopWait);
            }
        }));
    }
    // wpa_supplicant starting, ending or restarting (and the bus going and coming back).
    if (auto r = core_->calls->watchOwner(wpa::kService, [post](const std::string& owner) {
            if (owner.empty()) {
                post([](WfdCore& c) { c.serviceGone(); });
            } else {
                post([](WfdCore& c) { c.readP2pDevice(); });
            }
        })) {
        matches_.push_back(std::move(r));
    }
}

WpaWifiDirect::~WpaWifiDirect() {
    matches_.clear();
    core_->scans.stop();
    core_->ending = true;
    core_->readAgain->stop();
    core_->thread.stop();
    // The service stops: the group's DHCP server with it, and an interface of its own.
    core_->dhcp.stop();
    std::string path, name;
    {
        std::lock_guard lock(core_->mutex);
        path = core_->ownGroup ? core_->groupInterface : std::string();
        name = core_->ownLink;
        core_->ownLink.clear();
    }
    core_->own.drop(path, name);
}

void WpaWifiDirect::settle(std::chrono::steady_clock::time_point deadline) {
    // The backend's thread runs its tasks in order: past this one, the first read is done.
    auto passed = std::make_shared<std::promise<void>>();
    auto done = passed->get_future();
    if (core_->thread.post([passed] { passed->set_value(); })) done.wait_until(deadline);
}

std::optional<P2pDeviceFacts> WpaWifiDirect::p2pDevice() const {
    std::lock_guard lock(core_->mutex);
    return core_->p2p;
}

void WpaWifiDirect::setReadingHookForTests(std::function<void()> hook) {
    std::lock_guard lock(core_->mutex);
    core_->readingHookForTests = std::move(hook);
}

CallResult WpaWifiDirect::createAdvertisementPublisher(std::shared_ptr<IWfdAdvertisementPublisher>& out) {
    if (!core_->calls->hasBus()) return CallResult::failure(kErrorNotFound, "no Wi-Fi Direct device");
    out = std::make_shared<WpaPublisher>(core_);
    return CallResult::success();
}

CallResult WpaWifiDirect::createConnectionListener(std::shared_ptr<IWfdConnectionListener>& out) {
    if (!core_->calls->hasBus()) return CallResult::failure(kErrorNotFound, "no Wi-Fi Direct device");
    auto l = std::make_shared<WpaListener>(core_);
    std::lock_guard lock(core_->mutex);
    core_->listeners.push_back(l);
    out = l;
    return CallResult::success();
}

CallResult WpaWifiDirect::openDevice(const std::string& deviceId, const WfdConnectionParameters&,
                                     std::shared_ptr<IWfdDevice>& out) {
    out = nullptr;
    const std::string mac = lowered(deviceId);
    // The PC owns the group, whatever intent the caller states; the phone has joined it already.
    const auto deadline = std::chrono::steady_clock::now() + kAddressWait;
    for (;;) {
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->stations.count(mac)) return CallResult::success();
        }
        if (!core_->addressesOf(mac).empty()) break;
        // Its address comes with its DHCP lease; without one yet there is no device this time.
        if (std::chrono::steady_clock::now() + kAddressLook > deadline) return CallResult::success();
        std::this_thread::sleep_for(kAddressLook);
    }
    auto d = std::make_shared<WpaDevice>(core_, mac);
    std::lock_guard lock(core_->mutex);
    core_->devices.push_back(d);
    out = d;
    return CallResult::success();
}

std::uint32_t WifiDirectAdapters::listAdapters(std::vector<AdapterInfo>& out) {
    if (const std::uint32_t e = inner_.listAdapters(out)) return e;
    const auto p2p = wifiDirect_.p2pDevice();
    if (!p2p || p2p->address.size() != 6) return 0;
    AdapterInfo a;
    a.name = p2p->interfaceName;
    a.description = kWifiDirectAdapter;
    a.type = AdapterType::Wifi;
    a.mac = p2p->address;
    a.status = AdapterStatus::Down;
    out.push_back(std::move(a));
    return 0;
}

}  // namespace platform::networkmanager
