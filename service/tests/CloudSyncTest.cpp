/*
 * Checks how service events turn into connection center requests and how the center's phone list
 * ends up in the manager of remembered phones. Events reach a subscriber directly through
 * eventNotify, in the background through notify, or over the EventPublisher; the tests then look
 * at the requests the fake center recorded, the manager's phones and the log. One database record,
 * one scripted center and a clock moved by hand are shared within a test. List fetches run in the
 * background, so a test waits for a request, a log line or an idle subscriber before it trusts a
 * count. The last tests move the clock across the expiry limits and run the removal strategy by
 * hand or in its loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>

#include "ConnectCenter/GatewayServer.h"
#include "DeviceHandler/BleDeviceV2.h"
#include "DrippingPeer.h"
#include "DeviceHandler/BleDevicesManagerV2.h"
#include "DeviceHandler/bledevice.h"
#include "EventNotify/EventPublisher.h"
#include "EventNotify/HttpEventSubscriber.h"
#include "EventNotify/PreConnectEventSubscriber.h"
#include "EventTestSupport.h"
#include "FakeConnectionCenter.h"
#include "PreConnect/RemovePreconnectStrategy.h"
#include "RememberedPhones.h"
#include "platform/sim_adapters.h"

using centertest::FakeCenter;
using platform::testing::waitUntil;
using namespace rememberedtest;

namespace {

// 24 * 60 * 60 * 1000 ms. The 64-bit type matters, since 30 * kDayMs is 2592000000 and no longer
// fits a signed 32-bit integer.
constexpr std::int64_t kDayMs = 86400000;

// A remembered-device world whose connection center is a fake one over verified HTTPS.
struct CloudSync : ::testing::Test, RememberedWorld {
    FakeCenter center{&centertest::centerCertificate()};
    // Guards listAnswer, which a test replaces through listPhones and the center's script reads
    // when a list request comes in.
    std::mutex replyMutex;
    // Starts as a list without entries, so a test that never calls listPhones gets a valid reply
    // that names no phone.
    json listAnswer = listReply({});

    // The certificate and the center's address are set before the gateway singleton is released,
    // so an instance created afterwards is created with both in place. Changing the address later
    // in a test needs another release.
    CloudSync() {
        tp.host().editSettings().centerCaFile = centertest::centerCertificate().cert;
        EXPECT_TRUE(centertest::pointSuiteAt(tp.stateDir(), center.url()));
        GatewayServer::releaseInstance();
        DatabaseContent::getInstance()->modify([](DatabaseContent::Record& r) {
            r.token = "tok-3e8f1a";
            // lastOpenId and lastToken survive signOut, which clears just openId and token. The
            // unbind request after a sign-out takes its credentials from here.
            r.lastOpenId = kPcOpenId;
            r.lastToken = "tok-3e8f1a";
            r.deviceId = "pc-dev-77";
            r.clientVersion = "3.5.1.0";
            r.clientId = "client-9";
        });
        // Requests other than the list get a plain success, so reports and unbinds succeed unless
        // a test installs its own script, which replaces this one entirely.
        center.setScript([this](const FakeCenter::Seen& s) {
            if (s.uri == "/device/list") {
                std::lock_guard lock(replyMutex);
                return FakeCenter::Answer{200, listAnswer.dump()};
            }
            return FakeCenter::ok();
        });
    }
    // Drops the gateway that was set up for this center, so the next test does not inherit it.
    ~CloudSync() { GatewayServer::releaseInstance(); }

    // Changes the answer to later list requests; a reply that has already been built keeps the old
    // list.
    void listPhones(const std::vector<json>& entries) {
        std::lock_guard lock(replyMutex);
        listAnswer = listReply(entries);
    }
    // Leaves the device id and the last credentials in place. It publishes no event either, so a
    // test has to send AccountChangeEvent itself for a subscriber to act on it.
    static void signOut() {
        DatabaseContent::getInstance()->modify([](DatabaseContent::Record& r) {
            r.openId.clear();
            r.token.clear();
        });
    }
    // Counts what has arrived at this moment and does not wait, so callers synchronise with the
    // subscriber or the center first.
    std::size_t requests(const std::string& prefix) { return center.seen(prefix).size(); }
};

TEST_F(CloudSync, AListEventFetchesTheListAndTheManagerPreConnectsItsPhones) {
    auto lan = lanPhone();
    // Phone A has just a LAN address and phone B just a Bluetooth one. The count of 2 shows that
    // both were merged, while phone A alone can show an open WLAN channel.
    listPhones({listEntry({"aaaaA", "Phone A", {lan->address()}, ""}), listEntry({"bbbbB", "Phone B", {}, "0C:1D:2E:3F:40:77"})});
    HttpEventSubscriber subscriber;
    subscriber.notify("DeviceListUpdate");
    ASSERT_TRUE(waitUntil([&] { return manager()->getFarawayDeviceCount() == 2; }, 20s));
    // The fetched list is pre-connected: the LAN phone's channel opens.
    ASSERT_TRUE(waitUntil([&] { return device("aaaaA") && device("aaaaA")->isWlanConnected(); }, 20s));
    // Once the subscriber is idle no further fetch is pending, so the exact counts below cannot be
    // overtaken by a late request.
    ASSERT_TRUE(subscriber.waitIdle(20s));
    EXPECT_EQ(requests("/device/list"), 1u);
    EXPECT_EQ(requests("/device/report"), 0u) << "a list event reports nothing";
    // The day's usage event of the list went to the PC suite.
    EXPECT_TRUE(waitUntil([&] {
        // The usage event goes to the suite and not to the center, so it is looked for among the
        // suite's requests, again by polling.
        for (const auto& s : suite.seen()) {
            if (s.uri == "/buryPoint") return true;
        }
        return false;
    }));
    subscriber.stop();
}

// A center that drips its reply holds a list fetch for as long as it likes: the subscriber's stop
// (the service's stop waits for it) ends the fetch under way at once.
TEST_F(CloudSync, AStopEndsAListFetchUnderWayAtOnce) {
    dripping::DrippingPeer drip;
    // The fixture has already pointed the suite at the fake center. The address is replaced first
    // and the gateway released second, so the next fetch goes to the dripping peer.
    ASSERT_TRUE(centertest::pointSuiteAt(tp.stateDir(), drip.url()));
    GatewayServer::releaseInstance();
    HttpEventSubscriber subscriber;
    subscriber.notify("DeviceListUpdate");
    ASSERT_TRUE(waitUntil([&] { return drip.requests() >= 1; }, 20s));
    // The request has arrived by now; the pause lets the reply get under way, so the stop meets a
    // fetch that is in the middle of reading.
    std::this_thread::sleep_for(200ms);
    // Running the stop on its own thread lets the test time it. The 15 s limit is far above an
    // immediate stop and half of the 30 s time-out, so it tells the two apart even on a slow
    // machine.
    auto stopped = std::async(std::launch::async, [&subscriber] { subscriber.stop(); });
    // A stop that waited for the fetch would end only at its 30 s time-out (or the drip's end).
    const bool quick = stopped.wait_for(15s) == std::future_status::ready;
    drip.stop();  // lets a stop that waits for the fetch end, so the test ends
    stopped.wait();
    EXPECT_TRUE(quick) << "the stop waited for the fetch";
}

// With the first list event at 0 ms, the two events at 1000 ms are dropped, but LogOnEvent at 1000
// ms is handled and restarts the gap. At 3999 ms that gap is 2999 ms and TarnboxEvent is dropped;
// at 4000 ms it is exactly 3000 ms and the event passes.
TEST_F(CloudSync, TarnboxAndListEventsWithin3000MsOfTheLastOneAreDropped) {
    HttpEventSubscriber subscriber;
    EXPECT_TRUE(subscriber.eventNotify("DeviceListUpdate"));
    ASSERT_TRUE(center.waitFor("/device/list", 1));
    clock.advanceMs(1000);
    EXPECT_FALSE(subscriber.eventNotify("DeviceListUpdate"));
    EXPECT_FALSE(subscriber.eventNotify("TarnboxEvent"));
    EXPECT_TRUE(subscriber.eventNotify("LogOnEvent")) << "other events are handled";
    ASSERT_TRUE(center.waitFor("/device/list", 2));
    clock.advanceMs(2999);
    EXPECT_FALSE(subscriber.eventNotify("TarnboxEvent")) << "the gap counts from the last handled event";
    clock.advanceMs(1);
    EXPECT_TRUE(subscriber.eventNotify("TarnboxEvent"));
    ASSERT_TRUE(center.waitFor("/device/list", 3));
    subscriber.stop();
}

TEST_F(CloudSync, ThePcRecordIsReportedOnceUnlessItChangesOrTheEventAlwaysReports) {
    // Gives the PC one network adapter that is up and has a known IPv4 address, so the inets part
    // of the report below can be compared exactly.
    tp.host().simWorld().adapters().addAdapter(
        {"eth9", "Demo PCIe GbE", platform::AdapterType::Ethernet, {2, 0, 0, 0, 0, 9},
         {platform::Ipv4Address{{192, 168, 3, 7}, {255, 255, 255, 0}}}, platform::AdapterStatus::Up, 0, true});
    HttpEventSubscriber subscriber;
    EXPECT_TRUE(subscriber.eventNotify("WifiOpenEvent"));
    // A fetch asked for while the previous one has not begun merges into it: let it begin.
    ASSERT_TRUE(center.waitFor("/device/list", 1));
    clock.advanceMs(1000);
    // The return value says that the event was handled, not that a report went out: this call
    // returns true although the unchanged record is held back.
    EXPECT_TRUE(subscriber.eventNotify("WifiOpenEvent"));
    EXPECT_TRUE(logged("No data change, stop reporting, eventName=WifiOpenEvent"));
    ASSERT_TRUE(center.waitFor("/device/list", 2)) << "the list is fetched both times";
    ASSERT_EQ(requests("/device/report"), 1u);

    const json sent = json::parse(center.seen("/device/report")[0].body);
    // The report's body is an array even for a single PC.
    ASSERT_TRUE(sent.is_array());
    ASSERT_EQ(sent.size(), 1u);
    const json& pc = sent[0];
    EXPECT_EQ(pc["userId"], kPcOpenId);
    EXPECT_EQ(pc["deviceId"], "pc-dev-77");
    EXPECT_EQ(pc["type"], 3);
    EXPECT_EQ(pc["bluetooth"], "A4:C3:F0:11:22:33");
    EXPECT_EQ(pc["inets"], json::parse(
        R"([{"inet":"192.168.3.7","localInet":"192.168.3.7","netmark":"255.255.255.0","ssid":""}])"));
    // The expected businessId is the Bluetooth address from above in lower case and without its
    // colons: A4:C3:F0:11:22:33 becomes a4c3f0112233.
    EXPECT_EQ(pc["bizInfo"], json::parse(R"({"office_suite":{"businessId":"a4c3f0112233"}})"));
    EXPECT_EQ(pc["pushInfo"], json::parse(R"({"clientId":"client-9"})"));
    EXPECT_EQ(pc["cloudConnectionSupported"], true);
    EXPECT_EQ(pc["ext"], json::parse(R"({"pc_tarnbox_version":"3.5.1.0"})"));
    for (const char* key : {"name", "company", "model", "btSwitch", "wifiSwitch"}) EXPECT_TRUE(pc.contains(key)) << key;

    // "DeviceInfoReport" reports even an unchanged record, and fetches no list.
    clock.advanceMs(1000);
    EXPECT_TRUE(subscriber.eventNotify("DeviceInfoReport"));
    EXPECT_TRUE(subscriber.eventNotify("DeviceInfoReport"));
    // One report from the first WifiOpenEvent plus two from here makes three. The count is read
    // without a wait because eventNotify sends the report before it returns, unlike the list
    // fetch.
    EXPECT_EQ(requests("/device/report"), 3u);
    subscriber.stop();
    EXPECT_EQ(requests("/device/list"), 2u);
}

TEST_F(CloudSync, AFailedReportIsSentAgainAtTheNextEvent) {
    // The failure is in the body: HTTP status 200 with code 500. A check of the HTTP status alone
    // would take this report as delivered.
    center.setScript([](const FakeCenter::Seen&) { return FakeCenter::Answer{200, R"({"code":500,"msg":"busy"})"}; });
    HttpEventSubscriber subscriber;
    EXPECT_TRUE(subscriber.eventNotify("NetworkChangeEvent"));
    clock.advanceMs(1000);
    EXPECT_TRUE(subscriber.eventNotify("NetworkChangeEvent"));
    // The record is the same both times, so the second request shows that a record counts as
    // reported only after the center has accepted it. Otherwise the no-change rule would hold it
    // back.
    EXPECT_EQ(requests("/device/report"), 2u);
    subscriber.stop();
}

TEST_F(CloudSync, AnAccountChangeAfterSignOutOnlyUnbindsWithThePreviousCredentials) {
    signOut();
    HttpEventSubscriber subscriber;
    EXPECT_TRUE(subscriber.eventNotify("AccountChangeEvent"));
    // The list part runs in the background, so its log line is awaited; the report was refused
    // while eventNotify ran.
    ASSERT_TRUE(waitUntil([&] { return logged("URI=/device/list, openid does not exist"); }));
    EXPECT_TRUE(logged("URI=/device/report, openid does not exist"));
    subscriber.stop();
    const auto seen = center.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].uri, "/device/unBind");
    // The body is an array of device ids. The headers below can come only from lastOpenId and
    // lastToken, as signOut has cleared the current pair.
    EXPECT_EQ(seen[0].body, R"(["pc-dev-77"])");
    EXPECT_EQ(seen[0].header("userid"), kPcOpenId);
    EXPECT_EQ(seen[0].header("token"), "tok-3e8f1a");

    // Signed in, an account change reports and fetches but never unbinds.
    DatabaseContent::getInstance()->modify([](DatabaseContent::Record& r) {
        r.openId = kPcOpenId;
        r.token = "tok-new";
    });
    HttpEventSubscriber again;
    EXPECT_TRUE(again.eventNotify("AccountChangeEvent"));
    ASSERT_TRUE(center.waitFor("/device/list", 1));
    again.stop();
    EXPECT_EQ(requests("/device/report"), 1u);
    // The center keeps its requests for the whole test, so this 1 is the unbind from the
    // signed-out part above, and the sign-in has added none.
    EXPECT_EQ(requests("/device/unBind"), 1u);
}

TEST_F(CloudSync, EventsArrivingWhileOneIsHandledRunOnceAfterwards) {
    Gate held;  // holds the center's answer
    center.setScript([&](const FakeCenter::Seen& s) {
        if (s.uri == "/device/report") held.pass();
        return FakeCenter::ok();
    });
    HttpEventSubscriber subscriber;
    subscriber.notify("DeviceInfoReport");
    // The handler is now known to be inside its first report. Without this wait the events below
    // could arrive before the run begins and merge into it, leaving one request instead of two.
    ASSERT_TRUE(held.waitForWaiters(1));
    EXPECT_TRUE(subscriber.isBusy());
    // One run is held at the gate and these three merge into a second, giving 2 requests; without
    // merging there would be 4.
    for (int i = 0; i < 3; ++i) subscriber.notify("DeviceInfoReport");
    held.open();
    ASSERT_TRUE(center.waitFor("/device/report", 2));
    ASSERT_TRUE(subscriber.waitIdle(20s));
    EXPECT_EQ(requests("/device/report"), 2u) << "the three arrivals merge into one more run";
    subscriber.stop();
}

TEST_F(CloudSync, AListThatArrivesAfterASignOutIsNotMerged) {
    listPhones({listEntry({"aaaaA", "Phone A", {}, "0C:1D:2E:3F:40:71"})});
    Gate held;  // holds the center's answer
    center.setScript([&](const FakeCenter::Seen& s) {
        // The gate is passed before the mutex is taken, so the lock is not held while the reply
        // waits.
        if (s.uri == "/device/list") held.pass();
        std::lock_guard lock(replyMutex);
        return FakeCenter::Answer{200, listAnswer.dump()};
    });
    HttpEventSubscriber subscriber;
    subscriber.notify("DeviceListUpdate");
    ASSERT_TRUE(held.waitForWaiters(1));
    // The fetch was sent while signed in and is answered only after this sign-out. Its list
    // belongs to an account that is no longer current, so merging it would bring back phones that
    // should be gone.
    signOut();
    held.open();
    ASSERT_TRUE(waitUntil([&] { return logged("/device/list reply came after an account change, dropped"); }));
    // The count is also 0 before the reply arrives, so this check means something only after the
    // log line above has been seen.
    EXPECT_EQ(manager()->getFarawayDeviceCount(), 0);
    subscriber.stop();
}

TEST_F(CloudSync, TheDeviceIdComesFromTheSuiteElseFromItsConfigFile) {
    std::string roaming;
    ASSERT_TRUE(osko::Utils::SHGetSpecialFolderPathWrapper(roaming, platform::folderid::kAppData, true));
    const std::filesystem::path config = std::filesystem::path(roaming) / "tarnbox" / "config.json";
    std::filesystem::create_directories(config.parent_path());
    // One row gives the suite's reply and the file's text, followed by the expected outcome. A
    // null logLine leaves the log unchecked for that row.
    struct Case {
        const char* what;
        json suiteAnswer;
        std::string configText;  // empty: no file
        bool found;
        std::string deviceId;
        std::string version;
        const char* logLine;
    };
    const std::vector<Case> cases = {
        {"the suite knows both", {{"code", "000000"}, {"data", {{"deviceId", "dev-9"}, {"version", "4.0.1"}}}}, "", true,
         "dev-9", "4.0.1", "DeviceID = dev-9."},
        {"the suite refuses, the file has a text", {{"code", "1"}}, R"({"newDeviceId":"abc"})", true, "abc", "3.3.1.0",
         nullptr},
        {"a number in the file", {{"code", "1"}}, R"({"newDeviceId":5})", false, "", "", "json::exception"},
        {"not JSON", {{"code", "1"}}, "{newDeviceId", false, "", "", "json parse_error"},
        {"no file", {{"code", "1"}}, "", false, "", "", "Device ID retrieval failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture and the row before leave an id and a version in the record. Clearing them
        // makes sure that what is compared below was written by this call.
        DatabaseContent::getInstance()->modify([](DatabaseContent::Record& r) {
            r.deviceId.clear();
            r.clientVersion.clear();
        });
        answerWith(c.suiteAnswer);
        // Takes away the previous row's file, so a row with an empty configText really runs
        // without one.
        std::filesystem::remove(config);
        if (!c.configText.empty()) std::ofstream(config) << c.configText;
        EXPECT_EQ(getTarnboxInfo(), c.found);
        const auto r = DatabaseContent::getInstance()->snapshot();
        EXPECT_EQ(r.deviceId, c.deviceId);
        EXPECT_EQ(r.clientVersion, c.version);
        if (c.logLine) {
            EXPECT_TRUE(logged(c.logLine));
        }
    }
    // Without a device id no request goes out; each handler says why.
    HttpEventSubscriber subscriber;
    // The last row found no id, so the record's deviceId is still empty here. An account change
    // involves report, list and unbind alike, which is why one event brings out all three
    // messages.
    EXPECT_TRUE(subscriber.eventNotify("AccountChangeEvent"));
    subscriber.stop();
    EXPECT_TRUE(center.seen().empty());
    EXPECT_TRUE(logged("deviceId is empty, /device/report request failed!"));
    EXPECT_TRUE(logged("deviceId is empty, /device/list request failed!"));
    EXPECT_TRUE(logged("deviceId is empty, /device/unbind request failed!"));
}

TEST_F(CloudSync, AccountAndNetworkEventsActOnTheRememberedPhones) {
    const platform::BluetoothAddress a = 0x0C1D2E3F4081;
    auto lan = lanPhone();
    auto bt = btPhone(a);
    ASSERT_TRUE(manager()->updateFarawayDevices(
        listReply({listEntry({"aaaaA", "Phone A", {lan->address()}, bluetoothText(a)}),
                   listEntry({"bbbbB", "Phone B", {}, "0C:1D:2E:3F:40:82"})})));
    // This handle keeps the phone object alive after the manager has forgotten it, so its channels
    // can still be checked at the end.
    const auto phone = device("aaaaA");
    ASSERT_TRUE(phone->PreConnect(EConnectType::WLAN));
    ASSERT_TRUE(phone->PreConnect(EConnectType::Bluetooth));
    PreConnectEventSubscriber subscriber;

    // Signed in: every phone's next pre-connect counts as a first connection again.
    for (const auto& d : manager()->getFarawayDevices()) d->setFirstConnect(false);
    // The flags were set to false just before, so finding them true again can only be the work of
    // this event.
    EXPECT_TRUE(subscriber.eventNotify("AccountChangeEvent"));
    for (const auto& d : manager()->getFarawayDevices()) EXPECT_TRUE(d->isFirstConnect());
    EXPECT_TRUE(phone->isWlanConnected());

    // Wi-Fi closed or another network: only the WLAN channels go.
    for (const char* event : {"WifiCloseEvent", "NetworkChangeEvent"}) {
        SCOPED_TRACE(event);
        // In the first round the channel is still open from above; in the second it was closed by
        // WifiCloseEvent and has to be opened again. Either way the event must meet an open WLAN
        // channel, or the wait below would prove nothing.
        ASSERT_TRUE(phone->PreConnect(EConnectType::WLAN) || phone->isWlanConnected());
        subscriber.notify(event);
        ASSERT_TRUE(waitUntil([&] { return !phone->isWlanConnected(); }));
        EXPECT_TRUE(phone->isBtConnected());
    }
    EXPECT_TRUE(logged("Recv eventNotify is NetworkChangeEvent"));

    // Signed out: every remembered phone is forgotten and its channels closed.
    signOut();
    // The same event name covers sign-in and sign-out. The subscriber tells them apart by the
    // account in the record, so signOut has to come before the event.
    subscriber.notify("AccountChangeEvent");
    ASSERT_TRUE(subscriber.waitIdle(20s));
    EXPECT_TRUE(manager()->getAllDevices().empty());
    EXPECT_FALSE(phone->isConnected());
    subscriber.stop();
}

TEST_F(CloudSync, OnTheBusAListUpdateFillsTheManagerAndASignOutUnbindsAndForgetsIt) {
    listPhones({listEntry({"aaaaA", "Phone A", {}, "0C:1D:2E:3F:40:A1"}), listEntry({"bbbbB", "Phone B", {}, ""})});
    HttpEventSubscriber http;
    PreConnectEventSubscriber preConnect;
    // Declared after the subscribers, so both subscriptions are destroyed before the objects they
    // refer to.
    ScopedSubscription first{http};
    ScopedSubscription second{preConnect};
    EventPublisher::getInstance().notifySubscribers("DeviceListUpdate");
    ASSERT_TRUE(waitUntil([&] { return manager()->getFarawayDeviceCount() == 2; }, 20s));

    signOut();
    EventPublisher::getInstance().notifySubscribers("AccountChangeEvent");
    // The two subscribers handle the event independently. The unbind shows that the first has
    // acted and waitIdle that the second is done; neither says anything about the other.
    ASSERT_TRUE(center.waitFor("/device/unBind", 1));
    ASSERT_TRUE(preConnect.waitIdle(20s));
    EXPECT_TRUE(manager()->getAllDevices().empty());
    EXPECT_EQ(center.seen("/device/unBind")[0].header("userid"), kPcOpenId);
    EXPECT_EQ(requests("/device/report"), 0u) << "signed out: refused before sending";
    http.stop();
    preConnect.stop();
}

// ---- expiry, on the manual clock ----

using RememberedExpiry = CloudSync;

// Storing the same id again renews its last-seen time, which the expiry tests use to restart the
// BLE silence. A failed ASSERT here ends this helper and not the calling test.
void addSighting(const std::string& id) {
    osko::bledevice seen;
    seen.id = id;
    BleDevicesManagerV2::getInstance()->storeSighting(BleDeviceV2(seen, "BT"));
    BleDeviceV2 stored(seen, "BT");
    ASSERT_TRUE(BleDevicesManagerV2::getInstance()->getDevice(id, stored));
}

TEST_F(RememberedExpiry, AListedPhoneLapsesAfterThirtyDaysWithoutANewList) {
    // The two limits are 30 days for a listed phone and 30 seconds of BLE silence for a nearby
    // one. The return value says whether there was a phone to look at, not whether one was
    // removed: a pass that keeps the phone returns true too.
    RemovePreconnectStrategy strategy(30, 30);
    EXPECT_FALSE(strategy.procPreRemoveStrategy()) << "nothing to look at";
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply({listEntry({"aaaaA", "Phone A", {}, "0C:1D:2E:3F:40:91"})})));
    clock.advanceMs(30 * kDayMs - 3600000);  // 29 days 23 hours count as 29 days
    EXPECT_TRUE(strategy.procPreRemoveStrategy());
    ASSERT_TRUE(device("aaaaA"));
    EXPECT_TRUE(device("aaaaA")->isFaraway());
    // The missing hour brings the age to exactly 30 days. The limit is inclusive, so the phone
    // goes now and not a day later.
    clock.advanceMs(3600000);
    EXPECT_TRUE(strategy.procPreRemoveStrategy());
    EXPECT_FALSE(device("aaaaA"));
    // 0x61 is the letter a, so the id in this line matches the first four characters of aaaaA
    // written in hex.
    EXPECT_TRUE(logged("Delete over time not found device which deviceId is :61616161!"));
}

TEST_F(RememberedExpiry, ANearbyPhoneKeepsOnlyItsNearbyMarkUntilThirtySecondsOfBleSilence) {
    const std::string id = idOf("ccccC");
    addSighting(id);
    manager()->addNearbyDevice(id);
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply({listEntry({"ccccC", "Phone C", {}, "0C:1D:2E:3F:40:92"})})));
    // The merge must keep the nearby mark that was set before it, so one phone now carries both
    // marks and each can lapse by its own rule.
    ASSERT_TRUE(device("ccccC")->isNearbyValid());
    RemovePreconnectStrategy strategy(30, 30);
    clock.advanceMs(30 * kDayMs);
    // The list entry has just turned 30 days old, but this sighting restarts the BLE silence at 0.
    // The next pass therefore removes the listed mark and leaves the nearby one.
    addSighting(id);  // seen again just now
    clock.advanceMs(29999);  // 29.999 s count as 29 s
    EXPECT_TRUE(strategy.procPreRemoveStrategy());
    const auto phone = device("ccccC");
    ASSERT_TRUE(phone) << "still nearby";
    EXPECT_FALSE(phone->isFaraway());
    EXPECT_TRUE(phone->isNearbyValid());
    // It is no longer listed, but the nearby rule still looks at it.
    clock.advanceMs(1);
    // The silence is now exactly 30000 ms, which counts as 30 s and reaches the limit. With
    // neither mark left the phone is removed, and the handle taken above shows that its nearby
    // state was cleared too.
    EXPECT_TRUE(strategy.procPreRemoveStrategy());
    EXPECT_FALSE(device("ccccC"));
    EXPECT_FALSE(phone->isNearby());
    EXPECT_TRUE(phone->getBleDeviceId().empty());
}

TEST_F(RememberedExpiry, APhoneOnlySeenNearbyLapsesTooAndAConnectedPhoneNever) {
    auto lan = lanPhone();
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply({listEntry({"eeeeE", "Phone E", {lan->address()}, ""})})));
    ASSERT_TRUE(device("eeeeE")->PreConnect(EConnectType::WLAN));
    // Seen over BLE after the list was merged (a merge disables the phones it does not name).
    const std::string nearbyId = idOf("ddddD");
    addSighting(nearbyId);
    manager()->addNearbyDevice(nearbyId);
    RemovePreconnectStrategy strategy(30, 30);
    // 29 s of silence is below the limit; the further 1000 ms below reach 30 s.
    clock.advanceMs(29000);
    EXPECT_TRUE(strategy.procPreRemoveStrategy());
    EXPECT_TRUE(manager()->getDevice(nearbyId));
    clock.advanceMs(1000);
    EXPECT_TRUE(strategy.procPreRemoveStrategy());
    EXPECT_FALSE(manager()->getDevice(nearbyId));
    clock.advanceMs(365 * kDayMs);
    EXPECT_TRUE(strategy.procPreRemoveStrategy());
    ASSERT_TRUE(device("eeeeE")) << "connected: never expired";
    EXPECT_TRUE(device("eeeeE")->isFaraway());
    // A connection holds expiry off but does not renew the list entry, which is by now more than
    // 365 days old. The very next pass after the disconnect therefore removes the phone, with no
    // move of the clock.
    device("eeeeE")->disconnectAll();
    EXPECT_TRUE(strategy.procPreRemoveStrategy());
    EXPECT_FALSE(device("eeeeE"));
}

TEST_F(RememberedExpiry, TheLoopRunsUntilStopped) {
    // A phone whose list entry is 30 days old goes at the loop's next pass: the first pass runs at
    // the start, the next ones one interval apart, none after the stop.
    const auto listOld = [&](const std::string& businessId, const std::string& bluetooth) {
        ASSERT_TRUE(manager()->updateFarawayDevices(listReply({listEntry({businessId, "Phone", {}, bluetooth})})));
        // Checked before the clock moves: with the loop running, the phone may be removed as soon
        // as it has aged.
        ASSERT_TRUE(device(businessId));
        clock.advanceMs(30 * kDayMs);
    };
    listOld("lpA", "0C:1D:2E:3F:40:A1");
    RemoveStrategyThread loop(std::chrono::milliseconds(50));
    loop.start();
    EXPECT_TRUE(waitUntil([&] { return logged("start RemoveStrategyThread!"); }));
    EXPECT_TRUE(waitUntil([&] { return !device("lpA"); })) << "the first pass";
    listOld("lpB", "0C:1D:2E:3F:40:A2");
    EXPECT_TRUE(waitUntil([&] { return !device("lpB"); })) << "a later pass";
    loop.stop();
    listOld("lpC", "0C:1D:2E:3F:40:A3");
    // Six intervals of 50 ms, enough for a loop that was still running to make several passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(device("lpC")) << "a pass after the stop";
    // The line is logged once for the start and not for each pass, so several passes still leave a
    // count of 1.
    EXPECT_EQ(loggedCount("start RemoveStrategyThread!"), 1u);
}

}  // namespace
