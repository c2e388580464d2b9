// The cost of Shell::run over a bare spawn-and-wait of the same tool.
#include "main/Shell.h"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

void BareSpawn(benchmark::State& state) {
    char path[] = "/bin/true";
    char* argv[] = {path, nullptr};
    for (auto _ : state) {
        pid_t pid = -1;
        if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(status);
    }
}

void ShellRun(benchmark::State& state) {
    platform::setCommandRunner(platform::makeRealCommandRunner());
    for (auto _ : state) {
        auto r = Shell::run("/bin/true", {});
        if (r.exit != 0) {
            state.SkipWithError("Shell::run failed");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
}

} // namespace

BENCHMARK(BareSpawn)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true)->MinTime(0.3);
BENCHMARK(ShellRun)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true)->MinTime(0.3);

BENCHMARK_MAIN();
