// heartBeat latency of the built harboService while clients that never finish their request hold
// connections open: for each count of stalled connections (--stalled 20,100,500), a holder thread
// keeps that many open (each sends a request head and then nothing; one the service drops is
// opened again at once, as a persistent client would) while one client sends heartBeat after
// heartBeat for --seconds S (10). Prints Markdown table rows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoadClient.h"
#include "ServiceUnderTest.h"

namespace {

const std::string kStalledHead = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"cmd\"";

int openStalled(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(s, kStalledHead.data(), kStalledHead.size(), MSG_NOSIGNAL) < 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Holds `count` stalled connections until stop is set; counts the ones the service dropped.
void holdStalled(std::uint16_t port, int count, const std::atomic<bool>& stop, std::atomic<std::uint64_t>& dropped) {
    std::vector<pollfd> fds;
    for (int i = 0; i < count; ++i) fds.push_back({openStalled(port), POLLIN, 0});
    while (!stop) {
        ::poll(fds.data(), fds.size(), 100);
        for (auto& p : fds) {
            if (p.fd >= 0 && !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (p.fd >= 0) {
                ::close(p.fd);
                ++dropped;
            }
            p.fd = openStalled(port);
            p.revents = 0;
        }
    }
    for (auto& p : fds) {
        if (p.fd >= 0) ::close(p.fd);
    }
}

std::string framed(const std::string& s) { return std::to_string(s.size()) + "#" + s; }

std::string ms(double us) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f ms", us / 1000.0);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts{20, 100, 500};
    int seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0 && std::atoi(argv[i + 1]) > 0) {
            seconds = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--stalled") == 0) {
            counts.clear();
            std::stringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');) {
                if (std::atoi(item.c_str()) > 0) counts.push_back(std::atoi(item.c_str()));
            }
        } else {
            std::fprintf(stderr, "usage: %s [--stalled 20,100,500] [--seconds S]\n", argv[0]);
            return 2;
        }
    }

    ServiceUnderTest service;
    if (!service.start()) {
        std::fprintf(stderr, "bench_stalled_clients: %s\n", service.error().c_str());
        return 1;
    }
    bool ok = true;
    for (const int count : counts) {
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> dropped{0};
        std::thread holder([&] { holdStalled(service.port(), count, stop, dropped); });
        LoadOptions options;
        options.port = service.port();
        options.requestBody = framed(R"({"args":[0],"event":"heartBeat"})");
        options.expectedBody = framed(R"({"error":0,"error_message":"http Alive"})");
        options.connections = 1;
        options.warmup = std::chrono::milliseconds(500);
        options.measure = std::chrono::seconds(seconds);
        const LoadResult r = runLoad(options);
        stop = true;
        holder.join();
        const double worst = r.latenciesUs.empty() ? 0 : r.latenciesUs.back();
        std::printf("| command API | heartBeat beside %d stalled connections (%d s) | %llu answered, %llu errors; "
                    "p50 %s, p99 %s, max %s; %llu stalled connections dropped by the service |\n",
                    count, seconds, static_cast<unsigned long long>(r.requests),
                    static_cast<unsigned long long>(r.errors), ms(r.percentileUs(50)).c_str(),
                    ms(r.percentileUs(99)).c_str(), ms(worst).c_str(), static_cast<unsigned long long>(dropped.load()));
        ok = ok && r.requests > 0;
    }
    return ok ? 0 : 1;
}
