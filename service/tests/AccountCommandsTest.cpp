/*
 * Sends framed text commands to a message dispatcher and checks the framed reply, the stored
 * account record, the events published on the bus, and what reaches a fake push service, PC suite
 * or phone link. The fixture opens both network peers first, puts their ports into the platform
 * settings and hands the dispatcher a worker. Steps within a test share one account record, so
 * their order matters. Replies and records are checked at once, while events are waited for.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ConsentPrompts.h"
#include "DeviceHandler/bledevice.h"
#include "DeviceHandler/BleDevicesManagerV2.h"
#include "DeviceHandler/BleDeviceV2.h"
#include "EventManager.h"
#include "EventTestSupport.h"
#include "GeneralEvent.h"
#include "LocalHttpSupport.h"
#include "LoopbackSockets.h"
#include "MsgHandler/MsgHandler.h"
#include "OwnAccount.h"
#include "RecordingBluetoothClient.h"
#include "Sqlite3/DatabaseContent.h"
#include "TestPlatform.h"
#include "UsbAllowedWindow.h"
#include "Worker.h"

using localhttp::FakeHttpPeer;
using nlohmann::json;
using platform::testing::UdpEndpoint;
using platform::testing::waitUntil;
using namespace std::chrono_literals;

namespace {

// The dispatcher with a Worker; a push service on UDP and a PC suite on HTTP, both on 127.0.0.1;
// every event published on the bus recorded.
struct AccountCommands : ::testing::Test {
    // Members are built in declaration order, so both peers must stand above tp, whose callback
    // copies their ports into the settings.
    UdpEndpoint pushService = UdpEndpoint::open();
    FakeHttpPeer suite{[](const FakeHttpPeer::Seen&) {
        return FakeHttpPeer::Answer{200, R"({"code":"000000","data":{"code":0,"reason":"ok"}})"};
    }};
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) {
        h.editSettings().portPush = pushService.port;
        h.editSettings().portTarnbox = suite.port();
    }};
    RecordingSubscriber events;
    // Declared after the recorder, so it is destroyed first and the recorder outlives its
    // subscription.
    ScopedSubscription subscription{events};
    osko::Worker worker;
    MsgHandler handler;

    void SetUp() override {
        // The database instance is shared by the whole process; releasing it before and after each
        // test keeps one test from going on with the instance of another.
        DatabaseContent::releaseInstance();
        handler.setWorker(&worker);
    }
    void TearDown() override {
        worker.stop();
        DatabaseContent::releaseInstance();
    }

    // Frames the JSON body as its byte count, '#', then the body: a UsbRefuse with no arguments is
    // 29 bytes, so it goes out as 29#{...}. An empty result means the handler wrote no reply.
    std::string command(MsgHandler& h, const std::string& name, const json& args) {
        const std::string body = json{{"cmd", name}, {"args", args}}.dump();
        std::string reply;
        h.Start(std::to_string(body.size()) + "#" + body, reply, ownaccount::caller());
        return reply;
    }
    std::string command(const std::string& name, const json& args = json::array()) {
        return command(handler, name, args);
    }
    // The expected answer in the same framing: kAccountOk is 51 bytes, so it becomes
    // 51#{"error":0,...}. Replies are compared as text, so key order and spacing count too.
    static std::string reply(const std::string& text) { return std::to_string(text.size()) + "#" + text; }
    static DatabaseContent::Record account() { return DatabaseContent::getInstance()->snapshot(); }
    // Waits up to 20 s, since an event may come after the command has returned. The recorder is
    // not cleared between steps, so times counts from the start of the test.
    bool published(const std::string& event, std::size_t times = 1) {
        return waitUntil([&] {
            const auto e = events.events();
            return static_cast<std::size_t>(std::count(e.begin(), e.end(), event)) >= times;
        }, 20s);
    }
    // Writes the record directly instead of sending accountChange, so a test starts signed in
    // without that command's datagram and event. The last pair is filled too, so that a test can
    // see whether a later change touches it.
    void signIn(const std::string& openId, const std::string& token) {
        DatabaseContent::getInstance()->modify([&](DatabaseContent::Record& r) {
            r.openId = openId;
            r.token = token;
            r.lastOpenId = openId;
            r.lastToken = token;
        });
    }
};

const std::string kAccountOk = R"({"error":0,"error_message":"accountChange success"})";

}  // namespace

TEST_F(AccountCommands, ASignInStoresTheAccountAsksForTheClientIdAndTellsTheService) {
    EXPECT_EQ(command("accountChange", {"open-1", "tok-1", "138001380001", "/data/u1"}), reply(kAccountOk));
    const auto a = account();
    EXPECT_EQ(a.openId, "open-1");
    EXPECT_EQ(a.token, "tok-1");
    // Twelve digits go in and ten characters are stored; a short name such as "acc" in the next
    // test is kept whole.
    EXPECT_EQ(a.account.size(), 10u);  // shortened
    EXPECT_EQ(a.storageDir, "/data/u1");
    EXPECT_EQ(a.latestStorageDir, "/data/u1");
    EXPECT_EQ(a.lastOpenId, "open-1");
    EXPECT_EQ(a.lastToken, "tok-1");
    const auto datagram = pushService.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->bytes, R"({"cmd":"QUERY_CLIENT_ID","openId":"open-1"})");
    EXPECT_TRUE(published("AccountChangeEvent"));
}

// The three changes build on each other: open-1 is replaced by open-2, then only the token becomes
// tok-3, then everything is cleared. A null argument keeps the stored value, whereas an empty text
// overwrites it.
TEST_F(AccountCommands, WhatEachChangeTellsTheService) {
    signIn("open-1", "tok-1");
    // Another account while one is signed in: the suite's connection center; nothing else moves.
    EXPECT_EQ(command("accountChange", {"open-2", "tok-2", "acc", "/d"}), reply(kAccountOk));
    EXPECT_TRUE(published("TarnboxEvent"));
    EXPECT_EQ(account().lastOpenId, "open-1");
    EXPECT_EQ(account().lastToken, "tok-1");
    // A first sign-in sends QUERY_CLIENT_ID here; 200 ms of silence shows that switching accounts
    // does not.
    EXPECT_FALSE(pushService.receive(200ms));

    // Only the token given: only the token changes.
    EXPECT_EQ(command("accountChange", {nullptr, "tok-3", nullptr, nullptr}), reply(kAccountOk));
    EXPECT_EQ(account().openId, "open-2");
    EXPECT_EQ(account().token, "tok-3");
    EXPECT_EQ(account().account, "acc");

    // A sign-out.
    EXPECT_EQ(command("accountChange", {"", "", "", ""}), reply(kAccountOk));
    EXPECT_TRUE(published("AccountChangeEvent"));
    EXPECT_EQ(account().openId, "");
}

TEST_F(AccountCommands, BadAccountArguments) {
    signIn("open-1", "tok-1");
    // Four arguments are needed. With three the reply still reports success, so the debug line and
    // the unchanged record are what show that nothing was applied.
    EXPECT_EQ(command("accountChange", {"a", "b", "c"}), reply(kAccountOk));
    EXPECT_TRUE(tp.debugOutput().contains("account change param error!"));
    EXPECT_EQ(account().openId, "open-1");
    // A number where a text belongs ends the request before anything changes.
    EXPECT_EQ(command("accountChange", {"open-9", 7, "c", "d"}), "");
    EXPECT_EQ(account().openId, "open-1");
    // This handler is not given a worker, and the same well-formed command then ends in the
    // UNKNOWN error.
    MsgHandler noWorker;
    EXPECT_EQ(command(noWorker, "accountChange", {"x", "y", "z", "w"}),
              reply(R"({"error":-10000,"error_message":"UNKNOWN"})"));
}

TEST_F(AccountCommands, PushMessages) {
    // The data argument is text that itself holds JSON, and exdata inside it is JSON text once
    // more. A string goes through as it is, so malformed text can be sent; an object is dumped
    // first.
    const auto opush = [&](const json& message) {
        return command("opush", json{{"data", message.is_string() ? message.get<std::string>() : message.dump()}});
    };
    const std::string ok = reply(R"({"error":0,"error_message":"recv opush data success"})");
    EXPECT_EQ(opush(""), reply(R"({"error":-10000,"error_message":"recv opush data is null"})"));
    EXPECT_EQ(opush(json{{"cmd", "QUERY_CLIENT_ID"}, {"exdata", R"({"clientId":"cid-7"})"}}), ok);
    EXPECT_EQ(account().clientId, "cid-7");
    // An unknown command is acknowledged like a known one, but its clientId is ignored: cid-7
    // stays.
    EXPECT_EQ(opush(json{{"cmd", "SOMETHING_ELSE"}, {"exdata", R"({"clientId":"cid-8"})"}}), ok);
    EXPECT_EQ(account().clientId, "cid-7");
    // The fraction is cut, not rounded: 1.9 leads to DeviceListUpdate, while 2 leads to
    // DeviceInfoReport.
    EXPECT_EQ(opush(json{{"cmd", "MQTT_SUBSCRIBE_MSG_ARRIVED"}, {"exdata", R"({"type":1.9})"}}), ok);
    EXPECT_TRUE(published("DeviceListUpdate"));
    EXPECT_EQ(opush(json{{"cmd", "MQTT_SUBSCRIBE_MSG_ARRIVED"}, {"exdata", R"({"type":2})"}}), ok);
    EXPECT_TRUE(published("DeviceInfoReport"));
    EXPECT_EQ(opush(json{{"cmd", "MQTT_SUBSCRIBE_MSG_ARRIVED"}, {"exdata", R"({"type":9})"}}), ok);
    EXPECT_TRUE(tp.debugOutput().contains(" Unhandled event = 9 "));
    // Not JSON, or a type that is no number: no reply.
    EXPECT_EQ(opush("{"), "");
    EXPECT_EQ(opush(json{{"cmd", "MQTT_SUBSCRIBE_MSG_ARRIVED"}, {"exdata", R"({"type":"1"})"}}), "");
    EXPECT_EQ(command("opush", json{{"data", 5}}), "");
}

TEST_F(AccountCommands, APushedConnectionRequestGoesToThePcSuite) {
    const json event = {{"type", 4}, {"eventId", "ev-1"}, {"ext", {{"businessId", "ABCDEFG"}}}};
    const json message = {{"cmd", "MQTT_SUBSCRIBE_MSG_ARRIVED"}, {"exdata", event.dump()}};
    EXPECT_EQ(command("opush", json{{"data", message.dump()}}),
              reply(R"({"error":0,"error_message":"recv opush data success"})"));
    // Read without waiting: the request to the suite has been made by the time the command
    // returns.
    const auto seen = suite.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].uri, "/connectDevice");
    // The HTTP body carries the same count and '#' before its JSON, which is cut off here. The
    // deviceId is the businessId's first four bytes in hex: ABCD gives 41424344.
    const json request = json::parse(seen[0].body.substr(seen[0].body.find('#') + 1));
    EXPECT_EQ(request, (json{{"deviceId", "41424344"}, {"eventId", "ev-1"}, {"requestSource", "opush"}}));
}

// Bytes are taken as unsigned and padded to two digits: 0x01 gives 01 and 0xff gives ff. Fewer
// than four bytes give a shorter id, and none gives an empty one.
TEST(PushEventPhoneId, FirstFourBytesInLowerCaseHex) {
    const struct {
        std::string businessId, id;
    } cases[] = {{"ABCDEFG", "41424344"}, {"\x01\xff\x7f\x80xyz", "01ff7f80"}, {"AB", "4142"}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(MsgHandler::pushEventPhoneId(c.businessId), c.id) << c.businessId;
}

TEST_F(AccountCommands, UsbRefuseLeavesItsAnswerForThePollingPrompt) {
    // Sent by a program of the service's own account.
    const RequestCaller own([] { return std::optional<std::uint32_t>(::geteuid()); });
    const auto usbRefuse = [&] {
        std::string out;
        handler.Start(R"(29#{"cmd":"UsbRefuse","args":[]})", out, own);
        return out;
    };
    // No prompt waits: nothing to answer.
    EXPECT_EQ(usbRefuse(), reply(R"({"error":-10000,"error_message":"UNKNOWN"})"));
    EXPECT_FALSE(EventManager::getInstance().getEvent("USBALLOWWINDOWEVENT"));
    const OpenConsentPrompt open(ConsentKind::Usb);
    EXPECT_EQ(usbRefuse(), reply(R"({"error":0,"error_message":"Refuse"})"));
    // The USB prompt's event is registered from then on; a waiter that registers its own gets it too.
    auto registered = EventManager::getInstance().getEvent("USBALLOWWINDOWEVENT");
    ASSERT_TRUE(registered);
    // Both values are set to the opposite of a refusal, so the checks below pass only if the
    // second command writes them itself.
    registered->setStrData("");
    usbAllowedWindow().agreed = true;
    EXPECT_EQ(usbRefuse(), reply(R"({"error":0,"error_message":"Refuse"})"));
    EXPECT_EQ(registered->getStrData(), "UsbRefuse");
    EXPECT_FALSE(usbAllowedWindow().agreed.load());
    EXPECT_EQ(registered->wait(0), EVENT_WAIT_TIMEOUT);  // polled, not signalled
}

// An unknown phone and a type with a trailing space both get the failure reply, while a missing
// data field gets no reply at all.
TEST_F(AccountCommands, TextsForSameAccountPhonesNeedAKnownPhoneAndTheExactType) {
    const std::string failed = reply(R"({"error":-10003,"error_message":"RF2RH_BLE_CLIENT_CMD failed"})");
    EXPECT_EQ(command("RF2RH_BLE_CLIENT_CMD", json{{"type", "TXT_MESSAGE"}, {"deviceId", "0a0b0c0d"}, {"data", "hi"}}),
              failed);
    EXPECT_EQ(command("RF2RH_BLE_CLIENT_CMD", json{{"type", "TXT_MESSAGE "}, {"deviceId", "0a0b0c0d"}, {"data", "hi"}}),
              failed);
    EXPECT_EQ(command("RF2RH_BLE_CLIENT_CMD", json{{"type", "TXT_MESSAGE"}, {"deviceId", "0a0b0c0d"}}), "");

    // A known same-account phone gets the whole argument over its link.
    osko::bledevice sighting;
    sighting.id = "0a0b0c0d";
    BleDeviceV2 phone(sighting, "BLE");
    // Shared ownership lets the test read what was sent after the phone has been handed to the
    // manager.
    auto link = std::make_shared<RecordingClient>(true);
    phone.client = link;
    ASSERT_TRUE(BleDevicesManagerV2::getInstance()->addDevice("0a0b0c0d", phone));
    const json argument = {{"type", "TXT_MESSAGE"}, {"deviceId", "0a0b0c0d"}, {"data", "hi"}};
    EXPECT_EQ(command("RF2RH_BLE_CLIENT_CMD", argument),
              reply(R"({"error":0,"error_message":"RF2RH_BLE_CLIENT_CMD success"})"));
    ASSERT_EQ(link->sent.size(), 1u);
    // Compared as parsed JSON, so key order does not matter; type and deviceId travel along with
    // the text.
    EXPECT_EQ(json::parse(link->sent[0]), argument);
}

TEST_F(AccountCommands, ConnectionCenterEntryAndPreConnectCancel) {
    EXPECT_EQ(command("preconnect_enterConnectCenter"),
              reply(R"({"data":"","error":0,"error_message":"preconnect_enterConnectCenter success"})"));
    EXPECT_TRUE(published("TarnboxEvent"));
    EXPECT_EQ(command("preconnect_cancel"), reply(R"({"error":0,"error_message":""})"));
    // The cancel flag reads false once the command has returned.
    EXPECT_FALSE(worker.m_isPrimaryCancel.load());
    EXPECT_TRUE(tp.debugOutput().contains("preconnect_cancel leave mutex ..."));
}
