// What one connection that sends a single byte of a request and then waits costs the built
// harboService, against the service left idle, in one run: rounds of --seconds S (5) each, idle
// and held alternating, --rounds R (3) of each. While held, the connection sends one byte and
// waits; when the service drops it (at its request deadline) it is opened again at once with one
// byte, as a persistent client would. The service's CPU time (its threads' time on a CPU, from
// schedstat) and wake-ups (voluntary context switches) over each kind of round together. Prints
// Markdown table rows.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "LoadClient.h"
#include "ServiceUnderTest.h"

namespace {

int openWithOneByte(std::uint16_t port) { return openWithBytes(port, "P"); }

// Holds one connection with one byte sent until stop is set; counts the times the service dropped it.
void holdOneByte(std::uint16_t port, const std::atomic<bool>& stop, std::atomic<std::uint64_t>& dropped) {
    pollfd p{openWithOneByte(port), POLLIN, 0};
    while (!stop) {
        if (p.fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            p.fd = openWithOneByte(port);
            continue;
        }
        if (::poll(&p, 1, 50) > 0) {
            ::close(p.fd);
            ++dropped;
            p.fd = openWithOneByte(port);
        }
    }
    if (p.fd >= 0) ::close(p.fd);
}

struct Spent {
    double cpuSeconds = 0;
    std::uint64_t wakeups = 0;
};

}  // namespace

int main(int argc, char** argv) {
    int seconds = 5;
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        if (i + 1 < argc && std::strcmp(argv[i], "--seconds") == 0 && std::atoi(argv[i + 1]) > 0) {
            seconds = std::atoi(argv[++i]);
        } else if (i + 1 < argc && std::strcmp(argv[i], "--rounds") == 0 && std::atoi(argv[i + 1]) > 0) {
            rounds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--rounds R]\n", argv[0]);
            return 2;
        }
    }
    ServiceUnderTest service;
    if (!service.start()) {
        std::fprintf(stderr, "bench_held_byte: %s\n", service.error().c_str());
        return 1;
    }
    // Start-up work is over once the command port is up; a moment more lets the threads settle.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Spent idle;
    Spent held;
    std::atomic<std::uint64_t> dropped{0};
    for (int r = 0; r < rounds; ++r) {
        for (const bool holding : {false, true}) {
            std::atomic<bool> stop{false};
            std::thread holder;
            const auto before = sampleProcess(service.pid());
            if (holding) holder = std::thread([&] { holdOneByte(service.port(), stop, dropped); });
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const auto after = sampleProcess(service.pid());
            stop = true;
            if (holder.joinable()) holder.join();
            if (!before || !after) {
                std::fprintf(stderr, "bench_held_byte: cannot read /proc/%d\n", static_cast<int>(service.pid()));
                return 1;
            }
            Spent& into = holding ? held : idle;
            into.cpuSeconds += after->cpuSecondsPrecise - before->cpuSecondsPrecise;
            into.wakeups += after->voluntarySwitches - before->voluntarySwitches;
            // The held connection's end reaches the service before the next round starts.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    const double total = static_cast<double>(seconds) * rounds;
    auto row = [&](const char* what, const Spent& s, const std::string& more) {
        std::printf("| command API | harboService %s, %d rounds of %d s | CPU %.1f ms (%.3f%% of one core); %llu wake-ups "
                    "(%.1f/s)%s |\n",
                    what, rounds, seconds, s.cpuSeconds * 1000.0, 100.0 * s.cpuSeconds / total,
                    static_cast<unsigned long long>(s.wakeups), static_cast<double>(s.wakeups) / total, more.c_str());
    };
    row("idle", idle, "");
    row("while one connection holds one byte", held,
        "; the connection dropped at its deadline and opened again " + std::to_string(dropped.load()) + " times");
    std::printf("| command API | harboService, one byte held / idle, CPU | %.2f |\n",
                idle.cpuSeconds > 0 ? held.cpuSeconds / idle.cpuSeconds : 0.0);
    return 0;
}
