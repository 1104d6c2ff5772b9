// The USB fast connection on this machine's real USB backends: a phone of the emulated bus arrives
// through udev, the MTP watcher starts the attempt, the MTP library reaches the phone through
// libusb, the user answers the PC suite's prompt on the command API (as in the demo), and the phone
// gets the verify string; a phone without the vendor operation is left alone; a phone pulled out in
// the middle of a transfer ends its attempt, and the next phone is served as the first was.
#include <gtest/gtest.h>

#include "UmockdevSupport.h"
#include "UsbSupport.h"

using namespace usbtest;
using platform::sim::SimUsbDevice;
using umock::EmulatedUsbPhone;

namespace {

constexpr const char* kSerial = "0123456789ABCDEF";

struct FastConnectionOverUsb : UsbPc {
    FastConnectionOverUsb() : UsbPc(true) {}

    void SetUp() override {
        UMOCK_REQUIRE_TESTBED();
        UsbPc::SetUp();
    }
    void TearDown() override {
        if (IsSkipped()) return;
        // The phones leave while the watchers still run, as when the PC shuts down.
        for (auto& phone : phones) phone->unplug();
        UsbPc::TearDown();
    }

    // A phone with this DeviceInfo (offering the fast connection when 0xEA78 is listed), scripted
    // further by the test before it is plugged into the emulated bus.
    EmulatedUsbPhone& plugEmulated(const SimUsbDevice& device, const platform::mtp::DeviceInfo& info,
                                   const std::function<void(platform::sim::SimMtpPhone&)>& script = {}) {
        phones.push_back(std::make_unique<EmulatedUsbPhone>(device, info.serialNumber));
        EmulatedUsbPhone& usb = *phones.back();
        usb.mtp()->setDeviceInfo(info);
        const auto& ops = info.operationsSupported;
        if (std::find(ops.begin(), ops.end(), 0xEA78) != ops.end()) usb.mtp()->offerFastConnection();
        if (script) script(*usb.mtp());
        std::string error;
        EXPECT_TRUE(usb.plug(&error)) << error;
        return usb;
    }

    std::vector<std::unique_ptr<EmulatedUsbPhone>> phones;
};

}  // namespace

TEST_F(FastConnectionOverUsb, APluggedInPhoneGetsTheVerifyStringOnceTheUserAgrees) {
    facts.setWall(localTime(2026, 3, 4, 5, 6, 7));
    const auto info = phoneInfo(demo::kModel, kSerial);
    EmulatedUsbPhone& usb = plugEmulated(phoneA, info);
    const auto phone = usb.mtp();

    // The suite's prompt asks about the phone's model; nothing is sent before the answer.
    const auto prompt = nextStart("LinkGlance.exe");
    EXPECT_EQ(prompt["argv"].get<Args>(), promptArgv(demo::kModel));
    EXPECT_TRUE(verifyStrings(*phone).empty());
    EXPECT_EQ(UsbFastConnection::mtpDevice(), (std::map<std::string, bool>{{phoneA.mtpInterfaceId(), true}}));

    EXPECT_EQ(answerPrompt("UsbAgree"), R"({"error":0,"error_message":"Close"})");
    ASSERT_TRUE(phone->waitForRequest(0xEA78, 30s));
    ASSERT_TRUE(attemptsDone());
    const auto sent = verifyStrings(*phone);
    ASSERT_EQ(sent.size(), 1u);
    const std::string time = "20260304050607";
    const std::string hash = verifyDigest(info, time);
    EXPECT_EQ(sent[0], R"({"accountName":"abc****hij","deviceName":"DESKTOP-USB1"})" "#####" + time + "#####" + hash);
    EXPECT_TRUE(logged("usb fast connect success"));
    // The session was closed and the interface given back at the attempt's end.
    EXPECT_EQ(phone->requests().back().code, platform::mtp::kOpCloseSession);
    EXPECT_FALSE(usb.mtpClaimed());
    for (const auto& line : tp.debugOutput().lines()) {
        EXPECT_EQ(line.find(hash), std::string::npos) << line;
        EXPECT_EQ(line.find(time + "#####"), std::string::npos) << line;
    }

    // Its removal through udev forgets it.
    usb.unplug();
    EXPECT_TRUE(waitUntil([] { return UsbFastConnection::mtpDevice().empty(); }, 30s));
}

TEST_F(FastConnectionOverUsb, APhoneWithoutTheVendorOperationIsLeftAlone) {
    auto without = phoneInfo(demo::kModel, kSerial);
    without.operationsSupported.pop_back();  // no 0xEA78
    EmulatedUsbPhone& usb = plugEmulated(phoneA, without);
    const auto phone = usb.mtp();
    ASSERT_TRUE(waitUntil([&] { return asked(*phone); }, 30s));
    ASSERT_TRUE(attemptsDone());
    EXPECT_TRUE(logged("phone is not support usb fast connect"));
    EXPECT_TRUE(UsbFastConnection::mtpDevice().empty());
    EXPECT_FALSE(fs::exists(recordOf("LinkGlance.exe")));
    EXPECT_TRUE(verifyStrings(*phone).empty());
    EXPECT_EQ(phone->requests().back().code, platform::mtp::kOpCloseSession);
    EXPECT_FALSE(usb.mtpClaimed());
}

// The phone is pulled out while a transfer of its attempt is under way: the attempt ends without
// waiting for a transfer's time-out, sends nothing more, forgets the phone; a phone plugged in next
// (at the same port) gets its attempt and its prompt as any would.
TEST_F(FastConnectionOverUsb, APhonePulledOutMidTransferEndsTheAttemptCleanly) {
    // A DeviceInfo long enough to take more than one transfer (the library's first is 16 KiB).
    auto longInfo = phoneInfo(demo::kModel, kSerial);
    longInfo.eventsSupported.assign(10000, 0x4002);
    struct Case {
        const char* what;
        platform::mtp::DeviceInfo info;
        std::function<void(platform::sim::SimMtpPhone&)> script;  // before the plug
        std::function<void(EmulatedUsbPhone&)> pullOut;
        const char* ending;  // the attempt's last line
    };
    const Case cases[] = {
        {"in its DeviceInfo's data phase", longInfo,
         // Gone after the first 16 KiB of the data container reached the PC.
         [](platform::sim::SimMtpPhone& phone) { phone.unplugAfterBytesSent(16384 + 100); },
         [](EmulatedUsbPhone& usb) {
             ASSERT_TRUE(waitUntil([&] { return !usb.mtp()->pluggedIn(); }, 30s));
             usb.unplug();
         },
         "get device info failed, response code is 0"},
        {"while it holds its answer to the verify string", phoneInfo(demo::kModel, kSerial), {},
         [this](EmulatedUsbPhone& usb) {
             nextStart("LinkGlance.exe");
             usb.mtp()->holdAnswers(true);
             answerPrompt("UsbAgree");
             ASSERT_TRUE(usb.mtp()->waitForRequest(0xEA78, 30s));
             usb.unplug();
         },
         "usb fast connect failed, response code is 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EmulatedUsbPhone& usb = plugEmulated(phoneA, c.info, c.script);
        c.pullOut(usb);
        ASSERT_TRUE(attemptsDone());
        EXPECT_TRUE(logged(c.ending));
        EXPECT_TRUE(waitUntil([] { return UsbFastConnection::mtpDevice().empty(); }, 30s));

        // The next phone at that port: asked, prompted, refused.
        EmulatedUsbPhone& next = plugEmulated(phoneA, phoneInfo(demo::kModel, kSerial));
        nextStart("LinkGlance.exe");
        answerPrompt("UsbRefuse");
        ASSERT_TRUE(attemptsDone());
        EXPECT_TRUE(verifyStrings(*next.mtp()).empty());
        next.unplug();
        EXPECT_TRUE(waitUntil([] { return UsbFastConnection::mtpDevice().empty(); }, 30s));
    }
}

// The service stops while the phone holds its answer to the verify string; the phone ignores the
// cancel and sends that answer late, into its pipe, with no one reading. At the next start the
// attempt reads the stale answer off and its own verify string reaches the phone.
TEST_F(FastConnectionOverUsb, AnAttemptAfterOneThatGaveUpStillReachesTheVerifyString) {
    EmulatedUsbPhone& usb = plugEmulated(phoneA, phoneInfo(demo::kModel, kSerial),
                                         [](platform::sim::SimMtpPhone& phone) { phone.ignoreCancelRequests(true); });
    const auto phone = usb.mtp();
    nextStart("LinkGlance.exe");
    phone->holdAnswers(true);
    answerPrompt("UsbAgree");
    ASSERT_TRUE(phone->waitForRequest(0xEA78, 30s));
    mtpWatcher.stop();
    EXPECT_TRUE(UsbFastConnection::attemptsIdle());
    EXPECT_EQ(phone->cancelRequests(), std::vector<std::uint32_t>{phone->requests().back().transactionId});
    EXPECT_FALSE(usb.mtpClaimed());
    phone->holdAnswers(false);

    ASSERT_TRUE(mtpWatcher.start());
    nextStart("LinkGlance.exe");
    answerPrompt("UsbAgree");
    ASSERT_TRUE(waitUntil([&] { return verifyStrings(*phone).size() == 2; }, 30s));
    ASSERT_TRUE(attemptsDone());
    EXPECT_TRUE(logged("usb fast connect success"));
    EXPECT_FALSE(usb.mtpClaimed());
}

// A phone with USB debugging on shows its debug interface beside its MTP interface: it is the PC
// suite's over the debug bridge, and no fast connection is tried.
TEST_F(FastConnectionOverUsb, APhoneWithUsbDebuggingGetsNoFastConnection) {
    const SimUsbDevice debugging{.deviceName = "1-2", .name = "Phone A", .adb = true};
    EmulatedUsbPhone& usb = plugEmulated(debugging, phoneInfo(demo::kModel, kSerial));
    ASSERT_TRUE(waitUntil([&] { return logged("this mtp device adb already opened ..."); }, 30s));
    ASSERT_TRUE(attemptsDone());
    EXPECT_TRUE(usb.mtp()->requests().empty());
    EXPECT_FALSE(fs::exists(recordOf("LinkGlance.exe")));
}
