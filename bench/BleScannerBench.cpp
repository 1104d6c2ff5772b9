// Advertisements per second through the BLE scanner's received handler, as a phone that rotates
// its private address among N addresses sends them (the same phone, so the registry keeps one
// record), and the size of the scanner's address cache after them: it stays at its bound
// however many addresses were heard.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "BluetoothAdvertisement/BleScanner.h"
#include "Constants.h"
#include "DeviceHandler/BleDevicesManager.h"
#include "TestPlatform.h"
#include "platform/PlatformHost.h"

namespace {

// A first-version long-form phone section: the maker's company id, format, version, mask, id,
// name, account hash, account, guide.
std::vector<std::uint8_t> phoneSection() {
    std::vector<std::uint8_t> s{BleCompany::MAKER_ID & 0xFF, BleCompany::MAKER_ID >> 8, 0x20, 0x81, 2, 0x0A, 0x0B, 0x0C, 0x0D};
    for (char c : std::string("phone1")) s.push_back(static_cast<std::uint8_t>(c));
    s.insert(s.end(), {0, 0, 0, 0});
    for (char c : std::string("bob\0\0\0", 6)) s.push_back(static_cast<std::uint8_t>(c));
    s.push_back(0);
    return s;
}

void BM_BleScannerReceived(benchmark::State& state) {
    const auto addresses = static_cast<std::uint64_t>(state.range(0));
    const auto section = phoneSection();
    std::vector<platform::BleAdvertisementReceived> events(addresses);
    for (std::uint64_t i = 0; i < addresses; ++i) {
        auto& e = events[i];
        e.address = 0x4A0000000000ull + i;
        e.sections = {{0x01, {0x06}}, {0xFF, section}};
        e.manufacturerData = {{BleCompany::MAKER_ID, std::vector<std::uint8_t>(section.begin() + 2, section.end())}};
    }
    BleDevicesManager registry;
    BleScanner scanner;
    scanner.setListener(&registry);
    std::size_t i = 0;
    for (auto _ : state) {
        scanner.DeviceReceived(events[i]);
        if (++i == events.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("cache " + std::to_string(scanner.cacheSize()) + " of " + std::to_string(BleScanner::kMaxAddresses) +
                   "; registry " + std::to_string(registry.size()));
}

}  // namespace

BENCHMARK(BM_BleScannerReceived)->Arg(100)->Arg(1000)->Arg(10000)->MinTime(1.0);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    platform::testing::TempDir state;
    platform::Settings settings = platform::Settings::withStateDir(state.path());
    settings.realAdapters = std::vector<std::string>{};
    platform::PlatformHost host(settings);
    host.install();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
