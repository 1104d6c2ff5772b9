// The built harboService as the demo runs it, but with this machine's USB devices seen (HARBO_USB
// at its default, "all"): phones plugged into the emulated bus reach it through its own libudev
// monitor and its own libusb, whose usbfs requests this test's phones answer across the process
// boundary. One without the fast connection's operation is asked and left alone; one with it gets
// the prompt, and the verify string once the user agrees on the command API.
#include <gtest/gtest.h>

#include <regex>

#include "ServiceRun.h"
#include "UmockdevSupport.h"
#include "UsbSupport.h"

using namespace e2e;
using umock::EmulatedUsbPhone;

TEST(ServiceOverUsb, APluggedInPhoneReachesTheVerifyStringThroughTheServicesOwnUdevAndLibusb) {
    UMOCK_REQUIRE_TESTBED();
    ServiceRun run;
    ASSERT_EQ(run.env().count("HARBO_USB"), 0u) << "the service's default: this machine's USB devices";
    // The PC suite installed and running (stand-ins under its programs' names): its prompt is the
    // program that asks the user.
    const fs::path install = run.state() / "Program Files" / "tarnbox";
    fs::create_directories(install);
    fs::copy_file("/bin/sleep", install / "tarnbox.exe");
    installStandIn(install / "LinkGlance" / "LinkGlance.exe");
    ASSERT_EQ(run.reg({"add", "HKLM\\SOFTWARE\\tarnbox", "/v", "InstPath", "/d", install.string(), "/reg:32", "/f"}), 0);
    BackgroundProcess suiteProgram({(install / "tarnbox.exe").string(), "600"}, run.env(), (run.state() / "tarnbox").string());

    // Plugged in before the service starts: its start finds it among the interfaces present.
    EmulatedUsbPhone plain{{.deviceName = "1-3", .name = "Phone B"}};
    auto plainInfo = usbtest::phoneInfo(demo::kOtherModel, "SN-PLAIN");
    plainInfo.operationsSupported.pop_back();  // no 0xEA78
    plain.mtp()->setDeviceInfo(plainInfo);
    std::string error;
    ASSERT_TRUE(plain.plug(&error)) << error;

    ASSERT_TRUE(run.start(kPcRadios)) << run.err();
    ASSERT_TRUE(waitUntil([&] { return run.log().find("phone is not support usb fast connect") != std::string::npos; }, 60s))
        << run.log() << run.err();
    // Its session ends with the attempt (just after that line).
    EXPECT_TRUE(waitUntil([&] { return plain.mtp()->requests().back().code == platform::mtp::kOpCloseSession; }, 30s));

    EmulatedUsbPhone offering{{.deviceName = "1-2", .name = "Phone A"}};
    offering.mtp()->setDeviceInfo(usbtest::phoneInfo(demo::kModel, "SN-OFFERING"));
    offering.mtp()->offerFastConnection();
    ASSERT_TRUE(offering.plug(&error)) << error;
    const auto prompt = standInStart(run.state(), "LinkGlance.exe");
    ASSERT_FALSE(prompt.empty()) << run.log() << run.err();
    EXPECT_EQ(prompt, (std::vector<std::string>{"0", demo::kModel, "386525", "", "0", "phone", std::to_string(::getuid())}));
    EXPECT_EQ(run.call({{"event", "UsbAgree"}, {"args", json::array()}})["error"], 0);
    ASSERT_TRUE(waitUntil([&] { return run.log().find("usb fast connect success, response code is 8193") != std::string::npos; }, 60s))
        << run.log();

    // pcInfoStr, the time and a SHA-256 in one MTP String; nothing of it in the log.
    const auto requests = offering.mtp()->requests();
    const auto sent = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.code == 0xEA78; });
    ASSERT_NE(sent, requests.end());
    platform::mtp::DatasetReader reader(sent->data);
    std::string text;
    ASSERT_TRUE(reader.readString(text));
    EXPECT_EQ(reader.remaining(), 0u) << "more than one MTP String";
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{"accountName":".*","deviceName":".*"\}#####[0-9]{14}#####[0-9a-f]{64})")))
        << text;
    EXPECT_EQ(run.log().find("#####"), std::string::npos);

    // The removal reaches the service too; then it stops as it should.
    offering.unplug();
    plain.unplug();
    ASSERT_TRUE(waitUntil([&] { return run.log().find("onRemoved ... " + offering.device().mtpInterfaceId()) != std::string::npos; }, 60s))
        << run.log();
    run.stopsCleanly();
}
