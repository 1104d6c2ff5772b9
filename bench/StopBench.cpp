// How long the idle service takes to stop: started in a temporary state folder, left idle a
// moment, then SIGTERM, timed to the moment the process has ended (its exit code must be 0).
// Prints a Markdown table row. Option: --runs N (5).
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "ServiceUnderTest.h"

int main(int argc, char** argv) {
    int runs = 5;
    if (argc == 3 && std::strcmp(argv[1], "--runs") == 0 && std::atoi(argv[2]) > 0) {
        runs = std::atoi(argv[2]);
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--runs N]\n", argv[0]);
        return 2;
    }
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        ServiceUnderTest service;
        if (!service.start()) {
            std::fprintf(stderr, "bench_stop: %s\n", service.error().c_str());
            return 1;
        }
        // Past its start-up: the main loop turns, the threads wait.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto ended = service.stop(SIGTERM, std::chrono::seconds(30));
        if (!ended) {
            std::fprintf(stderr, "bench_stop: the service did not end within 30 s of SIGTERM\n");
            return 1;
        }
        if (!WIFEXITED(ended->status) || WEXITSTATUS(ended->status) != 0) {
            std::fprintf(stderr, "bench_stop: the service ended with wait status %d\n", ended->status);
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(ended->after).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("| stop | harboService idle, SIGTERM to its end, %d runs | median %.1f ms (%.1f to %.1f ms) |\n", runs,
                ms[ms.size() / 2], ms.front(), ms.back());
    return 0;
}
