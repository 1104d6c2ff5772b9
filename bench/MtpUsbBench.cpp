// MTP through OskoMtpUtil on two buses, side by side: operations per second (an operation without
// a data phase: command and response container) and a 16 MiB data-in phase (GetObject), on a phone of
// umockdev's emulated USB bus through the real libusb (its usbfs requests answered by the test
// bed's phone: every URB a round trip over umockdev's socket) and on the simulated bus (the
// phone's bulk pipe in memory). The program starts itself again under umockdev's preload library.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "EmulatedUsbPhone.h"
#include "OskoMtpUtil.h"
#include "TestPlatform.h"
#include "UsbTestbed.h"
#include "platform/sim_world.h"

namespace {

namespace usbbed = platform::testing::usbbed;
using platform::MtpDataPhase;
using platform::sim::SimMtpPhone;

constexpr std::size_t kDataPhase = 16u << 20;
constexpr std::uint16_t kVendorNoData = 0x9977;
constexpr std::uint16_t kGetObject = 0x1009;
constexpr std::uint16_t kOk = 0x2001;

enum Bus { kSimulated = 0, kLibusb = 1 };

std::shared_ptr<const std::vector<std::uint8_t>> object() {
    static const auto bytes = [] {
        auto v = std::make_shared<std::vector<std::uint8_t>>(kDataPhase);
        for (std::size_t i = 0; i < kDataPhase; ++i) (*v)[i] = static_cast<std::uint8_t>(i * 31 + 7);
        return std::shared_ptr<const std::vector<std::uint8_t>>(std::move(v));
    }();
    return bytes;
}

// One phone on the chosen bus, opened in the library, with the operations the benchmarks run.
class OpenPhone {
public:
    explicit OpenPhone(benchmark::State& state)
        : bus_(static_cast<Bus>(state.range(0))),
          tp_([](platform::PlatformHost&) {}, [this](platform::Settings& s) { s.realUsb = bus_ == kLibusb; }) {
        state.SetLabel(bus_ == kLibusb ? "libusb, emulated USB phone" : "simulated bus");
        if (bus_ == kLibusb) {
            std::string why;
            if (!usbbed::UsbTestbed::get(&why)) {
                error_ = "umockdev: " + why;
                return;
            }
            usb_ = std::make_unique<usbbed::EmulatedUsbPhone>(platform::sim::SimUsbDevice{.deviceName = "1-2", .name = "Bench"});
            phone_ = usb_->mtp();
        } else {
            phone_ = tp_.host().simWorld().portableDevices().addPhone(id());
        }
        const auto bytes = object();
        phone_->addOperation(kVendorNoData, MtpDataPhase::NoDataPhase, [](const SimMtpPhone::Request&) { return SimMtpPhone::Answer{}; });
        phone_->addOperation(kGetObject, MtpDataPhase::DataToRead, [bytes](const SimMtpPhone::Request&) {
            SimMtpPhone::Answer a;
            a.sharedData = bytes;
            return a;
        });
        if (usb_ && !usb_->plug(&error_)) return;
        if (!command_->openDevice(id().c_str())) error_ = "the phone did not open";
    }
    ~OpenPhone() { command_->closeDevice(); }

    const std::string& error() const { return error_; }
    IMtpCommand* command() const { return command_; }

private:
    static std::string id() { return platform::sim::SimUsbDevice{.deviceName = "1-2"}.mtpInterfaceId(); }

    const Bus bus_;
    platform::testing::TestPlatform tp_;
    std::unique_ptr<usbbed::EmulatedUsbPhone> usb_;
    std::shared_ptr<SimMtpPhone> phone_;
    IMtpCommand* command_ = MtpClassFactory::getMtpCommand();
    std::string error_;
};

void BM_Operations(benchmark::State& state) {
    OpenPhone phone(state);
    if (!phone.error().empty()) {
        state.SkipWithError(phone.error().c_str());
        return;
    }
    const std::uint32_t param = 1;
    for (auto _ : state) {
        MtpResponsePtr r(phone.command()->execute(kVendorNoData, &param, 1, nullptr, 0));
        if (!r || r->getResponseCode() != kOk) {
            state.SkipWithError("the operation failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_DataIn16MiB(benchmark::State& state) {
    OpenPhone phone(state);
    if (!phone.error().empty()) {
        state.SkipWithError(phone.error().c_str());
        return;
    }
    const std::uint32_t handle = 1;
    for (auto _ : state) {
        MtpResponsePtr r(phone.command()->execute(kGetObject, &handle, 1, nullptr, 0));
        if (!r || r->getResponseCode() != kOk || r->getDataLength() != static_cast<int>(kDataPhase)) {
            state.SkipWithError("the data phase did not come whole");
            break;
        }
        benchmark::DoNotOptimize(r->getData());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDataPhase));
}

}  // namespace

BENCHMARK(BM_Operations)->Arg(kSimulated)->Arg(kLibusb)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DataIn16MiB)->Arg(kSimulated)->Arg(kLibusb)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
    usbbed::runUnderPreload(argc, argv);
    benchmark::Initialize(&argc, argv);
    std::string why;
    if (!usbbed::UsbTestbed::get(&why)) std::fprintf(stderr, "umockdev cannot run here: %s\n", why.c_str());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    usbbed::UsbTestbed::shutDown();
    return 0;
}
