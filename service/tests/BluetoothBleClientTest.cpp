/*
 * Drives the BLE client against a simulated phone and checks what both ends saw. A test arranges
 * the phone, builds the client from the world's timings and connects. It then compares three
 * records: the step string the client appends to, the writes and look-ups the phone counted, and
 * the debug log. A step entry ends in 0 for success and -1 for failure, and since calls append,
 * one comparison covers the whole sequence. The cancel flag sits in a process-wide singleton, so
 * tests share it and the world resets it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BluetoothConnect/BluetoothBleClient.h"
#include "ConnectStateFlags.h"
#include "TestPlatform.h"
#include "platform/sim_world.h"

using namespace std::chrono_literals;
using platform::GattClientConfiguration;
using platform::GattCommunicationStatus;
using platform::sim::SimGattPhone;
using platform::testing::waitUntil;

namespace {

// The top byte is zero: the log shows the address in hexadecimal without leading zeros.
constexpr std::uint64_t kPhone = 0x00AABBCCDDEE;
// These come from the client itself, so the simulated phone offers exactly the identifiers the
// client looks for.
constexpr platform::Guid kService = BleGattClient::kServiceProductClient;
constexpr platform::Guid kNotify = BleGattClient::kNotifyCharacteristic;
constexpr platform::Guid kWrite = BleGattClient::kWriteCharacteristic;
constexpr platform::Guid kCancel = BleGattClient::kCancelCharacteristic;

// A platform whose world has one phone, and the client under test.
struct GattWorld {
    platform::testing::ManualClock clock;  // the look-up and close pauses pass at once
    // Must stay below the clock: members initialise in declaration order, and the lambda hands the
    // clock to the host while this member is being constructed.
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) { h.useClock(clock); }};
    platform::sim::SimGatt& gatt = tp.host().simWorld().gatt();
    // Shared ownership lets a test still read the phone's counters after removePhone() took it out
    // of the world.
    std::shared_ptr<SimGattPhone> phone = gatt.addPhone(kPhone);
    // Handed to the client's constructor, so tests that need another bound set it before
    // makeClient() or connected().
    BleGattClient::Timings timings{10s, 1000ms, 500ms};
    std::unique_ptr<BluetoothBleClient> client;

    // An earlier test may have left the flag set, and connect() would then stop after its first
    // step.
    GattWorld() { ConnectStateFlags::getInstance().setCancelConnect(false); }
    // The client goes first, while phone and platform still exist and before the flag is cleared.
    ~GattWorld() {
        client.reset();
        ConnectStateFlags::getInstance().setCancelConnect(false);
    }

    // The phone's connection service with its three characteristics.
    void offerService(std::uint32_t notifyProperties = platform::gattprop::kNotify) {
        // Only the notify characteristic's properties vary, because they decide how connect()
        // switches notifications on.
        phone->addCharacteristic(kService, kNotify, notifyProperties);
        phone->addCharacteristic(kService, kWrite, platform::gattprop::kWrite);
        phone->addCharacteristic(kService, kCancel, platform::gattprop::kWrite);
    }
    BluetoothBleClient& makeClient() {
        // On a second call the new client is constructed before the assignment destroys the old
        // one. References returned earlier dangle from then on.
        client = std::make_unique<BluetoothBleClient>(timings);
        return *client;
    }
    // A client connected to the offered service.
    BluetoothBleClient& connected(std::string& steps) {
        offerService();
        makeClient();
        // EXPECT and not ASSERT: a fatal assertion needs a function returning void. After a failed
        // connect the test therefore carries on with an unconnected client.
        EXPECT_TRUE(client->connect(kPhone, steps, kService));
        // The whole string is compared, so the caller has to pass in an empty one.
        EXPECT_EQ(steps, "_BC:0_GS:0_GC:0");
        return *client;
    }
    bool logged(const std::string& text) { return tp.debugOutput().contains(text); }
};

// googletest builds one fixture object per test, which gives every TEST_F here a fresh world.
// Table tests that need a world per row use plain TEST and create GattWorld inside their loop.
struct GattPhone : ::testing::Test, GattWorld {};

}  // namespace

TEST_F(GattPhone, ConnectsWritesTextsAndReceivesNotifiedTextsInOrder) {
    std::string steps;
    BluetoothBleClient& c = connected(steps);
    // The line carries the address twice: in decimal, 733295205870, and in hexadecimal.
    EXPECT_TRUE(logged("FromBluetoothAddressAsync  " + std::to_string(kPhone) + " ,HEX as:AABBCCDDEE"));
    EXPECT_EQ(phone->configuration(kNotify), GattClientConfiguration::Notify);
    EXPECT_EQ(phone->serviceLookups(), 1);
    // Polled, so the test does not depend on the state already reading 1 when connect() returns.
    EXPECT_TRUE(waitUntil([&] { return c.getConnectionState() == 1; }));

    const std::string request = R"({"connect_mode":"ap","hostname":"PC-\u00e9t\u00e9","ssid":"osko_1"})";
    ASSERT_TRUE(c.sendWithSteps(request, steps));
    EXPECT_EQ(steps, "_BC:0_GS:0_GC:0_PC:0");
    EXPECT_EQ(phone->writes(kWrite), std::vector<std::string>{request});

    // Two answers in quick succession are both kept, oldest first; successful receives alternate
    // between the first-reply and the address step.
    ASSERT_TRUE(phone->notify(kNotify, R"({"response_code":0,"state":0})"));
    ASSERT_TRUE(phone->notify(kNotify, R"({"response_code":2,"ssid":"192.168.137.20","state":0})"));
    std::string text;
    ASSERT_TRUE(c.recv(5, text, steps));
    EXPECT_EQ(text, R"({"response_code":0,"state":0})");
    ASSERT_TRUE(c.recv(5, text, steps));
    EXPECT_EQ(text, R"({"response_code":2,"ssid":"192.168.137.20","state":0})");
    ASSERT_TRUE(phone->notify(kNotify, "third"));
    ASSERT_TRUE(c.recv(5, text, steps));
    EXPECT_EQ(steps, "_BC:0_GS:0_GC:0_PC:0_TO:0_NI:0_TO:0");

    // The second call covers a client that is already closed, which also reports true.
    EXPECT_TRUE(c.close());
    EXPECT_TRUE(c.close());
    EXPECT_FALSE(phone->notify(kNotify, "after close")) << "a closed link switched notifications off";
}

// Each case runs over a world of its own.
TEST(BluetoothBleClient, FailedConnectionStepsAreRecordedAndGiveFalse) {
    // One failing connect: what to break, then the full step string, the number of service
    // look-ups and a piece of the log that must result.
    struct Case {
        const char* name;
        std::function<void(GattWorld&)> arrange;
        const char* steps;
        // Tells retried failures from final ones. Unreachable answers are asked for again up to
        // three look-ups, while a raised error, a time-out or a missing service ends the connect
        // after one.
        int lookups;
        const char* logLine;
    };
    // Declared ahead of the table because some rows capture it by reference and use it when their
    // arrange function runs.
    const platform::CallResult denied = platform::CallResult::failure(platform::kErrorAccessDenied, "Access is denied.");
    const std::vector<Case> cases = {
        {"no device at the address", [](GattWorld& t) { t.gatt.removePhone(kPhone); }, "_BC:-1", 0, "connect failed"},
        {"device look-up fails", [&](GattWorld& t) { t.gatt.failDeviceLookups(denied); }, "_BC:-1", 0,
         "hresult_error 0x80070005 message Access is denied."},
        {"phone without the service", [](GattWorld& t) { t.phone->removeService(kService); }, "_BC:0_GS:-1", 1,
         "connect device failed 3 times"},
        {"three unanswered look-ups",
         [](GattWorld& t) { t.phone->queueServiceLookupStatuses(std::vector(3, GattCommunicationStatus::Unreachable)); },
         "_BC:0_GS:-1", 3, "try ble conenct device times=3: GattDeviceServicesResult statues =1"},
        {"service look-up raises", [&](GattWorld& t) { t.phone->failServiceLookups(denied); }, "_BC:0_GS:-1", 1,
         "ble  connect::hresult_error 0x80070005"},
        {"slow phone", [](GattWorld& t) { t.timings.request = 200ms; t.phone->setResponseDelay(5s); },
         "_BC:0_GS:-1", 1, "hresult_error 0x800705b4"},
        {"notify look-up refused",
         [](GattWorld& t) { t.phone->setCharacteristicLookupStatus(kNotify, GattCommunicationStatus::ProtocolError); },
         "_BC:0_GS:0_GC:-1", 1, "getCharacteristics() have result"},
        {"configuration refused",
         [](GattWorld& t) { t.phone->setConfigurationStatus(GattCommunicationStatus::AccessDenied); },
         "_BC:0_GS:0_GC:-1", 1, "getCharacteristics() have result"},
        {"write look-up refused",
         [](GattWorld& t) { t.phone->setCharacteristicLookupStatus(kWrite, GattCommunicationStatus::Unreachable); },
         "_BC:0_GS:0_GC:-1", 1, "getCharacteristics() have result"},
        // An empty answer with Success is the platform's out-of-range error: no characteristics entry.
        {"service without the notify characteristic",
         [](GattWorld& t) {
             // Removing the service drops its three characteristics. Adding one back leaves a
             // service that is found, hence _GS:0, but has nothing to answer the notify look-up
             // with.
             t.phone->removeService(kService);
             t.phone->addCharacteristic(kService, kWrite, platform::gattprop::kWrite);
         },
         "_BC:0_GS:0", 1, "hresult_error 0x8000000b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world per row keeps queued statuses, look-up counts and log lines from leaking
        // into the next row.
        GattWorld t;
        t.offerService();
        // Runs after offerService(), so a row can take parts away, and before makeClient(), so a
        // row can still change the timings.
        c.arrange(t);
        std::string steps;
        EXPECT_FALSE(t.makeClient().connect(kPhone, steps, kService));
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(t.phone->serviceLookups(), c.lookups);
        EXPECT_TRUE(t.logged(c.logLine));
    }
}

// Both kinds of failed answer lead to another look-up. The two queued statuses are used up first
// and the third look-up gets the phone's normal answer: 2 + 1 = 3, just within the limit of three.
TEST_F(GattPhone, AnswerAfterUnansweredLookupIsTaken) {
    offerService();
    phone->queueServiceLookupStatuses({GattCommunicationStatus::Unreachable, GattCommunicationStatus::ProtocolError});
    std::string steps;
    EXPECT_TRUE(makeClient().connect(kPhone, steps, kService));
    EXPECT_EQ(steps, "_BC:0_GS:0_GC:0");
    EXPECT_EQ(phone->serviceLookups(), 3);
}

// The flag is looked at between steps and does not interrupt a step under way. Set beforehand, it
// lets _BC:0 be recorded but no service look-up start.
TEST_F(GattPhone, CancelSeenBetweenStepsEndsTheConnect) {
    offerService();
    // Cancelled before the attempt reached the phone's services.
    ConnectStateFlags::getInstance().setCancelConnect(true);
    std::string steps;
    EXPECT_FALSE(makeClient().connect(kPhone, steps, kService));
    EXPECT_EQ(steps, "_BC:0");
    EXPECT_EQ(phone->serviceLookups(), 0);

    // Cancelled while a look-up is under way: that look-up is the last.
    ConnectStateFlags::getInstance().setCancelConnect(false);
    // This status would normally cause a second look-up, which would succeed. A count of 1 at the
    // end therefore shows that the cancel stopped the retry.
    phone->queueServiceLookupStatuses({GattCommunicationStatus::Unreachable});
    // Holding has to begin before the thread starts, or the look-up could finish before the flag
    // is set.
    phone->holdServiceLookups(true);
    std::string steps2;
    bool result = true;
    // The thread writes result and steps2 without a lock. The test reads them only after join(),
    // which orders the accesses.
    std::thread attempt([&] { result = makeClient().connect(kPhone, steps2, kService); });
    ASSERT_TRUE(waitUntil([&] { return phone->heldServiceLookups() == 1; }));
    // The flag goes up while the look-up is still held. Releasing first would let the retry start
    // before the cancel is visible.
    ConnectStateFlags::getInstance().setCancelConnect(true);
    phone->holdServiceLookups(false);
    attempt.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(steps2, "_BC:0_GS:-1");
    EXPECT_EQ(phone->serviceLookups(), 1);
}

// Indication wins when both are offered: kNotify | kIndicate gives Indicate. With neither bit set,
// as for kRead alone, the configuration stays None and connect() still succeeds.
TEST(BluetoothBleClient, NotificationsAreSwitchedOnAsTheCharacteristicOffers) {
    namespace prop = platform::gattprop;
    const std::vector<std::pair<std::uint32_t, GattClientConfiguration>> cases = {
        {prop::kNotify | prop::kIndicate, GattClientConfiguration::Indicate},
        {prop::kIndicate, GattClientConfiguration::Indicate},
        {prop::kNotify | prop::kRead, GattClientConfiguration::Notify},
        {prop::kRead, GattClientConfiguration::None},
    };
    for (const auto& [properties, expected] : cases) {
        SCOPED_TRACE(properties);
        GattWorld t;
        t.offerService(properties);
        std::string steps;
        EXPECT_TRUE(t.makeClient().connect(kPhone, steps, kService));
        EXPECT_EQ(t.phone->configuration(kNotify), expected);
    }
}

// notifyCancel() returns true in each situation tried here, even when nothing was sent or the
// phone refused. Its result proves nothing, so the checks look at the phone's writes and the log.
TEST_F(GattPhone, CancelNoticeGoesToTheCancelCharacteristic) {
    // Before a service was found nothing is sent.
    offerService();
    EXPECT_TRUE(makeClient().notifyCancel());
    EXPECT_TRUE(phone->writes(kCancel).empty());

    // A cancel characteristic the phone does not answer for is only logged. (Once found, the
    // characteristic comes from the PC's cache, so this is the look-up before the first notice.)
    std::string steps;
    // Replaces the unconnected client made above.
    BluetoothBleClient& c = connected(steps);
    phone->setCharacteristicLookupStatus(kCancel, GattCommunicationStatus::Unreachable);
    EXPECT_TRUE(c.notifyCancel());
    // The log ends with the numeric status: 1 for Unreachable here, 2 for ProtocolError further
    // down.
    EXPECT_TRUE(logged("send_extra_extracharacteristicsresult error 1"));
    EXPECT_TRUE(phone->writes(kCancel).empty());

    phone->setCharacteristicLookupStatus(kCancel, GattCommunicationStatus::Success);
    EXPECT_TRUE(c.notifyCancel());
    EXPECT_EQ(phone->writes(kCancel), std::vector<std::string>{R"({"action":0})"});
    // The notice must not go out on the characteristic that carries requests.
    EXPECT_TRUE(phone->writes(kWrite).empty());

    // A refused cancel write is only logged.
    phone->setWriteStatus(kCancel, GattCommunicationStatus::ProtocolError);
    EXPECT_TRUE(c.notifyCancel());
    EXPECT_TRUE(logged("write_send_extra_status error 2"));
    // Still the one write from before: the simulated phone does not record a refused one.
    EXPECT_EQ(phone->writes(kCancel).size(), 1u);
}

// Loses the link after the first reply and before the address, then checks that the client reports
// the loss and that later calls fail and do not hang.
TEST_F(GattPhone, LinkLostMidExchange) {
    std::string steps;
    BluetoothBleClient& c = connected(steps);
    ASSERT_TRUE(c.sendWithSteps("{}", steps));
    ASSERT_TRUE(phone->notify(kNotify, R"({"response_code":0,"state":0})"));
    std::string text;
    // Taking the first reply moves the client on, so the next receive is recorded as _NI and not
    // as _TO.
    ASSERT_TRUE(c.recv(5, text, steps));
    ASSERT_TRUE(waitUntil([&] { return c.getConnectionState() == 1; }));

    phone->dropLink();
    // State and log line are each polled, as the test assumes no moment at which the loss is
    // reported.
    EXPECT_TRUE(waitUntil([&] { return c.getConnectionState() == 0; }));
    EXPECT_TRUE(waitUntil([&] { return logged("BLEConnectionStatusChanged Disconnected"); }));
    EXPECT_FALSE(phone->notify(kNotify, "lost"));

    // The address never comes: the wait ends with its time-out, the text stays as it was.
    EXPECT_FALSE(c.recv(1, text, steps));
    EXPECT_EQ(text, R"({"response_code":0,"state":0})");
    EXPECT_FALSE(c.sendWithSteps("{}", steps));
    // Left to right: three connect entries, the send and the first reply succeeded; the address
    // receive and the second send failed.
    EXPECT_EQ(steps, "_BC:0_GS:0_GC:0_PC:0_TO:0_NI:-1_PC:-1");
}

// Values pass a length and UTF-8 check on arrival. One that fails is dropped whole and leaves no
// gap, so the receiver just gets the next text.
TEST_F(GattPhone, NotifiedValuesAreCheckedBeforeTheyAreQueued) {
    // Each value is followed by the text "marker". A row expecting "marker" from the next receive
    // thus says that its own value was dropped.
    struct Case {
        const char* name;
        // A std::string, since a value may contain zero bytes that would end a C string early.
        std::string value;
        std::string received;  // what the next receive gives
    };
    // Exactly kMaxTextBytes is still accepted; the row with one byte more is dropped.
    const std::string longest(BleGattClient::kMaxTextBytes, 'a');
    // The first value needs its explicit length 7, or the string would already end at the zero.
    // The overlong row spells '/' (0x2F) in two bytes, C0 AF, which UTF-8 forbids.
    const std::vector<Case> cases = {
        {"text ends at the first zero byte", std::string("abc\0def", 7), "abc"},
        {"empty value is an empty text", "", ""},
        {"largest text", longest, longest},
        {"too long", longest + "a", "marker"},
        {"not UTF-8", "{\"ssid\":\"\xff\xfe\"}", "marker"},
        {"overlong encoding", "\xc0\xaf", "marker"},
    };
    std::string steps;
    BluetoothBleClient& c = connected(steps);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(phone->notify(kNotify, k.value));
        ASSERT_TRUE(phone->notify(kNotify, "marker"));
        // Preset so that the empty-value row can tell a received empty text from one that was not
        // touched.
        std::string text = "unchanged";
        ASSERT_TRUE(c.recv(5, text, steps));
        EXPECT_EQ(text, k.received);
        // The value was queued, so its marker is still waiting. It is taken here because the rows
        // share one client and the next must start with an empty queue.
        if (k.received != "marker") {
            ASSERT_TRUE(c.recv(5, text, steps));
            EXPECT_EQ(text, "marker");
        }
    }
    EXPECT_TRUE(logged("value dropped: not UTF-8"));
}

// A receive that times out leaves the caller's text alone but still adds its -1 entry to the
// steps.
TEST_F(GattPhone, ReceiveWaitsEndWithTheirTimeOut) {
    std::string steps;
    BluetoothBleClient& c = connected(steps);
    std::string text = "kept";
    // A time-out of 0 still looks once.
    EXPECT_FALSE(c.recv(0, text, steps));
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(steps, "_BC:0_GS:0_GC:0_TO:-1");
    // A failed first reply leaves the client waiting for a first reply.
    ASSERT_TRUE(phone->notify(kNotify, "first"));
    // Succeeds without waiting, because the notified text is already queued.
    ASSERT_TRUE(c.recv(0, text, steps));
    EXPECT_EQ(steps, "_BC:0_GS:0_GC:0_TO:-1_TO:0");
}

// A text longer than the buffer makes the receive fail as a whole: nothing is copied in part and
// nothing is lost.
TEST_F(GattPhone, RawReceiveNeverWritesPastTheBuffer) {
    std::string steps;
    BluetoothBleClient& c = connected(steps);
    ASSERT_TRUE(phone->notify(kNotify, "0123456789"));
    // The '#' fill shows afterwards which bytes were written.
    std::vector<std::uint8_t> small(4, '#');
    EXPECT_FALSE(c.recvRaw(1, small, false));
    EXPECT_EQ(small, std::vector<std::uint8_t>(4, '#'));

    // The text stayed queued for a buffer that holds it.
    std::vector<std::uint8_t> exact(10, '#');
    // Ten bytes of text fill the buffer completely. No room for a closing zero is required.
    ASSERT_TRUE(c.recvRaw(1, exact, false));
    EXPECT_EQ(std::string(exact.begin(), exact.end()), "0123456789");
    ASSERT_TRUE(phone->notify(kNotify, "ab"));
    std::vector<std::uint8_t> roomy(4, '#');
    ASSERT_TRUE(c.recvRaw(1, roomy, false));
    // With room to spare one zero follows the text and the rest is left alone: two letters, the
    // zero, then the original '#'. The count 4 keeps the literal from ending at its zero.
    EXPECT_EQ(std::string(roomy.begin(), roomy.end()), std::string("ab\0#", 4));
}

TEST_F(GattPhone, WritesOfTheSendOperations) {
    std::string steps;
    BluetoothBleClient& c = connected(steps);
    // send stops at the text's end, and never reads past the count it was given.
    const std::string zeroTerminated("hello\0tail", 10);
    // Ten bytes are offered, but the zero after "hello" ends the text, so five go out.
    EXPECT_TRUE(c.send(reinterpret_cast<const std::uint8_t*>(zeroTerminated.data()), 10));
    const std::string unterminated = "abcdef";
    // No zero lies within the three bytes given, so the count ends the text: "abc".
    EXPECT_TRUE(c.send(reinterpret_cast<const std::uint8_t*>(unterminated.data()), 3));
    // Bytes that are not UTF-8 reach the phone as U+FFFD.
    EXPECT_TRUE(c.sendWithSteps("a\xff" "b", steps));
    // The literals are split before "b" because a hexadecimal escape would otherwise take the
    // letter as a further digit.
    EXPECT_EQ(phone->writes(kWrite), (std::vector<std::string>{"hello", "abc", "a\xef\xbf\xbd" "b"}));

    phone->setWriteStatus(kWrite, GattCommunicationStatus::AccessDenied);
    EXPECT_FALSE(c.sendWithSteps("{}", steps));
    phone->setWriteStatus(kWrite, GattCommunicationStatus::Success);
    // Slow, but shorter than the request bound, so the write still counts as successful.
    phone->setResponseDelay(2s);
    EXPECT_TRUE(c.sendWithSteps("slow but in time", steps));
    // The refused write leaves the connection usable: _PC:-1 is followed by _PC:0.
    EXPECT_EQ(steps, "_BC:0_GS:0_GC:0_PC:0_PC:-1_PC:0");
}

TEST_F(GattPhone, SlowWriteFailsWhenItsBoundPasses) {
    timings.request = 300ms;
    std::string steps;
    BluetoothBleClient& c = connected(steps);
    // Set only after connecting, so that the 5 s delay exceeds the 300 ms bound in the write and
    // not already in a look-up.
    phone->setResponseDelay(5s);
    EXPECT_FALSE(c.sendWithSteps("{}", steps));
    EXPECT_EQ(steps, "_BC:0_GS:0_GC:0_PC:-1");
    EXPECT_TRUE(logged("hresult_error 0x800705b4"));
}

// Without a connection, closing succeeds and sending fails, and the failed send is still recorded
// as a step.
TEST_F(GattPhone, FreshClientState) {
    BluetoothBleClient& c = makeClient();
    EXPECT_EQ(c.getConnectionState(), 0);
    EXPECT_TRUE(c.close());
    EXPECT_TRUE(c.close());
    std::string steps;
    EXPECT_FALSE(c.sendWithSteps("{}", steps));
    EXPECT_EQ(steps, "_PC:-1");
}
