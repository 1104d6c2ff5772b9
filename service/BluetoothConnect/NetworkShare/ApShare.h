#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "Utils/SharedSingleton.h"
#include "platform/tethering.h"

// The PC's mobile hotspot: switched on under the network name and passphrase the service chose so
// that a phone can join the PC, and off again when the share ends. Before the service touches the
// hotspot it keeps the user's own name and passphrase (in the saved-settings registry values) and
// every stop writes them back, so the user finds the hotspot as they set it up.
//
// One object per process while the service runs: created on first use, released by the Worker's
// stop (which neither switches the hotspot off nor writes the user's settings back). It keeps no
// tethering manager: every operation asks the platform for a fresh one.
//
// Starts, stops and the start-up reading run one at a time: a stop that arrives while a start
// works waits for it, then switches off what the start opened. The texts are guarded, so the
// queries can run beside them from any thread.
class ApShare {
public:
    static std::shared_ptr<ApShare> getInstance() { return SharedSingleton<ApShare>::get(); }
    static void releaseInstance() { SharedSingleton<ApShare>::release(); }
    static bool hasInstance() { return SharedSingleton<ApShare>::exists(); }

    // Used when no network name was requested.
    static constexpr const char* kDefaultSsid = "hjod_911115_DG";
    // A hotspot whose name begins with these bytes was configured by this service.
    static constexpr const char* kOwnSsidPrefix = "osko";
    // The first Windows build whose hotspot configuration carries the band.
    static constexpr int kFirstBuildWithBand = 19041;

    // The timed steps of start and stop; tests shorten them. Sleeps pass on the platform clock.
    struct Timings {
        int startPolls = 100;                                  // state reads after a start request
        std::chrono::milliseconds startPollInterval{100};
        std::chrono::milliseconds stopFirstWait{1000};         // after the stop request
        std::chrono::milliseconds stopReadInterval{500};       // between state reads
        std::chrono::milliseconds stopRepeatWait{1000};        // after a repeated stop request
        int stopReads = 120;                                   // a stop gives up after this many reads
        std::chrono::milliseconds requestTimeout{30000};       // one configure, start or stop request
        std::chrono::milliseconds operationWait{120000};       // for a start or stop already running
    };
    void setTimings(const Timings& t);

    // ---- operations ----
    // Start-up: keeps the user's own hotspot settings (saves them, or reloads them when the
    // hotspot still carries this service's name) and records the band. False when the hotspot
    // cannot be read.
    bool getUserApConfig();
    // Switches the hotspot on with the requested name and passphrase, or adopts one that is
    // already on. Blocks until the hotspot is on or the start gave up.
    bool start();
    // Switches the hotspot off and writes the user's settings back. False when it was not on or
    // could not be switched off.
    bool stop();
    // The hotspot is on; refreshes the current name and passphrase when it is.
    bool isApOpen();
    // Devices connected to the hotspot while it is on, otherwise -1.
    int getClientCount();

    // The manager of the current internet connection, or null (logged).
    static std::shared_ptr<platform::ITetheringManager> GetCurrentTetheringManage();

    // ---- texts ----
    // The network start() asks for; set at start-up.
    void setRequested(std::string ssid, std::string password);
    std::string requestSsid() const;
    std::string requestPassword() const;
    // The network in force, sent to the phone.
    std::string ssid() const;
    std::string password() const;
    // The user's own settings kept at start-up.
    std::string userSsid() const;
    std::string userPassword() const;
    // "auto", "2.4GHz", "5GHz" or empty, as read at start-up.
    std::string band() const;
    // Reported by the system status; nothing fills it.
    std::string hotspotShare() const;
    // Whether the service last found or left the hotspot on.
    bool opened() const;

private:
    friend class SharedSingleton<ApShare>;
    ApShare() = default;

    bool isTetheringOn(std::shared_ptr<platform::ITetheringManager> manager);
    // As isTetheringOn, reporting a platform failure instead of counting it as off.
    platform::CallResult readTetheringOn(platform::ITetheringManager& manager, bool& on);
    bool StartAp(std::string& name, std::string& passphrase);
    bool StopAp(std::shared_ptr<platform::ITetheringManager> manager);
    bool readCurrentAccount(std::string& name, std::string& passphrase, platform::ITetheringManager& manager);
    void setCurrent(const std::string& name, const std::string& passphrase);
    void setOpened(bool opened);
    Timings timings() const;

    // One start, stop or start-up reading at a time: the turn is taken within operationWait or
    // not at all.
    class OperationTurn;
    std::mutex operationMutex_;
    std::condition_variable operationDone_;
    bool operationRunning_ = false;

    mutable std::mutex fieldsMutex_;
    bool opened_ = false;
    std::string ssid_;
    std::string password_;
    std::string requestSsid_;
    std::string requestPassword_;
    std::string userSsid_;
    std::string userPassword_;
    std::string hotspotShare_;
    std::string band_;
    Timings timings_;
};
