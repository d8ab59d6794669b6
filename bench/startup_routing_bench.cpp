// The start-up routing report and the workspace routing check, on the default simulated machine and at
// capacity (64 input and 32 output bindings over 64 input and 64 output devices), beside building and
// writing the whole state packet of the default and the maximal session, so the report's share shows.

#include "control/ControlFraming.h"
#include "devices/DeviceInventory.h"
#include "devices/StartupRouting.h"
#include "devices/WorkspaceRoutingValidation.h"
#include "media/MediaDevices.h"
#include "runtime/Runtime.h"
#include "session/tests/MaximalDocument.h"

#include <QCoreApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using parv::engine::StartupRoutingState;

// Builds the inventory by hand, so the capacity runs do not depend on the machine's devices.
// Device i exists once per direction, as in-0 to in-63 and out-0 to out-63, and endpoint() has to
// spell these ids the same way.
QJsonObject capacityInventory()
{
    using parv::platform::MediaDevice;
    using parv::platform::SampleFormat;
    std::vector<MediaDevice> inputs;
    std::vector<MediaDevice> outputs;
    parv::engine::DeviceNativeFacts facts;
    for (int i = 0; i < 64; ++i)
        for (const bool input : {true, false}) {
            MediaDevice device;
            device.id = QStringLiteral("%1-%2").arg(input ? "in" : "out").arg(i).toUtf8();
            device.description = QString::fromUtf8(device.id);
            device.preferredFormat = {48000, 2, SampleFormat::Float};
            device.supportedFormats = {device.preferredFormat};
            // The role is matched to its device by id and direction, so it is recorded in the same
            // pass that creates the device.
            facts.endpointRoles.push_back({QString::fromUtf8(device.id), input,
                                           input ? parv::platform::DeviceRole::Microphone
                                                 : parv::platform::DeviceRole::Headphones});
            (input ? inputs : outputs).push_back(device);
        }
    return parv::engine::deviceInventoryFrom(inputs, outputs, facts);
}

// Rebuilds the device id that capacityInventory() gives out, so endpoint("out", 5) starts from
// out-5. If either format string changes alone, the bindings point at endpoints the inventory does
// not hold.
QString endpoint(const char *direction, int i)
{
    return parv::engine::endpointIdForUid(QStringLiteral("%1-%2").arg(direction).arg(i).toUtf8());
}

// Fills the routing state directly instead of asking a Runtime for it. The source ids src0 to
// src63 are spelled out here, while the mix ids are read from the document, which must hold at
// least one mix for the modulo below.
StartupRoutingState capacityState()
{
    StartupRoutingState state;
    state.initialized = true;
    state.session = parv::enginetest::maximalDocument();
    QStringList mixes;
    for (const QJsonValue &mix : state.session.value("mixes").toArray())
        mixes << mix.toObject().value("id").toString();
    for (int i = 0; i < 64; ++i)
        state.inputs.append(QJsonObject{{"sourceId", QStringLiteral("src%1").arg(i)},
                                        {"endpointId", endpoint("in", i)},
                                        {"left", 0},
                                        {"right", 1}});
    // Deals the bindings round the mixes in turn: with 5 mixes, binding-7 would feed the mix at
    // index 2. Each binding has an output device of its own, out-0 to out-31.
    for (int i = 0; i < 32; ++i)
        state.outputs.append(QJsonObject{{"id", QStringLiteral("binding-%1").arg(i)},
                                         {"mixId", mixes.at(i % mixes.size())},
                                         {"endpointId", endpoint("out", i)},
                                         {"left", 0},
                                         {"right", 1}});
    // Device 40 lies past the 32 bound outputs, so the preview shares no endpoint with them.
    state.preview = QJsonObject{{"endpointId", endpoint("out", 40)}, {"left", 0}, {"right", 1}};
    return state;
}

void BM_StartupRoutingSnapshotDefault(benchmark::State &state)
{
    // The state and the inventory are fetched once before the loop, so only the report is timed.
    parv::engine::Runtime runtime(nullptr, false);
    const StartupRoutingState routing = runtime.startupRoutingState();
    const QJsonObject inventory = parv::engine::deviceInventory();
    for (auto _ : state)
        benchmark::DoNotOptimize(parv::engine::startupRoutingSnapshot(routing, inventory));
}
BENCHMARK(BM_StartupRoutingSnapshotDefault)->Unit(benchmark::kMicrosecond);

void BM_StartupRoutingSnapshotCapacity(benchmark::State &state)
{
    const StartupRoutingState routing = capacityState();
    const QJsonObject inventory = capacityInventory();
    // An untimed trial run: a report that is not ready fails the benchmark with its own error, and
    // the loop body is then not entered, so no refusal is timed as if it were a full report.
    const QJsonObject report = parv::engine::startupRoutingSnapshot(routing, inventory);
    if (!report.value("ready").toBool())
        state.SkipWithError(qPrintable(report.value("error").toString()));
    for (auto _ : state)
        benchmark::DoNotOptimize(parv::engine::startupRoutingSnapshot(routing, inventory));
}
BENCHMARK(BM_StartupRoutingSnapshotCapacity)->Unit(benchmark::kMicrosecond);

void BM_ValidateWorkspaceRoutingCapacity(benchmark::State &state)
{
    const StartupRoutingState routing = capacityState();
    // The routing parts come from capacityState(), and previewMix is taken from the same session
    // document the check receives, so the ids agree.
    const QJsonObject workspace{{"inputs", routing.inputs},     {"outputs", routing.outputs},
                                {"preview", routing.preview},
                                {"previewMix", routing.session.value("mixes").toArray().at(0).toObject().value("id")},
                                {"previewLive", false},         {"previewGain", 0.8},
                                {"previewMuted", false},        {"audioMode", "shared"}};
    QString error;
    if (!parv::plugins::validateWorkspaceRouting(workspace, routing.session, error))
        state.SkipWithError(qPrintable(error));
    for (auto _ : state)
        benchmark::DoNotOptimize(parv::plugins::validateWorkspaceRouting(workspace, routing.session, error));
}
BENCHMARK(BM_ValidateWorkspaceRoutingCapacity)->Unit(benchmark::kMicrosecond);

// The anchor: the whole state packet built and serialised.
void statePacket(benchmark::State &state, bool maximal)
{
    // The maximal session has to be committed before the loop; a refused commit skips the run, or
    // the default session would be timed under the maximal name.
    parv::engine::Runtime runtime(nullptr, false);
    if (maximal) {
        const QJsonObject reply = runtime.command(
            "sessionCommit", {{"schemaVersion", 5}, {"document", parv::enginetest::maximalDocument()}});
        if (!reply.value("ok").toBool())
            state.SkipWithError(qPrintable(reply.value("error").toString()));
    }
    // Each packet gets a new revision, starting at 1. The snapshot is taken inside the loop, so
    // building it counts as well as writing it.
    quint64 revision = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(parv::engine::control::statePacket(++revision, runtime.snapshot()));
}

void BM_StatePacketDefault(benchmark::State &state)
{
    statePacket(state, false);
}
BENCHMARK(BM_StatePacketDefault)->Unit(benchmark::kMicrosecond);

void BM_StatePacketMaximal(benchmark::State &state)
{
    statePacket(state, true);
}
BENCHMARK(BM_StatePacketMaximal)->Unit(benchmark::kMicrosecond);

} // namespace

// Replaces BENCHMARK_MAIN because the application object and the settings redirection must be in
// place before a benchmark constructs a Runtime.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Removed with its contents when main returns, so it must outlive the benchmark run.
    QTemporaryDir settings;
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setDefaultFormat(QSettings::IniFormat);
    // Both formats are redirected because a QSettings built from organisation and application
    // names uses NativeFormat whatever the default is. Paths set here do not affect QSettings
    // objects that already exist, so this comes first.
    for (const auto format : {QSettings::IniFormat, QSettings::NativeFormat}) {
        QSettings::setPath(format, QSettings::UserScope, settings.path() + "/user");
        QSettings::setPath(format, QSettings::SystemScope, settings.path() + "/system");
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
