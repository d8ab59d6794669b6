// Cost of the run-safety word on the paths audio threads use: one load and decode, an issue and release,
// and issues under contention from several threads. Also the device inventory of the default machine,
// which device checks take off the main thread.

#include "devices/DeviceInventory.h"
#include "audio/RunSafety.h"

#include <benchmark/benchmark.h>

using parv::audio::RunSafety;

namespace {

RunSafety sharedWord;

void BM_RunSafetyRead(benchmark::State &state)
{
    RunSafety word;
    for (auto _ : state) {
        const RunSafety::State s = word.state();
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_RunSafetyRead);

void BM_RunSafetyIssueRelease(benchmark::State &state)
{
    RunSafety word;
    for (auto _ : state) {
        const auto ticket = word.issue(RunSafety::NativeUnconfirmed, false, std::nullopt, false);
        benchmark::DoNotOptimize(word.release(ticket, RunSafety::Release::Normal));
        if (word.state().gateToken > 0xFFFF00) {
            state.PauseTiming();
            word.~RunSafety();
            new (&word) RunSafety();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_RunSafetyIssueRelease);

// Every thread issues on one shared word: the compare-and-swap loops retry but never block.
void BM_RunSafetyContendedIssue(benchmark::State &state)
{
    for (auto _ : state) {
        const auto ticket = sharedWord.issue(RunSafety::NativeUnconfirmed, false, std::nullopt, false);
        benchmark::DoNotOptimize(ticket);
    }
}
BENCHMARK(BM_RunSafetyContendedIssue)->Threads(1)->Threads(2)->Threads(4)->Iterations(1 << 20);

void BM_DefaultMachineInventory(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(parv::engine::deviceInventory());
}
BENCHMARK(BM_DefaultMachineInventory)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
