// A remembered phone's answer to the PC's connect request, through the whole connect flow: the
// first byte picks the road ("b": the Bluetooth channel, anything else: the WLAN channel), the rest
// is what the phone sends back the moment the request goes out (PayloadFrames, or a bare text).
// The phone's channel is a connection whose session no thread runs, and the flow's waits are
// zero or on a manual clock: each input runs the flow's parsing and decisions to its reply, with
// no real wait and no thread of its own.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "BluetoothConnect/NetworkShare/WfdShare.h"
#include "ConnectStateFlags.h"
#include "DeviceHandler/DeviceWaitForPreConnect.h"
#include "DeviceHandler/DeviceWaitForPreConnectManager.h"
#include "EventNotify/MsgPublisher.h"
#include "FuzzPlatform.h"
#include "PreConnect/ConnectFlow.h"
#include "PreConnect/FrameAssembler.h"
#include "PreConnect/PreConnectionAbnormalPublisher.h"
#include "SocketBase/ISocketBase.h"
#include "Sqlite3/DatabaseContent.h"
#include "platform/sim_adapters.h"
#include "platform/sim_wifi_direct.h"
#include "platform/sim_world.h"

namespace {

// What the phone answers to the next request: the current input's bytes.
std::string& currentAnswer() {
    static std::string answer;
    return answer;
}

// The phone's end of a channel: whatever the PC sends is answered at once with the current input's
// bytes, handed to the channel's publisher as its dispatch would hand them on.
class AnsweringPhone final : public ISocketBase {
public:
    explicit AnsweringPhone(MsgPublisher& publisher) : publisher_(publisher) {}
    bool init(const platform::BluetoothAddress&, const platform::Guid&) override { return true; }
    bool init(const std::string&, const int&, const int&) override { return true; }
    bool close() override {
        closed_ = true;
        return true;
    }
    bool sendMsg(const char* data, const int& length) override {
        if (closed_ || !data || length <= 0) return false;
        ++requests_;
        const std::string& answer = currentAnswer();
        FrameAssembler assembler(1024 - 14);
        const auto frames = assembler.feed(answer).payloads;
        if (frames.empty()) {
            publisher_.notifySubscribers(answer);
        } else {
            for (const std::string& payload : frames) publisher_.notifySubscribers(payload.substr(0, payload.find('\0')));
        }
        return true;
    }
    // Nothing ever arrives by the receive: the session is not run here.
    bool recvMsg(const int&, char*, const int&, int&) override { return false; }
    bool isClosed() override { return closed_; }
    std::string typeName() override { return "tcp"; }
    int requests() const { return requests_; }

private:
    MsgPublisher& publisher_;
    bool closed_ = false;
    int requests_ = 0;
};

nlohmann::json listReply() {
    nlohmann::json entry = {{"userId", "u"},
                            {"bizInfo", {{"conn_base", {{"businessId", "abcd"}}}}},
                            {"ext", nullptr},
                            {"deviceId", "c"},
                            {"type", 1},
                            {"name", "n"},
                            {"bluetooth", "0C:1D:2E:3F:40:51"},
                            {"company", "o"},
                            {"model", "m"},
                            {"reportTime", "2026-01-01 10:00:00"},
                            {"inets", {{{"inet", "i"}, {"localInet", "127.0.0.1"}, {"netmark", "m"}, {"ssid", "s"}}}},
                            {"btSwitch", 1},
                            {"wifiSwitch", 1}};
    return {{"code", 0}, {"msg", "ok"}, {"data", {entry}}};
}

// Connects the channel of this road (unless it is connected) over an answering phone, and the
// other channel not at all, so the flow takes this road.
void connectOnly(DeviceWaitForPreConnect& phone, EConnectType road) {
    const EConnectType other = road == EConnectType::WLAN ? EConnectType::Bluetooth : EConnectType::WLAN;
    if (phone.getDevice(other)->isConnected()) phone.disconnect(other);
    const auto channel = std::static_pointer_cast<FarawayDeviceBase>(phone.getDevice(road));
    if (channel->isConnected()) return;
    FUZZ_CHECK(channel->adoptConnection(std::make_shared<AnsweringPhone>(*channel->getMsgPublisher()), false));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static platform::testing::ManualClock clock;
    static FuzzPlatform platform({}, [](platform::PlatformHost& h) { h.useClock(clock); });
    static const std::string phoneId = FarawayDeviceBase::shortDeviceId("abcd");
    static std::shared_ptr<DeviceWaitForPreConnect> phone = [] {
        // Made before the manager, so that it is still there when the manager (a process-wide
        // object that the run never releases) retires its phones at exit.
        PreConnectionAbnormalPublisher::getInstance();
        DatabaseContent::getInstance()->modify([](DatabaseContent::Record& r) {
            r.account = "acc";
            r.openId = "pc-open-id";
        });
        // A PC that can be a Wi-Fi Direct group owner.
        auto& world = platform.host().simWorld();
        world.wlan().addInterface({"{5a0e3f4c-0000-4000-8000-000000000001}", "Simulated Wi-Fi Adapter"});
        world.adapters().addAdapter(platform::sim::wifiDirectAdapter({0x72, 0x1A, 0xB8, 0x0A, 0x0B, 0x0C}));
        world.wifiDirect().setLegacySettings({"DIRECT-fz-PC", "group-pass-1"});
        const auto manager = DeviceWaitForPreConnectManager::getInstance();
        FUZZ_CHECK(manager->updateFarawayDevices(listReply()));
        auto found = manager->getDevice(phoneId);
        FUZZ_CHECK(found);
        return found;
    }();
    if (size == 0) return 0;

    const bool bluetooth = data[0] == 'b';
    currentAnswer().assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    connectOnly(*phone, bluetooth ? EConnectType::Bluetooth : EConnectType::WLAN);

    // An answer waited for is there as the wait begins, or never comes: no wait needs any time,
    // and the pauses (the manual clock's) none either.
    ConnectFlow flow;
    ConnectFlow::Timings t;
    t.wlanReply = t.btReply = t.retryConnect = t.retryReply = t.settle = t.peerTable = std::chrono::milliseconds(0);
    flow.setTimings(t);
    std::string reply;
    std::string type = "before";
    flow.start(reply, phoneId, type, "1");

    const nlohmann::json result = nlohmann::json::parse(reply, nullptr, false);
    FUZZ_CHECK(result.is_object());
    static const std::set<int> kCodes = {0, -10000, -10001, -10002, -10004, -10005, -10006};
    FUZZ_CHECK(result["error"].is_number_integer() && kCodes.count(result["error"].get<int>()) == 1);
    FUZZ_CHECK(type == "phone");
    const std::string steps = result["connection_steps"].get<std::string>();
    FUZZ_CHECK(steps.rfind("_PFD:0", 0) == 0);
    if (bluetooth) {
        FUZZ_CHECK(steps.rfind("_PFD:0_BCW:0_BSW:0_", 0) == 0);
        // Accepted: the phone never joins this group, so the address step fails.
        FUZZ_CHECK(result["error"] != 0);
    } else {
        FUZZ_CHECK(steps.rfind("_PFD:0_WSR:0_", 0) == 0);
        // The WLAN road succeeds only with the channel's address, which this connection has none of.
        FUZZ_CHECK(result["error"] != 0);
    }
    // Every answer waited for was let go.
    FUZZ_CHECK(phone->getWlanDevice()->getMsgPublisher()->subscriberCount() == 0);
    FUZZ_CHECK(phone->getBtDevice()->getMsgPublisher()->subscriberCount() == 0);
    return 0;
}
