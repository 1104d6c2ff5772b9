// A 64 MiB data phase from a simulated phone through OskoMtpUtil (the library's execute, the
// session's containers and transfers over the phone's simulated bulk pipe), against a plain memory
// copy of the same bytes into a new buffer (the library hands out a new buffer with every response),
// and into a buffer used again.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "OskoMtpUtil.h"
#include "TestPlatform.h"
#include "platform/sim_world.h"

namespace {

constexpr std::size_t kSize = 64u << 20;
constexpr const char* kPhoneId =
    "\\\\?\\USB#VID_1234&PID_5678&MI_00#1&1-2&0&0000#{6ac27878-a6fa-4155-ba85-f98f491d4f33}";

std::shared_ptr<const std::vector<std::uint8_t>> object() {
    static const auto bytes = [] {
        auto v = std::make_shared<std::vector<std::uint8_t>>(kSize);
        for (std::size_t i = 0; i < kSize; ++i) (*v)[i] = static_cast<std::uint8_t>(i * 31 + 7);
        return std::shared_ptr<const std::vector<std::uint8_t>>(std::move(v));
    }();
    return bytes;
}

void BM_MtpDataIn(benchmark::State& state) {
    platform::testing::TestPlatform tp;
    auto phone = tp.host().simWorld().portableDevices().addPhone(kPhoneId);
    const auto bytes = object();
    phone->addOperation(0x1009, platform::MtpDataPhase::DataToRead, [bytes](const auto&) {
        platform::sim::SimMtpPhone::Answer a;
        a.sharedData = bytes;
        return a;
    });
    IMtpCommand* command = MtpClassFactory::getMtpCommand();
    if (!command->openDevice(kPhoneId)) {
        state.SkipWithError("the simulated phone did not open");
        return;
    }
    const std::uint32_t handle = 1;
    for (auto _ : state) {
        MtpResponsePtr r(command->execute(0x1009, &handle, 1, nullptr, 0));
        if (!r || r->getResponseCode() != 0x2001 || r->getDataLength() != static_cast<int>(kSize)) {
            state.SkipWithError("the data phase did not come whole");
            break;
        }
        benchmark::DoNotOptimize(r->getData());
    }
    command->closeDevice();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_MemoryCopy(benchmark::State& state) {
    const auto bytes = object();
    for (auto _ : state) {
        auto copy = std::make_unique_for_overwrite<std::uint8_t[]>(kSize);
        std::memcpy(copy.get(), bytes->data(), kSize);
        benchmark::DoNotOptimize(copy.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// The bare copy: the same bytes into a buffer whose pages are already there.
void BM_MemoryCopyReused(benchmark::State& state) {
    const auto bytes = object();
    auto copy = std::make_unique<std::uint8_t[]>(kSize);
    for (auto _ : state) {
        std::memcpy(copy.get(), bytes->data(), kSize);
        benchmark::DoNotOptimize(copy.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

}  // namespace

BENCHMARK(BM_MtpDataIn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MemoryCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MemoryCopyReused)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
