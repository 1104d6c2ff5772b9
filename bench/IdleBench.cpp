// The cost of the service doing nothing: started in a temporary state folder and left idle, its
// CPU time, wake-ups (voluntary context switches of its threads) and memory over the idle time, and
// the lines it writes to its log meanwhile (the PC has no radios here: the lines of its advertisement
// checks repeat every 5 s and are held back as repeats). Prints Markdown table rows. Option:
// --seconds S (60).
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <thread>

#include "ServiceUnderTest.h"

namespace {

std::size_t linesOf(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    if (argc == 3 && std::strcmp(argv[1], "--seconds") == 0 && std::atoi(argv[2]) > 0) {
        seconds = std::atoi(argv[2]);
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--seconds S]\n", argv[0]);
        return 2;
    }
    ServiceUnderTest service;
    if (!service.start()) {
        std::fprintf(stderr, "bench_idle: %s\n", service.error().c_str());
        return 1;
    }
    // Start-up work (logger, first registry reads, timers) is over once the command port is up;
    // a moment more lets the threads settle.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto before = sampleProcess(service.pid());
    const std::size_t linesBefore = linesOf(platform::testing::readFile(service.logFile()));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = sampleProcess(service.pid());
    const std::size_t linesAfter = linesOf(platform::testing::readFile(service.logFile()));
    if (!before || !after) {
        std::fprintf(stderr, "bench_idle: cannot read /proc/%d\n", static_cast<int>(service.pid()));
        return 1;
    }
    const double cpu = after->cpuSeconds - before->cpuSeconds;
    const double cpuPrecise = after->cpuSecondsPrecise - before->cpuSecondsPrecise;
    const auto wakeups = after->voluntarySwitches - before->voluntarySwitches;
    std::printf("| idle | harboService idle %d s | CPU %.2f s from /proc/PID/stat (%.1f ms on CPU from schedstat, "
                "%.4f%% of one core); %llu wake-ups (%.1f/s); %d threads |\n",
                seconds, cpu, cpuPrecise * 1000.0, 100.0 * cpuPrecise / seconds, static_cast<unsigned long long>(wakeups),
                static_cast<double>(wakeups) / seconds, after->threads);
    std::printf("| idle | harboService log while idle %d s | %zu lines (%.0f an hour at that rate) |\n", seconds,
                linesAfter - linesBefore, static_cast<double>(linesAfter - linesBefore) * 3600.0 / seconds);
    std::printf("| idle | harboService memory | peak resident (VmHWM) %.1f MiB; resident now %.1f MiB; CPU since start %.3f s |\n",
                static_cast<double>(after->peakResidentKiB) / 1024.0, static_cast<double>(after->residentKiB) / 1024.0,
                after->cpuSeconds);
    return 0;
}
