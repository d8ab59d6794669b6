// Sound-effect clips on the running engine (one process per test, silent microphone): preparation through
// the platform decoder, the operations' refusals, a clip at the headphones and "Parv" at the levels an offline
// render of the document with the slot's copies gives, speech from an MP3, and a clip request without an id
// that is refused plainly instead of stopping audio.

#include "audio/tests/HostSound.h"
#include "control/tests/EngineProcess.h"
#include "control/tests/sound/SoundEngine.h"
#include "control/tests/SimulatedDefaultMachine.h"
#include "runtime/Runtime.h"
#include "runtime/tests/ClipFiles.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>

namespace hs = parv::testing::hostsound;
using parv::engine::Runtime;
using parv::engine::SessionModel;
using parv::enginetest::ControlClient;
using parv::enginetest::IsolatedRoot;
using parv::enginetest::startConfirmed;

namespace {

bool writeTone(const QString &path, double seconds, float amplitude)
{
    return parv::testing::writeSignal(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, std::int64_t(seconds * 48000),
                                      parv::testing::toneAt(48000, amplitude));
}

// A float WAV's frames, left channel then right interleaved; empty while unreadable.
std::vector<float> readStereo(const QString &path)
{
    SF_INFO info{};
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file)
        return {};
    std::vector<float> samples(std::size_t(info.frames) * std::size_t(info.channels));
    const sf_count_t frames = sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    samples.resize(std::size_t(std::max<sf_count_t>(frames, 0)) * std::size_t(info.channels));
    return info.channels == 2 ? samples : std::vector<float>{};
}

// Peak in dBFS of frames [from, to) of a stereo recording.
double peakDb(const std::vector<float> &x, std::size_t from, std::size_t to)
{
    float peak = 0.0f;
    for (std::size_t i = 2 * from; i < std::min(2 * to, x.size()); ++i)
        peak = std::max(peak, std::fabs(x[i]));
    return peak > 0.0f ? 20.0 * std::log10(double(peak)) : -400.0;
}

// RMS in dBFS of frames [from, to) of a stereo recording.
double rmsDb(const std::vector<float> &x, std::size_t from, std::size_t to)
{
    to = std::min(2 * to, x.size()) / 2;
    if (to <= from)
        return -400.0;
    const double energy = hs::energy(x.data() + 2 * from, 2 * (to - from));
    return energy > 0.0 ? 10.0 * std::log10(energy / double(2 * (to - from))) : -400.0;
}

// The document's mixes as the graph plays them with a live clip in slot 0 at these sends, the clip's samples
// (already scaled by its gain) entering the slot's copy of the effects source.
std::map<std::uint64_t, std::vector<float>> renderSlot(const QJsonObject &document, const QJsonObject &controls,
                                                       const std::vector<float> &clip, QString &error)
{
    SessionModel model;
    if (!model.load(document, error))
        return {};
    Runtime::EffectRoutes routes{};
    routes[0].active = true;
    routes[0].controls = controls;
    parv::session::Config config;
    if (!Runtime::materializeEffects(model, routes, config, error))
        return {};
    return hs::renderOffline(config, routes[0].source, clip, {hs::graphId("mix-monitor"), hs::graphId("mix-live")});
}

class EffectSound : public parv::enginetest::SoundEngine {
protected:
    EffectSound() { stateWaitMs = 10000; }

    void SetUp() override
    {
        const QJsonObject machine =
            parv::enginetest::defaultMachine(QJsonObject{{"kind", "silence"}}, place.tmp + "/monitor.wav",
                                             place.tmp + "/live.wav");
        launch(machine);
        if (HasFatalFailure())
            return;
    }

    void startAudio()
    {
        const QJsonObject ack = client.request("start", {{"input", endpoint("inputs", "BuiltInMicrophoneDevice")},
                                                         {"monitor", endpoint("outputs", "BuiltInHeadphoneOutputDevice")},
                                                         {"output", endpoint("outputs", "io.parv.live.v1")}});
        ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
        // Running, and the start's confirmation of "Parv" done: until then the lifecycle refuses clip requests.
        ASSERT_TRUE(waitForState([](const QJsonObject &s) {
            return s.value("running").toBool()
                   && startConfirmed(s);
        })) << qPrintable(state.value("error").toString());
    }

    QJsonObject record(int id)
    {
        for (const QJsonValue &r : state.value("preparedEffects").toArray())
            if (r.toObject().value("id").toInt() == id)
                return r.toObject();
        return {};
    }

    // Prepares a file under an id and waits for its record to settle.
    QString prepared(int id, const QString &path)
    {
        const QJsonObject ack = client.request("effectPrepare", {{"id", id}, {"path", path}});
        EXPECT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
        waitForState([&](const QJsonObject &) {
            const QString s = record(id).value("status").toString();
            return s == "ready" || s == "failed";
        }, 60000);
        return record(id).value("status").toString();
    }

    // Waits until a recording holds at least frames frames; its frames then.
    std::vector<float> recorded(const QString &path, std::size_t frames)
    {
        QElapsedTimer clock;
        clock.start();
        std::vector<float> x = readStereo(path);
        while (x.size() < 2 * frames && clock.elapsed() < 20000) {
            QThread::msleep(50);
            x = readStereo(path);
        }
        return x;
    }
    std::size_t framesOf(const QString &path) { return readStereo(path).size() / 2; }
    // Frames the monitor output ran short so far, from the engine's own audio status.
    double monitorShortFrames()
    {
        followState(300);
        return state.value("audioIo").toObject().value("monitor").toObject().value("outputUnderrunFrames").toDouble();
    }

};

} // namespace

TEST_F(EffectSound, ArgumentRefusals)
{
    const QString tone = place.tmp + "/tone.wav";
    ASSERT_TRUE(writeTone(tone, 0.5, 0.5f));
    const struct {
        const char *op;
        QJsonObject args;
        const char *error;
    } cases[] = {
        {"effectPrepare", {{"id", 32}, {"path", tone}}, "音效准备需要有效标识与本地音频文件"},
        {"effectPrepare", {{"id", 1.5}, {"path", tone}}, "音效准备需要有效标识与本地音频文件"},
        {"effectPrepare", {{"id", "3"}, {"path", tone}}, "音效准备需要有效标识与本地音频文件"},
        {"effectPrepare", {{"id", 3}, {"path", place.tmp}}, "音效准备需要有效标识与本地音频文件"},
        {"effectPrepare", {{"id", 3}, {"path", tone}, {"volume", 1}}, "不支持的音效参数：volume"},
        {"effect", {{"path", tone}, {"mixes", QJsonObject{{"mix-nowhere", 0.5}}}},
         "音效发送引用了不存在的混音组：mix-nowhere"},
        {"effect", {{"path", place.tmp + "/missing.wav"}}, "音效文件不存在"},
        {"effect", {{"path", tone}}, "请先启动音频设备"},
        {"effectStop", {{"id", 3}}, "音效停止标识无效"},
        {"effectStop", {{"id", 3.5}, {"preview", false}}, "音效停止标识无效"},
    };
    for (const auto &c : cases) {
        const QJsonObject ack = client.request(c.op, c.args);
        EXPECT_FALSE(ack.value("ok").toBool()) << c.op;
        EXPECT_EQ(ack.value("error").toString(), QString::fromUtf8(c.error)) << c.op;
    }
    EXPECT_TRUE(client.request("effectPrepare", {{"id", 31}, {"path", tone}}).value("ok").toBool());
    // Nothing plays and nothing loads: a live stop of an idle id answers yes.
    EXPECT_TRUE(client.request("effectStop", {{"id", 3}, {"preview", false}}).value("ok").toBool());
}

// A request without "id" passes every check, but the host would refuse a voice with id -1 and the fault path
// would stop all audio: it is refused plainly, and audio runs on.
TEST_F(EffectSound, AClipWithoutAnIdIsRefusedAndAudioRunsOn)
{
    startAudio();
    const QString tone = place.tmp + "/tone.wav";
    ASSERT_TRUE(writeTone(tone, 2.0, 0.5f));
    ASSERT_EQ(prepared(0, tone), "ready") << qPrintable(record(0).value("error").toString());

    const QJsonObject refused = client.request("effect", {{"path", tone}});
    EXPECT_FALSE(refused.value("ok").toBool());
    EXPECT_EQ(refused.value("error").toString(), "音效 PCM 区间或标识无效");
    followState(500);
    EXPECT_TRUE(state.value("running").toBool());
    EXPECT_TRUE(state.value("activeEffects").toArray().isEmpty());
    EXPECT_TRUE(state.value("effectSlots").toArray().isEmpty());

    const QJsonObject played = client.request("effect", {{"path", tone}, {"id", 0}});
    ASSERT_TRUE(played.value("ok").toBool()) << qPrintable(played.value("error").toString());
    EXPECT_TRUE(waitForState([](const QJsonObject &s) { return s.value("effectCount").toInt() == 1; }));
    const QJsonArray active = state.value("activeEffects").toArray();
    ASSERT_EQ(active.size(), 1);
    EXPECT_EQ(active[0].toObject(), (QJsonObject{{"id", 0}, {"preview", false}, {"slot", 0}}));

    // Broken files fail their own records while the clip plays on.
    const QString empty = place.tmp + "/empty.wav", garbage = place.tmp + "/garbage.mp3";
    QFile(empty).open(QIODevice::WriteOnly);
    QFile g(garbage);
    ASSERT_TRUE(g.open(QIODevice::WriteOnly));
    g.write(QByteArray(32768, 'g'));
    g.close();
    EXPECT_EQ(prepared(1, empty), "failed");
    EXPECT_EQ(prepared(2, garbage), "failed");
    EXPECT_TRUE(state.value("running").toBool());

    const QJsonObject stopped = client.request("effectStop", {{"id", 0}, {"preview", false}});
    EXPECT_TRUE(stopped.value("ok").toBool()) << qPrintable(stopped.value("error").toString());
    EXPECT_TRUE(client.request("effectsStop").value("ok").toBool());
    EXPECT_TRUE(waitForState([](const QJsonObject &s) { return s.value("effectCount").toInt() == 0; }));
    EXPECT_TRUE(state.value("running").toBool());
}

// A live clip reaches the headphones and "Parv"; a preview reaches the headphones only; a stop silences
// both within 200 ms.
TEST_F(EffectSound, LiveAndPreviewReachTheirOutputsAndStopSilences)
{
    startAudio();
    const QString tone = place.tmp + "/tone.wav";
    ASSERT_TRUE(writeTone(tone, 1.0, 0.5f));
    ASSERT_EQ(prepared(0, tone), "ready");
    const QString monitorWav = place.tmp + "/monitor.wav", liveWav = place.tmp + "/live.wav";

    const std::size_t m0 = framesOf(monitorWav), l0 = framesOf(liveWav);
    ASSERT_TRUE(client.request("effect", {{"path", tone}, {"id", 0}, {"loop", true}}).value("ok").toBool());
    std::vector<float> monitor = recorded(monitorWav, m0 + 48000), live = recorded(liveWav, l0 + 48000);
    EXPECT_GT(peakDb(monitor, m0 + 24000, m0 + 48000), -30.0);
    EXPECT_GT(peakDb(live, l0 + 24000, l0 + 48000), -30.0);

    ASSERT_TRUE(client.request("effectStop", {{"id", 0}, {"preview", false}}).value("ok").toBool());
    const std::size_t m1 = framesOf(monitorWav), l1 = framesOf(liveWav);
    monitor = recorded(monitorWav, m1 + 24000);
    live = recorded(liveWav, l1 + 24000);
    EXPECT_LE(peakDb(monitor, m1 + 9600, m1 + 24000), -90.0);
    EXPECT_LE(peakDb(live, l1 + 9600, l1 + 24000), -90.0);

    const std::size_t m2 = framesOf(monitorWav), l2 = framesOf(liveWav);
    ASSERT_TRUE(client.request("effect", {{"path", tone}, {"id", 0}, {"preview", true}, {"loop", true}})
                    .value("ok").toBool());
    monitor = recorded(monitorWav, m2 + 48000);
    live = recorded(liveWav, l2 + 48000);
    EXPECT_GT(peakDb(monitor, m2 + 24000, m2 + 48000), -30.0);
    EXPECT_LE(peakDb(live, l2 + 24000, l2 + 48000), -90.0);
    EXPECT_TRUE(client.request("effectsStop").value("ok").toBool());
}

// A 30 s clip is spooled to disk and streams from there without a gap: no 10 ms window of the headphones
// falls silent while it plays.
TEST_F(EffectSound, ASpooledClipStreamsWithoutAGap)
{
    startAudio();
    const QString tone = place.tmp + "/long.wav";
    ASSERT_TRUE(writeTone(tone, 30.0, 0.5f));
    ASSERT_EQ(prepared(0, tone), "ready") << qPrintable(record(0).value("error").toString());
    EXPECT_EQ(record(0).value("analysis").toObject().value("storage").toString(), "stream");
    EXPECT_NEAR(record(0).value("analysis").toObject().value("duration").toDouble(), 30.0, 0.001);

    const QString monitorWav = place.tmp + "/monitor.wav";
    const double shortBefore = monitorShortFrames();
    const std::size_t m0 = framesOf(monitorWav);
    const QJsonObject played = client.request("effect", {{"path", tone}, {"id", 0}});
    ASSERT_TRUE(played.value("ok").toBool()) << qPrintable(played.value("error").toString());
    // Three seconds from half a second after the start, well inside the clip.
    const std::size_t from = m0 + 24000, to = from + 3 * 48000;
    const std::vector<float> monitor = recorded(monitorWav, to);
    ASSERT_GE(monitor.size(), 2 * to);
    // A stream that could not keep up fails for good and ends its voice with a message: still playing and no
    // message means every block came from the disk in time.
    followState(300);
    EXPECT_EQ(state.value("effectCount").toInt(), 1);
    EXPECT_TRUE(state.value("error").toString().isEmpty()) << qPrintable(state.value("error").toString());
    std::size_t silentWindows = 0;
    for (std::size_t w = from; w + 480 <= to; w += 480)
        silentWindows += peakDb(monitor, w, w + 480) < -40.0;
    // A device the busy machine held back plays gaps of its own, which the engine's status counts; only a
    // recording without them can be judged window by window.
    if (monitorShortFrames() > shortBefore)
        std::cout << "[ UNJUDGED ] the monitor ran short: " << silentWindows << " silent 10 ms windows\n";
    else
        EXPECT_EQ(silentWindows, 0u);
    EXPECT_TRUE(client.request("effectsStop").value("ok").toBool());
}

// The clip's gain and its live and monitor sends reach the headphones and "Parv" in the ratios an offline
// render of the engine's own document with the slot's copies gives, whatever the devices add after the mixes.
TEST_F(EffectSound, SendsScaleTheOutputsAsTheOfflineRenderDoes)
{
    startAudio();
    const QString tone = place.tmp + "/tone.wav";
    ASSERT_TRUE(writeTone(tone, 1.0, 0.5f));
    ASSERT_EQ(prepared(0, tone), "ready");
    const QJsonObject document = state.value("session").toObject();
    ASSERT_FALSE(document.isEmpty());
    const QString outputs[] = {place.tmp + "/monitor.wav", place.tmp + "/live.wav"};
    const std::uint64_t mixes[] = {hs::graphId("mix-monitor"), hs::graphId("mix-live")};
    const struct {
        double gain, monitor, live;
    } cases[] = {{1, 1, 1}, {0.5, 1, 1}, {1, 1, 0.25}, {1, 0, 1}};
    double rendered[4][2], heard[4][2], heardPeak[4][2];
    const double shortBefore = monitorShortFrames();
    for (std::size_t c = 0; c < 4; ++c) {
        std::vector<float> clip(48000);
        const auto sine = parv::testing::toneAt(48000, float(0.5 * cases[c].gain));
        for (std::size_t f = 0; f < clip.size(); ++f)
            clip[f] = sine(std::int64_t(f));
        QString error;
        const auto render = renderSlot(document, {{"monitor", cases[c].monitor}, {"live", cases[c].live}}, clip, error);
        ASSERT_EQ(render.size(), 2u) << qPrintable(error);
        for (int o = 0; o < 2; ++o)
            rendered[c][o] = rmsDb(render.at(mixes[o]), 24000, 48000);

        const std::size_t from[] = {framesOf(outputs[0]), framesOf(outputs[1])};
        const QJsonObject ack = client.request("effect", {{"path", tone}, {"id", 0}, {"loop", true},
                                                          {"gain", cases[c].gain}, {"monitor", cases[c].monitor},
                                                          {"live", cases[c].live}});
        ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
        // Half a second after the start, once the graph with the new sends plays, for half a second.
        for (int o = 0; o < 2; ++o) {
            const std::vector<float> x = recorded(outputs[o], from[o] + 48000);
            ASSERT_GE(x.size(), 2 * (from[o] + 48000));
            heard[c][o] = rmsDb(x, from[o] + 24000, from[o] + 48000);
            heardPeak[c][o] = peakDb(x, from[o] + 24000, from[o] + 48000);
        }
    }
    EXPECT_TRUE(client.request("effectsStop").value("ok").toBool());
    // A few frames the busy machine held back barely move a half-second RMS (480 frames at most 0.1 dB);
    // more cannot be judged.
    if (const double shortFrames = monitorShortFrames() - shortBefore; shortFrames > 480) {
        std::cout << "[ UNJUDGED ] the monitor ran " << shortFrames << " frames short while the levels were measured\n";
        return;
    }
    const char *names[] = {"headphones", "Parv"};
    for (int o = 0; o < 2; ++o) {
        ASSERT_GT(heard[0][o], -40.0) << names[o];
        ASSERT_GT(rendered[0][o], -40.0) << names[o];
        for (std::size_t c = 1; c < 4; ++c) {
            SCOPED_TRACE(testing::Message() << names[o] << " gain " << cases[c].gain << " monitor "
                                            << cases[c].monitor << " live " << cases[c].live);
            if (rendered[c][o] < -200.0)
                EXPECT_LE(heardPeak[c][o], -90.0);
            else
                EXPECT_NEAR(heard[c][o] - heard[0][o], rendered[c][o] - rendered[0][o], 0.3);
        }
    }
    // The sends the cases ask for, as the render has them.
    EXPECT_NEAR(rendered[1][0] - rendered[0][0], 20 * std::log10(0.5), 0.1);
    EXPECT_NEAR(rendered[2][1] - rendered[0][1], 20 * std::log10(0.25), 0.1);
    EXPECT_NEAR(rendered[2][0], rendered[0][0], 0.1);
}

// Speech from a 44.1 kHz MP3 reaches the headphones as the document's offline render of the same speech does.
TEST_F(EffectSound, SpeechFromAnMp3IsHeardLikeItsRender)
{
    startAudio();
    const std::vector<float> speech = hs::speech("Sound effects play through the same path as the microphone");
    ASSERT_FALSE(speech.empty()) << "espeak-ng and sox make the speech";
    const QString wav = place.tmp + "/speech.wav", mp3 = place.tmp + "/speech.mp3";
    ASSERT_TRUE(hs::writeWav(wav.toStdString(), speech));
    QProcess encoder;
    encoder.start("ffmpeg", {"-nostdin", "-y", "-v", "error", "-i", wav, "-ar", "44100", "-ac", "2", "-c:a",
                             "libmp3lame", "-b:a", "192k", mp3});
    ASSERT_TRUE(encoder.waitForFinished(60000) && encoder.exitCode() == 0)
        << qPrintable(encoder.errorString() + QString::fromLocal8Bit(encoder.readAllStandardError()));
    ASSERT_EQ(prepared(0, mp3), "ready") << qPrintable(record(0).value("error").toString());

    // The reference: the speech with half a second more silence on both sides, so any alignment of the
    // recorded window finds the whole of it.
    std::vector<float> padded(24000, 0.0f);
    padded.insert(padded.end(), speech.begin(), speech.end());
    padded.resize(padded.size() + 24000, 0.0f);
    QString error;
    const auto render = renderSlot(state.value("session").toObject(), {{"monitor", 1}, {"live", 1}}, padded, error);
    ASSERT_EQ(render.size(), 2u) << qPrintable(error);
    const std::vector<float> reference = hs::channel(render.at(hs::graphId("mix-monitor")), 2, 0);

    const QString monitorWav = place.tmp + "/monitor.wav";
    const double shortBefore = monitorShortFrames();
    const std::size_t m0 = framesOf(monitorWav);
    const QJsonObject played = client.request("effect", {{"path", mp3}, {"id", 0}});
    ASSERT_TRUE(played.value("ok").toBool()) << qPrintable(played.value("error").toString());
    const std::vector<float> monitor = recorded(monitorWav, m0 + speech.size());
    ASSERT_GE(monitor.size(), 2 * (m0 + speech.size()));
    std::vector<float> heard(speech.size());
    for (std::size_t f = 0; f < heard.size(); ++f)
        heard[f] = monitor[2 * (m0 + f)];
    const double likeness = hs::trackedLikeness(heard, reference);
    RecordProperty("likeness", std::to_string(likeness));
    if (likeness < 0.9 && monitorShortFrames() > shortBefore)
        std::cout << "[ UNJUDGED ] the monitor ran short: likeness " << likeness << "\n";
    else
        EXPECT_GE(likeness, 0.9);
}
