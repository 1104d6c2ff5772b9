#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

// The push machinery the PC suite's device-list reporters share: a change asks for a push; pushes
// run one at a time on the reporter's own thread, at least kMinGapMs apart when the throttle can
// wait for it, and are dropped while one is under way. Changes that come before a push starts make
// one push.
class DeviceListReporter {
public:
    static constexpr std::int64_t kMinGapMs = 4000;
    static constexpr int kChecks = 15;
    static constexpr std::chrono::milliseconds kCheckStep{200};

    // Waits a step of the throttle; false when the reporter is stopping. Tests pass one that
    // advances a manual clock.
    using Sleeper = std::function<bool(std::chrono::milliseconds)>;

    // Writes the log line of one pushed body.
    using BodyLog = std::function<void(const std::string& body)>;

    // path: the PC suite's path the list goes to; logName: "ble" or "wlan" (the head of the BLE
    // log's line); buildList: the list as it is now, entries already checked; logBody: replaces
    // that BLE log line.
    DeviceListReporter(std::string path, std::string logName, std::function<nlohmann::json()> buildList,
                       BodyLog logBody = {});
    ~DeviceListReporter();
    DeviceListReporter(const DeviceListReporter&) = delete;
    DeviceListReporter& operator=(const DeviceListReporter&) = delete;

    // A change: returns at once. Ignored while a push is under way.
    void requestPush();
    // One throttled push to url; true when the PC suite answered with a non-empty body.
    bool sendDevices(const std::string& url);
    // "http://127.0.0.1:<PC suite port><path>"
    std::string url() const;
    // Ends the push thread (a push under way finishes its request first).
    void stop();

    void setSleeper(Sleeper sleeper);
    bool isSending() const { return sending_.load() != 0; }
    std::uint64_t lastPushTime() const { return lastPushTime_.load(); }

    // An entry the body can hold: false (logged) when its text is not valid UTF-8. funcName names
    // the reporter in the log line.
    static bool entrySerialises(const nlohmann::json& entry, const char* funcName);

private:
    void throttle();
    void run();

    const std::string path_;
    const std::string logName_;
    const std::function<nlohmann::json()> buildList_;
    const BodyLog logBody_;

    std::atomic<std::uint8_t> sending_{0};
    std::mutex pushMutex_;
    std::atomic<std::uint64_t> lastPushTime_{0};
    std::atomic<std::uint64_t> lastCheckTime_{0};

    std::mutex mutex_;  // guards what follows
    std::condition_variable wake_;
    int pending_ = 0;
    bool stopping_ = false;
    Sleeper sleeper_;
    std::thread thread_;
};
