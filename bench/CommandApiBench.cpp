// heartBeat under load against the built harboService and against the baseline Poco server, side
// by side in one run: for each case the two are loaded in turn, round after round (service,
// baseline, service, baseline, ...), so that both see the same machine. The cases: kept-alive
// clients (1 and 10 connections; each asks to keep its connection and uses it again while the
// server lets it) and new-connection clients (32 connections, a connection for every request).
// Short rounds, many of them, so that a busy spell of the machine falls on both alike. Prints
// Markdown table rows: each server's figures over all its rounds together, with the range over the
// rounds, and their ratios. Options: --seconds S (2, each round), --warmup-ms MS (500, before each
// round), --rounds N (8), --connections N (32, the new-connection case), --kept-alive LIST (1,10).
// HARBO_BENCH_SERVICE names another harboService build to measure (an earlier one, to compare).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "LoadClient.h"
#include "ServiceUnderTest.h"

namespace {

const std::string kRequest = R"({"args":[0],"event":"heartBeat"})";
const std::string kReply = R"({"error":0,"error_message":"http Alive"})";

std::string framed(const std::string& s) { return std::to_string(s.size()) + "#" + s; }

// "lo–hi" of a figure over the rounds (one value when they agree at this precision).
std::string range(const std::vector<double>& values, const char* format) {
    if (values.empty()) return "-";
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    char a[32];
    char b[32];
    std::snprintf(a, sizeof a, format, *lo);
    std::snprintf(b, sizeof b, format, *hi);
    return std::string(a) == b ? std::string(a) : std::string(a) + "–" + b;
}

std::vector<double> figure(const std::vector<LoadResult>& runs, const std::function<double(const LoadResult&)>& f) {
    std::vector<double> out;
    for (const auto& r : runs) out.push_back(f(r));
    return out;
}

struct Case {
    std::string name;
    LoadOptions options;
};

// All rounds of one server as one run: their requests, seconds and latencies together.
LoadResult pooled(const std::vector<LoadResult>& runs) {
    LoadResult all;
    for (const auto& r : runs) {
        all.requests += r.requests;
        all.errors += r.errors;
        all.connections += r.connections;
        all.seconds += r.seconds;
        all.latenciesUs.insert(all.latenciesUs.end(), r.latenciesUs.begin(), r.latenciesUs.end());
    }
    std::sort(all.latenciesUs.begin(), all.latenciesUs.end());
    return all;
}

void printRows(const Case& c, int rounds, const std::vector<LoadResult>& service, const std::vector<LoadResult>& baseline) {
    char each[32];
    std::snprintf(each, sizeof each, "%g s", std::chrono::duration<double>(c.options.measure).count());
    const std::string load = c.name + ", " + std::to_string(rounds) + " rounds of " + each;
    const auto row = [&](const char* who, const std::vector<LoadResult>& runs) {
        const LoadResult all = pooled(runs);
        std::printf("| command API | %s heartBeat, %s | %.0f req/s (rounds %s); p50 %.2f ms, p90 %.2f ms, p99 %.2f ms "
                    "(p99 of the rounds %s); %llu errors, %.2f connections per request |\n",
                    who, load.c_str(), all.requestsPerSecond(),
                    range(figure(runs, [](const LoadResult& r) { return r.requestsPerSecond(); }), "%.0f").c_str(),
                    all.percentileUs(50) / 1000, all.percentileUs(90) / 1000, all.percentileUs(99) / 1000,
                    range(figure(runs, [](const LoadResult& r) { return r.percentileUs(99) / 1000; }), "%.2f").c_str(),
                    static_cast<unsigned long long>(all.errors),
                    all.requests ? static_cast<double>(all.connections) / static_cast<double>(all.requests) : 0);
    };
    row("harboService", service);
    row("baseline Poco server", baseline);
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    std::vector<double> rate, p99;
    for (std::size_t i = 0; i < service.size() && i < baseline.size(); ++i) {
        rate.push_back(ratio(service[i].requestsPerSecond(), baseline[i].requestsPerSecond()));
        p99.push_back(ratio(service[i].percentileUs(99), baseline[i].percentileUs(99)));
    }
    const LoadResult s = pooled(service);
    const LoadResult b = pooled(baseline);
    std::printf("| command API | harboService / baseline, %s | req/s %.2f (rounds %s); p50 %.2f, p99 %.2f (rounds %s) |\n",
                load.c_str(), ratio(s.requestsPerSecond(), b.requestsPerSecond()), range(rate, "%.2f").c_str(),
                ratio(s.percentileUs(50), b.percentileUs(50)), ratio(s.percentileUs(99), b.percentileUs(99)),
                range(p99, "%.2f").c_str());
}

std::vector<int> parseList(const char* text) {
    std::vector<int> out;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) {
        if (std::atoi(item.c_str()) > 0) out.push_back(std::atoi(item.c_str()));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    LoadOptions base;
    base.requestBody = framed(kRequest);
    base.expectedBody = framed(kReply);
    base.warmup = std::chrono::milliseconds(500);
    base.measure = std::chrono::seconds(2);
    int rounds = 8;
    int newConnections = 32;
    std::vector<int> keptAlive{1, 10};
    for (int i = 1; i + 1 < argc; i += 2) {
        const int value = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--connections") == 0 && value > 0) newConnections = value;
        else if (std::strcmp(argv[i], "--seconds") == 0 && value > 0) base.measure = std::chrono::seconds(value);
        else if (std::strcmp(argv[i], "--warmup-ms") == 0 && value >= 0) base.warmup = std::chrono::milliseconds(value);
        else if (std::strcmp(argv[i], "--rounds") == 0 && value > 0) rounds = value;
        else if (std::strcmp(argv[i], "--kept-alive") == 0) keptAlive = parseList(argv[i + 1]);
        else {
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--warmup-ms MS] [--rounds N] [--connections N] [--kept-alive 1,10]\n",
                         argv[0]);
            return 2;
        }
    }

    std::vector<Case> cases;
    for (const int n : keptAlive) {
        Case c{"kept-alive, " + std::to_string(n) + (n == 1 ? " connection" : " connections"), base};
        c.options.connections = n;
        c.options.keepAlive = true;
        cases.push_back(c);
    }
    Case fresh{"new connection per request, " + std::to_string(newConnections) + " connections", base};
    fresh.options.connections = newConnections;
    fresh.options.keepAlive = false;
    cases.push_back(fresh);

    ServiceUnderTest service;
    if (!service.start()) {
        std::fprintf(stderr, "bench_command_api: %s\n", service.error().c_str());
        return 1;
    }
    ListeningProgram baseline(BASELINE_SERVER_PATH);
    if (!baseline.start()) {
        std::fprintf(stderr, "bench_command_api: %s\n", baseline.error().c_str());
        return 1;
    }
    bool ok = true;
    for (Case& c : cases) {
        std::vector<LoadResult> ofService, ofBaseline;
        for (int r = 0; r < rounds; ++r) {
            c.options.port = service.port();
            ofService.push_back(runLoad(c.options));
            c.options.port = baseline.port();
            ofBaseline.push_back(runLoad(c.options));
            ok = ok && ofService.back().requests > 0 && ofBaseline.back().requests > 0;
        }
        printRows(c, rounds, ofService, ofBaseline);
        std::fflush(stdout);
    }
    return ok ? 0 : 1;
}
