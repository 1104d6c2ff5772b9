// The MTP library on a phone of the emulated USB bus, through the real libusb: the interface found
// by its descriptors and its name, claimed, the session's containers as USB packets over the bulk
// pipes, and what the library makes of a phone's errors as USB shows them.
#include <gtest/gtest.h>

#include <future>

#include "MtpTestSupport.h"
#include "OskoMtpUtil.h"
#include "UmockdevSupport.h"

using namespace std::chrono_literals;
using platform::MtpDataPhase;
using namespace mtptest;
using platform::sim::SimMtpPhone;
using umock::EmulatedUsbPhone;

namespace {

constexpr std::uint16_t kVendorNoData = 0x9977;

// The library's command object over this machine's USB backends, with one phone plugged into the
// emulated bus; the device is closed when the test ends (the process has one command object).
class MtpOverUsb : public ::testing::Test {
protected:
    void SetUp() override {
        UMOCK_REQUIRE_TESTBED();
        std::string error;
        ASSERT_TRUE(usb.plug(&error)) << error;
    }
    ~MtpOverUsb() override { command->closeDevice(); }

    MtpResponsePtr run(int opcode, const std::uint32_t* params = nullptr, int paramCount = 0,
                       const std::uint8_t* data = nullptr, int dataLength = 0) {
        return MtpResponsePtr(command->execute(opcode, params, paramCount, data, dataLength));
    }
    std::string id() const { return usb.device().mtpInterfaceId(); }

    platform::testing::TestPlatform tp{[](platform::PlatformHost&) {}, umock::realUsb};
    EmulatedUsbPhone usb{{.deviceName = "1-2", .name = "Phone A"}};
    std::shared_ptr<SimMtpPhone> phone = usb.mtp();
    IMtpCommand* command = MtpClassFactory::getMtpCommand();
};

}  // namespace

TEST_F(MtpOverUsb, OpensThePhoneReadsItsDeviceInfoAndRunsOperationsWithAndWithoutData) {
    phone->offerFastConnection();
    phone->addOperation(kVendorNoData, MtpDataPhase::NoDataPhase,
                        [](const SimMtpPhone::Request& r) { return answer(kOk, {r.params.at(0) + 1, 77}); });
    phone->addOperation(kGetObject, MtpDataPhase::DataToRead,
                        [](const SimMtpPhone::Request& r) { return answer(kOk, {}, pattern(r.params.at(0))); });

    // Found by its descriptors: the vendor-class interface that names itself "MTP".
    EXPECT_EQ(command->listDevices(), std::vector<std::string>{id()});
    ASSERT_TRUE(command->openDevice(id().c_str()));
    EXPECT_TRUE(usb.mtpClaimed());

    const auto info = run(kGetDeviceInfo);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->getResponseCode(), kOk);
    const IMtpDeviceInfo parsed = IMtpDeviceInfo::fromDataset(info->getData(), info->getDataLength());
    EXPECT_TRUE(parsed.complete);
    EXPECT_EQ(static_cast<const platform::mtp::DeviceInfo&>(parsed), phone->deviceInfo());
    EXPECT_TRUE(parsed.supportsOperation(kFastConnect));

    // Without a data phase: the phone's code and parameters.
    const std::uint32_t seven = 7;
    const auto plain = run(kVendorNoData, &seven, 1);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->getResponseCode(), kOk);
    EXPECT_EQ(plain->getParam1(), 8u);
    EXPECT_EQ(plain->getParam2(), 77u);

    // Data to the phone: the verify string's form, an MTP String.
    const std::vector<std::uint8_t> verify = {4, 'a', 0, 'b', 0, 'c', 0, 0, 0};
    const auto sent = run(kFastConnect, nullptr, 0, verify.data(), static_cast<int>(verify.size()));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->getResponseCode(), kOk);
    EXPECT_EQ(phone->requests().back().data, verify);

    // Data from the phone, of sizes around the USB packets: a container that ends in a short
    // packet, one of whole packets (ended by a zero-length packet), one that fills the library's
    // first transfer exactly, and one spread over many transfers.
    for (const std::uint32_t size : {1u, 500u, 1012u, 16372u, 16373u, (1u << 20) + 3}) {
        SCOPED_TRACE(size);
        const auto r = run(kGetObject, &size, 1);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->getResponseCode(), kOk);
        EXPECT_EQ(bytesOf(*r), pattern(size));
    }

    // Each operation its own transaction in the session the open began.
    const auto requests = phone->requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].code, platform::mtp::kOpOpenSession);
    EXPECT_EQ(requests[0].transactionId, 0u);
    for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].transactionId, i);

    // The close ends the session and gives the interface back.
    command->closeDevice();
    EXPECT_EQ(phone->requests().back().code, platform::mtp::kOpCloseSession);
    EXPECT_FALSE(usb.mtpClaimed());
    EXPECT_FALSE(phone->sessionOpen());
}

// What a phone's errors do, as USB brings them: each ends the operation as the library's results
// say, and the phone can be opened again afterwards (a session begins anew).
TEST_F(MtpOverUsb, APhonesErrorsEndTheOperationAndTheNextOpenWorksAgain) {
    using platform::mtp::ContainerType;
    using platform::mtp::encodeParamContainer;
    const auto dataHeader = [](std::uint32_t payload, std::uint32_t transaction) {
        const auto h = platform::mtp::encodeDataHeader(kGetObject, transaction, payload);
        return std::vector<std::uint8_t>(h.begin(), h.end());
    };
    std::vector<std::uint8_t> cutShort = dataHeader(4000, 1);
    cutShort.resize(12 + 1000);  // ends in a short packet long before its length
    std::vector<std::uint8_t> overlong = dataHeader(4, 1);
    overlong.resize(12 + 40);  // more bytes than its container holds
    std::vector<std::uint8_t> shortResponse = encodeParamContainer(ContainerType::Response, kOk, 1, {});
    shortResponse[0] = 16;  // its length names a parameter that never came
    const std::vector<std::uint32_t> sixParams = {1, 2, 3, 4, 5, 6};
    std::vector<std::uint8_t> longResponse = encodeParamContainer(ContainerType::Response, kOk, 1, {});
    for (std::uint32_t p : sixParams) platform::mtp::putU32(longResponse, p);
    longResponse[0] = static_cast<std::uint8_t>(longResponse.size());

    struct Case {
        const char* name;
        std::function<void()> script;  // what the phone does to transaction 1, GetObject
        bool answered;                 // a response object at all (null: the read never began)
        std::uint16_t code;            // its code
    };
    const Case cases[] = {
        {"busy", [&] { phone->addOperation(kGetObject, MtpDataPhase::DataToRead, [](const auto&) { return answer(0x2019); }); },
         true, 0x2019},
        {"a stalled bulk-in endpoint", [&] { usb.haltBulkInOn(kGetObject); }, false, 0},
        {"a data phase cut short", [&] { phone->answerNextWithRaw({cutShort}); }, true, 0},
        {"a transfer longer than its container", [&] { phone->answerNextWithRaw({overlong}); }, false, 0},
        {"a response shorter than its length", [&] { phone->answerNextWithRaw({shortResponse}); }, false, 0},
        {"a response of six parameters", [&] { phone->answerNextWithRaw({longResponse}); }, false, 0},
        {"a data phase above the limit", [&] { phone->answerNextWithRaw({dataHeader(platform::mtp::kMaxDataPhase + 1, 1)}); },
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        phone->addOperation(kGetObject, MtpDataPhase::DataToRead, [](const auto&) { return answer(kOk, {}, pattern(64)); });
        ASSERT_TRUE(command->openDevice(id().c_str()));
        c.script();
        const auto r = run(kGetObject);
        ASSERT_EQ(r != nullptr, c.answered);
        if (r) {
            EXPECT_EQ(r->getResponseCode(), c.code);
            EXPECT_EQ(r->getData(), nullptr);
        }
        // The library gives the phone up (a stalled pipe is cleared first) and opens it anew.
        usb.haltBulkInOn(std::nullopt);
        command->closeDevice();
        EXPECT_FALSE(usb.mtpClaimed());
        ASSERT_TRUE(command->openDevice(id().c_str()));
        const auto again = run(kGetDeviceInfo);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->getResponseCode(), kOk);
        command->closeDevice();
    }
    EXPECT_EQ(usb.clearedHalts(), 1);
}

// Another program holds the interface (a desktop's MTP file browser): the open fails and leaves
// nothing open; once the interface is free it opens.
TEST_F(MtpOverUsb, AnInterfaceAnotherProgramHoldsIsNotOpened) {
    usb.holdInterfaceElsewhere(true);
    EXPECT_FALSE(command->openDevice(id().c_str()));
    EXPECT_FALSE(command->isOpened());
    EXPECT_TRUE(phone->requests().empty());
    usb.holdInterfaceElsewhere(false);
    ASSERT_TRUE(command->openDevice(id().c_str()));
    EXPECT_EQ(run(kGetDeviceInfo)->getResponseCode(), kOk);
}

// The phone goes in the middle of a 16 MiB data phase: the operation ends at once with no answer,
// the removal arrives, the phone cannot be opened while it is out, and opens once it is back.
TEST_F(MtpOverUsb, APhoneGoneMidTransferEndsTheOperationAtOnce) {
    const auto object = std::make_shared<const std::vector<std::uint8_t>>(pattern(16u << 20));
    phone->addOperation(kGetObject, MtpDataPhase::DataToRead, [object](const auto&) {
        SimMtpPhone::Answer a;
        a.sharedData = object;
        return a;
    });
    ASSERT_TRUE(command->openDevice(id().c_str()));
    phone->unplugAfterBytesSent(5u << 20);
    const auto r = run(kGetObject);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getResponseCode(), 0);
    EXPECT_EQ(r->getData(), nullptr);
    EXPECT_EQ(run(kGetDeviceInfo), nullptr);
    usb.unplug();
    EXPECT_FALSE(command->openDevice(id().c_str()));
    std::string error;
    ASSERT_TRUE(usb.plug(&error)) << error;
    ASSERT_TRUE(command->openDevice(id().c_str()));
    const auto whole = run(kGetObject);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->getResponseCode(), kOk);
    EXPECT_EQ(whole->getDataLength(), static_cast<int>(object->size()));
}

// The service's stop gives up an operation the phone holds: the cancel ends libusb's transfer
// under way, and the operation reports that no answer came.
TEST_F(MtpOverUsb, ACancelEndsAnOperationThePhoneHolds) {
    phone->offerFastConnection();
    ASSERT_TRUE(command->openDevice(id().c_str()));
    phone->holdAnswers(true);
    auto pending = std::async(std::launch::async, [&] {
        const std::vector<std::uint8_t> verify = pattern(64);
        return run(kFastConnect, nullptr, 0, verify.data(), static_cast<int>(verify.size()));
    });
    ASSERT_TRUE(phone->waitForRequest(kFastConnect));
    command->cancelOperation();
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    const auto ended = pending.get();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->getResponseCode(), 0);
    phone->holdAnswers(false);
    ASSERT_TRUE(command->openDevice(id().c_str()));
    EXPECT_EQ(run(kGetDeviceInfo)->getResponseCode(), kOk);
}

// A phone keeps what it has not sent across the PC's closes and opens, as on a real bus. An
// operation given up is cancelled on the phone over the control pipe (with the transaction's id)
// and its status asked until it is idle; a phone that ignores the cancel sends its late answer
// anyway, and the next open reads it off. Either way the next open runs its operations.
TEST_F(MtpOverUsb, AGivenUpOperationIsCancelledOnThePhoneAndItsLateAnswerReadOff) {
    phone->offerFastConnection();
    phone->busyAfterCancel(2);
    const std::vector<std::uint8_t> verify = pattern(64);
    std::size_t cancelled = 0;
    for (const bool ignores : {false, true}) {
        SCOPED_TRACE(ignores ? "a phone that ignores the cancel" : "a phone that takes the cancel");
        phone->ignoreCancelRequests(ignores);
        ASSERT_TRUE(command->openDevice(id().c_str()));
        phone->holdAnswers(true);
        const int statusBefore = phone->statusRequests();
        const std::size_t requestsBefore = phone->requests().size();
        auto pending = std::async(std::launch::async, [&] {
            return run(kFastConnect, nullptr, 0, verify.data(), static_cast<int>(verify.size()));
        });
        ASSERT_TRUE(platform::testing::waitUntil([&] { return phone->requests().size() > requestsBefore; }, 30s));
        command->cancelOperation();
        ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
        const auto ended = pending.get();
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->getResponseCode(), 0);
        const auto cancels = phone->cancelRequests();
        ASSERT_EQ(cancels.size(), ++cancelled);
        EXPECT_EQ(cancels.back(), phone->requests().back().transactionId);
        EXPECT_EQ(phone->statusRequests() - statusBefore, ignores ? 1 : 3);

        phone->holdAnswers(false);
        ASSERT_TRUE(command->openDevice(id().c_str()));
        const auto again = run(kFastConnect, nullptr, 0, verify.data(), static_cast<int>(verify.size()));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->getResponseCode(), kOk);
        command->closeDevice();
    }
    EXPECT_EQ(usb.clearedHalts(), 0);
}
