/*
 * Drives the pre-connect commands end to end: a command is framed, posted over local HTTP to the
 * server, carried out by the Worker against simulated phones, and its JSON reply is compared
 * whole. Where a phone has to answer before the command can finish, the command runs on a second
 * thread while the test body plays the phone. The Worker lets one primary connection run at a
 * time, so the tests also check that its claim is free again after success, failure and cancel.
 * Process-wide singletons and timings are reset around each test.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "BluetoothConnect/NetworkShare/ApShare.h"
#include "BluetoothConnect/NetworkShare/WfdShare.h"
#include "ClientCommandServer.h"
#include "ConnectStateFlags.h"
#include "MsgServer/MsgServer.h"
#include "PreConnect/ConnectFlow.h"
#include "PreConnect/StrategyDevicePreconnect.h"
#include "RememberedPhones.h"
#include "Worker.h"
#include "platform/sim_adapters.h"
#include "platform/sim_wifi_direct.h"

using namespace rememberedtest;
using clientcommands::ClientCommandServer;
using fakephone::PhoneLink;
using platform::testing::waitUntil;

namespace {

constexpr platform::BluetoothAddress kBtPhone = 0x0C1D2E3F4051;

// The command server with a Worker over a PC with remembered phones, a Wi-Fi Direct adapter and
// the PC suite's fake server.
struct PreconnectCommands : ::testing::Test, RememberedWorld {
    // The base class is built before the members, so tp is ready when this reference is taken.
    platform::sim::SimWorld& world = tp.host().simWorld();
    osko::Worker worker;
    std::unique_ptr<MsgServer> server;
    std::uint16_t port = 0;

    // The flags, the two share singletons and the default timings outlive a test, so they are put
    // into a known state before the worker and server start.
    PreconnectCommands() {
        ConnectStateFlags::getInstance().setPrimaryCancel(false);
        WfdShare::releaseInstance();
        ApShare::releaseInstance();
        world.adapters().addAdapter(platform::sim::wifiDirectAdapter({0x72, 0x1A, 0xB8, 0x0A, 0x0B, 0x0C}));
        world.wifiDirect().setLegacySettings({"DIRECT-xQ-HARBOPC", "wfd-secret-4417"});
        ConnectFlow::Timings quick;
        quick.wlanReply = 1500ms;
        quick.retryReply = 2000ms;
        // Has to outlast the commands that the cancel test sends while its phone stays silent;
        // otherwise the first connection would end by timeout and not by the cancel.
        quick.btReply = 20000ms;
        ConnectFlow::setDefaultTimings(quick);
        osko::Worker::ApiTimings t;
        t.cancelChecks = 100;
        t.cancelSleep = 100ms;
        worker.setApiTimings(t);
        worker.startMessageThread();
        server = std::make_unique<MsgServer>(&worker);
        // EXPECT and not ASSERT, since ASSERT returns from the function, which a constructor
        // cannot do. A server that does not listen in time leaves port at 0.
        EXPECT_TRUE(server->Start());
        port = server->waitUntilListening(10s).value_or(0);
    }
    ~PreconnectCommands() override {
        // The server was given a pointer to the worker, so it goes first. The share singletons are
        // released last, once the worker has stopped and the world's pending work is drained.
        server.reset();
        worker.stop();
        ConnectFlow::setDefaultTimings({});
        ConnectStateFlags::getInstance().setPrimaryCancel(false);
        world.drain();
        WfdShare::releaseInstance();
        ApShare::releaseInstance();
    }

    // The reply's JSON; null when the request ended without a reply.
    json command(const std::string& name, const json& args = json::array()) {
        const std::string body = json({{"cmd", name}, {"args", args}}).dump();
        const auto raw = localhttp::rawExchange(
            port, localhttp::httpRequest("POST", clientcommands::framed(body), {"Connection: close"}));
        // A body that does not parse comes back as a discarded value; turning it into null lets a
        // test ask is_null() for an unanswered request.
        const json reply = ClientCommandServer::replyJson(raw.body);
        return reply.is_discarded() ? json() : reply;
    }
    std::future<json> commandLater(const std::string& name, const json& args) {
        // The name and arguments are copied because the caller's temporaries are gone before the
        // thread is done. A future from std::async waits in its destructor, so the thread cannot
        // outlive the fixture even when an ASSERT leaves the test early.
        return std::async(std::launch::async, [this, name, args] { return command(name, args); });
    }
    std::shared_ptr<DeviceWaitForPreConnect> listed(const PhoneSpec& spec) {
        EXPECT_TRUE(manager()->updateFarawayDevices(listReply({listEntry(spec)})));
        return device(spec.businessId);
    }
    // Listed and pre-connected by the manager's pools.
    std::shared_ptr<DeviceWaitForPreConnect> preconnectedByPools(const PhoneSpec& spec) {
        auto phone = listed(spec);
        manager()->submitAllPreThreadPoolTasks();
        // The pools work in the background, so the channel is open only some time after the
        // submit.
        EXPECT_TRUE(waitUntil([&] { return phone->isConnected(); }));
        return phone;
    }
    static json reply(int error, const std::string& message) { return {{"error", error}, {"error_message", message}}; }
};

}  // namespace

TEST_F(PreconnectCommands, ConnectARememberedLanPhoneOverItsChannel) {
    auto lan = lanPhone();
    const auto phone = preconnectedByPools({"aaaaA", "Phone A", {lan->address()}, ""});
    // The third argument reaches the phone as isAutoConnect, the fourth is stored as the
    // connection's unique id. The command cannot return before the phone's reply is written below,
    // hence the second thread.
    auto answer = commandLater("preconnect_connect", json::array({idOf("aaaaA"), "x", "1", "conn-7"}));
    // Link 0 is the channel opened by the pre-connect; the connect request arrives on it and no
    // new one is needed.
    auto link = lan->links().wait(0);
    ASSERT_TRUE(link);
    const auto request = link->readJson(false);
    ASSERT_TRUE(request);
    // extra_info is JSON kept as text inside the request, so it is compared as a string.
    EXPECT_EQ((*request)["extra_info"], R"({"isAutoConnect":"1"})");
    link->writeJson(lanReply(1, ""));
    // connection_steps strings together the steps taken, each with its result, 0 for one that went
    // well. Over the LAN, data is the address the phone was listed with.
    EXPECT_EQ(answer.get(), (json{{"connection_steps", "_PFD:0_WSR:0_WRR:0_WPR:0"},
                                  {"data", lan->address()},
                                  {"error", 0},
                                  {"error_message", ""}}));
    EXPECT_TRUE(worker.getIsCanPrimaryConnect());
    EXPECT_EQ(worker.primaryDeviceType(), "phone");
    EXPECT_EQ(WfdShare::getInstance()->getConnectUniqueId(idOf("aaaaA")), "conn-7");
    EXPECT_EQ(WfdShare::getInstance()->getConnectType(idOf("aaaaA")), "BT");
    EXPECT_TRUE(logged("[INTERACTION][CONNSERVER_TO_TARNBOX] connect " + idOf("aaaaA") + " end, strData as"));
    phone->disconnectAll();
}

TEST_F(PreconnectCommands, ConnectARememberedBluetoothPhoneOverWifiDirect) {
    auto bt = btPhone(kBtPhone);
    // The entry ends in 2 and the worker reports "pad" for it below; the LAN phone's entry leaves
    // that field out and gives "phone".
    const auto phone = preconnectedByPools({"bbbbB", "Pad B", {}, bluetoothText(kBtPhone), "2026-12-01 10:00:00", 2});
    auto answer = commandLater("preconnect_connect", json::array({idOf("bbbbB")}));
    auto link = bt->links().wait(0);
    ASSERT_TRUE(link);
    const auto request = link->readJson(true);
    ASSERT_TRUE(request);
    // With no third argument the phone gets an empty text, not a missing key.
    EXPECT_EQ((*request)["param"]["isAutoConnect"], "");
    platform::sim::SimWfdPhone member;
    member.id = "wfd#b";
    member.remoteHosts = {"192.168.137.44"};
    // The phone joins the Wi-Fi Direct group before it answers, and the drain lets the join be
    // handled first. The joined member's address is what the command returns as data.
    ASSERT_TRUE(world.wifiDirect().requestConnection(member));
    ASSERT_TRUE(world.drain());
    // The answer carries the reqId of the request it belongs to.
    link->writeJson({{"reqId", (*request)["reqId"]}, {"cmd", "connect_primary"}, {"code", "0000"}});
    EXPECT_EQ(answer.get(), (json{{"connection_steps", "_PFD:0_BCW:0_BSW:0_BRR:0_BPR:0_BGW:0"},
                                  {"data", "192.168.137.44"},
                                  {"error", 0},
                                  {"error_message", ""}}));
    EXPECT_EQ(worker.primaryDeviceType(), "pad");
    EXPECT_TRUE(worker.getIsCanPrimaryConnect());
    phone->disconnectAll();
}

TEST_F(PreconnectCommands, OnePrimaryConnectionAtATimeAndACancelEndsItsWait) {
    auto bt = btPhone(kBtPhone);
    const auto phone = preconnectedByPools({"bbbbB", "Pad B", {}, bluetoothText(kBtPhone), "2026-12-01 10:00:00", 2});
    auto first = commandLater("preconnect_connect", json::array({idOf("bbbbB")}));
    auto link = bt->links().wait(0);
    // Reading the request shows that the first command holds the claim and has reached the phone.
    // Without this step the second command could get there first and the busy reply would be a
    // matter of luck.
    ASSERT_TRUE(link && link->readJson(true));  // the phone does not answer
    EXPECT_EQ(command("preconnect_connect", json::array({idOf("bbbbB")})),
              (json{{"connection_steps", "_PCS:-1"}, {"error", -10015}, {"error_message", "PC_STATE_BUSY"}}));
    EXPECT_EQ(command("preconnect_preconnect-connect", json::array({idOf("bbbbB")})),
              reply(-10000, "preconnect_preconnect failed"))
        << "a pre-connected phone is not connected by this command";
    // The cancel waits for the connection to give up; the connection sees it inside its wait.
    EXPECT_EQ(command("preconnect_cancel"), reply(0, ""));
    // The steps end at _BSW, one short of the _BRR that follows when a phone answers: the cancel
    // struck during the wait for the reply.
    EXPECT_EQ(first.get(), (json{{"connection_steps", "_PFD:0_BCW:0_BSW:0"}, {"data", ""}, {"error", -10005},
                                 {"error_message", "CANCEL"}}));
    EXPECT_TRUE(worker.getIsCanPrimaryConnect());
    // A device id that is no text ends the request unanswered and gives the claim back.
    EXPECT_TRUE(command("preconnect_connect", json::array({5})).is_null());
    EXPECT_TRUE(worker.getIsCanPrimaryConnect());
    phone->disconnectAll();
}

TEST_F(PreconnectCommands, ListAndPreConnectRememberedPhones) {
    EXPECT_EQ(command("preconnect_startScan"),
              (json{{"data", json::array()}, {"error", 0}, {"error_message", "preconnect_startScan success"}}));
    auto lan = lanPhone();
    // Takes the first message on the link and answers with code 23, which makes the pre-connect
    // with this phone fail.
    auto refusing = lanPhone([](PhoneLink& link) {
        if (link.readJson(false)) link.writeJson(lanReply(23, "someone else"));
    });
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply(
        {listEntry({"aaaaA", "Phone A", {lan->address()}, ""}), listEntry({"cccc", "Other", {refusing->address()}, ""})})));
    const json scan = command("preconnect_startScan");
    ASSERT_EQ(scan["data"].size(), 2u);
    EXPECT_EQ(scan["data"][0], device("aaaaA")->toDeviceListJson());

    // This id belongs to no listed phone, which gives -10002; a listed phone that refuses gives
    // -10000 further down.
    EXPECT_EQ(command("preconnect_preconnect", json::array({"0badf00d"})),
              reply(-10002, "preconnect_preconnect device not found"));
    EXPECT_EQ(command("preconnect_preconnect", json::array({idOf("aaaaA")})),
              reply(0, "This device preconnect_preconnect success"));
    // Checked without waiting, because the command replies only once the channel is open.
    EXPECT_TRUE(device("aaaaA")->isWlanConnected());
    EXPECT_EQ(command("preconnect_preconnect", json::array({idOf("aaaaA")})),
              reply(0, "This device is already preconnect"));
    EXPECT_EQ(command("preconnect_preconnect", json::array({idOf("cccc")})),
              reply(-10000, "This device preconnect_preconnect failed"));
    EXPECT_TRUE(logged("add user pick preconnet deviceId: " + idOf("aaaaA")));
    EXPECT_TRUE(logged("user pick deviceId: " + idOf("aaaaA") + " preconnect success"));

    // Disconnecting is answered with success for an unknown id too, so the reply alone does not
    // tell whether a channel was closed.
    EXPECT_EQ(command("preconnect_disconnect", json::array({"0badf00d"})), reply(0, "preconnect_disconnect success"));
    EXPECT_EQ(command("preconnect_disconnect", json::array({idOf("aaaaA")})), reply(0, "preconnect_disconnect success"));
    EXPECT_FALSE(device("aaaaA")->isConnected());
    EXPECT_TRUE(logged("leave preconnect_disconnect handler ..."));
}

TEST_F(PreconnectCommands, PreConnectThenConnectInOneCommand) {
    auto lan = lanPhone();
    // Listed only, not handed to the pools, so the command itself has to open the channel.
    listed({"aaaaA", "Phone A", {lan->address()}, ""});
    EXPECT_EQ(command("preconnect_preconnect-connect", json::array({"0badf00d"})),
              reply(-10002, "preconnect_preconnect-connect device not found"));
    // The second argument is the connection's unique id; the phone gets no auto-connect text.
    auto answer = commandLater("preconnect_preconnect-connect", json::array({idOf("aaaaA"), "conn-9"}));
    ASSERT_TRUE(waitUntil([&] { return lan->links().count() == 1; }));
    auto link = lan->links().wait(0);
    const auto request = link->readJson(false);
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["extra_info"], R"({"isAutoConnect":""})");
    // The phone's code 11 becomes error -10001 with the message "phone is busy", line feed
    // included, and the last step shows -2 where a success shows 0.
    link->writeJson(lanReply(11, ""));
    EXPECT_EQ(answer.get(), (json{{"connection_steps", "_PFD:0_WSR:0_WRR:0_WPR:-2"},
                                  {"data", ""},
                                  {"error", -10001},
                                  {"error_message", "phone is busy\n"}}));
    // The unique id is stored although the connection failed.
    EXPECT_EQ(WfdShare::getInstance()->getConnectUniqueId(idOf("aaaaA")), "conn-9");
    EXPECT_EQ(WfdShare::getInstance()->getConnectType(idOf("aaaaA")), "");
    EXPECT_TRUE(worker.getIsCanPrimaryConnect());
    device("aaaaA")->disconnectAll();
}

TEST_F(PreconnectCommands, APushedPreConnectReportsItsRealOutcome) {
    auto lan = lanPhone();
    listed({"abcdXYZ", "Phone A", {lan->address()}, ""});
    // The event is packed as text twice: its dump is the exdata string of the message, and that
    // message's dump is the data string of the arguments. The arguments are an object here, not an
    // array as for the other commands.
    const auto push = [&](const std::string& businessId) {
        const json event = {{"type", 4}, {"eventId", "ev-" + businessId}, {"ext", {{"businessId", businessId}, {"connectType", "PreConnect"}}}};
        return command("opush", json{{"data", json{{"cmd", "MQTT_SUBSCRIBE_MSG_ARRIVED"}, {"exdata", event.dump()}}.dump()}});
    };
    // The reply only confirms receipt and reads the same for the unknown "zzzz" below; the outcome
    // has to be taken from the log and the device.
    EXPECT_EQ(push("abcdXYZ"), reply(0, "recv opush data success"));
    EXPECT_TRUE(device("abcdXYZ")->isWlanConnected());
    // The internal id is the first four characters in hex: a, b, c, d are 61, 62, 63, 64, and XYZ
    // plays no part.
    EXPECT_TRUE(logged("Preconnect device by user choose, device external id abcdXYZ,internal id: 61626364"));
    EXPECT_TRUE(logged(R"("eventId":"ev-abcdXYZ","ext":{"eventId":"ev-abcdXYZ"},"retCode":0,"retMsg":"","status":1)"));
    // The pending result is taken out of the map once it has been reported.
    EXPECT_EQ(PreconnectResultMap::getInstance().size(), 0u);

    // Pushed again while the WLAN channel is open: it is opened anew.
    EXPECT_EQ(push("abcdXYZ"), reply(0, "recv opush data success"));
    EXPECT_TRUE(logged("Preconnect type is FARAWAYWLAN, Currrent stata is connected , so disconnect it"));
    // A second accepted connection proves the reopening; isWlanConnected alone would also hold for
    // the old channel.
    EXPECT_TRUE(waitUntil([&] { return lan->accepted() == 2; }));
    EXPECT_TRUE(device("abcdXYZ")->isWlanConnected());

    EXPECT_EQ(push("zzzz"), reply(0, "recv opush data success"));
    // No phone is listed under "zzzz", so the report has status 2 and retCode 20000, against 1 and
    // 0 for the success above.
    EXPECT_TRUE(logged(R"("eventId":"ev-zzzz","ext":{"eventId":"ev-zzzz"},"retCode":20000,"retMsg":"Preconnect failed","status":2)"));
    for (const auto& l : tp.debugOutput().lines()) EXPECT_EQ(l.find(kPcOpenId), std::string::npos) << l;
    device("abcdXYZ")->disconnectAll();
}

TEST_F(PreconnectCommands, TheConnectCommandWaitsForAShareStopAndRefusesDuringACancel) {
    // A network-share stop that does not end within its 60 checks (the platform clock moves on at
    // once here): refused, and the next command is not held up again.
    worker.setIsStoppingNetworkShare(true);
    EXPECT_EQ(command("preconnect_connect", json::array({"0badf00d"})), reply(-10016, "PC_STOP_P2P_BUSY"));
    // The refused command has cleared the flag itself.
    EXPECT_FALSE(worker.m_isStoppingNetworkShare.load());
    EXPECT_TRUE(logged("PC stop wifip2p busy ..."));

    worker.m_isPrimaryCancel.exchange(true);
    // The id is unknown, yet the answer is -10013 and not -10002: the cancel is checked before the
    // device is looked up.
    EXPECT_EQ(command("preconnect_connect", json::array({"0badf00d"})), reply(-10013, "PC_CANCELING"));
    worker.m_isPrimaryCancel.exchange(false);

    // With both flags down the same id gets as far as the lookup, which fails as the first step,
    // and the claim taken for it is given back.
    EXPECT_EQ(command("preconnect_connect", json::array({"0badf00d"})),
              (json{{"connection_steps", "_PFD:-1"}, {"data", ""}, {"error", -10002},
                    {"error_message", "Preconnect device not find"}}));
    EXPECT_TRUE(worker.getIsCanPrimaryConnect());
}
