#pragma once

// The running engine the plug-in benchmarks drive: ParvEngine on the simulated default machine with a silent
// microphone, taken over as controller, and what they need to host ZamCompX2 in it (the worker's scan of the
// module for its class id, the machine's endpoints). Header only; main thread.

#include "control/tests/EngineProcess.h"
#include "control/tests/SimulatedDefaultMachine.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <benchmark/benchmark.h>

namespace parv::bench {

inline const QString kZamModule = QStringLiteral("/usr/lib/vst3/ZamCompX2.vst3");

inline QString workerPath()
{
    return QFileInfo(QStringLiteral(PARV_ENGINE_EXE)).absolutePath() + "/ParvPluginWorker";
}

// The class id the worker's scan reports for the module's first class; empty when it cannot scan.
inline QString scannedClassId(const QString &folder)
{
    const QString result = folder + "/scan.json";
    QProcess::execute(workerPath(), {"--scan", kZamModule, "--result", result});
    QFile file(result);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().value("classes").toArray().at(0).toObject().value("id")
        .toString();
}

// The endpoint id of the listed device whose native id is `uid`.
inline QString endpoint(const QJsonObject &state, const char *list, const QString &uid)
{
    for (const QJsonValue &value : state.value("devices").toObject().value(list).toArray())
        if (value.toObject().value("nativeId").toString() == uid || value.toObject().value("id").toString().contains(uid))
            return value.toObject().value("id").toString();
    return {};
}

// Starts the engine and takes control of it once its device inventory is there; false when it did not.
inline bool launchSilentEngine(const parv::enginetest::IsolatedRoot &place, QProcess &engine,
                               parv::enginetest::ControlClient &client, QJsonObject &engineState)
{
    QFile machineFile(place.tmp + "/machine.json");
    machineFile.open(QIODevice::WriteOnly);
    machineFile.write(QJsonDocument(parv::enginetest::defaultMachine(QJsonObject{{"kind", "silence"}}, {}, {})).toJson());
    machineFile.close();
    engine.setProcessEnvironment(parv::enginetest::serviceEnvironment(place, place.tmp + "/home"));
    engine.start(QStringLiteral(PARV_ENGINE_EXE), {"--socket", place.socketName()});
    return parv::enginetest::connectAsController(client, place.socketPath(), engine, &engineState)
           && client.handshake() && client.awaitDeviceInventory();
}

// ZamCompX2 scanned and the engine started and controlled; false with the benchmark skipped when either fails.
inline bool launchZamEngine(benchmark::State &state, const parv::enginetest::IsolatedRoot &place, QProcess &engine,
                            parv::enginetest::ControlClient &client, QJsonObject &engineState, QString &classId)
{
    if (!QFileInfo::exists(kZamModule)) {
        state.SkipWithError("ZamCompX2's VST3 build is not installed");
        return false;
    }
    classId = scannedClassId(place.tmp);
    if (classId.isEmpty() || !launchSilentEngine(place, engine, client, engineState)) {
        state.SkipWithError("the engine or the worker did not start");
        return false;
    }
    return true;
}

// "start" arguments with the machine's microphone, headphones and live device.
inline QJsonObject startArguments(const QJsonObject &devices)
{
    return {{"input", endpoint(devices, "inputs", "BuiltInMicrophoneDevice")},
            {"monitor", endpoint(devices, "outputs", "BuiltInHeadphoneOutputDevice")},
            {"output", endpoint(devices, "outputs", "io.parv.live.v1")}};
}

} // namespace parv::bench
