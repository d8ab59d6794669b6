// Meters and telemetry of a running audio host on the simulated default machine: a 1 kHz tone at the
// microphone, a compressor on the microphone's channel inspected and the live mix's duck inspected. The host
// is built and installed as a device start installs it; the runtime's own native poll copies its frames. The
// machine runs on the manual clock, stepped block by block with the host's tick, so what the meters show is
// exact.

#include "runtime/tests/RunningEngine.h"

#include "audio/RunSafety.h"
#include "audio/WasapiAudio.h"
#include "base/LiveDevice.h"
#include "control/StateCache.h"
#include "control/ControlFraming.h"
#include "devices/DeviceInventory.h"
#include "media/MediaDevices.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "session/DocumentItems.h"
#include "session/SessionModel.h"
#include "sim/DeviceIo.h"
#include "sim/Simulator.h"
#include "sources/LoopbackCapture.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <ebur128.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

using namespace parv;
using namespace parv::engine;
using namespace parv::testing::hostsound;
using namespace std::chrono_literals;

namespace {

namespace sim = parv::platform::sim;

class RunningTelemetry : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(running.playTone(1000, error)) << qPrintable(error);

        running.start([](Settings &settings) { settings.outputMuted = false; },
                      [this](Runtime &) { return withCompressor(); });
    }

    // The document with a compressor as the microphone channel's only effect: the tone leaves it a steady sine.
    // With `second`, a gain stage after it: another graph with the same compressor.
    SessionModel withCompressor(bool second = false)
    {
        QJsonObject document = runtime->sessionState().model.document();
        QJsonArray channels = document.value("channels").toArray();
        for (qsizetype i = 0; i < channels.size(); ++i) {
            QJsonObject channel = channels[i].toObject();
            if (channel.value("id") != QJsonValue("channel-mic"))
                continue;
            QJsonObject compressor = makeEffect("fx-comp", "compressor");
            compressor.insert("enabled", true);
            QJsonArray effects{compressor};
            if (second)
                effects.append(makeEffect("fx-gain", "gain"));
            channel.insert("effects", effects);
            channels.replace(i, channel);
        }
        document.insert("channels", channels);
        SessionModel model;
        QString error;
        EXPECT_TRUE(model.load(document, error)) << qPrintable(error);
        return model;
    }

    // Lets `time` pass on the machine's steps.
    void advance(std::chrono::milliseconds time) { running.manual->advance(std::uint64_t(time.count()) * 48); }
    // The runtime's native poll every 20 ms of the engine's time, as its timer runs it, until done or `limit`.
    template <class Done>
    bool pollUntil(Done done, std::chrono::milliseconds limit = 10000ms)
    {
        for (auto passed = 0ms; passed < limit; passed += 20ms) {
            runtime->pollNative();
            if (done())
                return true;
            advance(20ms);
        }
        return false;
    }

    bool effectAvailable() const
    {
        return runtime->effectTelemetry().value("fx-comp").toObject().value("available").toBool();
    }
    bool duckAvailable() const
    {
        return runtime->duckTelemetry().value("mix-live").toObject().value("available").toBool();
    }

    QJsonObject command(const char *op, const QJsonObject &args)
    {
        const QJsonObject reply = runtime->command(op, args);
        EXPECT_TRUE(reply.value("ok").toBool()) << op << ": " << qPrintable(reply.value("error").toString());
        return reply;
    }

    parv::testing::RunningEngine running{parv::testing::RunningEngine::Clock::Manual};
    std::unique_ptr<Runtime> &runtime = running.runtime;
    std::shared_ptr<WasapiAudio> &host = running.host;
};

} // namespace

TEST_F(RunningTelemetry, TheSelectionsOutliveARebuildAndShowTheirReadings)
{
    command("effectInspect", {{"id", "fx-comp"}});
    command("duckInspect", {{"mixId", "mix-live"}, {"targetChannelId", "channel-mic"}});
    // Available from the first frame after the start, which may still carry the input's priming silence: wait for
    // the tone to reach the effect.
    const auto heard = [&] {
        return runtime->effectTelemetry().value("fx-comp").toObject().value("inputPeak").toArray().at(0).toDouble() > 0.01;
    };
    ASSERT_TRUE(pollUntil([&] { return effectAvailable() && duckAvailable() && heard(); }))
        << qPrintable(QJsonDocument(runtime->effectTelemetry()).toJson()) << qPrintable(QJsonDocument(runtime->duckTelemetry()).toJson());
    const QJsonObject effect = runtime->effectTelemetry().value("fx-comp").toObject();
    EXPECT_EQ(effect.value("waveform").toArray().size(), effect.value("inputWaveform").toArray().size());
    EXPECT_GT(effect.value("waveform").toArray().size(), 0);
    EXPECT_GT(effect.value("inputEnvelope").toArray().size(), 0);
    EXPECT_GT(effect.value("inputPeak").toArray().at(0).toDouble(), 0.01);
    EXPECT_GT(effect.value("meterFrames").toInt(), 0);
    // The host's analysis catches up with the inspection: input and output spectra of the effect.
    ASSERT_TRUE(pollUntil([&] { return runtime->effectTelemetry().value("fx-comp").toObject().contains("spectrum"); }));
    const QJsonObject spectral = runtime->effectTelemetry().value("fx-comp").toObject();
    EXPECT_EQ(spectral.value("spectrumHz").toArray().size(), 96);
    EXPECT_EQ(spectral.value("inputSpectrumDb").toArray().size(), 96);
    EXPECT_EQ(spectral.value("outputSpectrumDb").toArray().size(), 96);

    // A rebuilt graph still inspects both.
    QString error;
    ASSERT_TRUE(runtime->configureSession(withCompressor(true), error, false, true, false, {}, false, false))
        << qPrintable(error);
    const std::uint64_t before = runtime->coreState().meterFrame->graphSerial;
    ASSERT_TRUE(pollUntil([&] {
        return runtime->coreState().meterFrame->graphSerial != before && effectAvailable() && duckAvailable();
    }));
    EXPECT_EQ(runtime->coreState().inspectedEffectId, QStringLiteral("fx-comp"));

    // A stop keeps the selections, and nothing of the stopped run is shown.
    runtime->stop();
    host.reset();
    EXPECT_EQ(runtime->coreState().inspectedEffectId, QStringLiteral("fx-comp"));
    EXPECT_EQ(runtime->coreState().duckMixId, QStringLiteral("mix-live"));
    EXPECT_FALSE(effectAvailable());
    EXPECT_EQ(runtime->duckTelemetry().value("mix-live").toObject().keys(),
              (QStringList{"available", "mixId", "targetChannelId"}));
    const QJsonObject meters = runtime->sessionMeters();
    EXPECT_EQ(meters.value("frame"), QJsonValue("0"));
    EXPECT_EQ(meters.value("mixes").toObject().value("mix-live").toObject().value("available"), QJsonValue(false));
}

// One frame, one truth: the live bus meter, the live mix's meter and "levels" of one state come from the same
// merged frame; the tone's level shows in each, and the mix's momentary loudness is libebur128's.
TEST_F(RunningTelemetry, TheMetersOfOneStateAgree)
{
    ASSERT_TRUE(pollUntil([&] {
        const QJsonObject mix = runtime->sessionMeters().value("mixes").toObject().value("mix-live").toObject();
        return mix.value("loudness").toObject().value("momentaryReady").toBool()
               && mix.value("peak").toArray().at(0).toDouble() > 0.01;
    }));
    pollUntil([] { return false; }, 1500ms); // the effects' envelopes settle
    const QJsonObject state = runtime->snapshot();
    const QJsonObject mix = state.value("sessionMeters").toObject().value("mixes").toObject().value("mix-live").toObject();
    const QJsonObject bus = state.value("busMeters").toObject().value("live").toObject();
    const double live = state.value("levels").toObject().value("live").toDouble();
    const MeterFrame &frame = *runtime->coreState().meterFrame;
    EXPECT_EQ(state.value("sessionMeters").toObject().value("frame"), QJsonValue(QString::number(frame.position)));
    EXPECT_DOUBLE_EQ(live, double(frame.busPeaks[1]));
    EXPECT_EQ(bus.value("peak").toArray().at(0).toDouble(), double(frame.live.output.peak[0]));
    const double peak = mix.value("peak").toArray().at(0).toDouble();
    const double rms = mix.value("rms").toArray().at(0).toDouble();
    ASSERT_GT(peak, 0.01);
    EXPECT_NEAR(rms, peak / std::sqrt(2.0), 0.05 * peak) << "a steady sine";
    EXPECT_NEAR(live, peak, 0.05 * peak) << "the live level is the live mix's peak";

    const QJsonObject loudness = mix.value("loudness").toObject();
    ASSERT_TRUE(loudness.value("available").toBool());
    const double momentary = loudness.value("momentaryLufs").toDouble();
    ebur128_state *meter = ebur128_init(2, 48000, EBUR128_MODE_M);
    std::vector<float> sine(2 * 48000);
    for (std::size_t i = 0; i < 48000; ++i)
        sine[2 * i] = sine[2 * i + 1] = float(peak * std::sin(2.0 * M_PI * 1000.0 * double(i) / 48000.0));
    ebur128_add_frames_float(meter, sine.data(), 48000);
    double reference = 0.0;
    ebur128_loudness_momentary(meter, &reference);
    ebur128_destroy(&meter);
    EXPECT_NEAR(momentary, reference, 0.3);
}

// The packet made of cached blocks is byte for byte a fresh snapshot's, poll after poll while audio runs.
TEST_F(RunningTelemetry, CachedPacketsAreFreshPacketsWhileAudioRuns)
{
    command("effectInspect", {{"id", "fx-comp"}});
    command("duckInspect", {{"mixId", "mix-live"}, {"targetChannelId", "channel-mic"}});
    StateCache cache;
    int changed = 0;
    for (int poll = 0; poll < 30; ++poll) {
        runtime->pollNative();
        changed += cache.refresh(*runtime) ? 1 : 0;
        ASSERT_EQ(cache.packet(7), control::statePacket(7, runtime->snapshot())) << "poll " << poll;
        advance(30ms);
    }
    EXPECT_GT(changed, 3) << "live meters change the state";
}
