// Two-phase session changes on the running engine (ParvEngine on the simulated default machine, its microphone
// silent, 1 and then 8 ZamCompX2 instances on the monitor mix's chain): a "sessionRemoval" that affects the mix
// (its excluded sources toggled) from request to final acknowledgement, beside the same edit with audio idle,
// which commits at once; and "sceneSave" with 1 and 8 instances beside "sceneSave" of the document without them.
// Independent instances capture and prepare side by side, so 8 should cost at most twice what 1 does.
// Run on a shared machine: read the ratios, not the figures.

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

namespace {

using parv::bench::microsSince;
using parv::enginetest::ControlClient;
using parv::enginetest::IsolatedRoot;

const QString &kModule = parv::bench::kZamModule;
constexpr int kEdits = 20;
constexpr int kSaves = 10;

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

void BM_PluginTransaction(benchmark::State &state)
{
    IsolatedRoot place;
    QProcess engine;
    ControlClient client;
    QJsonObject engineState;
    QString classId;
    if (!parv::bench::launchZamEngine(state, place, engine, client, engineState, classId))
        return;
    const QJsonObject devices = client.inventoryState();
    const QJsonObject startArgs = parv::bench::startArguments(devices);
    const auto start = [&] {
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
    };
    if (!start()) {
        state.SkipWithError("start refused");
        return;
    }
    const QJsonObject parameters{{"modulePath", kModule}, {"classId", classId}, {"name", "ZamCompX2"}, {"state", ""},
                                 {"values", QJsonObject{{"7", 0.5}}}, {"sidechainChannelId", ""}, {"latencyFrames", 0},
                                 {"tailFrames", 0}};
    int hosted = 0;
    const auto host = [&](int count) {
        for (; hosted < count; ++hosted)
            client.request("sessionEdit", {{"action", "effect.add"}, {"ownerType", "mix"}, {"ownerId", "mix-monitor"},
                                           {"item", QJsonObject{{"id", QStringLiteral("zam-%1").arg(hosted)},
                                                                {"type", "vst3"}, {"enabled", true},
                                                                {"parameters", parameters}}}});
        return waitReady(client, count, engineState);
    };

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
    client.request("shutdown");
    engine.waitForFinished(10000);
}

BENCHMARK(BM_PluginTransaction)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
