// The remembered-device manager with a large account: the time of merging a connection-center
// list of N phones (the first merge makes every phone and its two channels; later merges of the
// same list refresh the records), the heap the manager holds with N phones, whether repeated
// merges of the same list make it grow, and the process's peak resident memory. The log writer
// runs as in the service (daily file; its debug output, standard error, goes to /dev/null).
// Prints Markdown table rows for scripts/bench.sh.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DeviceHandler/DeviceWaitForPreConnectManager.h"
#include "DeviceHandler/ReportDevicesV2.h"
#include "BenchAppData.h"
#include "TestPlatform.h"
#include "platform/PlatformHost.h"

namespace {

using Clock = std::chrono::steady_clock;

// The list a connection center returns for an account with n phones.
nlohmann::json deviceList(int n) {
    nlohmann::json data = nlohmann::json::array();
    for (int i = 0; i < n; ++i) {
        char business[16];
        std::snprintf(business, sizeof business, "%08x", static_cast<unsigned>(i * 2654435761u));
        char bluetooth[18];
        std::snprintf(bluetooth, sizeof bluetooth, "0C:1D:2E:%02X:%02X:%02X", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
        char reportTime[32];
        std::snprintf(reportTime, sizeof reportTime, "2026-%02d-%02d %02d:%02d:00", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
        data.push_back({{"userId", "owner-" + std::to_string(i)},
                        {"bizInfo", {{"conn_base", {{"businessId", business}, {"cloudConnectionSupported", true}}}}},
                        {"ext", {{"k", "v"}}},
                        {"deviceId", "cloud-" + std::to_string(i)},
                        {"type", 1 + i % 2},
                        {"name", "Phone " + std::to_string(i)},
                        {"bluetooth", bluetooth},
                        {"company", "osko"},
                        {"model", "X" + std::to_string(i % 7)},
                        {"reportTime", reportTime},
                        {"inets", {{{"inet", "203.0.113.9"}, {"localInet", "10.77." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250)},
                                    {"netmark", "255.255.0.0"}, {"ssid", "HomeNet"}}}},
                        {"btSwitch", 1},
                        {"wifiSwitch", 1}});
    }
    return {{"code", 0}, {"msg", "ok"}, {"data", data}};
}

std::size_t heapInUse() { return mallinfo2().uordblks; }

long statusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string head = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(head, 0) == 0) return std::stol(line.substr(head.size()));
    }
    return -1;
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
    int phones = 1000;
    int repeats = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--phones") phones = std::max(1, std::atoi(argv[i + 1]));
        if (arg == "--repeats") repeats = std::max(2, std::atoi(argv[i + 1]));
    }
    platform::testing::TempDir state;
    platform::Settings settings = platform::Settings::withStateDir(state.path());
    settings.realAdapters = std::vector<std::string>{};
    const int savedErr = ::dup(STDERR_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    {
        platform::PlatformHost host(settings);
        host.install();
        setBenchAppData(state.path());
        ::dup2(devNull, STDERR_FILENO);

        const nlohmann::json list = deviceList(phones);
        const auto manager = DeviceWaitForPreConnectManager::getInstance();
        const std::size_t heapBefore = heapInUse();
        const auto t0 = Clock::now();
        manager->updateFarawayDevices(list);
        const double firstMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        const std::size_t heapHeld = heapInUse();

        std::vector<double> againMs;
        std::vector<std::size_t> heaps;
        for (int r = 0; r < repeats; ++r) {
            const auto t = Clock::now();
            manager->updateFarawayDevices(list);
            againMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
            heaps.push_back(heapInUse());
        }
        std::sort(againMs.begin(), againMs.end());
        const auto t1 = Clock::now();
        const auto sorted = manager->getSortedFarawayDevices();
        const double sortMs = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
        const auto t2 = Clock::now();
        const std::string body = ReportDevicesV2::buildList().dump();
        const double listMs = std::chrono::duration<double, std::milli>(Clock::now() - t2).count();
        const long peakKb = statusKb("VmHWM");
        const long rssKb = statusKb("VmRSS");

        std::printf("| remembered | merge of a %d-phone list, first (makes the phones) | %.1f ms |\n", phones, firstMs);
        std::printf("| remembered | merge of the same list again (median of %d, max) | %.1f ms, %.1f ms |\n", repeats,
                    againMs[againMs.size() / 2], againMs.back());
        std::printf("| remembered | heap held by the manager with %d phones | %.2f MiB (%.0f B a phone) |\n", phones,
                    mib(static_cast<double>(heapHeld) - static_cast<double>(heapBefore)),
                    (static_cast<double>(heapHeld) - static_cast<double>(heapBefore)) / phones);
        std::printf("| remembered | heap after merge 1 / %d of the same list | %.2f MiB / %.2f MiB |\n", repeats,
                    mib(static_cast<double>(heaps.front()) - static_cast<double>(heapBefore)),
                    mib(static_cast<double>(heaps.back()) - static_cast<double>(heapBefore)));
        std::printf("| remembered | pre-connect order of %d phones; the pushed list (%.0f KiB) | %.1f ms; %.1f ms |\n",
                    static_cast<int>(sorted.size()), body.size() / 1024.0, sortMs, listMs);
        std::printf("| remembered | process peak resident (VmHWM); resident now | %.1f MiB; %.1f MiB |\n", peakKb / 1024.0,
                    rssKb / 1024.0);
        std::fflush(stdout);

        manager->stop();
        DeviceWaitForPreConnectManager::releaseInstance();
        ReportDevicesV2::releaseInstance();
        spdlog::shutdown();
    }
    ::dup2(savedErr, STDERR_FILENO);
    ::close(devNull);
    ::close(savedErr);
    return 0;
}
