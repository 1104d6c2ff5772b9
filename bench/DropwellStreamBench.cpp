// The add-on's download stream against a plain libcurl download: a file (100 MiB by default)
// served by a local HTTPS server with a self-signed certificate, fetched in the same run by
// libcurl alone (into a file) and read through DownloadIStream as a drop target reads it
// (download into the drag's folder, then 64 KiB reads). Also the process's resident memory while
// the stream runs, sampled every 5 ms, to show the file is never held in memory.
// Prints Markdown table rows. Options: --mib N (100), --rounds R (3).
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "TestHttpsServer.h"
#include "dropwell/DownloadIStream.h"
#include "dropwell/DragInfo.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Peak resident memory while it lives, sampled on a thread of its own.
class RssSampler {
public:
    RssSampler() : thread_([this] {
        while (!stop_) {
            peak_ = std::max(peak_.load(), residentKiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }) {}
    long stop() {
        stop_ = true;
        thread_.join();
        return std::max(peak_.load(), residentKiB());
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

std::size_t toFile(char* data, std::size_t size, std::size_t count, void* user) {
    return std::fwrite(data, size, count, static_cast<std::FILE*>(user));
}

// Seconds for one plain libcurl download into a file; negative on failure.
double plainCurl(const std::string& url, const fs::path& out) {
    std::FILE* f = std::fopen(out.c_str(), "wb");
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &toFile);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, f);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    const auto t0 = Clock::now();
    const CURLcode rc = curl_easy_perform(c);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    curl_easy_cleanup(c);
    std::fclose(f);
    fs::remove(out);
    return rc == CURLE_OK ? s : -1;
}

struct StreamRun {
    double seconds = -1;
    long peakKiB = 0;
};

StreamRun throughStream(std::uint16_t port, std::int64_t size, const fs::path& tempRoot) {
    auto info = std::make_shared<dropwell::DragInfo>();
    const auto urls = dropwell::makeDragUrls("127.0.0.1", port, "bench");
    info->cuid = "bench";
    info->infoUrl = urls->infoUrl;
    info->downloadUrlPrefix = urls->downloadUrlPrefix;
    info->postBody = "{}";
    info->fileCount = 1;
    info->addFile(size);
    info->tempRoot = tempRoot;
    std::vector<char> buffer(64 * 1024);
    RssSampler sampler;
    const auto t0 = Clock::now();
    dropwell::DownloadIStream* s = dropwell::DownloadIStream::create(info, 0, true);
    std::int64_t total = 0;
    for (;;) {
        std::uint32_t got = 0;
        const auto hr = s->Read(buffer.data(), static_cast<std::uint32_t>(buffer.size()), &got);
        total += got;
        if (hr != platform::com::S_OK || got == 0) break;
    }
    s->Release();
    StreamRun run;
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    run.peakKiB = sampler.stop();
    if (total != size) run.seconds = -1;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    long mib = 100;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mib") == 0) mib = std::atol(argv[i + 1]);
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    }
    if (mib <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: %s [--mib N] [--rounds R]\n", argv[0]);
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    char pattern[] = "/tmp/dropwell-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir(pattern);
    const fs::path file = dir / "phone-file.bin";
    const std::int64_t size = static_cast<std::int64_t>(mib) * 1024 * 1024;
    {
        std::ofstream out(file, std::ios::binary);
        std::mt19937_64 rng(42);
        std::vector<std::uint64_t> chunk(128 * 1024);
        for (std::int64_t written = 0; written < size;) {
            for (auto& v : chunk) v = rng();
            const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size() * 8), size - written);
            out.write(reinterpret_cast<const char*>(chunk.data()), n);
            written += n;
        }
    }
    dropwell::testing::TestHttpsServer server([&](const dropwell::testing::TestHttpsServer::Request& r) {
        dropwell::testing::TestHttpsServer::Reply reply(200, "{}");
        if (r.method == "GET") reply.file = file;
        return reply;
    });
    const std::string url =
        "https://127.0.0.1:" + std::to_string(server.port()) + "/pc_file_manager/download?id=bench&pos=0";

    const long baseKiB = residentKiB();
    double bestCurl = 1e9, bestStream = 1e9;
    long peakKiB = 0;
    for (int r = 0; r < rounds; ++r) {
        const double c = plainCurl(url, dir / "plain.bin");
        const StreamRun s = throughStream(server.port(), size, dir);
        if (c < 0 || s.seconds < 0) {
            std::fprintf(stderr, "bench_dropwell: a transfer failed\n");
            fs::remove_all(dir);
            return 1;
        }
        bestCurl = std::min(bestCurl, c);
        bestStream = std::min(bestStream, s.seconds);
        peakKiB = std::max(peakKiB, s.peakKiB);
    }
    fs::remove_all(dir);
    const double mb = static_cast<double>(size) / 1e6;
    std::printf("| dropwell | plain libcurl download into a file, %ld MiB (best of %d) | %.1f MB/s |\n", mib, rounds,
                mb / bestCurl);
    std::printf("| dropwell | DownloadIStream read to the end, %ld MiB (download, then 64 KiB reads; best of %d) | "
                "%.1f MB/s |\n",
                mib, rounds, mb / bestStream);
    std::printf("| dropwell | stream / plain libcurl | %.2f |\n", bestCurl / bestStream);
    std::printf("| dropwell | resident memory while streaming | peak %.1f MiB, %.1f MiB above the %.1f MiB before "
                "(the local HTTPS server included) |\n",
                static_cast<double>(peakKiB) / 1024.0, static_cast<double>(peakKiB - baseKiB) / 1024.0,
                static_cast<double>(baseKiB) / 1024.0);
    return 0;
}
