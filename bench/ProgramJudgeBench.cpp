// The program rule's cost: platform::programSafeFor on a program whose libraries share what they
// need (each of N libraries in one folder needs every later one, each names the folder as its run
// path), and the shell's judge of harbo-judge (scripts/shell-judge.sh) on harbo-judge as built and
// on that program, which it refuses at its run path. Each case's files are made once, in a
// temporary folder, with patchelf. Every turn checks the verdict and stops the case with an error
// when it is not the one the case times: a refusal costs something else than a program taken.
#include <benchmark/benchmark.h>
#include <unistd.h>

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
        if (!platform::programSafeFor(program, static_cast<std::uint32_t>(::geteuid()), &why, &environment)) {
            state.SkipWithError(("the judge refused the program it was to take: " + why).c_str());
            break;
        }
    }
}

// The shell's judge on the program, which it takes (shell_judge_refused says nothing) when
// `refusal` is empty, else refuses with words that hold `refusal`. Its exit status is 0 either way:
// what it says is the verdict.
void shellJudge(benchmark::State& state, const fs::path& program, const std::string& refusal) {
    for (auto _ : state) {
        const auto r = platform::testing::runProgram(
            {"/bin/bash", "-c", ". \"$0\" && shell_judge_refused \"$1\"", HARBO_SHELL_JUDGE_SCRIPT, program.string()});
        if (!r.exited || r.exitCode != 0) {
            state.SkipWithError(("the shell judge failed: " + r.err).c_str());
            break;
        }
        if (refusal.empty() && !r.out.empty()) {
            state.SkipWithError(("the shell judge refused what it was to take: " + r.out).c_str());
            break;
        }
        if (!refusal.empty() && r.out.find(refusal) == std::string::npos) {
            state.SkipWithError(("the shell judge did not refuse at \"" + refusal + "\" as it was to: " +
                                 (r.out.empty() ? std::string("it took the program") : r.out))
                                    .c_str());
            break;
        }
    }
}

void BM_ShellJudgeOfHarboJudge(benchmark::State& state) { shellJudge(state, HARBO_JUDGE_PATH, ""); }

void BM_ShellJudgeOfSharedNeeds(benchmark::State& state) {
    platform::testing::TempDir dir;
    shellJudge(state, programWithSharedNeeds(dir.path(), static_cast<int>(state.range(0))), "a run path (DT_RUNPATH)");
}

}  // namespace

BENCHMARK(BM_ProgramRule)->Arg(8)->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShellJudgeOfHarboJudge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShellJudgeOfSharedNeeds)->Arg(20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
