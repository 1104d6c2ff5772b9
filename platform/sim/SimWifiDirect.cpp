#include "platform/sim_wifi_direct.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>

#include "WfdHandlers.h"
#include "platform/sim_world.h"

namespace platform::sim {

struct SimPublisher;
struct SimListener;
struct SimDevice;

// The simulated Wi-Fi Direct state, shared by the simulation and every object it hands out, so
// an object a caller still holds never outlives what it reads. world is cleared when the
// simulation goes; objects then deliver nothing more.
struct SimWifiDirect::Core {
    mutable std::mutex mutex;
    SimWorld* world = nullptr;
    std::map<WifiDirectOperation, CallResult> failures;
    WfdLegacySettings legacy{"DIRECT-hb-SIMPC", "sim-wfd-pass-7"};
    WfdStartReport startReport = WfdStartReport::Started;
    WfdEventToken nextToken = 1;
    std::vector<std::weak_ptr<SimPublisher>> publishers;
    std::vector<std::weak_ptr<SimListener>> listeners;
    std::vector<std::weak_ptr<SimDevice>> devices;
    std::map<std::string, SimWfdPhone> phones;  // by id, as they asked to connect
    bool lastAutonomous = false;
    int starts = 0;
    int stops = 0;
    int opens = 0;
    std::optional<WfdConnectionParameters> lastParameters;

    CallResult failureOf(WifiDirectOperation op) const {
        const auto it = failures.find(op);
        return it == failures.end() ? CallResult::success() : it->second;
    }

    // Runs fn on the world's thread. When wait is set and the caller is not that thread, returns
    // once fn has run (bounded). Caller must not hold mutex.
    void deliver(std::function<void()> fn, bool wait) {
        SimWorld* w = nullptr;
        {
            std::lock_guard lock(mutex);
            w = world;
        }
        if (!w) return;
        if (!wait || w->isWorldThread()) {
            w->post(std::move(fn));
            return;
        }
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        w->post([fn = std::move(fn), done] {
            fn();
            done->set_value();
        });
        future.wait_for(std::chrono::seconds(10));
    }

};

struct SimPublisher final : IWfdAdvertisementPublisher {
    explicit SimPublisher(std::shared_ptr<SimWifiDirect::Core> c) : core(std::move(c)) {}

    CallResult setAutonomousGroupOwnerEnabled(bool enabled) override {
        std::lock_guard lock(core->mutex);
        if (auto f = core->failureOf(WifiDirectOperation::SetAutonomous); !f) return f;
        autonomous = enabled;
        return CallResult::success();
    }

    CallResult legacySettings(WfdLegacySettings& out) override {
        std::lock_guard lock(core->mutex);
        if (auto f = core->failureOf(WifiDirectOperation::ReadLegacySettings); !f) return f;
        out = core->legacy;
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
        WfdStartReport report;
        {
            std::lock_guard lock(core->mutex);
            if (auto f = core->failureOf(WifiDirectOperation::StartPublisher); !f) return f;
            ++core->starts;
            running = true;
            core->lastAutonomous = autonomous;
            report = core->startReport;
        }
        switch (report) {
            case WfdStartReport::Started: report_(WfdPublisherStatus::Started, 1, true); break;
            case WfdStartReport::Aborted:
                markStopped();
                report_(WfdPublisherStatus::Aborted, 3, true);
                break;
            case WfdStartReport::Unnamed: report_(WfdPublisherStatus::Other, 7, true); break;
            case WfdStartReport::Nothing: break;
        }
        return CallResult::success();
    }

    CallResult stop() override {
        {
            std::lock_guard lock(core->mutex);
            if (auto f = core->failureOf(WifiDirectOperation::StopPublisher); !f) return f;
            ++core->stops;
            if (!running) return CallResult::success();
            running = false;
        }
        report_(WfdPublisherStatus::Stopped, 2, false);
        return CallResult::success();
    }

    void markStopped() {
        std::lock_guard lock(core->mutex);
        running = false;
    }

    // Delivers a status report to the handlers registered when it runs.
    void report_(WfdPublisherStatus status, int raw, bool wait) {
        std::weak_ptr<SimPublisher> self = weak;
        core->deliver(
            [self, status, raw] {
                auto p = self.lock();
                if (!p) return;
                std::vector<StatusHandler> hs;
                {
                    std::lock_guard lock(p->core->mutex);
                    hs = wfdHandlersOf(p->handlers);
                }
                for (auto& h : hs) h(status, raw);
            },
            wait);
    }

    std::shared_ptr<SimWifiDirect::Core> core;
    std::weak_ptr<SimPublisher> weak;
    WfdHandlerMap<StatusHandler> handlers;
    bool autonomous = false;
    bool running = false;
};

struct SimListener final : IWfdConnectionListener {
    explicit SimListener(std::shared_ptr<SimWifiDirect::Core> c) : core(std::move(c)) {}

    CallResult addConnectionRequested(RequestHandler handler, WfdEventToken& token) override {
        std::lock_guard lock(core->mutex);
        return addWfdHandler(handlers, core->nextToken, std::move(handler), token);
    }

    void removeConnectionRequested(WfdEventToken token) override {
        std::lock_guard lock(core->mutex);
        handlers.erase(token);
    }

    std::shared_ptr<SimWifiDirect::Core> core;
    WfdHandlerMap<RequestHandler> handlers;
};

struct SimDevice final : IWfdDevice {
    SimDevice(std::shared_ptr<SimWifiDirect::Core> c, SimWfdPhone p) : core(std::move(c)), phone(std::move(p)) {}

    std::string deviceId() const override { return phone.id; }

    CallResult connectionStatus(WfdConnectionStatus& out) override {
        std::lock_guard lock(core->mutex);
        out = connected ? WfdConnectionStatus::Connected : WfdConnectionStatus::Disconnected;
        return CallResult::success();
    }

    CallResult connectionEndpointPairs(std::vector<std::string>& remoteHosts) override {
        std::lock_guard lock(core->mutex);
        if (auto f = core->failureOf(WifiDirectOperation::ReadEndpoints); !f) return f;
        remoteHosts = connected ? phone.remoteHosts : std::vector<std::string>{};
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
        std::lock_guard lock(core->mutex);
        if (auto f = core->failureOf(WifiDirectOperation::CloseDevice); !f) return f;
        closed = true;
        connected = false;
        return CallResult::success();
    }

    std::shared_ptr<SimWifiDirect::Core> core;
    SimWfdPhone phone;
    WfdHandlerMap<StatusHandler> handlers;
    bool connected = true;
    bool closed = false;
};

SimWifiDirect::SimWifiDirect(SimWorld& world) : core_(std::make_shared<Core>()) { core_->world = &world; }

SimWifiDirect::~SimWifiDirect() {
    std::lock_guard lock(core_->mutex);
    core_->world = nullptr;
}

CallResult SimWifiDirect::createAdvertisementPublisher(std::shared_ptr<IWfdAdvertisementPublisher>& out) {
    std::lock_guard lock(core_->mutex);
    if (auto f = core_->failureOf(WifiDirectOperation::CreatePublisher); !f) return f;
    auto p = std::make_shared<SimPublisher>(core_);
    p->weak = p;
    core_->publishers.push_back(p);
    out = p;
    return CallResult::success();
}

CallResult SimWifiDirect::createConnectionListener(std::shared_ptr<IWfdConnectionListener>& out) {
    std::lock_guard lock(core_->mutex);
    if (auto f = core_->failureOf(WifiDirectOperation::CreateListener); !f) return f;
    auto l = std::make_shared<SimListener>(core_);
    core_->listeners.push_back(l);
    out = l;
    return CallResult::success();
}

CallResult SimWifiDirect::openDevice(const std::string& deviceId, const WfdConnectionParameters& parameters,
                                     std::shared_ptr<IWfdDevice>& out) {
    std::lock_guard lock(core_->mutex);
    ++core_->opens;
    core_->lastParameters = parameters;
    out = nullptr;
    if (auto f = core_->failureOf(WifiDirectOperation::OpenDevice); !f) return f;
    const auto it = core_->phones.find(deviceId);
    if (it == core_->phones.end() || it->second.refusesPairing) return CallResult::success();
    if (it->second.emptyOpens > 0) {
        --it->second.emptyOpens;
        return CallResult::success();
    }
    auto d = std::make_shared<SimDevice>(core_, it->second);
    core_->devices.push_back(d);
    out = d;
    return CallResult::success();
}

void SimWifiDirect::setLegacySettings(WfdLegacySettings settings) {
    std::lock_guard lock(core_->mutex);
    core_->legacy = std::move(settings);
}

WfdLegacySettings SimWifiDirect::legacySettings() const {
    std::lock_guard lock(core_->mutex);
    return core_->legacy;
}

void SimWifiDirect::setStartReport(WfdStartReport report) {
    std::lock_guard lock(core_->mutex);
    core_->startReport = report;
}

void SimWifiDirect::setFailure(WifiDirectOperation op, std::uint32_t code, std::string message) {
    std::lock_guard lock(core_->mutex);
    if (code == 0) {
        core_->failures.erase(op);
    } else {
        core_->failures[op] = CallResult::failure(code, std::move(message));
    }
}

void SimWifiDirect::reportPublisherStatus(WfdPublisherStatus status, int raw) {
    std::vector<std::shared_ptr<SimPublisher>> started;
    {
        std::lock_guard lock(core_->mutex);
        for (auto& p : stillHeld(core_->publishers)) {
            if (p->running) started.push_back(p);
        }
        if (status == WfdPublisherStatus::Stopped || status == WfdPublisherStatus::Aborted) {
            for (auto& p : started) p->running = false;
        }
    }
    for (auto& p : started) p->report_(status, raw, false);
}

bool SimWifiDirect::requestConnection(const SimWfdPhone& phone) {
    std::vector<IWfdConnectionListener::RequestHandler> handlers;
    {
        std::lock_guard lock(core_->mutex);
        core_->phones[phone.id] = phone;
        for (auto& l : stillHeld(core_->listeners)) {
            for (auto& h : wfdHandlersOf(l->handlers)) handlers.push_back(std::move(h));
        }
    }
    if (handlers.empty()) return false;
    const WfdConnectionRequest request{phone.id, phone.name, phone.paired};
    core_->deliver(
        [handlers, request] {
            for (auto& h : handlers) h(request);
        },
        false);
    return true;
}

bool SimWifiDirect::disconnect(const std::string& phoneId) {
    std::vector<IWfdDevice::StatusHandler> handlers;
    bool any = false;
    {
        std::lock_guard lock(core_->mutex);
        for (auto& d : stillHeld(core_->devices)) {
            if (d->phone.id != phoneId || !d->connected) continue;
            any = true;
            d->connected = false;
            for (auto& h : wfdHandlersOf(d->handlers)) handlers.push_back(std::move(h));
        }
    }
    if (!handlers.empty()) {
        core_->deliver(
            [handlers] {
                for (auto& h : handlers) h(WfdConnectionStatus::Disconnected);
            },
            false);
    }
    return any;
}

bool SimWifiDirect::advertising() const {
    std::lock_guard lock(core_->mutex);
    for (auto& p : stillHeld(core_->publishers)) {
        if (p->running) return true;
    }
    return false;
}

bool SimWifiDirect::lastStartAutonomous() const {
    std::lock_guard lock(core_->mutex);
    return core_->lastAutonomous;
}

int SimWifiDirect::publisherStarts() const {
    std::lock_guard lock(core_->mutex);
    return core_->starts;
}

int SimWifiDirect::publisherStops() const {
    std::lock_guard lock(core_->mutex);
    return core_->stops;
}

int SimWifiDirect::activeListeners() const {
    std::lock_guard lock(core_->mutex);
    int n = 0;
    for (auto& l : stillHeld(core_->listeners)) n += l->handlers.empty() ? 0 : 1;
    return n;
}

int SimWifiDirect::openAttempts() const {
    std::lock_guard lock(core_->mutex);
    return core_->opens;
}

std::optional<WfdConnectionParameters> SimWifiDirect::lastOpenParameters() const {
    std::lock_guard lock(core_->mutex);
    return core_->lastParameters;
}

int SimWifiDirect::openDevices() const {
    std::lock_guard lock(core_->mutex);
    int n = 0;
    for (auto& d : stillHeld(core_->devices)) n += d->closed ? 0 : 1;
    return n;
}

}  // namespace platform::sim
