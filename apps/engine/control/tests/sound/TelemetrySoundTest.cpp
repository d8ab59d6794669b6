// Meters and telemetry as the user interface reads them: ParvEngine on the simulated default machine with a
// 1 kHz tone at the microphone, driven over its control socket. The inspections are chosen before "start" and
// must survive it; the state packets then carry the live mix's and the live bus's meters of one frame, the
// inspected LSP compressor's readings and curve, and the inspected duck.

#include "control/tests/EngineProcess.h"
#include "control/tests/sound/SoundEngine.h"
#include "control/tests/SimulatedDefaultMachine.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>

using parv::enginetest::ControlClient;
using parv::enginetest::IsolatedRoot;

namespace {

class TelemetrySound : public parv::enginetest::SoundEngine {
protected:
    TelemetrySound() { stateWaitMs = 15000; }

    void SetUp() override
    {
        const QJsonObject machine = parv::enginetest::defaultMachine(
            QJsonObject{{"kind", "tone"}, {"frequency", 1000}, {"amplitude", 0.25}}, QString(), QString());
        launch(machine);
        if (HasFatalFailure())
            return;
    }

    QJsonObject ok(const char *op, const QJsonObject &args = {})
    {
        const QJsonObject reply = client.request(op, args);
        EXPECT_TRUE(reply.value("ok").toBool()) << op << ": " << qPrintable(reply.value("error").toString());
        return reply;
    }

    QString compressorId;
};

QJsonObject at(const QJsonObject &object, std::initializer_list<const char *> path)
{
    QJsonObject here = object;
    for (const char *key : path)
        here = here.value(key).toObject();
    return here;
}

} // namespace

TEST_F(TelemetrySound, MetersAndInspectionsOfARunningEngine)
{
    // A compressor on the microphone's channel, inspected, and the live mix's duck, before the start.
    const QJsonObject added = ok("sessionEdit", {{"action", "effect.add"}, {"ownerType", "channel"},
                                                 {"ownerId", "channel-mic"}, {"item", QJsonObject{{"type", "oss.compressor"}}}});
    for (const QJsonValue &channel : added.value("document").toObject().value("channels").toArray())
        if (channel.toObject().value("id") == QJsonValue("channel-mic"))
            for (const QJsonValue &effect : channel.toObject().value("effects").toArray())
                if (effect.toObject().value("type") == QJsonValue("oss.compressor"))
                    compressorId = effect.toObject().value("id").toString();
    ASSERT_FALSE(compressorId.isEmpty());
    ok("effectInspect", {{"id", compressorId}});
    ok("duckInspect", {{"mixId", "mix-live"}, {"targetChannelId", "channel-mic"}});
    ok("set", {{"path", "micMuted"}, {"value", false}});
    ok("set", {{"path", "outputMuted"}, {"value", false}});
    // The edits' scene save may still be in flight: the start waits for it.
    const QJsonObject startArgs{{"input", endpoint("inputs", "BuiltInMicrophoneDevice")},
                                {"monitor", endpoint("outputs", "BuiltInHeadphoneOutputDevice")},
                                {"output", endpoint("outputs", "io.parv.live.v1")}};
    QJsonObject ack = startWhenFree(startArgs);
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());

    const QString id = compressorId;
    ASSERT_TRUE(waitForState([&id](const QJsonObject &s) {
        return s.value("running").toBool()
               && s.value("effectTelemetry").toObject().value(id).toObject().value("available").toBool()
               && at(s, {"duckTelemetry", "mix-live"}).value("available").toBool()
               && at(s, {"sessionMeters", "mixes", "mix-live", "loudness"}).value("momentaryReady").toBool();
    })) << qPrintable(QJsonDocument(state.value("effectTelemetry").toObject()).toJson());

    // One frame: the live mix's meter, the live bus and "levels" agree.
    const QJsonObject mix = at(state, {"sessionMeters", "mixes", "mix-live"});
    const double peak = mix.value("peak").toArray().at(0).toDouble();
    EXPECT_GT(peak, 0.01);
    // The default sends run the tone through the voice chain, which shapes it: a level, not a pure sine.
    const double rms = mix.value("rms").toArray().at(0).toDouble();
    EXPECT_GT(rms, 0.1 * peak);
    EXPECT_LE(rms, peak);
    EXPECT_NEAR(state.value("levels").toObject().value("live").toDouble(), peak, 0.05 * peak);
    EXPECT_TRUE(at(state, {"busMeters", "live"}).contains("peak"));

    const QJsonObject effect = state.value("effectTelemetry").toObject().value(compressorId).toObject();
    for (const char *key : {"inputPeak", "outputPeak", "waveform", "inputWaveform", "inputEnvelope", "waveformEnvelope"})
        EXPECT_FALSE(effect.value(key).toArray().isEmpty()) << key;
    ASSERT_TRUE(waitForState([&id](const QJsonObject &s) { return s.value("effectTelemetry").toObject().value(id).toObject().contains("spectrum"); }));
    EXPECT_EQ(state.value("effectTelemetry").toObject().value(compressorId).toObject().value("spectrumHz").toArray().size(), 96);

    // Its transfer curve, computed in the background from its parameters.
    ASSERT_TRUE(waitForState([&id](const QJsonObject &s) {
        return s.value("effectTelemetry").toObject().value(id).toObject().contains("transferCurve");
    }));
    EXPECT_EQ(state.value("effectTelemetry").toObject().value(compressorId).toObject().value("transferCurve").toArray().size(), 256);

    const QJsonObject duck = at(state, {"duckTelemetry", "mix-live"});
    for (const char *key : {"waveform", "sidechainWaveform", "reductionDb", "voiceProbability", "triggered", "detectorDb"})
        EXPECT_TRUE(duck.contains(key)) << key;

    ok("stop");
    ASSERT_TRUE(waitForState([](const QJsonObject &s) { return !s.value("running").toBool(); }));
    EXPECT_EQ(at(state, {"sessionMeters"}).value("frame"), QJsonValue("0"));
    EXPECT_FALSE(state.value("effectTelemetry").toObject().value(compressorId).toObject().value("available").toBool());
    EXPECT_EQ(at(state, {"sessionMeters", "mixes", "mix-live"}).value("available"), QJsonValue(false));
}
