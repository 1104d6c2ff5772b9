#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "EventNotify/IEventSubscriber.h"
#include "EventNotify/SubscriberThread.h"
#include "Sqlite3/DatabaseContent.h"
#include "Utils/HttpExchange.h"

class CustomTask;

// Keeps the connection center in step with the PC: on the events that matter it reports the PC's
// own record ("/device/report"), fetches the account's remembered phones ("/device/list") for the
// pre-connect manager, and unbinds the PC after a sign-out ("/device/unBind").
//
// Events are handled one at a time on the subscriber's own thread. One that arrives while another
// is handled is not lost: it waits and runs afterwards, and a second arrival of a name already
// waiting is merged into that one run. The list fetches run on one task thread of their own, at
// most one per second and one after the other, so an older list is never merged after a newer one.
class HttpEventSubscriber : public IEventSubscriber {
public:
    // "TarnboxEvent" and "DeviceListUpdate" this soon after the last handled event are dropped.
    static constexpr std::int64_t kRepeatGapMs = 3000;
    static constexpr std::int32_t kListFetchGapMs = 1000;

    HttpEventSubscriber();
    ~HttpEventSubscriber() override;
    HttpEventSubscriber(const HttpEventSubscriber&) = delete;
    HttpEventSubscriber& operator=(const HttpEventSubscriber&) = delete;

    void notify(const std::string& event) override;
    // One event: false when it was dropped by the repeat rule.
    bool eventNotify(const std::string& event);
    void setIsNotify(bool busy);
    bool isBusy() const { return busy_.load(); }

    void farawayDeviceReportHandle(const std::string& event);
    void farawayDeviceListUpdateHandle(const std::string& event);
    void farawayDeviceUnbindHandle(const std::string& event);

    // The PC's record of "/device/report" from the account record and the system.
    static nlohmann::json buildPcRecord(const DatabaseContent::Record& account);
    // One list fetch, as the task runs it.
    void fetchDeviceList();

    // Waits until no event waits or is handled; false on time-out (the list task may still run).
    bool waitIdle(std::chrono::milliseconds timeout) { return thread_.waitIdle(timeout); }
    // Ends the event thread and the list task; a request under way (a list fetch, a report) ends
    // at once. Later events are dropped.
    void stop();

private:
    std::atomic<bool> busy_{false};
    std::mutex mutex_;                           // one event at a time; guards the members below
    std::optional<std::int64_t> lastHandledMs_;  // platform clock; none before the first event
    nlohmann::json lastSent_;                    // the last record given to "/device/report"
    std::unique_ptr<CustomTask> listTask_;       // made by the first list event
    // The subscriber's requests to the center and the PC suite: a stop ends those under way.
    httpexchange::CancelGroup requests_;
    SubscriberThread thread_;                    // last: joined before the members above go
};

// Makes sure the PC's device id and the PC client's version are known (asking the PC suite, then
// its "config.json"); true when the device id is known.
bool getTarnboxInfo();
