#pragma once

// The BlueZ backend against the mock BlueZ on a private bus: the shared set-up of the backend's
// tests.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "BluezMock.h"
#include "DbusTestBus.h"
#include "RequiredSkip.h"
#include "TestPlatform.h"
#include "bluez/BluezBackend.h"
#include "dbus/SystemBus.h"

namespace bluez_test {

using namespace std::chrono_literals;
using platform::testing::BluezMock;
using platform::testing::DbusTestBus;
using platform::testing::waitUntil;

// The company identifier of the tests' phones and PC (the range kept for tests).
inline constexpr std::uint16_t kCompany = 0xFFFF;

// An adapter list without adapters of this machine.
class NoAdapters final : public platform::IAdapters {
public:
    std::uint32_t listAdapters(std::vector<platform::AdapterInfo>& out) override {
        out.clear();
        return 0;
    }
};

// Values that handlers on the bus's thread hand to the test.
template <typename T>
class Inbox {
public:
    void put(T value) {
        // Notified under the lock: a test that saw the item may drop the inbox at once.
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(value));
        cv_.notify_all();
    }
    // Waits until at least n items arrived; a copy of all of them.
    std::vector<T> waitFor(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
        return items_;
    }
    std::vector<T> now() {
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<T> items_;
};

class BluezFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = DbusTestBus::missingTools(); !why.empty()) HARBO_SKIP_NEEDING("the D-Bus mocks", why);
        testBus_ = std::make_unique<DbusTestBus>();
    }
    void TearDown() override {
        // The bus's thread stops before the backend goes, as the run's system services do it.
        if (bus_) bus_->stopEventLoop();
        backend_.reset();
        bus_.reset();
        mock_.reset();
        testBus_.reset();
    }

    // The mock BlueZ joins the bus.
    BluezMock& startMock() {
        mock_ = std::make_unique<BluezMock>(*testBus_);
        return *mock_;
    }
    // Connects the backend to the test bus.
    void startBackend(const std::filesystem::path& sysfsRoot = "/sys",
                      platform::bluez::BluezCore::Timings timings = {}) {
        std::string error;
        bus_ = platform::dbus::SystemBus::open(testBus_->address(), error);
        ASSERT_NE(bus_, nullptr) << error;
        backend_ = std::make_unique<platform::bluez::BluezBackend>(
            bus_.get(), adapters_, [this](const std::string& line) { log_.put(line); }, sysfsRoot, timings);
    }
    std::string addAdapter(const std::string& address = "02:48:42:00:00:01") {
        return mock_->addAdapter("hci0", address);
    }
    // Waits until the backend sees the default adapter (and, with on, its radio on).
    bool seesAdapter(bool on = true) {
        return waitUntil([&] {
            const auto a = backend_->core().adapter();
            return a.present() && a.powered == on;
        });
    }
    // Waits until the bus's event thread handled everything the bus delivered so far.
    bool settled() {
        auto done = std::make_shared<std::atomic<bool>>(false);
        backend_->core().post([done] { done->store(true); });
        return waitUntil([&] { return done->load(); });
    }
    // The process's own objects are called through the test's connection, as BlueZ calls them.
    std::unique_ptr<sdbus::IProxy> ownObject(const std::string& path) {
        auto proxy = sdbus::createProxy(testBus_->client(), bus_->uniqueName(), path);
        proxy->finishRegistration();
        return proxy;
    }
    // Another account's process sends the backend's connection a signal that claims to be BlueZ's
    // (see DbusTestBus::forgeSignal).
    void forge(const std::string& path, const std::string& interface, const std::string& member,
               const std::string& signature, const std::string& arguments) {
        testBus_->forgeSignal(bus_->uniqueName(), path, interface, member, signature, arguments);
    }
    // Holds the backend's own thread, where BlueZ's notices and the answers of its calls are
    // handled, until release() (or the end of the scope), while the bus's event thread goes on
    // taking BlueZ's changes into the object tree: the timing of a busy machine, forced.
    class HeldBackend {
    public:
        explicit HeldBackend(platform::bluez::BluezCore& core) {
            auto entered = std::make_shared<std::promise<void>>();
            auto entry = entered->get_future();
            core.work([entered, gate = gate_.get_future().share()] {
                entered->set_value();
                gate.wait_for(30s);
            });
            EXPECT_EQ(entry.wait_for(10s), std::future_status::ready) << "the backend's thread never came";
        }
        ~HeldBackend() { release(); }
        void release() {
            if (!released_) gate_.set_value();
            released_ = true;
        }

    private:
        std::promise<void> gate_;
        bool released_ = false;
    };

    // Waits until the backend's thread handled everything queued for it so far, and the bus
    // daemon took what it sent meanwhile (a registration reaches BlueZ before the test's next
    // call does).
    bool handled() {
        auto done = std::make_shared<std::atomic<bool>>(false);
        backend_->core().work([done] { done->store(true); });
        return waitUntil([&] { return done->load(); }) && settled();
    }
    std::unique_ptr<sdbus::IProxy> mockObject(const std::string& path) {
        auto proxy = sdbus::createProxy(testBus_->client(), "org.bluez", path);
        proxy->finishRegistration();
        return proxy;
    }

    std::unique_ptr<DbusTestBus> testBus_;
    std::unique_ptr<BluezMock> mock_;
    std::unique_ptr<platform::dbus::SystemBus> bus_;
    NoAdapters adapters_;
    Inbox<std::string> log_;
    std::unique_ptr<platform::bluez::BluezBackend> backend_;
};

}  // namespace bluez_test
