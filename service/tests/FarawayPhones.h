#pragma once

// Simulated remembered phones for the pre-connect channel tests: they speak the phone's side of
// both channels on real bytes. A LAN phone listens on the LAN port of its own 127.x.y.z address
// (several phones at once, each on its own address); a Bluetooth phone offers the pre-connect
// service over the simulated RFCOMM. Each link the PC opens runs the phone's script on the phone's
// own thread, and then stays open for the test.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "LoopbackSockets.h"
#include "platform/sim_rfcomm.h"

namespace fakephone {

using namespace std::chrono_literals;

// The phone's frame of a payload: "PAY_LOAD_1", the 4-byte big-endian length, the payload.
std::string frame(std::string_view payload);

// The phone's end of one link.
class PhoneLink {
public:
    explicit PhoneLink(platform::testing::Fd fd) : tcp_(std::move(fd)) {}
    explicit PhoneLink(platform::sim::SimRfcommLink link) : rfcomm_(std::move(link)) {}
    PhoneLink(const PhoneLink&) = delete;
    PhoneLink& operator=(const PhoneLink&) = delete;

    int fd() const { return tcp_.valid() ? tcp_.get() : rfcomm_.fd(); }
    // The payload of the PC's next frame, read by its length field; nullopt on time-out or close.
    std::optional<std::string> readFrame(std::chrono::milliseconds timeout = 10s);
    // The JSON of the PC's next frame; on the Bluetooth channel the PC's "#pcc" must lead it.
    std::optional<nlohmann::json> readJson(bool bluetooth, std::chrono::milliseconds timeout = 10s);
    bool writeFrame(std::string_view payload) { return writeRaw(frame(payload)); }
    bool writeJson(const nlohmann::json& message) { return writeFrame(message.dump()); }
    bool writeRaw(std::string_view bytes);
    // True when the PC closed its end within the time-out (what it still sent is dropped).
    bool waitClosed(std::chrono::milliseconds timeout = 10s);
    // Nothing more from the PC within the time-out.
    bool staysQuiet(std::chrono::milliseconds timeout);
    void close();

private:
    // Appends what arrives within the time-out; false when the PC closed or nothing came.
    bool fill(std::chrono::milliseconds timeout);

    platform::testing::Fd tcp_;
    platform::sim::SimRfcommLink rfcomm_;
    std::string pending_;
    bool closedByPc_ = false;
};

using Script = std::function<void(PhoneLink&)>;

// The links a phone accepted, kept for the test.
class LinkShelf {
public:
    void put(std::shared_ptr<PhoneLink> link);
    // The index-th link (0 first) once its script ran; null after the time-out.
    std::shared_ptr<PhoneLink> wait(std::size_t index, std::chrono::milliseconds timeout = 10s);
    std::size_t count() const;
    void closeAll();

private:
    mutable std::mutex mutex_;
    std::condition_variable added_;
    std::vector<std::shared_ptr<PhoneLink>> links_;
};

// A phone on the LAN: listens on port of its own 127.x.y.z address.
class LanPhone {
public:
    // Picks a free loopback address of its own; ok() is false when none could be bound.
    LanPhone(std::uint16_t port, Script script);
    // Listens on the given address (one of the test's own network namespace, say).
    LanPhone(const std::string& address, std::uint16_t port, Script script);
    ~LanPhone();
    LanPhone(const LanPhone&) = delete;
    LanPhone& operator=(const LanPhone&) = delete;

    bool ok() const { return listener_.valid(); }
    const std::string& address() const { return address_; }
    LinkShelf& links() { return links_; }
    // Connections accepted so far (whether or not their script ended).
    int accepted() const { return accepted_.load(); }

private:
    void run();

    std::string address_;
    Script script_;
    platform::testing::Fd listener_;
    LinkShelf links_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// A LAN address where a phone seems to be but never answers: a listener on port of a loopback
// address of its own whose one-place queue is already taken, so the kernel drops every further
// connect attempt and the caller waits until its own time-out.
class SilentLanAddress {
public:
    explicit SilentLanAddress(std::uint16_t port);
    bool ok() const { return listener_.valid() && filler_.valid(); }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    platform::testing::Fd listener_;
    platform::testing::Fd filler_;
};

// A phone that offers the pre-connect service over the simulated RFCOMM.
class BtPhone {
public:
    BtPhone(platform::sim::SimRfcomm& rfcomm, platform::BluetoothAddress address, const platform::Guid& serviceClass,
            Script script);
    ~BtPhone();
    BtPhone(const BtPhone&) = delete;
    BtPhone& operator=(const BtPhone&) = delete;

    LinkShelf& links() { return links_; }
    int accepted() const { return service_->connectCount(); }

private:
    void run();

    platform::sim::SimRfcomm& rfcomm_;
    std::shared_ptr<platform::sim::SimRfcommService> service_;
    Script script_;
    LinkShelf links_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace fakephone
