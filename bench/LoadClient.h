#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A small HTTP load generator for the loopback command server: a number of client threads, each
// with its own connection. A kept-alive client asks to keep its connection and uses it again
// while the server keeps it; when the server closes a connection after a reply (a reply without a
// length), the thread connects again for its next request, and that connect counts in the
// request's latency. A new-connection client asks the server to close and connects for every
// request.
struct LoadOptions {
    std::uint16_t port = 0;
    std::string requestBody;   // POSTed to "/"
    std::string expectedBody;  // a reply with another body counts as an error
    int connections = 32;
    bool keepAlive = true;
    std::chrono::milliseconds warmup{1000};
    std::chrono::milliseconds measure{10000};
};

struct LoadResult {
    std::uint64_t requests = 0;     // answered as expected within the measured time
    std::uint64_t errors = 0;       // failed connects, resets, wrong replies
    std::uint64_t connections = 0;  // connections opened within the measured time
    double seconds = 0;
    std::vector<double> latenciesUs;  // of the answered requests, sorted

    double requestsPerSecond() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
    // The p-th percentile (0 < p <= 100) in microseconds; 0 without requests.
    double percentileUs(double p) const;
};

LoadResult runLoad(const LoadOptions& options);

// A new connection to 127.0.0.1:port that has sent bytes (and is left as it is); -1 when the
// connect or the send fails. System calls only: a child forked from threads may call it.
int openWithBytes(std::uint16_t port, std::string_view bytes);
