#pragma once

// Several remembered phones for the manager, connect-flow and command tests: list entries as the
// connection center returns them, phone scripts that answer the pre-connect handshake, a gate that
// holds a phone's answer until the test opens it, and a world whose remembered-device singletons
// are fresh for each test.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DeviceHandler/DeviceWaitForPreConnect.h"
#include "DeviceHandler/DeviceWaitForPreConnectManager.h"
#include "DeviceHandler/ReportDevicesV2.h"
#include "PreConnect/PreConnectDirectory.h"
#include "PreconnectWorld.h"

namespace rememberedtest {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace preconnecttest;

// One phone of the connection center's list.
struct PhoneSpec {
    std::string businessId;          // its first four bytes make the phone's id
    std::string name;
    std::vector<std::string> lan;    // LAN addresses ("localInet")
    std::string bluetooth;           // "" for none
    std::string reportTime = "2026-12-01 10:00:00";
    int type = 1;
    std::string model = "X1";
    int wifiSwitch = 1;
};

inline std::string idOf(const std::string& businessId) { return FarawayDeviceBase::shortDeviceId(businessId); }

// The address as the list writes it ("0C:1D:2E:3F:40:51").
inline std::string bluetoothText(platform::BluetoothAddress a) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", static_cast<unsigned>((a >> 40) & 0xFF),
                  static_cast<unsigned>((a >> 32) & 0xFF), static_cast<unsigned>((a >> 24) & 0xFF),
                  static_cast<unsigned>((a >> 16) & 0xFF), static_cast<unsigned>((a >> 8) & 0xFF),
                  static_cast<unsigned>(a & 0xFF));
    return text;
}

inline json listEntry(const PhoneSpec& p) {
    json e = PreconnectWorld::entry(p.lan, p.bluetooth);
    e["bizInfo"]["conn_base"]["businessId"] = p.businessId;
    e["name"] = p.name;
    e["reportTime"] = p.reportTime;
    e["type"] = p.type;
    e["model"] = p.model;
    e["wifiSwitch"] = p.wifiSwitch;
    if (p.bluetooth.empty()) e["bluetooth"] = nullptr;
    return e;
}

// A "/device/list" reply with these entries.
inline json listReply(const std::vector<json>& entries) {
    return {{"code", 0}, {"msg", "ok"}, {"data", entries}};
}

// Holds phone scripts until the test opens it (at most 30 s, so a failing test cannot hang).
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Marks one waiter and waits for the gate.
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(lock, 30s, [this] { return open_; });
    }
    bool waitForWaiters(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return waiting_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

// What a phone does with a first frame that is no handshake (the connect request on a connection
// of its own).
using OtherFirstFrame = std::function<void(fakephone::PhoneLink&, const json& frame)>;

// The phone's side of the handshake on either channel: the PC's device-info request is answered as
// the PC's own account's phone does; before runs first. Any other first frame goes to other.
inline fakephone::Script handshake(bool bluetooth, std::function<void()> before = {}, OtherFirstFrame other = {}) {
    return [bluetooth, before, other](fakephone::PhoneLink& link) {
        const std::optional<json> request = link.readJson(bluetooth);
        if (!request) return;
        const bool deviceInfo = bluetooth ? request->value("cmd", "") == "device_info" : (*request)["bytes"][0] == 22;
        if (!deviceInfo) {
            if (other) other(link, *request);
            return;
        }
        if (before) before();
        link.writeJson(bluetooth ? btReply(1, kPcOpenId) : lanReply(23, kPcOpenId));
    };
}

// A PC with remembered phones: fresh manager and list reporter for the test, stopped after it.
struct RememberedWorld : PreconnectWorld {
    platform::sim::SimRfcomm& rfcomm = tp.host().simWorld().rfcomm();

    RememberedWorld() {
        DeviceWaitForPreConnectManager::releaseInstance();
        ReportDevicesV2::releaseInstance();
    }
    // As the service stops: no channel is left to end by itself once the manager stopped, so the
    // abnormal-end handling (which a phone leaving at the end of a test may have started) is
    // joined after it.
    ~RememberedWorld() {
        if (const auto m = DeviceWaitForPreConnectManager::peekInstance()) m->stop();
        PreConnectionAbnormalPublisher::getInstance().stop();
        DeviceWaitForPreConnectManager::releaseInstance();
        ReportDevicesV2::releaseInstance();
        PreConnectDirectory::getInstance().clear();
    }
    static std::shared_ptr<DeviceWaitForPreConnectManager> manager() { return DeviceWaitForPreConnectManager::getInstance(); }
    // A LAN phone on a loopback address of its own, and the PC's LAN that holds it.
    std::unique_ptr<fakephone::LanPhone> lanPhone(fakephone::Script script = handshake(false)) {
        lanOnLoopback();
        auto p = std::make_unique<fakephone::LanPhone>(lanPort(), std::move(script));
        EXPECT_TRUE(p->ok());
        return p;
    }
    std::unique_ptr<fakephone::BtPhone> btPhone(platform::BluetoothAddress a, fakephone::Script script = handshake(true)) {
        return std::make_unique<fakephone::BtPhone>(rfcomm, a, BtFarawayDevice::kPhoneServiceClass, std::move(script));
    }
    std::shared_ptr<DeviceWaitForPreConnect> device(const std::string& businessId) {
        return manager()->getDevice(idOf(businessId));
    }
};

}  // namespace rememberedtest
