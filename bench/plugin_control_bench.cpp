// Plug-in control on the running engine (ParvEngine on the simulated default machine, ZamCompX2 on the
// microphone's monitor send): "pluginParameter" from request to its final acknowledgement beside a plain
// control round trip of the same engine and the handle's own parameter exchange with a worker of this
// process, and "pluginRecover" of a killed worker until the instance reports "ready" beside a handle's prepare
// alone (median of 5).

#include "RoundTrips.h"
#include "ZamEngine.h"

#include "control/tests/EngineProcess.h"
#include "control/tests/SimulatedDefaultMachine.h"
#include "plugins/IsolatedPlugin.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <benchmark/benchmark.h>

#include <csignal>

namespace {

using parv::bench::microsSince;
using parv::enginetest::ControlClient;
using parv::enginetest::IsolatedRoot;

const QString &kModule = parv::bench::kZamModule;
using parv::bench::workerPath;
// With 200 samples only about two lie above the 99th percentile, so that figure is far noisier
// than the median.
constexpr int kExchanges = 200;
constexpr int kRecoveries = 5;

// A missing level reads as an empty object, so before the effect exists the status is empty and
// the pid is 0. The key "zam" is the id given in effect.add.
QJsonObject zamEntry(const QJsonObject &state)
{
    return state.value("plugins").toObject().value("instances").toObject().value("zam").toObject();
}

// Reads state packets until the instance shows the status (and, when given, another worker than `pid`).
bool waitStatus(ControlClient &client, const char *status, qint64 otherThan, QJsonObject &state)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 30000) {
        // When no packet comes within 200 ms the last known state is kept and checked again. The
        // caller's state therefore ends as the newest one seen, also after a timeout.
        if (const auto packet = client.next("state", 200))
            state = packet->value("state").toObject();
        const QJsonObject entry = zamEntry(state);
        // Passing 0 accepts any worker but still demands a pid, since a missing workerPid reads as
        // 0. After a recovery the killed worker's pid is passed, so a late "ready" packet about
        // the old worker does not count.
        if (entry.value("status") == status && entry.value("workerPid").toInteger() != otherThan)
            return true;
    }
    return false;
}

// Sorts its own copy and takes the middle: 5, 1, 9, 3, 7 gives 5. An even count gives the upper of
// the two middle values. The list must not be empty.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Shared by the long-lived handle and the ones prepared for the recovery comparison, so both are
// set up alike. Parameter 7 starts at 0.5, as in the engine's effect.add.
parv::plugins::PrepareOptions prepareOptions(const QString &classId)
{
    parv::plugins::PrepareOptions o;
    o.workerPath = workerPath().toStdString();
    o.modulePath = kModule.toStdString();
    o.classId = classId.toStdString();
    o.maxBlockFrames = 256;
    o.quantumFrames = 64;
    o.initialValues = {{7, 0.5}};
    return o;
}

// Runs everything against one engine in a fixed order: start, add the effect, exchange parameters,
// then kill and recover. The results are the counters; the iteration time itself only spans the
// whole sequence.
void BM_PluginControl(benchmark::State &state)
{
    IsolatedRoot place;
    QProcess engine;
    ControlClient client;
    QJsonObject engineState;
    QString classId;
    if (!parv::bench::launchZamEngine(state, place, engine, client, engineState, classId))
        return;
    const QJsonObject devices = client.inventoryState();
    QJsonObject ack = client.request("start", parv::bench::startArguments(devices));
    if (!ack.value("ok").toBool()) {
        state.SkipWithError(("start refused: " + ack.value("error").toString()).toStdString().c_str());
        return;
    }
    QElapsedTimer started;
    started.start();
    // The acknowledgement of "start" does not show that audio is running, so state packets are
    // read until one says so, for at most about ten seconds.
    while (!engineState.value("running").toBool() && started.elapsed() < 10000)
        if (const auto packet = client.next("state", 200))
            engineState = packet->value("state").toObject();
    QJsonObject parameters{{"modulePath", kModule}, {"classId", classId}, {"name", "ZamCompX2"}, {"state", ""},
                           {"values", QJsonObject{{"7", 0.5}}}, {"sidechainChannelId", ""}, {"latencyFrames", 0},
                           {"tailFrames", 0}};
    ack = client.request("sessionEdit", {{"action", "effect.add"}, {"ownerType", "send"}, {"ownerId", "send-mic-monitor"},
                                         {"item", QJsonObject{{"id", "zam"}, {"type", "vst3"}, {"enabled", true},
                                                              {"parameters", parameters}}}});
    if (!ack.value("ok").toBool() || !waitStatus(client, "ready", 0, engineState)) {
        const std::string why = "ZamCompX2 did not become ready: " + ack.value("error").toString().toStdString() + " "
                                + QJsonDocument(zamEntry(engineState)).toJson(QJsonDocument::Compact).toStdString();
        state.SkipWithError(why.c_str());
        return;
    }
    std::string error;
    // Null when preparation fails. The handle figures are then left out and the engine's are still
    // reported.
    std::unique_ptr<parv::plugins::IsolatedPlugin> own = parv::plugins::IsolatedPlugin::prepare(prepareOptions(classId), error);

    for (auto _ : state) {
        std::vector<double> engineParameter, roundTrip, handleParameter, recover, prepare;
        for (int i = 0; i < kExchanges; ++i) {
            // Alternates 0.75 and 0.25, both different from the initial 0.5, so each request
            // really changes the value.
            const double value = (i % 2) ? 0.25 : 0.75;
            auto start = std::chrono::steady_clock::now();
            ack = client.request("pluginParameter", {{"id", "zam"}, {"parameter", 7}, {"value", value}, {"offset", 0}});
            engineParameter.push_back(microsSince(start));
            if (!ack.value("ok").toBool()) {
                state.SkipWithError(("pluginParameter refused: " + ack.value("error").toString()).toStdString().c_str());
                return;
            }
            start = std::chrono::steady_clock::now();
            // Only the time to the reply matters here, so its content is dropped.
            client.request("nosuch");
            roundTrip.push_back(microsSince(start));
            if (own) {
                start = std::chrono::steady_clock::now();
                own->parameter(7, value, 0, error);
                handleParameter.push_back(microsSince(start));
            }
        }
        for (int i = 0; i < kRecoveries; ++i) {
            // Read before the kill, because it both names the process to kill and lets the wait
            // below tell the new worker from the old one.
            const qint64 pid = zamEntry(engineState).value("workerPid").toInteger();
            ::kill(pid_t(pid), SIGKILL);
            // The clock starts only once the crash has been reported, so the time to notice it is
            // not part of the recovery figure.
            if (!waitStatus(client, "crashed", 0, engineState))
                break;
            const auto start = std::chrono::steady_clock::now();
            ack = client.request("pluginRecover", {{"id", "zam"}});
            if (!ack.value("ok").toBool() || !waitStatus(client, "ready", pid, engineState))
                break;
            // Covers the request, its acknowledgement and the wait for the state packet that shows
            // the new worker ready.
            recover.push_back(microsSince(start));
            const auto alone = std::chrono::steady_clock::now();
            std::unique_ptr<parv::plugins::IsolatedPlugin> fresh =
                parv::plugins::IsolatedPlugin::prepare(prepareOptions(classId), error);
            // Taken while fresh is still alive, so shutting that worker down is not counted. One
            // sample goes in for each recovery, which keeps both lists the same length.
            prepare.push_back(microsSince(alone));
        }
        double p50 = 0, p99 = 0, anchor50 = 0, anchor99 = 0, handle50 = 0, handle99 = 0;
        parv::bench::percentiles(state, "pluginParameter", engineParameter, p50, p99);
        parv::bench::percentiles(state, "controlRoundTrip", roundTrip, anchor50, anchor99);
        // A ratio: 300 µs against a 150 µs round trip gives 2.
        state.counters["parameter_vs_roundtrip_p50"] = p50 / anchor50;
        if (!handleParameter.empty()) {
            parv::bench::percentiles(state, "handleParameter", handleParameter, handle50, handle99);
            state.counters["parameter_vs_handle_p50"] = p50 / handle50;
        }
        // If the first recovery fails there are no samples, and median() cannot take an empty
        // list.
        if (!recover.empty()) {
            state.counters["pluginRecover_median_us"] = median(recover);
            state.counters["prepare_median_us"] = median(prepare);
            state.counters["recover_vs_prepare"] = median(recover) / median(prepare);
        }
    }
    // Lets the engine end by itself; destroying a QProcess that still runs would kill it.
    client.request("shutdown");
    engine.waitForFinished(10000);
}

// One iteration is enough because the body repeats the exchanges itself, and a second pass would
// overwrite the counters.
BENCHMARK(BM_PluginControl)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // Must exist before the benchmark uses processes and the control client, hence a main of its
    // own in place of BENCHMARK_MAIN.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
