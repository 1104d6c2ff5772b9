/*
 * Runs ConnectFlow end to end against simulated phones and compares the whole JSON reply,
 * including the step trail that shows how far an attempt came. A typical test lists a phone, opens
 * a channel with preconnected(), starts the flow on its own thread with run(), plays the phone's
 * side over the link and then takes the reply from the future. An open WLAN channel gets a plain
 * request and, if no answer comes, one retry over a new connection; a phone with Bluetooth alone
 * is sent the credentials of a group the PC starts first. ConnectStateFlags, WfdShare and ApShare
 * are process-wide, so the fixture resets them around each test.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "BluetoothConnect/NetworkShare/ApShare.h"
#include "BluetoothConnect/NetworkShare/WfdShare.h"
#include "ConnectStateFlags.h"
#include "PreConnect/ConnectFlow.h"
#include "RememberedPhones.h"
#include "platform/sim_adapters.h"
#include "platform/sim_wifi_direct.h"

using namespace rememberedtest;
using fakephone::PhoneLink;
using platform::testing::waitUntil;

namespace {

constexpr platform::BluetoothAddress kBtPhone = 0x0C1D2E3F4051;
// Has to reach the phone inside the Bluetooth request but must not appear in the debug output, so
// it is a distinctive text that expectNoSecretLogged() can search for.
const std::string kWfdSecret = "wfd-secret-4417";

// A PC with a Wi-Fi Direct adapter and remembered phones; flows wait briefly.
struct PrimaryConnect : ::testing::Test, RememberedWorld {
    platform::sim::SimWorld& world = tp.host().simWorld();
    // Copied into each flow by run() on the flow's thread, so a test that wants another limit has
    // to set it before calling run().
    ConnectFlow::Timings quick;

    PrimaryConnect() {
        // These singletons outlive a test; a cancel or a started group left by an earlier one
        // would change the outcome of the next.
        ConnectStateFlags::getInstance().setPrimaryCancel(false);
        WfdShare::releaseInstance();
        ApShare::releaseInstance();
        // The Bluetooth request repeats this address as text, "72:1A:B8:0A:0B:0C", in its
        // deviceAddress field.
        world.adapters().addAdapter(platform::sim::wifiDirectAdapter({0x72, 0x1A, 0xB8, 0x0A, 0x0B, 0x0C}));
        world.wifiDirect().setLegacySettings({"DIRECT-xQ-HARBOPC", kWfdSecret});
        // Cases with a silent phone run these limits out, so they are short; they still have to
        // leave the test thread time to read a request and write its answer.
        quick.wlanReply = 1500ms;
        quick.retryReply = 3000ms;
        quick.btReply = 3000ms;
        quick.peerTable = 1000ms;
    }
    ~PrimaryConnect() override {
        ConnectStateFlags::getInstance().setPrimaryCancel(false);
        // Pending events of the simulated world are worked off before the shares are released,
        // while the instances they may concern still exist.
        world.drain();
        WfdShare::releaseInstance();
        ApShare::releaseInstance();
    }

    // A listed phone, pre-connected on the channel its entry allows.
    std::shared_ptr<DeviceWaitForPreConnect> preconnected(const PhoneSpec& spec, EConnectType type) {
        // EXPECT is used because ASSERT macros need a function returning void. A failure here is
        // recorded but the test goes on, possibly with a null phone, which is why the next check
        // tests the pointer first.
        EXPECT_TRUE(manager()->updateFarawayDevices(listReply({listEntry(spec)})));
        auto phone = device(spec.businessId);
        EXPECT_TRUE(phone && phone->PreConnect(type));
        return phone;
    }
    // Starts a flow and returns at once, so the test can act as the phone meanwhile. The flow's
    // thread writes *deviceType, so read it only after get(). The future of std::async waits in
    // its destructor, so even a test left early by an ASSERT does not destroy the fixture while
    // the flow still uses it.
    std::future<json> run(const std::string& id, const std::string& autoConnect = "",
                          std::string* deviceType = nullptr) {
        // The async policy matters: a deferred task would not start until get(), and the tests
        // wait for the phone to receive the request before they call get().
        return std::async(std::launch::async, [this, id, autoConnect, deviceType] {
            ConnectFlow flow;
            flow.setTimings(quick);
            std::string reply;
            // A marker value: if it is still there afterwards, the flow ended without setting the
            // device type.
            std::string type = "before";
            flow.start(reply, id, type, autoConnect);
            if (deviceType) *deviceType = type;
            // If the reply is not valid JSON, parse() throws, and the exception surfaces in the
            // test at get().
            return json::parse(reply);
        });
    }
    // Builds the complete expected reply. The steps are name and code pairs in the order they were
    // reached: "_PFD:0_WSR:0_WRR:0_WPR:-3" passed three steps and ended at the fourth with -3. A
    // negative code is not always the end, as _WRR:-1 is followed by the steps of the retry.
    static json result(int error, const std::string& message, const std::string& steps, const std::string& data = "") {
        return {{"connection_steps", steps}, {"data", data}, {"error", error}, {"error_message", message}};
    }
    // The phone joins the PC's group with this address; the PC has recorded it when this returns.
    void joinGroup(const std::string& address) {
        platform::sim::SimWfdPhone p;
        // TheBluetoothAnswerDecides uses this same id to take the phone out of the group again.
        p.id = "wfd#phone";
        p.name = "Phone B";
        p.remoteHosts = {address, "192.168.137.1"};
        ASSERT_TRUE(world.wifiDirect().requestConnection(p));
        // Without the drain the join could still be pending when the flow looks for the address. A
        // failed ASSERT leaves only this helper; the calling test runs on.
        ASSERT_TRUE(world.drain());
    }
    // Echoes the request's own id, since an answer with a different id is passed over. Both fields
    // are set after the body is copied, so they win over equal keys in it.
    static json btAnswer(const json& request, const json& body) {
        json a = body;
        a["reqId"] = request["reqId"];
        a["cmd"] = "connect_primary";
        return a;
    }
    // Looks at the lines written so far, so call it after reply.get(), when the flow has finished
    // logging.
    void expectNoSecretLogged() {
        for (const auto& l : tp.debugOutput().lines()) {
            EXPECT_EQ(l.find(kPcOpenId), std::string::npos) << l;
            EXPECT_EQ(l.find(kWfdSecret), std::string::npos) << l;
        }
    }
};

}  // namespace

// The two failures share code and message and differ only in the trail: -1 for an id that is not
// in the list, -10 for a listed phone without an open channel. Neither touches the device type.
TEST_F(PrimaryConnect, APhoneNotListedOrNotPreConnectedIsNotFound) {
    std::string type;
    EXPECT_EQ(run("0badf00d", "", &type).get(), result(-10002, "Preconnect device not find", "_PFD:-1"));
    EXPECT_EQ(type, "before");
    // The entry has an address, but PreConnect() is not called, so the phone is known without
    // having a channel.
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply({listEntry({"aaaaA", "Phone A", {"10.0.0.9"}, ""})})));
    EXPECT_EQ(run(idOf("aaaaA"), "", &type).get(), result(-10002, "Preconnect device not find", "_PFD:-10"));
    EXPECT_EQ(type, "before");
    EXPECT_TRUE(logged("$$[Statistical][connectionspeed][wlan][node0][[" + idOf("aaaaA") + "]$$"));
}

TEST_F(PrimaryConnect, TheWlanRoadReadsTheWholeKindOfTheAnswer) {
    const struct Case {
        const char* what;
        std::vector<json> answers;  // written in order after the request
        // Null means accepted: that reply carries the phone's address, which is taken from
        // lan->address() inside the loop.
        json expected;
    } cases[] = {
        {"accepted", {lanReply(1, "")}, json()},
        {"rejected", {lanReply(2, "")}, result(-10004, "phone is rejected\n", "_PFD:0_WSR:0_WRR:0_WPR:-3", "3")},
        {"busy", {lanReply(11, "")}, result(-10001, "phone is busy\n", "_PFD:0_WSR:0_WRR:0_WPR:-2")},
        // Kinds that answer nothing (12 starts with the digit 1) are passed over while the flow waits.
        {"other kinds first", {lanReply(12, ""), lanReply(23, ""), json{{"bytes", "1"}}, lanReply(2, "")},
         result(-10004, "phone is rejected\n", "_PFD:0_WSR:0_WRR:0_WPR:-3", "3")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        manager()->clearAllDevices();
        auto lan = lanPhone();
        const auto phone = preconnected({"aaaaA", "Phone A", {lan->address()}, ""}, EConnectType::WLAN);
        std::string type;
        auto reply = run(idOf("aaaaA"), "1", &type);
        // Link 0 is the connection made by the pre-connect, so this also shows that the request
        // travels over the channel already open.
        auto link = lan->links().wait(0);
        ASSERT_TRUE(link);
        const auto request = link->readJson(false);
        ASSERT_TRUE(request);
        // The whole object is compared, so an added or missing field fails too. The autoConnect
        // text arrives nested, as JSON inside the extra_info string, whereas the Bluetooth request
        // has it as a plain field.
        EXPECT_EQ(*request, (json{{"account", kPcAccount}, {"bytes", {0}}, {"channel", 0}, {"deviceName", pcName()},
                                  {"extra_info", R"({"isAutoConnect":"1"})"}, {"id", 50629384},
                                  {"open_Id", kPcOpenId}, {"service_id", "com.osko.tarnbox.SERVICE"},
                                  {"target_id", kPcBusinessId}, {"type", 1}}));
        // In the last case the kinds 12 and 23 and the message whose bytes are a text leave the
        // flow waiting, and the kind 2 behind them yields _WPR:-3.
        for (const json& a : c.answers) link->writeJson(a);
        const json expected =
            c.expected.is_null() ? result(0, "", "_PFD:0_WSR:0_WRR:0_WPR:0", lan->address()) : c.expected;
        EXPECT_EQ(reply.get(), expected);
        EXPECT_EQ(type, "phone");
        EXPECT_TRUE(phone->isWlanConnected()) << "the channel stays open after an answer";
        // The flow was a local of run() and is gone by now, so a subscriber left behind would
        // outlive it.
        EXPECT_EQ(phone->getWlanDevice()->getMsgPublisher()->subscriberCount(), 0u);
        phone->disconnectAll();
    }
    EXPECT_TRUE(logged("[INTERACTION][CONNSERVER_TO_MOBILEPHONE] ConnectFlow wlan send connect data:"));
    expectNoSecretLogged();
}

TEST_F(PrimaryConnect, WithoutAnAnswerTheWlanRoadTriesAgainOverAFreshConnection) {
    struct Case {
        const char* what;
        std::function<void(PhoneLink&)> second;  // the phone on the retry's connection
        json expected;                           // null: accepted at the phone's address
    };
    const Case cases[] = {
        {"accepted", [](PhoneLink& l) { l.writeJson(lanReply(1, "")); }, json()},
        {"rejected after another kind", [](PhoneLink& l) {
             l.writeJson(lanReply(23, ""));
             l.writeJson(lanReply(2, ""));
         },
         result(-10004, "phone is rejected\n", "_PFD:0_WSR:0_WRR:-1_TF:0_WO:-3", "3")},
        {"busy", [](PhoneLink& l) { l.writeJson(lanReply(11, "")); },
         result(-10001, "phone is busy\n", "_PFD:0_WSR:0_WRR:-1_TF:0_WO:-2")},
        {"refused", [](PhoneLink& l) { l.writeFrame("#bri"); },
         result(-10000, "parser phone data failed, catch error", "_PFD:0_WSR:0_WRR:-1_TF:0_WO:-1")},
        {"silent", [](PhoneLink&) {}, result(-10000, "parser phone data failed, catch error", "_PFD:0_WSR:0_WRR:-1_TF:0_WO:-1")},
    };
    // In the trails, _WRR:-1 is the missing first answer, _TF the new connection and _WO its
    // outcome: 0 accepted, -1 nothing usable, -2 busy, -3 rejected.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        manager()->clearAllDevices();
        auto lan = lanPhone(handshake(false, {}, [&c](PhoneLink& link, const json& request) {
            // Only a connect request, whose bytes begin with 0, gets the case's reaction; other
            // messages reaching this handler are left alone.
            if (request["bytes"][0] == 0) c.second(link);
        }));
        const auto phone = preconnected({"aaaaA", "Phone A", {lan->address()}, ""}, EConnectType::WLAN);
        auto reply = run(idOf("aaaaA"));
        auto first = lan->links().wait(0);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->readJson(false));  // the request; no answer on the pre-connect channel
        const json expected = c.expected.is_null()
                                  ? result(0, "", "_PFD:0_WSR:0_WRR:-1_TF:0_WO:0", lan->address())
                                  : c.expected;
        EXPECT_EQ(reply.get(), expected);
        EXPECT_TRUE(first->waitClosed()) << "the silent channel was given up";
        // Holds for the accepted case as well: the retry's connection does not become the phone's
        // channel.
        EXPECT_FALSE(phone->isWlanConnected());
        auto second = lan->links().wait(1);
        ASSERT_TRUE(second);
        EXPECT_TRUE(second->waitClosed()) << "the retry's connection is closed";
        EXPECT_TRUE(logged("Wlan recv connect message failed!"));
    }
    // A retry that cannot connect ends right after its connect step.
    manager()->clearAllDevices();
    // Held by pointer so that the phone can be removed while the flow is still waiting.
    auto gone = std::make_unique<fakephone::LanPhone>(lanPort(), handshake(false));
    const auto phone = preconnected({"aaaaA", "Phone A", {gone->address()}, ""}, EConnectType::WLAN);
    auto reply = run(idOf("aaaaA"));
    auto link = gone->links().wait(0);
    // The request must have arrived before the phone is removed, or the flow would fail at sending
    // instead of at the retry. The removal then has to happen within wlanReply.
    ASSERT_TRUE(link && link->readJson(false));
    gone.reset();  // the phone leaves: nothing listens on its address any more
    EXPECT_EQ(reply.get(), result(-10000, "parser phone data failed, catch error", "_PFD:0_WSR:0_WRR:-1_TF:-1"));
    EXPECT_TRUE(logged("Retry wlan connect, tcp socket init failed!"));
}

TEST_F(PrimaryConnect, ARetryAnswerLongerThanTheReceiveBufferIsReadInPieces) {
    // The phone answers the retry with more bytes than one receive takes: a long message of another
    // kind and the answer behind it, in one write.
    json chatter = lanReply(23, "");
    chatter["note"] = std::string(980, 'n');
    // Joined into one text so that both frames go out in a single write and the answer starts
    // somewhere inside a received piece.
    const std::string bytes = fakephone::frame(chatter.dump()) + fakephone::frame(lanReply(1, "").dump());
    // Guards the premise: if the frames shrank enough to fit one receive, the test would pass
    // without reading in pieces. The padding alone gives 980 bytes.
    ASSERT_GT(bytes.size(), 1100u);
    auto lan = lanPhone(handshake(false, {}, [&bytes](PhoneLink& link, const json& request) {
        if (request["bytes"][0] == 0) link.writeRaw(bytes);
    }));
    const auto phone = preconnected({"aaaaA", "Phone A", {lan->address()}, ""}, EConnectType::WLAN);
    auto reply = run(idOf("aaaaA"));
    auto first = lan->links().wait(0);
    ASSERT_TRUE(first && first->readJson(false));  // no answer on the pre-connect channel
    EXPECT_EQ(reply.get(), result(0, "", "_PFD:0_WSR:0_WRR:-1_TF:0_WO:0", lan->address()));
    EXPECT_TRUE(logged("Retry wlan connect, tcp socket recv message success!"));
}

// In the second case the id "17" does not match, so that answer is skipped and the one without an
// id decides: refuse, hence _BPR:-3. In the third the id is an array, which matches nothing, so
// the wait runs out with _BRR:-1.
TEST_F(PrimaryConnect, ABluetoothAnswerWithoutARequestIdIsTaken) {
    // The phone's answer carries "code" and "data" only; an answer that does carry a request id must
    // carry this request's.
    const struct Case {
        const char* what;
        std::vector<json> answers;  // written in order after the request
        json expected;
    } cases[] = {
        {"no request id", {{{"cmd", "connect_primary"}, {"code", "0000"}, {"data", {{"userDialogSelectResult", "busy"}}}}},
         result(-10001, "phone is busy\n", "_PFD:0_BCW:0_BSW:0_BRR:0_BPR:-2")},
        {"another request's id first",
         {{{"cmd", "connect_primary"}, {"reqId", "17"}, {"code", "0000"}},
          {{"cmd", "connect_primary"}, {"code", "0000"}, {"data", {{"userDialogSelectResult", "refuse"}}}}},
         result(-10004, "phone is rejected\n", "_PFD:0_BCW:0_BSW:0_BRR:0_BPR:-3", "3")},
        {"a request id that is no text or number", {{{"cmd", "connect_primary"}, {"reqId", json::array()}, {"code", "0000"}}},
         result(-10000, "Bt recv data failed", "_PFD:0_BCW:0_BSW:0_BRR:-1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        manager()->clearAllDevices();
        auto bt = btPhone(kBtPhone);
        const auto phone = preconnected({"bbbbB", "Phone B", {}, bluetoothText(kBtPhone)}, EConnectType::Bluetooth);
        auto reply = run(idOf("bbbbB"));
        auto link = bt->links().wait(0);
        ASSERT_TRUE(link && link->readJson(true));
        for (const json& a : c.answers) link->writeJson(a);
        EXPECT_EQ(reply.get(), c.expected);
        EXPECT_EQ(phone->getBtDevice()->getMsgPublisher()->subscriberCount(), 0u);
        phone->disconnectAll();
    }
}

TEST_F(PrimaryConnect, TheBluetoothRoadMakesTheGroupAndTakesThePhonesAddressFromIt) {
    auto bt = btPhone(kBtPhone);
    // The trailing 2 is what the other tests' entries lack; with it the flow reports "pad" instead
    // of "phone".
    const auto phone = preconnected({"bbbbB", "Pad B", {}, bluetoothText(kBtPhone), "2026-12-01 10:00:00", 2},
                                    EConnectType::Bluetooth);
    std::string type;
    // The request id is the reading of this clock as text. The clock stands still between the
    // flow's reading and the comparison below, so both give the same number.
    clock.advanceMs(123);
    auto reply = run(idOf("bbbbB"), "true", &type);
    auto link = bt->links().wait(0);
    ASSERT_TRUE(link);
    const auto request = link->readJson(true);
    ASSERT_TRUE(request);
    EXPECT_EQ(*request, (json{{"version", "1"},
                              {"reqId", std::to_string(clock.steadyNowMs())},
                              {"cmd", "connect_primary"},
                              {"param",
                               {{"deviceId", kPcBusinessId},
                                {"deviceName", pcName()},
                                {"accountName", kPcAccount},
                                {"openId", kPcOpenId},
                                {"deviceType", "pc"},
                                {"connect_type", "1"},
                                {"ssid", "DIRECT-xQ-HARBOPC"},
                                {"password", kWfdSecret},
                                {"deviceAddress", "72:1A:B8:0A:0B:0C"},
                                {"isAutoConnect", "true"}}}}));
    // The group is already up when the request arrives, as it must be for the phone to use the
    // ssid and password it was just sent.
    EXPECT_TRUE(WfdShare::getInstance()->isStarted());
    EXPECT_EQ(WfdShare::getInstance()->deviceKey(), idOf("bbbbB"));
    // An answer to another request is passed over.
    link->writeJson(json{{"reqId", "1"}, {"cmd", "connect_primary"}, {"code", "0001"}});
    // Joining before the answer means the address is already recorded when the flow turns to the
    // group, so the outcome does not hang on timing.
    joinGroup("192.168.137.20");
    link->writeJson(btAnswer(*request, {{"code", "0000"}, {"data", {{"userDialogSelectResult", "agree"}}}}));
    EXPECT_EQ(reply.get(), result(0, "", "_PFD:0_BCW:0_BSW:0_BRR:0_BPR:0_BGW:0", "192.168.137.20"));
    EXPECT_EQ(type, "pad");
    EXPECT_TRUE(phone->isBtConnected());
    EXPECT_EQ(phone->getBtDevice()->getMsgPublisher()->subscriberCount(), 0u);
    EXPECT_TRUE(logged("$$[Statistical][connectionspeed][bt][node5][" + idOf("bbbbB") + "]$$"));
    // The request is logged, but with its password masked.
    EXPECT_TRUE(logged("\"password\":\"****\""));
    expectNoSecretLogged();
}

// The code is judged first: "0000" leads on to the user's choice, where missing data counts as
// consent; "0001" ends at _BGW:-1 without a _BPR step; another code counts as busy; no code at all
// is a parse failure, _BPR:-1.
TEST_F(PrimaryConnect, TheBluetoothAnswerDecides) {
    const struct Case {
        const char* what;
        json body;  // null: the phone stays silent
        // Whether the phone enters the group before it answers. An accepted answer without it runs
        // into the peerTable limit and gives _BGW:-1.
        bool join;
        json expected;
    } cases[] = {
        {"busy", {{"code", "0000"}, {"data", {{"userDialogSelectResult", "busy"}}}}, false,
         result(-10001, "phone is busy\n", "_PFD:0_BCW:0_BSW:0_BRR:0_BPR:-2")},
        {"refused", {{"code", "0000"}, {"data", {{"userDialogSelectResult", "refuse"}}}}, false,
         result(-10004, "phone is rejected\n", "_PFD:0_BCW:0_BSW:0_BRR:0_BPR:-3", "3")},
        {"no data is accepted", {{"code", "0000"}}, true,
         result(0, "", "_PFD:0_BCW:0_BSW:0_BRR:0_BPR:0_BGW:0", "192.168.137.31")},
        {"could not join", {{"code", "0001"}}, false,
         result(-10000, "phone connect wifip2p failed\n", "_PFD:0_BCW:0_BSW:0_BRR:0_BGW:-1")},
        {"another code, a number", {{"code", 7}}, false, result(-10001, "phone is busy\n", "_PFD:0_BCW:0_BSW:0_BRR:0_BPR:-2")},
        {"no code", {{"data", {}}}, false,
         result(-10000, "parser phone data failed, catch error", "_PFD:0_BCW:0_BSW:0_BRR:0_BPR:-1")},
        {"accepted but never in the group", {{"code", "0000"}}, false,
         result(-10004, "phone do not send ip to PC\n", "_PFD:0_BCW:0_BSW:0_BRR:0_BPR:0_BGW:-1")},
        {"silent", json(), false, result(-10000, "Bt recv data failed", "_PFD:0_BCW:0_BSW:0_BRR:-1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        manager()->clearAllDevices();
        auto bt = btPhone(kBtPhone);
        const auto phone = preconnected({"bbbbB", "Phone B", {}, bluetoothText(kBtPhone)}, EConnectType::Bluetooth);
        auto reply = run(idOf("bbbbB"));
        auto link = bt->links().wait(0);
        ASSERT_TRUE(link);
        const auto request = link->readJson(true);
        ASSERT_TRUE(request);
        if (c.join) joinGroup("192.168.137.31");
        if (!c.body.is_null()) link->writeJson(btAnswer(*request, c.body));
        EXPECT_EQ(reply.get(), c.expected);
        // No outcome, not even silence, closes the pre-connect channel.
        EXPECT_TRUE(phone->isBtConnected());
        phone->disconnectAll();
        world.wifiDirect().disconnect("wfd#phone");
        world.drain();
    }
}

TEST_F(PrimaryConnect, ACancelOrALostLinkEndsTheWaitForTheBluetoothAnswer) {
    quick.btReply = 60000ms;  // the flow must not wait for it
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel" : "link lost");
        manager()->clearAllDevices();
        auto bt = btPhone(kBtPhone);
        const auto phone = preconnected({"bbbbB", "Phone B", {}, bluetoothText(kBtPhone)}, EConnectType::Bluetooth);
        ConnectStateFlags::getInstance().setPrimaryCancel(true);  // from before the flow: forgotten
        auto reply = run(idOf("bbbbB"));
        auto link = bt->links().wait(0);
        // Reading the request proves that the flow is past its start, where it forgets earlier
        // cancels; a cancel set sooner could be forgotten with them.
        ASSERT_TRUE(link && link->readJson(true));
        if (cancel) {
            ConnectStateFlags::getInstance().setPrimaryCancel(true);
            // The trail stops at _BSW:0: a cancelled wait adds no _BRR step, while a lost link
            // adds _BRR:-10 and a silent phone _BRR:-1.
            EXPECT_EQ(reply.get(), result(-10005, "CANCEL", "_PFD:0_BCW:0_BSW:0"));
            EXPECT_TRUE(phone->isBtConnected());
        } else {
            link->close();
            EXPECT_EQ(reply.get(), result(-10000, "Bt recv data failed", "_PFD:0_BCW:0_BSW:0_BRR:-10"));
        }
        ConnectStateFlags::getInstance().setPrimaryCancel(false);
        EXPECT_EQ(phone->getBtDevice()->getMsgPublisher()->subscriberCount(), 0u);
        phone->disconnectAll();
    }
}

TEST_F(PrimaryConnect, WithBothChannelsOpenTheWlanRoadIsTaken) {
    auto lan = lanPhone();
    auto bt = btPhone(kBtPhone);
    const PhoneSpec spec{"aaaaA", "Phone A", {lan->address()}, bluetoothText(kBtPhone)};
    const auto phone = preconnected(spec, EConnectType::WLAN);
    // Opens the second channel on the same phone object, so the flow really has a choice.
    ASSERT_TRUE(phone->PreConnect(EConnectType::Bluetooth));
    auto reply = run(idOf("aaaaA"));
    auto link = lan->links().wait(0);
    ASSERT_TRUE(link && link->readJson(false));
    link->writeJson(lanReply(1, ""));
    EXPECT_EQ(reply.get()["data"], lan->address());
    // Taking the WLAN road must not start a group as a side effect.
    EXPECT_FALSE(WfdShare::getInstance()->isStarted());
    auto btLink = bt->links().wait(0);
    ASSERT_TRUE(btLink);
    EXPECT_TRUE(btLink->staysQuiet(300ms)) << "nothing went over Bluetooth";
    phone->disconnectAll();
}

TEST_F(PrimaryConnect, WithoutAGroupTheBluetoothRoadFailsEarly) {
    const struct Case {
        const char* what;
        // Receives the fixture as an argument, so the table's lambdas need no capture.
        std::function<void(PrimaryConnect&)> setup;
        std::string steps;
    } cases[] = {
        {"the group does not start",
         [](PrimaryConnect& f) { f.world.wifiDirect().setStartReport(platform::sim::WfdStartReport::Aborted); },
         "_PFD:0_BCW:-1"},
        {"no Wi-Fi Direct adapter", [](PrimaryConnect& f) { f.world.adapters().clear(); }, "_PFD:0_BCW:-21"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        manager()->clearAllDevices();
        // A group or instance kept from the previous case would hide the failure this one sets up.
        WfdShare::releaseInstance();
        auto bt = btPhone(kBtPhone);
        const auto phone = preconnected({"bbbbB", "Phone B", {}, bluetoothText(kBtPhone)}, EConnectType::Bluetooth);
        // Applied after the pre-connect, which therefore sees an unchanged world. The changes last
        // until the test ends, so the case that removes the adapters has to come last: nothing
        // puts them back.
        c.setup(*this);
        EXPECT_EQ(run(idOf("bbbbB")).get(), result(-10006, "Create GO failed", c.steps));
        auto link = bt->links().wait(0);
        ASSERT_TRUE(link);
        EXPECT_TRUE(link->staysQuiet(300ms)) << "no request without a group";
        phone->disconnectAll();
    }
}

TEST_F(PrimaryConnect, ARequestTooLongForAFrameIsRefusedWhole) {
    auto lan = lanPhone();
    const auto phone = preconnected({"aaaaA", "Phone A", {lan->address()}, ""}, EConnectType::WLAN);
    // The 2000 characters are carried in the request's extra_info, which alone makes it too long
    // for a frame. The trail ends at _WSR:-1 with no _TF, so a refused request is not retried.
    EXPECT_EQ(run(idOf("aaaaA"), std::string(2000, 'y')).get(),
              result(-10000, ConnectFlow::kRequestTooLong, "_PFD:0_WSR:-1"));
    auto link = lan->links().wait(0);
    ASSERT_TRUE(link);
    // Not even a first part of the request may be sent, since the channel stays in use and the
    // phone would take the next bytes for the rest of it.
    EXPECT_TRUE(link->staysQuiet(300ms));
    EXPECT_TRUE(phone->isWlanConnected());
    phone->disconnectAll();
}
