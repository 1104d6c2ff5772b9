/*
 * Plays the phone's side of a link for tests, over real loopback TCP or simulated RFCOMM. LanPhone
 * and BtPhone each run one thread that takes a connection, wraps it in a PhoneLink, lets the
 * script talk on it and then puts it on a LinkShelf, where the test waits for it by index.
 * PhoneLink buffers incoming bytes and cuts them into frames, so message boundaries do not depend
 * on how the bytes arrive.
 */
#include "FarawayPhones.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace fakephone {

// Builds a 14-byte header, the ten-character marker and the payload length as four bytes with the
// highest first, followed by the payload. For 300 bytes the length is 00 00 01 2C.
std::string frame(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out = "PAY_LOAD_1";
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    out.append(payload);
    return out;
}

bool PhoneLink::writeRaw(std::string_view bytes) { return platform::testing::sendAll(fd(), bytes); }

// Appends whatever one receive yields and returns true only if bytes came. False means a timeout,
// an unusable link or the end of the stream; the last is remembered in closedByPc_, and no further
// read is tried after it.
bool PhoneLink::fill(std::chrono::milliseconds timeout) {
    if (closedByPc_ || fd() < 0) return false;
    const auto got = platform::testing::receiveSome(fd(), timeout);
    if (!got) return false;
    if (got->empty()) {
        closedByPc_ = true;
        return false;
    }
    pending_ += *got;
    return true;
}

// The timeout covers the whole frame, however many receives it takes. A wrong marker gives nullopt
// and leaves the bytes buffered, so later calls on the link fail as well.
std::optional<std::string> PhoneLink::readFrame(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto left = [&] {
        // Never below 1 ms, so a deadline passing between the check and the call cannot turn into
        // a zero or negative wait.
        return std::max(std::chrono::milliseconds(1),
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    };
    while (true) {
        if (pending_.size() >= 14) {
            if (pending_.compare(0, 10, "PAY_LOAD_1") != 0) return std::nullopt;
            // Read as unsigned, since a length byte of 0x80 or more would otherwise be
            // sign-extended and spoil the sum.
            const auto* h = reinterpret_cast<const unsigned char*>(pending_.data()) + 10;
            const std::size_t n = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
            // For the payload "{}" the header says 2, so 16 bytes must be buffered before the
            // frame is taken.
            if (pending_.size() >= 14 + n) {
                std::string payload = pending_.substr(14, n);
                // Only this frame is removed; bytes after it are the start of the next one and
                // serve the next call.
                pending_.erase(0, 14 + n);
                return payload;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline || !fill(left())) return std::nullopt;
    }
}

// Over Bluetooth the payload has to begin with "#pcc", which is stripped before parsing. A
// timeout, a missing prefix and invalid JSON all give nullopt.
std::optional<nlohmann::json> PhoneLink::readJson(bool bluetooth, std::chrono::milliseconds timeout) {
    std::optional<std::string> payload = readFrame(timeout);
    if (!payload) return std::nullopt;
    if (bluetooth) {
        if (payload->compare(0, 4, "#pcc") != 0) return std::nullopt;
        payload->erase(0, 4);
    }
    // With exceptions turned off, bad JSON gives a discarded value, which is tested below.
    nlohmann::json j = nlohmann::json::parse(*payload, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

bool PhoneLink::waitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closedByPc_ && std::chrono::steady_clock::now() < deadline) {
        // Data still arriving is thrown away: only the end of the stream matters here, and unread
        // frames are lost to later reads.
        pending_.clear();
        // The cast rounds down, so the added millisecond keeps the last partial wait from becoming
        // 0.
        fill(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()) + 1ms);
    }
    return closedByPc_;
}

// Makes a single receive attempt and compares buffer sizes. Bytes buffered earlier do not count as
// noise, and a link closed by the PC counts as quiet.
bool PhoneLink::staysQuiet(std::chrono::milliseconds timeout) {
    const std::size_t before = pending_.size();
    fill(timeout);
    return pending_.size() == before;
}

void PhoneLink::close() {
    tcp_.reset();
    rfcomm_.close();
}

void LinkShelf::put(std::shared_ptr<PhoneLink> link) {
    {
        std::lock_guard lock(mutex_);
        links_.push_back(std::move(link));
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    added_.notify_all();
}

// The index is the order of arrival, from 0. A link already on the shelf is returned without
// waiting, and nullptr means the timeout passed.
std::shared_ptr<PhoneLink> LinkShelf::wait(std::size_t index, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!added_.wait_for(lock, timeout, [&] { return links_.size() > index; })) return nullptr;
    return links_[index];
}

std::size_t LinkShelf::count() const {
    std::lock_guard lock(mutex_);
    return links_.size();
}

void LinkShelf::closeAll() {
    std::lock_guard lock(mutex_);
    // Links are closed but stay on the shelf, so indexes and pointers already handed out remain
    // valid.
    for (auto& l : links_) l->close();
}

namespace {

// A listening socket on port of a loopback address nobody else holds: 127.a.b.c, chosen at random
// so that tests running side by side do not meet.
platform::testing::Fd listenOn(const std::string& address, std::uint16_t port, int backlog) {
    platform::testing::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return {};
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return {};
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    if (::listen(fd.get(), backlog) != 0) return {};
    return fd;
}

platform::testing::Fd listenOnOwnLoopback(std::uint16_t port, std::string& address, int backlog = 16) {
    std::random_device rd;
    // 1 to 254 keeps 0 and 255 out of each part. The port is fixed by the caller, so a clash is
    // avoided by drawing another address, at most 64 times; address is written only on success.
    std::uniform_int_distribution<int> octet(1, 254);
    for (int attempt = 0; attempt < 64; ++attempt) {
        const std::string candidate = "127." + std::to_string(octet(rd)) + "." + std::to_string(octet(rd)) + "." +
                                      std::to_string(octet(rd));
        platform::testing::Fd fd = listenOn(candidate, port, backlog);
        if (!fd.valid()) continue;
        address = candidate;
        return fd;
    }
    return {};
}

}  // namespace

LanPhone::LanPhone(std::uint16_t port, Script script) : script_(std::move(script)) {
    listener_ = listenOnOwnLoopback(port, address_);
    // Without a listener no thread starts, which is why the destructor checks joinable().
    if (listener_.valid()) thread_ = std::thread([this] { run(); });
}

LanPhone::LanPhone(const std::string& address, std::uint16_t port, Script script)
    : address_(address), script_(std::move(script)) {
    listener_ = listenOn(address, port, 16);
    if (listener_.valid()) thread_ = std::thread([this] { run(); });
}

SilentLanAddress::SilentLanAddress(std::uint16_t port) {
    // With a backlog of 0 and no accept() call, the connection made below fills the queue. A later
    // connect is then left unanswered instead of refused, so the caller runs into its own timeout.
    listener_ = listenOnOwnLoopback(port, address_, 0);
    if (!listener_.valid()) return;
    // The one place of the queue: taken by a connection nobody accepts.
    platform::testing::Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
    if (filler.valid() && ::connect(filler.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        filler_ = std::move(filler);
    }
}

LanPhone::~LanPhone() {
    // run() sees the flag after its 50 ms poll at the latest, unless a script is still busy, which
    // the join waits for. Closing the links after the join means none can be added behind it.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    links_.closeAll();
}

void LanPhone::run() {
    while (!stop_) {
        pollfd p{listener_.get(), POLLIN, 0};
        // The short timeout exists so that stop_ is checked regularly even when nobody connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted_;
        auto link = std::make_shared<PhoneLink>(platform::testing::Fd(fd));
        // Runs on the accepting thread, so connections are served one after another, and a link
        // reaches the shelf only once its script is done with it.
        if (script_) script_(*link);
        links_.put(std::move(link));
    }
}

BtPhone::BtPhone(platform::sim::SimRfcomm& rfcomm, platform::BluetoothAddress address,
                 const platform::Guid& serviceClass, Script script)
    : rfcomm_(rfcomm), service_(rfcomm.addService(address, serviceClass, 5)), script_(std::move(script)) {
    thread_ = std::thread([this] { run(); });
}

BtPhone::~BtPhone() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // Withdrawn only after the join, because run() waits on service_ until it ends.
    rfcomm_.removeService(service_);
    links_.closeAll();
}

void BtPhone::run() {
    while (!stop_) {
        // Returns empty after 50 ms without a link, which gives the loop its chance to see stop_.
        std::optional<platform::sim::SimRfcommLink> l = service_->waitForLink(50ms);
        if (!l) continue;
        auto link = std::make_shared<PhoneLink>(std::move(*l));
        if (script_) script_(*link);
        links_.put(std::move(link));
    }
}

}  // namespace fakephone
