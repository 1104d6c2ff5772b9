#pragma once

// The command server with a Worker on an ephemeral port of 127.0.0.1, over a simulated PC whose
// OS facts the test chooses and whose Bluetooth adapter query can be held (as a slow radio would
// hold it), for the tests of the client commands.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "ConnectStateFlags.h"
#include "LocalHttpSupport.h"
#include "MsgHandler/MsgHandler.h"
#include "MsgServer/MsgServer.h"
#include "Sqlite3/DatabaseContent.h"
#include "TestPlatform.h"
#include "Utils/Utils.h"
#include "Worker.h"
#include "platform/sim_world.h"

namespace clientcommands {

using namespace std::chrono_literals;

// The PC's OS version and host name as the test sets them.
class FakeSystemInfo final : public platform::ISystemInfo {
public:
    platform::CallResult osVersion(platform::OsVersionInfo& out) override {
        std::lock_guard lock(mutex_);
        out = version_;
        return platform::CallResult::success();
    }
    platform::CallResult hostName(std::string& out) override {
        std::lock_guard lock(mutex_);
        out = host_;
        return platform::CallResult::success();
    }
    void setBuild(std::uint32_t build) {
        std::lock_guard lock(mutex_);
        version_.build = build;
    }

private:
    std::mutex mutex_;
    platform::OsVersionInfo version_{10, 0, 19045, 3803};
    std::string host_ = "DESKTOP-7Q2LMRT4";
};

// The simulated world's Bluetooth, whose default-adapter query waits while the test holds it.
class GatedBluetooth final : public platform::IBluetooth {
public:
    explicit GatedBluetooth(platform::IBluetooth& inner) : inner_(inner) {}

    platform::CallResult getDefaultAdapter(std::optional<platform::BluetoothAdapterInfo>& out) override {
        {
            std::unique_lock lock(mutex_);
            ++waiting_;
            changed_.notify_all();
            changed_.wait_for(lock, 60s, [this] { return !held_; });
            --waiting_;
        }
        return inner_.getDefaultAdapter(out);
    }
    platform::CallResult getRadioState(std::optional<platform::RadioState>& out) override {
        return inner_.getRadioState(out);
    }
    platform::CallResult requestRadioState(platform::RadioState wanted, platform::RadioAccessStatus& out) override {
        return inner_.requestRadioState(wanted, out);
    }
    RegistrationId registerRadioStateChanged(RadioStateCallback callback) override {
        return inner_.registerRadioStateChanged(std::move(callback));
    }
    bool unregisterRadioStateChanged(RegistrationId id) override { return inner_.unregisterRadioStateChanged(id); }
    bool listLocalRadios(std::vector<platform::BluetoothLocalRadio>& out) override { return inner_.listLocalRadios(out); }
    bool listSetupDevices(std::vector<platform::BluetoothSetupDevice>& out) override {
        return inner_.listSetupDevices(out);
    }

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // Queries held at the gate now.
    int heldQueries() {
        std::lock_guard lock(mutex_);
        return held_ ? waiting_ : 0;
    }
    // Waits until a query is held at the gate.
    bool waitForHeldQuery() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [this] { return held_ && waiting_ > 0; });
    }

private:
    platform::IBluetooth& inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int waiting_ = 0;
};

// "<length>#<text>", as the server frames a reply.
inline std::string framed(const std::string& text) { return std::to_string(text.size()) + "#" + text; }

struct ClientCommandServer : ::testing::Test {
    FakeSystemInfo systemInfo;
    std::unique_ptr<GatedBluetooth> bluetooth;
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) {
        h.editSettings().portCommand = 0;
        h.useSystemInfo(systemInfo);
        bluetooth = std::make_unique<GatedBluetooth>(h.simWorld().bluetooth());
        h.useBluetooth(*bluetooth);
    }};
    platform::sim::SimWorld& world = tp.host().simWorld();
    osko::Worker worker;
    std::unique_ptr<MsgServer> server;
    std::uint16_t port = 0;

    // Starts the server for worker (null: a service whose Worker is not set yet); setup adds
    // test commands to its dispatcher.
    void startServer(osko::Worker* w, std::function<void(MsgHandler&)> setup = {}) {
        server.reset();
        server = std::make_unique<MsgServer>(w);
        if (setup) server->setDispatcherSetup(std::move(setup));
        ASSERT_TRUE(server->Start());
        const auto p = server->waitUntilListening(10s);
        ASSERT_TRUE(p);
        port = *p;
    }

    void SetUp() override {
        osko::Utils::resetWindowsBuildCacheForTest();
        ConnectStateFlags::getInstance().setCancelConnect(false);
        ConnectStateFlags::getInstance().setPrimaryCancel(false);
        DatabaseContent::releaseInstance();
        osko::Worker::ApiTimings t;
        t.cancelChecks = 3;
        t.cancelSleep = 10ms;
        t.disconnectWait = 10s;
        worker.setApiTimings(t);
        worker.startMessageThread();
        startServer(&worker);
    }
    void TearDown() override {
        bluetooth->release();
        world.launcher().release();
        server.reset();
        worker.stop();
        DatabaseContent::releaseInstance();
        osko::Utils::resetWindowsBuildCacheForTest();
    }

    localhttp::RawReply exchange(const nlohmann::json& request) {
        const std::string body = request.dump();
        return localhttp::rawExchange(port, localhttp::httpRequest("POST", framed(body), {"Connection: close"}));
    }
    // The reply body as it came, framing included.
    std::string post(const nlohmann::json& request) { return exchange(request).body; }
    std::string command(const std::string& name, const nlohmann::json& args = nlohmann::json::array()) {
        return post({{"cmd", name}, {"args", args}});
    }

    // The JSON of a framed reply body (discarded when there is none).
    static nlohmann::json replyJson(const std::string& body) {
        const auto hash = body.find('#');
        return nlohmann::json::parse(hash == std::string::npos ? std::string() : body.substr(hash + 1), nullptr, false);
    }

    bool logged(std::string_view text) { return tp.debugOutput().contains(text); }
};

}  // namespace clientcommands
