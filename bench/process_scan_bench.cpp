// One full process scan of the maintenance tool, the work of every 50 ms poll while it stops the installed
// programs, on this machine's /proc; beside its anchor, procps `pgrep -x ParvEngine`, run as a program on the
// same process table (so its figure includes starting it, as the tool's own figure would on each run).

#include "native/NativeProcesses.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

extern char **environ;

namespace {

void BM_MaintenanceProcessScan(benchmark::State &state)
{
    const auto processes = parv::maintenance::native::makeNativeProcesses(parv::maintenance::installedPaths());
    for (auto _ : state) {
        const auto scan = processes->scan();
        benchmark::DoNotOptimize(scan.ok);
    }
}
BENCHMARK(BM_MaintenanceProcessScan)->Unit(benchmark::kMicrosecond);

// Runs pgrep with the given arguments once per iteration.
void runPgrep(benchmark::State &state, std::vector<const char *> arguments)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv{const_cast<char *>("pgrep")};
    for (const char *a : arguments)
        argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid = -1;
        if (posix_spawnp(&pid, "pgrep", &actions, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("pgrep cannot be started");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(status);
    }
    posix_spawn_file_actions_destroy(&actions);
}

void BM_PgrepAnchor(benchmark::State &state)
{
    runPgrep(state, {"-x", "ParvEngine"});
}
BENCHMARK(BM_PgrepAnchor)->Unit(benchmark::kMicrosecond);

// pgrep started without scanning anything: what of the anchor is only starting a program.
void BM_PgrepStartOnly(benchmark::State &state)
{
    runPgrep(state, {"--version"});
}
BENCHMARK(BM_PgrepStartOnly)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
