// Lines per second through the service's log writer (OSKO_LOG: format, the debug output, the
// asynchronous daily-file logger) from 1 and 8 threads, against an spdlog asynchronous logger of
// the same shape (own thread pool of 8192 lines, one worker, blocking when full, a daily file in
// the same folder, the same pattern) writing the same lines directly. The debug output is the
// service's own (standard error), sent to /dev/null while the benchmarks run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/spdlog.h>

#include <memory>

#include "BenchAppData.h"
#include "TestPlatform.h"
#include "Utils/LogMacros.h"
#include "platform/PlatformHost.h"
#include "platform/process_info.h"
#include "platform/registry.h"

namespace {

std::shared_ptr<spdlog::logger>& plainLogger() {
    static std::shared_ptr<spdlog::logger> logger;
    return logger;
}

// Every line is another (the thread's number and a count), so none is held back as a repeat.
void BM_WriteLog(benchmark::State& state) {
    int i = 0;
    const int thread = state.thread_index();
    for (auto _ : state) {
        OSKO_LOG(2, "connect state %d changed to %d for device %s", thread, ++i, "AA:BB:CC:DD:EE:FF");
    }
    state.SetItemsProcessed(state.iterations());
}

// The same line over and over: all but the first are held back and counted.
void BM_WriteLogRepeated(benchmark::State& state) {
    for (auto _ : state) OSKO_LOG(2, "connect state unchanged for device %s", "AA:BB:CC:DD:EE:FF");
    state.SetItemsProcessed(state.iterations());
}

void BM_SpdlogAsync(benchmark::State& state) {
    auto& logger = *plainLogger();
    const unsigned tid = platform::currentThreadId();
    const int thread = state.thread_index();
    int i = 0;
    for (auto _ : state) {
        logger.info("[{}][ConntctionModule][{}:{}][{}]:connect state {} changed to {} for device {}", tid,
                    "LogWriterBench.cpp", __LINE__, "BM_SpdlogAsync", thread, ++i, "AA:BB:CC:DD:EE:FF");
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_WriteLog)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_WriteLogRepeated)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SpdlogAsync)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    platform::testing::TempDir state;
    platform::Settings settings = platform::Settings::withStateDir(state.path());
    settings.realAdapters = std::vector<std::string>{};
    {
        platform::PlatformHost host(settings);
        host.install();
        const auto appData = setBenchAppData(state.path());

        auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
        auto sink = std::make_shared<spdlog::sinks::daily_file_sink_mt>((appData / "plain.log").string(), 0, 0, false, 0);
        plainLogger() = std::make_shared<spdlog::async_logger>("plain", sink, pool, spdlog::async_overflow_policy::block);
        plainLogger()->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "[%Y-%m-%d %H:%M:%S.%e][%l]:%v", spdlog::pattern_time_type::local, "\r\n"));

        // The service's debug output is standard error; its lines go nowhere while measuring.
        const int savedErr = ::dup(STDERR_FILENO);
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(devNull, STDERR_FILENO);
        benchmark::RunSpecifiedBenchmarks();
        ::dup2(savedErr, STDERR_FILENO);
        ::close(devNull);
        ::close(savedErr);

        plainLogger().reset();
        spdlog::shutdown();
    }
    benchmark::Shutdown();
    return 0;
}
