// What each self-test mode of ParvEngine costs as a whole process, in a fresh isolated root: wall and CPU
// seconds, beside the anchor "--isolated-test-settings --list-devices" (start-up and exit of the same binary)
// measured in the same run. The ratios are the mode's seconds over the anchor's.

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>

#include <sys/resource.h>

namespace {

// The result of one child process run, in seconds. An exitCode of -1 stands for a run that did not
// exit normally.
struct Cost
{
    double wall = 0;
    double cpu = 0;
    int exitCode = -1;
};

// The kernel adds a child's time here only once the child has ended and been waited for, and the
// sum covers all such children so far. Callers therefore take the difference of two readings.
// Seconds and microseconds are summed apart: 1.7 s user and 0.5 s system give 1 + 1200000 / 1e6 =
// 2.2.
double childCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

Cost runOnce(const QStringList &arguments)
{
    // Both the root and TMPDIR lie in this folder, so each run starts empty and its files go when
    // the function returns. The process is declared later and is therefore destroyed first.
    QTemporaryDir folder;
    const QString root = QDir(folder.path()).filePath(QStringLiteral("root"));
    QDir().mkpath(root);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PARV_TEST_ROOT"), root);
    environment.insert(QStringLiteral("TMPDIR"), folder.path());
    QProcess process;
    process.setProcessEnvironment(environment);
    // The child's errors show up on the console, while its standard output is collected by
    // QProcess and discarded below.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const double cpuBefore = childCpuSeconds();
    // The clock starts before the launch, so creating the process is part of the wall time.
    const auto start = std::chrono::steady_clock::now();
    process.start(QStringLiteral(PARV_ENGINE_EXE), arguments);
    // Has to come before the second CPU reading, because the child's time is counted only after it
    // has been reaped. The limit is five minutes.
    process.waitForFinished(300000);
    Cost cost;
    cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cost.cpu = childCpuSeconds() - cpuBefore;
    cost.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    process.readAllStandardOutput();
    return cost;
}

// Each iteration runs the anchor right before the mode, under the same machine load as far as
// possible, but reports only the mode's wall time. The counters hold the last iteration's values,
// which is the whole run with the single iteration registered below.
void mode(benchmark::State &state, const QStringList &arguments)
{
    Cost anchor;
    Cost cost;
    for (auto _ : state) {
        anchor = runOnce({QStringLiteral("--isolated-test-settings"), QStringLiteral("--list-devices")});
        cost = runOnce(arguments);
        state.SetIterationTime(cost.wall);
    }
    state.counters["wall_s"] = cost.wall;
    state.counters["cpu_s"] = cost.cpu;
    state.counters["anchor_wall_s"] = anchor.wall;
    state.counters["anchor_cpu_s"] = anchor.cpu;
    // A mode of 12 s beside an anchor of 0.4 s gives 30; an anchor without measurable time gives 0
    // instead of a division by zero.
    state.counters["wall_ratio"] = anchor.wall > 0 ? cost.wall / anchor.wall : 0;
    state.counters["cpu_ratio"] = anchor.cpu > 0 ? cost.cpu / anchor.cpu : 0;
    // The code is reported, not acted on: a mode that fails still shows its times, so read them
    // together with this counter.
    state.counters["exit"] = cost.exitCode;
}

// Manual time takes the value from SetIterationTime(), which keeps the anchor's run out of the
// reported figure.
BENCHMARK_CAPTURE(mode, self_test, QStringList{QStringLiteral("--self-test")})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(mode, scene_settings, QStringList{QStringLiteral("--scene-settings-self-test")})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(mode, tuning, QStringList{QStringLiteral("--tuning-self-test")})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(mode, routing_safety, QStringList{QStringLiteral("--routing-safety-self-test")})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
