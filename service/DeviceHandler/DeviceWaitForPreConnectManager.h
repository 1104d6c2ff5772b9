#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "DeviceHandler/FarawayDeviceBase.h"
#include "DeviceHandler/PreConnectThreadPool.h"
#include "PreConnect/DeviceListBuryPoint.h"
#include "Utils/SharedSingleton.h"

class DeviceWaitForPreConnect;

// The remembered phones of the signed-in account, by phone id, and the scheduler of their
// pre-connect attempts. Phones come from the connection center's device list (merged here) and
// from BLE sightings of same-account phones. Listed, enabled phones are pre-connected on two
// fixed pools: four workers for the WLAN channel, one for the Bluetooth channel; the last-used
// tablet and phone go first, then the newest report time. A phone the user picks goes to the front
// of both queues.
//
// Phones are held through shared_ptr: one handed out stays valid after it left the map. The map's
// lock is held only for map access, never while a channel connects or disconnects. List merges
// take turns. A task re-checks, when its worker takes it, that its phone is still the one listed
// under its id and enabled; a phone that leaves the list or the account is retired (disabled, the
// attempt under way waited for, both channels closed), so no channel of it opens afterwards.
//
// One per process while the service runs: made on first use (the pools start then), stopped and
// released by the service's stop.
class DeviceWaitForPreConnectManager {
public:
    using Device = std::shared_ptr<DeviceWaitForPreConnect>;
    using ParsedDevices = std::map<std::string, FarawayDeviceBase::Record>;

    static constexpr std::size_t kWlanWorkers = 4;
    static constexpr std::size_t kBtWorkers = 1;
    // Bluetooth tasks are queued only while fewer phones than this are connected over Bluetooth.
    static constexpr int kMaxBtConnections = 3;
    // LAN channels open at once (each holds a socket and three threads), attempts under way
    // included. All the listed phones are queued at once, so the bound is kept when an attempt
    // runs: a phone whose attempt finds every place taken waits in a line (the user's picks
    // first, then in the order they came) until a place becomes free. Free places are offered
    // along the line until each has a taker: a phone that needs none any more passes it on.
    static constexpr int kMaxWlanConnections = 8;
    // A LAN channel the phone closed is opened again this many times at most (until a list or a
    // user pick names the phone again), after kReopenFirstPauseMs, then four times as long each time.
    static constexpr int kMaxReopens = 3;
    static constexpr std::int64_t kReopenFirstPauseMs = 1000;
    // Phones that left the list stay in the map (to come back as the same object when named again)
    // up to this many; beyond it, those that left first are removed.
    static constexpr std::size_t kMaxDroppedPhones = 64;
    // Task modes of the submit operations; no other value queues anything.
    static constexpr int kModeAutomatic = 0;  // at the back; not queued twice
    static constexpr int kModeUserPick = 1;   // at the front, replacing a waiting task of the phone

    static std::shared_ptr<DeviceWaitForPreConnectManager> getInstance() {
        return SharedSingleton<DeviceWaitForPreConnectManager>::get();
    }
    // The manager when it exists, else null (nothing is made).
    static std::shared_ptr<DeviceWaitForPreConnectManager> peekInstance() {
        return SharedSingleton<DeviceWaitForPreConnectManager>::peek();
    }
    static void releaseInstance() { SharedSingleton<DeviceWaitForPreConnectManager>::release(); }

    virtual ~DeviceWaitForPreConnectManager();
    DeviceWaitForPreConnectManager(const DeviceWaitForPreConnectManager&) = delete;
    DeviceWaitForPreConnectManager& operator=(const DeviceWaitForPreConnectManager&) = delete;

    // ---- the map ----
    // Adds the phone under id; an id already present keeps its phone (false).
    bool insertDevice(const std::string& id, Device device);
    // A same-account phone seen over BLE: attached to its entry, or a new nearby entry. Nothing
    // when the BLE registry does not hold the id.
    void addNearbyDevice(const std::string& id);
    bool getDevice(const std::string& id, Device& out) const;
    Device getDevice(const std::string& id) const;
    // Erases the entry and drops the phone's waiting tasks.
    void removeDevice(const std::string& id);
    // Erases every entry and drops every waiting task; the phones that were in the map.
    std::vector<Device> clearAllDevices();
    // Every phone of the map, in id order.
    std::vector<Device> getAllDevices() const;
    // The listed (faraway) and enabled phones, in id order.
    std::vector<Device> getFarawayDevices() const;
    int getFarawayDeviceCount() const;
    // The same phones in pre-connect order: the history pad, the history phone, then the newest
    // report time first.
    std::vector<Device> getSortedFarawayDevices() const;

    // ---- the connection center's list ----
    // The usage event of one "/device/list" reply (at most once a day).
    bool sendDeviceListBuryPoint(const nlohmann::json& reply, int durationMs);
    void StartTimeCounter();
    // Parses, cleans of duplicates and merges one reply; false (logged, nothing changed) when the
    // reply is malformed as a whole (see parseFarawayDevices).
    bool updateFarawayDevices(const nlohmann::json& reply);
    // An automatic WLAN and Bluetooth task for each listed, enabled phone, in pre-connect order.
    void submitAllPreThreadPoolTasks();
    // Queues one attempt of the phone's channel; an empty future when nothing was queued. A user
    // pick of a phone whose task waits moves that task to the front: its earlier waiters and this
    // caller wait on the same attempt.
    std::shared_future<bool> submitWlanPreThreadPoolTask(const Device& device, int mode);
    std::shared_future<bool> submitBtPreThreadPoolTask(const Device& device, int mode);

    // The entries of a reply by phone id; a PC entry or a malformed one is skipped (logged), a
    // second entry of an id is ignored; no "data" is an empty list. nullopt when the reply is no
    // object or its "data" is neither an array nor null.
    static std::optional<ParsedDevices> parseFarawayDevices(const nlohmann::json& reply);
    // Of several entries with one Bluetooth address and model, only those with the newest report
    // time stay.
    static void filterSameWaitForPreConnectDevices(ParsedDevices& parsed);
    // Merges a parsed list into the map (see the class comment); holds the merge turn.
    void refreshWaitForPreConnectDevicesMap(const ParsedDevices& parsed);
    // "%Y-%m-%d %H:%M:%S" in local time as seconds since 1970; fields after the first unreadable
    // one count as 0; -1 without a readable year.
    static std::int64_t parseReportTime(const std::string& text);

    // ---- account and service ----
    // What a sign-out does: every phone leaves the map, its waiting tasks are dropped, and it is
    // retired (an attempt under way is waited for; its channels are closed); then the emptied list
    // is pushed to the PC suite.
    void signOut();
    // The service's stop: the attempts under way are ended at once, the pools drop their waiting
    // tasks and end, every phone is retired and the map emptied. Nothing is queued afterwards.
    void stop();
    // A connected channel of the phone ended (PreConnectDirectory): a LAN channel's place is free
    // for a phone that waits for one, and a LAN channel the phone closed is opened again after a
    // pause.
    void channelEnded(const std::string& id, EConnectType type, bool byPhone);

    PreConnectThreadPool& wlanPool() { return wlanPool_; }
    PreConnectThreadPool& btPool() { return btPool_; }

private:
    friend class SharedSingleton<DeviceWaitForPreConnectManager>;
    DeviceWaitForPreConnectManager();

    // The pool task of one attempt: re-checks the phone, then runs it.
    bool runAttempt(const Device& device, EConnectType type);
    // The phone is the one listed under its id and enabled.
    bool isListedAndEnabled(const Device& device) const;
    // A queue already holding the phone's task: an automatic task is not queued again (an empty
    // future); a user pick takes the waiting task to the front (its future). nullopt when no task
    // of the phone waits.
    static std::optional<std::shared_future<bool>> waitingTask(PreConnectThreadPool& pool, const std::string& id,
                                                               int mode, const char* poolName);
    // What every submit checks first: a future to answer at once (nothing to queue, or the phone's
    // waiting task), or nullopt when a task may be queued.
    std::optional<std::shared_future<bool>> beforeQueueing(PreConnectThreadPool& pool, const Device& device, int mode,
                                                           const char* poolName) const;
    std::shared_future<bool> queueAttempt(PreConnectThreadPool& pool, const Device& device, EConnectType type, int mode);
    int countBtConnected() const;
    // Phones of the map with a connected channel of the type.
    int countConnected(EConnectType type) const;
    // The later tasks: re-opens when they are due, and the turn of a waiting phone when a LAN
    // channel's place became free. Runs on its own thread until stop().
    void laterTasksLoop();

    struct Reopen {
        Device device;
        std::int64_t dueMs;
    };
    // A phone whose attempt found every LAN place taken.
    struct WaitingPhone {
        Device device;
        bool picked;  // the user picked it: it goes ahead of the phones queued on their own
    };
    // An attempt under way: its entry in inFlight_, and its LAN place when it holds one, are given
    // back when the object goes, however the attempt ended (an exception included).
    class AttemptUnderWay {
    public:
        AttemptUnderWay(DeviceWaitForPreConnectManager& manager, Device device, bool holdsLanPlace);
        ~AttemptUnderWay();
        AttemptUnderWay(const AttemptUnderWay&) = delete;
        AttemptUnderWay& operator=(const AttemptUnderWay&) = delete;

    private:
        DeviceWaitForPreConnectManager& manager_;
        const Device device_;
        const bool holdsLanPlace_;
    };
    // With laterMutex_ held: the phone joins the line of those waiting for a LAN place (a pick
    // moves it ahead of the phones not picked), or leaves it.
    void waitForLanPlace(const Device& device, bool picked);
    void leaveLanLine(const Device& device);
    // Without laterMutex_: offers freePlaces places to the phones of the line in its order; the
    // phones that need no place any more (to leave the line).
    std::vector<Device> offerLanPlaces(const std::vector<WaitingPhone>& line, int freePlaces);

    mutable std::mutex devicesMutex_;  // guards devices_ only
    std::map<std::string, Device> devices_;
    std::mutex mergeMutex_;  // list merges take turns; guards dropped_
    std::deque<std::string> dropped_;  // ids of the phones that left the list, in the order they left
    PreConnectThreadPool wlanPool_{"WlanPreThreadPool"};
    PreConnectThreadPool btPool_{"BtPreThreadPool"};
    DeviceListBuryPoint buryPoint_;
    std::atomic<bool> stopped_{false};

    std::mutex laterMutex_;  // guards what follows
    std::condition_variable laterWake_;
    // The places of the LAN channels: attempts under way hold one each, connected channels the others.
    int wlanAttempts_ = 0;
    std::deque<WaitingPhone> wlanWaiting_;  // the line for a LAN place: picks first, then first come first
    std::set<std::string> wlanPicks_;       // phones whose queued LAN task is the user's pick
    bool wlanFreed_ = false;                // a place may have become free since the loop last looked
    std::vector<Device> inFlight_;           // phones with an attempt under way (one entry each attempt)
    std::vector<Reopen> reopens_;            // channels to open again, when due
    std::map<std::string, int> reopenCount_;  // re-opens used per phone since it was last listed or picked
    bool laterStop_ = false;
    std::thread laterThread_;  // started last by the constructor
};
