// How late the command API opens when the system daemons hang at the service's start (a machine
// still booting): the service on a test bus with logind, BlueZ, NetworkManager and wpa_supplicant
// stand-ins, first answering, then each of them stopped (SIGSTOP) before the start, then all of
// them. Timed from the service's process start to its listening line. Prints Markdown table rows.
// Option: --runs N (3).
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BluezMock.h"
#include "DbusTestBus.h"
#include "LogindMock.h"
#include "ServiceUnderTest.h"
#include "WifiMocks.h"

using namespace platform::testing;

namespace {

// One start with the named daemons stopped; the time to the listening line in ms, or < 0.
double startWith(const std::vector<std::string>& hung) {
    DbusTestBus bus;
    LogindMock logind(bus);
    BluezMock bluez(bus);
    bluez.addAdapter("hci0", "00:AA:01:00:00:10");
    NmMock nm(bus);
    nm.addWifiDevice("wifi0", "wlan0", 30, "02:48:42:00:00:31");
    nm.addInternet("eth0");
    WpaMock wpa(bus);
    for (const auto& name : hung) bus.pauseMock(name);
    ServiceUnderTest service;
    const bool started = service.start(std::chrono::seconds(60), {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()},
                                                                 {"HARBO_USB", "none"}});
    for (const auto& name : hung) bus.resumeMock(name);
    if (!started) {
        std::fprintf(stderr, "bench_hung_daemons: %s\n", service.error().c_str());
        return -1;
    }
    service.stop(SIGTERM, std::chrono::seconds(30));
    return std::chrono::duration<double, std::milli>(service.listeningAfter()).count();
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    if (argc == 3 && std::strcmp(argv[1], "--runs") == 0 && std::atoi(argv[2]) > 0) {
        runs = std::atoi(argv[2]);
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--runs N]\n", argv[0]);
        return 2;
    }
    const std::string logind = "org.freedesktop.login1", bluez = "org.bluez";
    const struct {
        const char* what;
        std::vector<std::string> hung;
    } cases[] = {
        {"none", {}},
        {"BlueZ", {bluez}},
        {"logind", {logind}},
        {"NetworkManager", {NmMock::kService}},
        {"wpa_supplicant", {WpaMock::kService}},
        {"all four", {logind, bluez, NmMock::kService, WpaMock::kService}},
    };
    for (const auto& c : cases) {
        std::vector<double> ms;
        for (int i = 0; i < runs; ++i) {
            const double t = startWith(c.hung);
            if (t < 0) return 1;
            ms.push_back(t);
        }
        std::sort(ms.begin(), ms.end());
        std::printf("| start | command API listening after the process start, daemons hung: %s, %d runs | median %.0f ms "
                    "(%.0f to %.0f ms) |\n",
                    c.what, runs, ms[ms.size() / 2], ms.front(), ms.back());
        std::fflush(stdout);
    }
    return 0;
}
