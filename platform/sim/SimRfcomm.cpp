/*
 * Simulates the RFCOMM radio between the PC and its phones on connected Unix socket pairs: the
 * PC's side gets a plain descriptor, the phone's side a SimRfcommLink. connect() carries a call
 * from the PC to a SimRfcommService, which queues the link or passes it to a handler;
 * openPcService() goes the other way, to a service the PC advertises through a Provider. Both
 * register the phone's end with track(), so that endLinks() can cut the open links when the radio
 * goes off. Handlers are run through world_.post().
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/sim_rfcomm.h"
#include "platform/sim_world.h"
#include "SimSupport.h"

namespace platform::sim {
namespace {

// Waits until fd is readable; false on time-out or error.
bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        // The remaining time is worked out anew on each round, so signals do not stretch the wait.
        // Past the deadline it is raised to 0 and poll still checks once, where a negative value
        // would wait for ever.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

// ---- SimRfcommLink ----

void SimRfcommLink::End::cut() {
    // close() takes the same mutex, so the descriptor cannot be closed, and its number reused,
    // between the test and the shutdown. The descriptor itself stays open for the link to close.
    std::lock_guard lock(mutex);
    // A socket pair's shutdown reaches the peer: the PC's end reads 0 and its writes fail too.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Takes over the descriptor. The End is shared so that endLinks() can cut it from outside,
// wherever the link has been moved.
SimRfcommLink::SimRfcommLink(int fd) : end_(std::make_shared<End>()) { end_->fd = fd; }

SimRfcommLink& SimRfcommLink::operator=(SimRfcommLink&& other) noexcept {
    // Moving a link onto itself must not close it. After a move the source has no End, which
    // close() tolerates.
    if (this != &other) {
        close();
        end_ = std::move(other.end_);
    }
    return *this;
}

bool SimRfcommLink::write(std::string_view bytes) {
    const int sock = fd();
    if (sock < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Blocks while the socket's buffer is full, and MSG_NOSIGNAL turns a vanished peer into an
        // error instead of SIGPIPE. An error can come after part of the bytes has gone out.
        const ssize_t n = ::send(sock, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> SimRfcommLink::read(std::chrono::milliseconds timeout, std::size_t maxBytes) {
    const int sock = fd();
    // An empty string as result means that the peer has ended the stream; a maxBytes of 0 is
    // refused because a read of nothing would look the same.
    if (sock < 0 || maxBytes == 0) return std::nullopt;
    if (!waitReadable(sock, std::chrono::steady_clock::now() + timeout)) return std::nullopt;
    std::string out(maxBytes, '\0');
    ssize_t n;
    do {
        n = ::recv(sock, out.data(), out.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string SimRfcommLink::readUpTo(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    while (out.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // One deadline covers all the reads. With a count of 10 and 4 bytes read, the next read
        // asks for at most 6, so later bytes stay in the socket.
        auto part = read(std::max(left, std::chrono::milliseconds(0)), count - out.size());
        // Time-out, error and end of stream all end the loop, and the caller gets what came so
        // far.
        if (!part || part->empty()) break;
        out += *part;
    }
    return out;
}

void SimRfcommLink::close() {
    if (!end_) return;
    std::lock_guard lock(end_->mutex);
    if (end_->fd >= 0) {
        ::close(end_->fd);
        end_->fd = -1;
    }
}

// ---- SimRfcommService ----

std::optional<SimRfcommLink> SimRfcommService::waitForLink(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, timeout, [this] { return !pending_.empty(); })) return std::nullopt;
    SimRfcommLink link = std::move(pending_.front());
    pending_.pop_front();
    return link;
}

void SimRfcommService::onLink(std::function<void(SimRfcommLink)> handler) {
    std::lock_guard lock(mutex_);
    // Links already queued stay there for waitForLink(); the handler gets only those delivered
    // from now on. The shared pointer keeps a replaced handler alive for calls already posted.
    handler_ = std::make_shared<std::function<void(SimRfcommLink)>>(std::move(handler));
}

int SimRfcommService::connectCount() const {
    std::lock_guard lock(mutex_);
    return connects_;
}

bool SimRfcommService::deliver(SimRfcommLink link) {
    std::unique_lock lock(mutex_);
    if (auto handler = handler_) {
        ++connects_;
        lock.unlock();
        // std::function needs a copyable callable: the link travels in a shared holder.
        auto held = std::make_shared<SimRfcommLink>(std::move(link));
        world_.post([handler, held] { (*handler)(std::move(*held)); });
        return true;
    }
    // A full queue refuses the link uncounted, and connect() then reports Refused.
    if (pending_.size() >= kMaxPendingLinks) return false;
    ++connects_;
    pending_.push_back(std::move(link));
    lock.unlock();
    arrived_.notify_all();
    return true;
}

// ---- SimRfcomm ----

std::shared_ptr<SimRfcommService> SimRfcomm::addService(BluetoothAddress device, const Guid& serviceClass,
                                                        std::uint8_t channel) {
    auto s = std::make_shared<SimRfcommService>(world_, device, RfcommService{serviceClass, channel});
    std::lock_guard lock(mutex_);
    services_.push_back(s);
    return s;
}

void SimRfcomm::removeService(const std::shared_ptr<SimRfcommService>& service) {
    std::lock_guard lock(mutex_);
    std::erase(services_, service);
}

void SimRfcomm::failNextConnects(BluetoothAddress device, RfcommStatus status, int count) {
    std::lock_guard lock(mutex_);
    // A count of 0 or less, or the status Ok, withdraws an injected failure.
    if (count <= 0 || status == RfcommStatus::Ok) {
        injected_.erase(device);
        return;
    }
    injected_[device] = Injected{status, count};
}

void SimRfcomm::setAdapterPresent(bool present) {
    std::lock_guard lock(mutex_);
    adapterPresent_ = present;
}

void SimRfcomm::setSilent(BluetoothAddress device, bool silent) {
    {
        std::lock_guard lock(mutex_);
        if (silent) {
            silent_.insert(device);
        } else {
            silent_.erase(device);
        }
    }
    // Wakes the connects waiting on a silent device, so that they go on to look for the service.
    silenceChanged_.notify_all();
}

void SimRfcomm::setPageTime(std::chrono::milliseconds time) {
    std::lock_guard lock(mutex_);
    pageTime_ = std::max(time, std::chrono::milliseconds(0));
}

void SimRfcomm::endLinks() {
    std::vector<std::shared_ptr<SimRfcommLink::End>> open;
    {
        std::lock_guard lock(mutex_);
        open = support::living(links_);
        links_.clear();
    }
    // Each End is cut outside the list's lock; the shared pointers keep them alive until then.
    for (const auto& end : open) end->cut();
}

bool SimRfcomm::track(const SimRfcommLink& link) {
    auto end = link.end().lock();
    if (!end) return false;
    {
        std::lock_guard lock(mutex_);
        // Must come before the radio check: in the reverse order, a radio switched off in between
        // would leave this link open.
        support::remember(links_, end);
    }
    // The radio is switched before it ends the links: either endLinks() finds this one, or this
    // check sees the radio off.
    if (!world_.bluetooth().radioBlocks()) return true;
    end->cut();
    return false;
}

int SimRfcomm::errorFor(RfcommStatus status) {
    switch (status) {
        case RfcommStatus::Ok: return 0;
        case RfcommStatus::NoAdapter: return ENODEV;
        case RfcommStatus::HostDown: return EHOSTDOWN;
        // Shares its errno with Refused, so only the status tells the two apart.
        case RfcommStatus::NoService: return ECONNREFUSED;
        case RfcommStatus::Refused: return ECONNREFUSED;
        case RfcommStatus::TimedOut: return ETIMEDOUT;
        case RfcommStatus::Failed: break;
    }
    return EIO;
}

RfcommConnectResult SimRfcomm::connect(BluetoothAddress device, const RfcommService& service,
                                       std::chrono::milliseconds timeout) {
    auto fail = [](RfcommStatus s) { return RfcommConnectResult{s, -1, errorFor(s)}; };
    // A radio that is off pages nobody: the stack answers at once.
    if (world_.bluetooth().radioBlocks()) return fail(RfcommStatus::NoAdapter);
    const auto start = std::chrono::steady_clock::now();
    // A negative timeout counts as 0, and a long one is cut to kLongestConnect.
    const auto deadline = start + std::clamp<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(0),
                                                                        kLongestConnect);
    std::shared_ptr<SimRfcommService> target;
    {
        std::unique_lock lock(mutex_);
        if (!adapterPresent_) return fail(RfcommStatus::NoAdapter);
        if (auto it = injected_.find(device); it != injected_.end()) {
            const RfcommStatus s = it->second.status;
            // With a count of 2 the next two connects fail and the third goes on. Calls stopped by
            // the radio or adapter checks above do not use up the count.
            if (--it->second.remaining <= 0) injected_.erase(it);
            return fail(s);
        }
        // A silent phone lets the page go unanswered until the caller gives up (or it answers again).
        if (!silenceChanged_.wait_until(lock, deadline, [&] { return silent_.count(device) == 0; })) {
            return fail(RfcommStatus::TimedOut);
        }
        bool deviceKnown = false;
        for (const auto& s : services_) {
            if (s->device() != device) continue;
            deviceKnown = true;
            // A channel other than 0 decides alone, whatever the service class; the first match in
            // the order of adding wins.
            const bool match = service.channel != 0 ? s->service().channel == service.channel
                                                    : s->service().serviceClass == service.serviceClass;
            if (match) {
                target = s;
                break;
            }
        }
        if (!deviceKnown) {
            // Nobody answers the page: it takes its time, or the caller's time-out when that is shorter.
            const auto answered = start + pageTime_;
            // The condition is never true, so a notification does not end the wait early. With a
            // page time of 100 ms, a deadline 40 ms after start gives TimedOut at 40, and one 300
            // ms after start gives HostDown at 100.
            silenceChanged_.wait_until(lock, std::min(answered, deadline), [] { return false; });
            return fail(answered > deadline ? RfcommStatus::TimedOut : RfcommStatus::HostDown);
        }
        if (!target) return fail(RfcommStatus::NoService);
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return RfcommConnectResult{RfcommStatus::Failed, -1, errno};
    // phoneEnd takes fds[1], so the failure paths below close only fds[0]; on success that one
    // belongs to the caller.
    SimRfcommLink phoneEnd(fds[1]);
    if (!track(phoneEnd)) {
        ::close(fds[0]);
        return fail(RfcommStatus::NoAdapter);
    }
    // mutex_ is free here, and target keeps the service alive even if it is removed meanwhile.
    if (!target->deliver(std::move(phoneEnd))) {
        ::close(fds[0]);
        return fail(RfcommStatus::Refused);
    }
    return RfcommConnectResult{RfcommStatus::Ok, fds[0], 0};
}

}  // namespace platform::sim

namespace platform::sim {

// The PC's service as the simulated radio holds it.
class SimRfcomm::Provider final : public IRfcommServiceProvider {
public:
    // Keeps a plain reference, so the SimRfcomm must outlive its providers.
    Provider(SimRfcomm& owner, Guid id) : owner_(owner), id_(id) {}

    CallResult bindListener(RfcommConnectionHandler onConnection, int /*protectionLevel*/) override {
        // Asked before the provider's own lock is taken, so the two locks are not held together. A
        // failed step leaves the provider as it was.
        if (auto f = owner_.injected(ProviderStep::Bind)) return *f;
        std::lock_guard lock(mutex_);
        handler_ = std::make_shared<RfcommConnectionHandler>(std::move(onConnection));
        return CallResult::success();
    }
    CallResult setSdpAttribute(std::uint16_t attributeId, std::vector<std::uint8_t> value) override {
        if (auto f = owner_.injected(ProviderStep::SdpAttribute)) return *f;
        std::lock_guard lock(mutex_);
        attributes_[attributeId] = std::move(value);
        return CallResult::success();
    }
    CallResult startAdvertising(bool /*radioDiscoverable*/) override {
        if (auto f = owner_.injected(ProviderStep::Advertise)) return *f;
        std::lock_guard lock(mutex_);
        advertising_ = true;
        return CallResult::success();
    }

    const Guid& id() const { return id_; }
    bool advertising() const {
        std::lock_guard lock(mutex_);
        // Both calls are needed, in either order, before a phone can get in; openPcService()
        // relies on this when it calls the handler without testing it.
        return advertising_ && handler_;
    }
    std::shared_ptr<RfcommConnectionHandler> handler() const {
        std::lock_guard lock(mutex_);
        return handler_;
    }
    std::optional<std::vector<std::uint8_t>> attribute(std::uint16_t id) const {
        std::lock_guard lock(mutex_);
        auto it = attributes_.find(id);
        if (it == attributes_.end()) return std::nullopt;
        return it->second;
    }

private:
    SimRfcomm& owner_;
    const Guid id_;
    mutable std::mutex mutex_;
    std::shared_ptr<RfcommConnectionHandler> handler_;
    std::map<std::uint16_t, std::vector<std::uint8_t>> attributes_;
    bool advertising_ = false;
};

std::optional<CallResult> SimRfcomm::injected(ProviderStep step) {
    std::lock_guard lock(mutex_);
    auto it = providerFailures_.find(step);
    if (it == providerFailures_.end()) return std::nullopt;
    CallResult r = it->second;
    // An injected failure is removed as it is handed out, so the next try of the step goes
    // through.
    providerFailures_.erase(it);
    return r;
}

void SimRfcomm::failProviderStep(ProviderStep step, std::uint32_t code, std::string message) {
    std::lock_guard lock(mutex_);
    // There is one failure per step; a second call for the same step replaces the first.
    providerFailures_[step] = CallResult::failure(code, std::move(message));
}

std::shared_ptr<IRfcommServiceProvider> SimRfcomm::createServiceProvider(const Guid& serviceId, CallResult& result) {
    if (auto f = injected(ProviderStep::Create)) {
        result = *f;
        return nullptr;
    }
    // Locked only now, because injected() takes the same mutex.
    std::lock_guard lock(mutex_);
    if (!adapterPresent_) {
        result = CallResult::failure(kErrorDeviceNotConnected, "no Bluetooth radio");
        return nullptr;
    }
    auto p = std::make_shared<Provider>(*this, serviceId);
    providers_.push_back(p);
    ++providersCreated_;
    result = CallResult::success();
    return p;
}

int SimRfcomm::pcProvidersCreated() const {
    std::lock_guard lock(mutex_);
    return providersCreated_;
}

// The newest provider of the id that is still alive; a re-created service replaces the old one.
std::shared_ptr<SimRfcomm::Provider> SimRfcomm::liveProvider(const Guid& serviceId) {
    std::lock_guard lock(mutex_);
    for (auto it = providers_.rbegin(); it != providers_.rend(); ++it) {
        // id() needs no lock, as id_ does not change, so the provider's mutex is not taken under
        // this one.
        if (auto p = it->lock(); p && p->id() == serviceId) return p;
    }
    return nullptr;
}

std::optional<SimRfcommLink> SimRfcomm::openPcService(const Guid& serviceId, BluetoothAddress phone) {
    // With the PC's radio off its services cannot be reached; they are there again when it is on.
    if (world_.bluetooth().radioBlocks()) return std::nullopt;
    auto provider = liveProvider(serviceId);
    if (!provider || !provider->advertising()) return std::nullopt;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
    SimRfcommLink phoneEnd(fds[1]);
    if (!track(phoneEnd)) {
        ::close(fds[0]);
        return std::nullopt;
    }
    // Nothing here closes the PC's end once the call is posted, so it is the handler's to close.
    // The phone may write before the handler has run: the bytes wait in the socket pair.
    auto handler = provider->handler();
    const int pcEnd = fds[0];
    world_.post([handler, pcEnd, phone] { (*handler)(pcEnd, phone); });
    return phoneEnd;
}

std::optional<std::vector<std::uint8_t>> SimRfcomm::pcServiceAttribute(const Guid& serviceId, std::uint16_t attributeId) {
    // Works without advertising and with the radio off; nullopt covers both a missing provider and
    // an attribute that was not set.
    auto provider = liveProvider(serviceId);
    if (!provider) return std::nullopt;
    return provider->attribute(attributeId);
}

}  // namespace platform::sim
