// The program rule's cost: platform::programSafeFor on a program whose libraries share what they
// need (each of N libraries in one folder needs every later one, each names the folder as its run
// path), and the shell's judge of harbo-judge (scripts/shell-judge.sh) on harbo-judge as built and
// on that program, which it refuses at its run path. Each case's files are made once, in a
// temporary folder, with patchelf.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestPlatform.h"
#include "platform/safe_files.h"

namespace fs = std::filesystem;

namespace {

// bin/run in `dir`, needing lib0.so: libI.so (in lib/) needs every libJ.so with J > I.
fs::path programWithSharedNeeds(const fs::path& dir, int libraries) {
    for (int i = libraries - 1; i >= 0; --i) {
        std::vector<std::string> needed;
        for (int j = i + 1; j < libraries; ++j) needed.push_back("lib" + std::to_string(j) + ".so");
        platform::testing::programLoading(dir / "lib" / ("lib" + std::to_string(i) + ".so"), "$ORIGIN", needed);
    }
    return platform::testing::programLoading(dir / "bin/run", "$ORIGIN/../lib", {"lib0.so"});
}

void BM_ProgramRule(benchmark::State& state) {
    platform::testing::TempDir dir;
    const fs::path program = programWithSharedNeeds(dir.path(), static_cast<int>(state.range(0)));
    const std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
    for (auto _ : state) {
        std::string why;
        if (!platform::programSafeFor(program, 0u, &why, &environment)) state.SkipWithError(why.c_str());
    }
}

void shellJudge(benchmark::State& state, const fs::path& program) {
    for (auto _ : state) {
        const auto r = platform::testing::runProgram(
            {"/bin/bash", "-c", ". \"$0\" && shell_judge_refused \"$1\"", HARBO_SHELL_JUDGE_SCRIPT, program.string()});
        if (!r.exited || r.exitCode != 0) state.SkipWithError(r.err.c_str());
    }
}

void BM_ShellJudgeOfHarboJudge(benchmark::State& state) { shellJudge(state, HARBO_JUDGE_PATH); }

void BM_ShellJudgeOfSharedNeeds(benchmark::State& state) {
    platform::testing::TempDir dir;
    shellJudge(state, programWithSharedNeeds(dir.path(), static_cast<int>(state.range(0))));
}

}  // namespace

BENCHMARK(BM_ProgramRule)->Arg(8)->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShellJudgeOfHarboJudge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShellJudgeOfSharedNeeds)->Arg(20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
