#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rfcomm.h"

namespace platform::sim {

class SimWorld;

// The simulated phone's end of one RFCOMM stream: one end of a real socket pair whose other end the
// PC got from connect(), so framing, time-outs and a dropped link run on real bytes. Closing it (or
// letting it go) is the phone dropping the link; the PC's radio going off ends it for both ends.
class SimRfcommLink {
public:
    // The socket of the phone's end, shared with the world, which can end the link (shut the
    // socket down) but never closes it.
    struct End {
        std::mutex mutex;
        int fd = -1;
        // Both ends read the end of the stream from now on, and writes fail.
        void cut();
    };

    SimRfcommLink() = default;
    explicit SimRfcommLink(int fd);
    ~SimRfcommLink() { close(); }
    SimRfcommLink(SimRfcommLink&& other) noexcept = default;
    SimRfcommLink& operator=(SimRfcommLink&& other) noexcept;
    SimRfcommLink(const SimRfcommLink&) = delete;
    SimRfcommLink& operator=(const SimRfcommLink&) = delete;

    int fd() const { return end_ ? end_->fd : -1; }
    bool isOpen() const { return fd() >= 0; }
    std::weak_ptr<End> end() const { return end_; }
    // Sends all of bytes; false when the PC's end is gone or the link is closed.
    bool write(std::string_view bytes);
    // Waits up to timeout for bytes and returns what is there (at most maxBytes). An empty text means
    // the PC closed its end; nullopt means nothing arrived in time (or the link is closed).
    std::optional<std::string> read(std::chrono::milliseconds timeout, std::size_t maxBytes = 65536);
    // Collects bytes until count arrived, the PC closed its end or the time-out passed; returns them.
    std::string readUpTo(std::size_t count, std::chrono::milliseconds timeout);
    void close();

private:
    std::shared_ptr<End> end_;
};

// One RFCOMM service that a simulated phone offers. Each connection the PC opens to it yields the
// phone's end: queued for waitForLink(), or handed to the onLink handler on the world's thread.
class SimRfcommService {
public:
    // At most this many connections wait unclaimed in the queue; further connects are refused, as a
    // phone that stops accepting would.
    static constexpr std::size_t kMaxPendingLinks = 16;

    SimRfcommService(SimWorld& world, BluetoothAddress device, RfcommService service)
        : world_(world), device_(device), service_(service) {}

    BluetoothAddress device() const { return device_; }
    const RfcommService& service() const { return service_; }

    // The phone's end of the next connection the PC opens (or opened) to this service.
    std::optional<SimRfcommLink> waitForLink(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // From now on every new connection goes to handler, on the world's thread, instead of the queue.
    void onLink(std::function<void(SimRfcommLink)> handler);
    // Connections the PC opened so far.
    int connectCount() const;

    // For SimRfcomm: takes the phone's end of a new connection; false when it cannot take more.
    bool deliver(SimRfcommLink link);

private:
    SimWorld& world_;
    const BluetoothAddress device_;
    const RfcommService service_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<SimRfcommLink> pending_;
    std::shared_ptr<std::function<void(SimRfcommLink)>> handler_;
    int connects_ = 0;
};

// The PC's RFCOMM as the simulated world sees it: the services simulated phones offer, reached
// through socket pairs. A connect to an address no phone has answers HostDown once the page time has
// passed (none unless scripted), as a page that gets no answer does; to a phone without the service,
// NoService. A phone in range that does not answer pages (setSilent) costs the caller's whole
// time-out and answers TimedOut, as does a page time longer than the time-out. No connect waits
// longer than kLongestConnect. The PC's Bluetooth radio (SimBluetooth) off ends every link and
// makes connects answer NoAdapter at once.
class SimRfcomm final : public IRfcomm {
public:
    // The longest a connect waits, whatever time-out its caller gave.
    static constexpr std::chrono::seconds kLongestConnect{60};

    explicit SimRfcomm(SimWorld& world) : world_(world) {}

    // The phone at device offers a service of this class on this channel (1 to 30); a client may
    // ask for either. The phone exists while it offers at least one service.
    std::shared_ptr<SimRfcommService> addService(BluetoothAddress device, const Guid& serviceClass,
                                                 std::uint8_t channel);
    // The phone stops offering the service; links already open stay open.
    void removeService(const std::shared_ptr<SimRfcommService>& service);
    // The next count connects to device fail with status (and the error code the platform gives for
    // it), before anything else is looked at.
    void failNextConnects(BluetoothAddress device, RfcommStatus status, int count = 1);
    // Without an adapter every connect answers NoAdapter. Present by default.
    void setAdapterPresent(bool present);
    // The phone at device is in range but does not answer pages (or answers again).
    void setSilent(BluetoothAddress device, bool silent);
    // How long a page to an address no phone has goes unanswered before HostDown. Default 0.
    void setPageTime(std::chrono::milliseconds time);
    // Ends every open link, as the radio going off does.
    void endLinks();

    RfcommConnectResult connect(BluetoothAddress device, const RfcommService& service,
                                std::chrono::milliseconds timeout) override;

    // ---- the PC's own services ----
    std::shared_ptr<IRfcommServiceProvider> createServiceProvider(const Guid& serviceId, CallResult& result) override;
    // Steps of setting up the PC's service that a test can make fail.
    enum class ProviderStep { Create, Bind, SdpAttribute, Advertise };
    void failProviderStep(ProviderStep step, std::uint32_t code, std::string message = "simulated failure");
    // A simulated phone opens the PC's advertised service with this id: the phone's end, or nullopt
    // when the PC offers no such service. The PC's end reaches the service's handler on the world's
    // thread.
    std::optional<SimRfcommLink> openPcService(const Guid& serviceId, BluetoothAddress phone);
    // The raw SDP attribute of the PC's advertised service; nullopt when there is none.
    std::optional<std::vector<std::uint8_t>> pcServiceAttribute(const Guid& serviceId, std::uint16_t attributeId);
    // Providers created so far (each re-creation counts).
    int pcProvidersCreated() const;

    // The errno-style code a failure of this kind carries.
    static int errorFor(RfcommStatus status);

private:
    struct Injected {
        RfcommStatus status;
        int remaining;
    };

    class Provider;
    friend class Provider;
    std::optional<CallResult> injected(ProviderStep step);
    std::shared_ptr<Provider> liveProvider(const Guid& serviceId);
    // Keeps the phone's end of a new link for endLinks(); false (and the link ended) when the radio
    // went off meanwhile.
    bool track(const SimRfcommLink& link);

    SimWorld& world_;
    mutable std::mutex mutex_;
    bool adapterPresent_ = true;
    std::map<ProviderStep, CallResult> providerFailures_;
    std::vector<std::weak_ptr<Provider>> providers_;
    int providersCreated_ = 0;
    std::vector<std::shared_ptr<SimRfcommService>> services_;
    std::map<BluetoothAddress, Injected> injected_;
    std::set<BluetoothAddress> silent_;
    std::chrono::milliseconds pageTime_{0};
    std::condition_variable silenceChanged_;
    std::vector<std::weak_ptr<SimRfcommLink::End>> links_;
};

}  // namespace platform::sim
