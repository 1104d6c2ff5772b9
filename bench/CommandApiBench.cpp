// Concurrent heartBeat requests against the built harboService and against the baseline Poco
// server, one after the other in one run: requests per second and latency percentiles of both and
// their ratio. Prints Markdown table rows. Options: --connections N (32), --seconds S (10),
// --warmup S (2).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "LoadClient.h"
#include "ServiceUnderTest.h"

namespace {

const std::string kRequest = R"({"args":[0],"event":"heartBeat"})";
const std::string kReply = R"({"error":0,"error_message":"http Alive"})";

std::string framed(const std::string& s) { return std::to_string(s.size()) + "#" + s; }

std::string ms(double us) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f ms", us / 1000.0);
    return b;
}

void row(const std::string& what, const LoadResult& r) {
    const double perConnection = r.requests ? static_cast<double>(r.connections) / static_cast<double>(r.requests) : 0;
    std::printf("| command API | %s | %.0f req/s; p50 %s, p90 %s, p99 %s; %llu errors, %.2f connections per request |\n",
                what.c_str(), r.requestsPerSecond(), ms(r.percentileUs(50)).c_str(), ms(r.percentileUs(90)).c_str(),
                ms(r.percentileUs(99)).c_str(), static_cast<unsigned long long>(r.errors), perConnection);
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

int main(int argc, char** argv) {
    LoadOptions options;
    options.requestBody = framed(kRequest);
    options.expectedBody = framed(kReply);
    options.warmup = std::chrono::seconds(2);
    for (int i = 1; i + 1 < argc; i += 2) {
        const int value = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--connections") == 0 && value > 0) options.connections = value;
        else if (std::strcmp(argv[i], "--seconds") == 0 && value > 0) options.measure = std::chrono::seconds(value);
        else if (std::strcmp(argv[i], "--warmup") == 0 && value >= 0) options.warmup = std::chrono::seconds(value);
        else {
            std::fprintf(stderr, "usage: %s [--connections N] [--seconds S] [--warmup S]\n", argv[0]);
            return 2;
        }
    }

    ServiceUnderTest service;
    if (!service.start()) {
        std::fprintf(stderr, "bench_command_api: %s\n", service.error().c_str());
        return 1;
    }
    options.port = service.port();
    const LoadResult ofService = runLoad(options);

    ListeningProgram baseline(BASELINE_SERVER_PATH);
    if (!baseline.start()) {
        std::fprintf(stderr, "bench_command_api: %s\n", baseline.error().c_str());
        return 1;
    }
    options.port = baseline.port();
    const LoadResult ofBaseline = runLoad(options);

    const std::string load = std::to_string(options.connections) + " connections, " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.measure).count()) + " s";
    row("harboService heartBeat (" + load + ")", ofService);
    row("baseline Poco server (" + load + ")", ofBaseline);
    std::printf("| command API | harboService / baseline | req/s %.2f; p50 %.2f, p90 %.2f, p99 %.2f |\n",
                ratio(ofService.requestsPerSecond(), ofBaseline.requestsPerSecond()),
                ratio(ofService.percentileUs(50), ofBaseline.percentileUs(50)),
                ratio(ofService.percentileUs(90), ofBaseline.percentileUs(90)),
                ratio(ofService.percentileUs(99), ofBaseline.percentileUs(99)));
    return ofService.requests > 0 && ofBaseline.requests > 0 ? 0 : 1;
}
