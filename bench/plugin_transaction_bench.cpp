// Two-phase session changes on the running engine (ParvEngine on the simulated default machine, its microphone
// silent, 1 and then 8 ZamCompX2 instances on the monitor mix's chain): a "sessionRemoval" that affects the mix
// (its excluded sources toggled) from request to final acknowledgement, beside the same edit with audio idle,
// which commits at once; and "sceneSave" with 1 and 8 instances beside "sceneSave" of the document without them.
// Independent instances capture and prepare side by side, so 8 should cost at most twice what 1 does.
// Run on a shared machine: read the ratios, not the figures.
// "BM_LateAnswers" keeps 4 instances live with audio running for a stretch (--late-seconds=N, 60 by default) and
// reports the blocks their workers answered late, per minute per instance and in total; run it idle and beside
// a load on the same cores, e.g. `taskset -c 4-7 plugin_transaction_bench --benchmark_filter=LateAnswers` with
// `stress-ng --cpu 4 --taskset 4-7` running. Beside them it reports what the lateness came from: the answers that
// still arrived after their quantum played, the producer's ticks that started more than a period late in the
// stretch and its worst lateness, and the transport latency the instances run with.

#include "RoundTrips.h"
#include "ZamEngine.h"

#include "control/tests/EngineProcess.h"
#include "control/tests/SimulatedDefaultMachine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

using parv::bench::microsSince;
using parv::enginetest::ControlClient;
using parv::enginetest::IsolatedRoot;

const QString &kModule = parv::bench::kZamModule;
constexpr int kEdits = 20;
constexpr int kSaves = 10;
int lateStretchSeconds = 60; // set once by main, before any benchmark runs

// Reads state packets until every one of the first `count` compressors is ready.
bool waitReady(ControlClient &client, int count, QJsonObject &state)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60000) {
        if (const auto packet = client.next("state", 200))
            state = packet->value("state").toObject();
        const QJsonObject instances = state.value("plugins").toObject().value("instances").toObject();
        int ready = 0;
        for (int i = 0; i < count; ++i)
            ready += instances.value(QStringLiteral("zam-%1").arg(i)).toObject().value("status") == "ready";
        if (ready == count)
            return true;
    }
    return false;
}

// A request asked again while the engine still finishes an audio start or stop; `start` is when the answered
// one was sent.
QJsonObject timedRequest(ControlClient &client, const QString &op, const QJsonObject &args,
                         std::chrono::steady_clock::time_point &start)
{
    QJsonObject ack;
    for (int attempt = 0; attempt < 100; ++attempt) {
        start = std::chrono::steady_clock::now();
        ack = client.request(op, args);
        if (ack.value("error") != QStringLiteral("音频准备或清理尚未完成，请等待确认"))
            break;
        QThread::msleep(100);
    }
    return ack;
}

// Toggles the monitor mix's excluded sources: a local graph mutation that affects the mix and its chain.
QJsonObject toggleEdit(int i)
{
    const QJsonArray excluded = (i % 2) ? QJsonArray{} : QJsonArray{"source-system"};
    return {{"action", "mix.update"}, {"id", "mix-monitor"}, {"patch", QJsonObject{{"excludedSourceIds", excluded}}}};
}

// Request to final acknowledgement of `count` edits; empty when one was refused.
std::vector<double> timedEdits(ControlClient &client, int count, QString &error)
{
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
        auto start = std::chrono::steady_clock::now();
        const QJsonObject ack = timedRequest(client, "sessionEdit", toggleEdit(i), start);
        micros.push_back(microsSince(start));
        if (!ack.value("ok").toBool()) {
            error = ack.value("error").toString();
            return {};
        }
    }
    return micros;
}

std::vector<double> timedSaves(ControlClient &client, QString &error)
{
    std::vector<double> micros;
    for (int i = 0; i < kSaves; ++i) {
        auto start = std::chrono::steady_clock::now();
        const QJsonObject ack = timedRequest(client, "sceneSave", {}, start);
        micros.push_back(microsSince(start));
        if (!ack.value("ok").toBool()) {
            error = ack.value("error").toString();
            return {};
        }
    }
    return micros;
}

// "start" asked until it is taken, then the state followed until audio runs and the live device is confirmed;
// false when it was refused throughout.
bool startAudio(ControlClient &client, const QJsonObject &startArgs, QJsonObject &engineState)
{
    QElapsedTimer clock;
    clock.start();
    QJsonObject ack;
    do {
        ack = client.request("start", startArgs);
        if (ack.value("ok").toBool())
            break;
        QThread::msleep(100);
    } while (clock.elapsed() < 10000);
    while (!engineState.value("running").toBool() && clock.elapsed() < 20000)
        if (const auto packet = client.next("state", 200))
            engineState = packet->value("state").toObject();
    // Edits are refused while the start still confirms the live device.
    while (engineState.value("audioSafety").toObject().value("pendingOperation") != QJsonValue(false)
           && clock.elapsed() < 20000)
        if (const auto packet = client.next("state", 200))
            engineState = packet->value("state").toObject();
    return ack.value("ok").toBool();
}

// Adds compressors "zam-<hosted>" .. "zam-<count - 1>" to the monitor mix's chain and waits until all are ready.
bool hostCompressors(ControlClient &client, const QString &classId, int &hosted, int count, QJsonObject &engineState)
{
    const QJsonObject parameters{{"modulePath", kModule}, {"classId", classId}, {"name", "ZamCompX2"}, {"state", ""},
                                 {"values", QJsonObject{{"7", 0.5}}}, {"sidechainChannelId", ""}, {"latencyFrames", 0},
                                 {"tailFrames", 0}};
    for (; hosted < count; ++hosted)
        client.request("sessionEdit", {{"action", "effect.add"}, {"ownerType", "mix"}, {"ownerId", "mix-monitor"},
                                       {"item", QJsonObject{{"id", QStringLiteral("zam-%1").arg(hosted)},
                                                            {"type", "vst3"}, {"enabled", true},
                                                            {"parameters", parameters}}}});
    return waitReady(client, count, engineState);
}

// The engine a benchmark drives, its controller and ZamCompX2's class id; shut down when the benchmark ends.
struct ZamRun {
    IsolatedRoot place;
    QProcess engine;
    ControlClient client;
    QJsonObject engineState;
    QString classId;
    bool controlled = false;

    bool launch(benchmark::State &state)
    {
        return controlled = parv::bench::launchZamEngine(state, place, engine, client, engineState, classId);
    }
    ~ZamRun()
    {
        if (!controlled)
            return; // QProcess ends an engine nobody controls
        client.request("shutdown");
        engine.waitForFinished(10000);
    }
};

void BM_PluginTransaction(benchmark::State &state)
{
    ZamRun run;
    if (!run.launch(state))
        return;
    ControlClient &client = run.client;
    QJsonObject &engineState = run.engineState;
    const QString &classId = run.classId;
    const QJsonObject startArgs = parv::bench::startArguments(client.inventoryState());
    const auto start = [&] { return startAudio(client, startArgs, engineState); };
    if (!start()) {
        state.SkipWithError("start refused");
        return;
    }
    int hosted = 0;
    const auto host = [&](int count) { return hostCompressors(client, classId, hosted, count, engineState); };

    for (auto _ : state) {
        QString error;
        std::vector<double> one, eight, idle, saveOne, savePlugins, saveBare;
        if (!host(1) || (one = timedEdits(client, kEdits, error)).empty()
            || (saveOne = timedSaves(client, error)).empty() || !host(8)
            || (eight = timedEdits(client, kEdits, error)).empty()
            || (savePlugins = timedSaves(client, error)).empty()) {
            state.SkipWithError(("running edits failed: " + error).toStdString().c_str());
            break;
        }
        client.request("stop");
        QThread::msleep(500);
        if ((idle = timedEdits(client, kEdits, error)).empty()) {
            state.SkipWithError(("idle edits failed: " + error).toStdString().c_str());
            break;
        }
        for (int i = 0; i < hosted; ++i)
            client.request("sessionEdit", {{"action", "effect.remove"}, {"ownerType", "mix"}, {"ownerId", "mix-monitor"},
                                           {"id", QStringLiteral("zam-%1").arg(i)}});
        if (!start() || (saveBare = timedSaves(client, error)).empty()) {
            state.SkipWithError(("bare saves failed: " + error).toStdString().c_str());
            break;
        }
        double p50 = 0, p99 = 0, eight50 = 0, eight99 = 0, idle50 = 0, idle99 = 0, one50 = 0, one99 = 0, save50 = 0,
               save99 = 0, bare50 = 0, bare99 = 0;
        parv::bench::percentiles(state, "removal1", one, p50, p99);
        parv::bench::percentiles(state, "removal8", eight, eight50, eight99);
        parv::bench::percentiles(state, "removalIdle", idle, idle50, idle99);
        parv::bench::percentiles(state, "sceneSave1", saveOne, one50, one99);
        parv::bench::percentiles(state, "sceneSave8", savePlugins, save50, save99);
        parv::bench::percentiles(state, "sceneSaveBare", saveBare, bare50, bare99);
        state.counters["removal1_vs_idle_p50"] = p50 / idle50;
        state.counters["removal8_vs_idle_p50"] = eight50 / idle50;
        state.counters["sceneSave8_vs_bare_p50"] = save50 / bare50;
        state.counters["removal8_vs_removal1_p50"] = eight50 / p50;
        state.counters["sceneSave8_vs_sceneSave1_p50"] = save50 / one50;
    }
}

// A counter of every instance's entry, read as a number.
std::vector<double> instanceCounters(const QJsonObject &engineState, int count, const char *key)
{
    const QJsonObject instances = engineState.value("plugins").toObject().value("instances").toObject();
    std::vector<double> values;
    for (int i = 0; i < count; ++i)
        values.push_back(instances.value(QStringLiteral("zam-%1").arg(i)).toObject().value(key).toString().toDouble());
    return values;
}

// A figure of the producer's timing in the engine's state.
double producerTiming(const QJsonObject &engineState, const char *key)
{
    return engineState.value("audioIo").toObject().value("producerTiming").toObject().value(key).toDouble();
}

// Follows the engine's state for `ms`, keeping the latest; the clock's reading when that one arrived.
qint64 followState(ControlClient &client, QJsonObject &engineState, const QElapsedTimer &clock, qint64 ms)
{
    qint64 at = clock.elapsed();
    const qint64 until = at + ms;
    while (clock.elapsed() < until)
        if (const auto packet = client.next("state", int(std::max<qint64>(1, std::min<qint64>(200, until - clock.elapsed()))))) {
            engineState = packet->value("state").toObject();
            at = clock.elapsed();
        }
    return at;
}

// Late answers per minute: 4 compressors live on the monitor mix with audio running, each instance's count of
// blocks its worker answered late read from the engine's state at both ends of the stretch. Run it idle and
// beside a load on the same cores, and compare.
void BM_LateAnswers(benchmark::State &state)
{
    constexpr int kInstances = 4;
    ZamRun run;
    if (!run.launch(state))
        return;
    int hosted = 0;
    if (!startAudio(run.client, parv::bench::startArguments(run.client.inventoryState()), run.engineState)
        || !hostCompressors(run.client, run.classId, hosted, kInstances, run.engineState)) {
        state.SkipWithError("audio did not start or the compressors were not ready");
        return;
    }
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        // The instances' first blocks and the worker's start are not the stretch's.
        const qint64 from = followState(run.client, run.engineState, clock, 2000);
        const std::vector<double> lateBefore = instanceCounters(run.engineState, kInstances, "lateBlocksExact");
        const std::vector<double> dueBefore = instanceCounters(run.engineState, kInstances, "dueBlocks");
        const std::vector<double> staleBefore = instanceCounters(run.engineState, kInstances, "staleBlocks");
        const double lateWakesBefore = producerTiming(run.engineState, "wakesOverPeriodLate");
        const qint64 to = followState(run.client, run.engineState, clock, qint64(lateStretchSeconds) * 1000);
        const std::vector<double> lateAfter = instanceCounters(run.engineState, kInstances, "lateBlocksExact");
        const std::vector<double> dueAfter = instanceCounters(run.engineState, kInstances, "dueBlocks");
        const std::vector<double> staleAfter = instanceCounters(run.engineState, kInstances, "staleBlocks");
        if (!run.engineState.value("running").toBool() || to <= from) {
            state.SkipWithError("audio stopped during the stretch");
            break;
        }
        const double minutes = double(to - from) / 60000.0;
        double late = 0, due = 0, stale = 0;
        for (int i = 0; i < kInstances; ++i) {
            state.counters[QStringLiteral("late_per_min_zam-%1").arg(i).toStdString()] =
                (lateAfter[i] - lateBefore[i]) / minutes;
            late += lateAfter[i] - lateBefore[i];
            due += dueAfter[i] - dueBefore[i];
            stale += staleAfter[i] - staleBefore[i];
        }
        // Why they were late: answers that still came after their quantum played (the worker was slow, not
        // gone), and the producer's ticks that started more than a period late (the next one then reads early).
        state.counters["stale_per_min_total"] = stale / minutes;
        state.counters["producer_late_wakes"] = producerTiming(run.engineState, "wakesOverPeriodLate") - lateWakesBefore;
        state.counters["producer_worst_wake_us"] = producerTiming(run.engineState, "worstWakeLatenessUs");
        state.counters["transport_latency_frames"] = run.engineState.value("plugins").toObject().value("instances")
            .toObject().value("zam-0").toObject().value("transportLatencyFrames").toDouble();
        state.counters["late_per_min_total"] = late / minutes;
        state.counters["late_total"] = late;
        // Blocks due in the stretch, so a silent chain is not read as a punctual one.
        state.counters["due_per_min_total"] = due / minutes;
        state.counters["stretch_s"] = double(to - from) / 1000.0;
    }
}

BENCHMARK(BM_PluginTransaction)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LateAnswers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // --late-seconds=N sets the late answers' stretch; the rest is the benchmark library's.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--late-seconds=", 15) == 0)
            lateStretchSeconds = std::max(1, std::atoi(argv[i] + 15));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
