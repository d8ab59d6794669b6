// Smart tuning on the running engine, driven as the user interface drives it: the microphone plays 4 s of
// -60 dBFS pink noise and then espeak-ng speech; a take started on the empty microphone chain becomes a
// proposal, which is applied and undone. On a built-in chain (compressor and de-esser), and on the empty chain
// whose proposal is an open-source chain, the monitor compares the committed chain with the proposal at matched
// loudness while "Parv" keeps playing the committed one.

#include "control/tests/EngineProcess.h"
#include "control/tests/sound/SoundEngine.h"
#include "control/tests/SimulatedDefaultMachine.h"
#include "runtime/tests/ClipFiles.h"
#include "tuning/tests/TuningMeasures.h"
#include "tuning/tests/TuningTakes.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QThread>

#include <cmath>
#include <cstdio>
#include <numbers>

#include <gtest/gtest.h>

namespace {

class TuningSound : public parv::enginetest::SoundEngine {
protected:
    TuningSound() { stateWaitMs = 30000; }

    // What a test records and how the microphone speaks (the first `voicePeriod` frames of the take's voice
    // again and again for `voiceFrames`); set in a fixture's constructor.
    bool recordOutputs = false;
    std::size_t voicePeriod = parv::tuningtest::kVoice;
    std::size_t voiceFrames = parv::tuningtest::kVoice;
    QString monitorPath() const { return place.tmp + "/monitor.wav"; }
    QString livePath() const { return place.tmp + "/live.wav"; }

    void SetUp() override
    {
        // 4 s of room, then the voice of a take, then silence.
        const std::vector<float> &take = parv::tuningtest::take("en-us+m3");
        ASSERT_FALSE(take.empty()) << "espeak-ng and sox make the take";
        const std::vector<float> room = parv::tuningtest::pinkNoise(4 * 48000, -60.0);
        ASSERT_FALSE(room.empty());
        const QString wav = place.tmp + "/microphone.wav";
        const auto sample = [&](std::int64_t f) {
            const std::size_t at = std::size_t(f);
            return at < room.size() ? room[at] : take[2 * (parv::tuningtest::kRoom + (at - room.size()) % voicePeriod)];
        };
        ASSERT_TRUE(parv::testing::writeSignal(wav, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1,
                                               std::int64_t(room.size() + voiceFrames), sample));
        // Recorded only where a test measures the outputs: every recording is one more writer on a busy disk.
        machine = parv::enginetest::defaultMachine(
            QJsonObject{{"kind", "wav"}, {"path", wav}, {"loop", false}},
            recordOutputs ? monitorPath() : QString(), recordOutputs ? livePath() : QString());
        // The microphone keeps its 512-frame buffer (as many USB microphones do): the input's safety margin
        // grows with it, so a busy machine breaks fewer takes than at the 128 frames the start asks for.
        {
            QJsonArray devices = machine.value("devices").toArray();
            QJsonObject microphone = devices.at(0).toObject();
            microphone.insert("bufferFrames", 512);
            microphone.insert("bufferFrameRange", QJsonArray{512, 512});
            devices.replace(0, microphone);
            machine.insert("devices", devices);
        }
        launch(machine);
    }

    QJsonObject ok(const char *op, const QJsonObject &args = {})
    {
        const QJsonObject reply = client.request(op, args);
        EXPECT_TRUE(reply.value("ok").toBool()) << op << ": " << qPrintable(reply.value("error").toString());
        return reply;
    }
    QString tuningStatus() const { return state.value("tuning").toObject().value("status").toString(); }

    // How often the audio host has restarted the microphone's reading so far: the producer's catch-ups from a
    // stall, which read every input afresh, and the input's short blocks, in frames. Either counts as a drop
    // of a take, "ready" included.
    double inputRestarts() const
    {
        const QJsonObject io = state.value("audioIo").toObject();
        double restarts = io.value("producerTiming").toObject().value("catchupResets").toDouble();
        for (const QJsonValue &input : io.value("inputs").toArray())
            restarts += input.toObject().value("underrunFrames").toDouble();
        return restarts;
    }
    // The frames the audio has lost so far: the outputs' short callbacks (each output's own count) and the
    // microphone's restarts. A recording that spans a loss holds its gap, not the chain's sound.
    double losses() const
    {
        double lost = inputRestarts();
        for (const QJsonValue &output : state.value("audioIo").toObject().value("outputs").toArray())
            lost += output.toObject().value("outputUnderrunFrames").toDouble();
        return lost;
    }
    // inputRestarts() when the last take became "ready".
    double restartsAtReady = 0.0;

    // Starts audio and a take on the microphone channel; the take's end status ("ready" or "failed").
    QString take()
    {
        const QJsonObject args{{"input", endpoint("inputs", "BuiltInMicrophoneDevice")},
                               {"monitor", endpoint("outputs", "BuiltInHeadphoneOutputDevice")},
                               {"output", endpoint("outputs", "io.parv.live.v1")}};
        ok("set", {{"path", "micMuted"}, {"value", false}});
        ok("set", {{"path", "outputMuted"}, {"value", false}});
        if (!prepareChain())
            return {};
        const QJsonObject ack = startWhenFree(args);
        EXPECT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
        if (!waitForState([](const QJsonObject &s) { return s.value("running").toBool(); }))
            return {};
        // The input settles after the start (its first re-buffers would count as drops of the take).
        followState(1000);
        ok("tuningStart", {{"channelId", "channel-mic"}, {"sourceId", "source-mic"}});
        waitForState([this](const QJsonObject &) { return tuningStatus() == "ready" || tuningStatus() == "failed"; });
        return tuningStatus();
    }

    // How one take ended: "ready"; broken by the starved machine, which the engine's own counters show (the
    // microphone's reading restarted) and the take's failure names with the drop message; or failed otherwise,
    // its failure added. A take is made once: a broken one is judged as such, never made again.
    enum class Take { Ready, Starved, Failed };
    Take judgedTake()
    {
        const QString status = take();
        if (status == "ready") {
            restartsAtReady = inputRestarts();
            return Take::Ready;
        }
        const QString message = state.value("tuning").toObject().value("message").toString();
        if (status == "failed" && inputRestarts() > 0
            && message == QStringLiteral("分析输入出现丢帧或设备重缓冲，本次不生成参数；请待输入稳定后重试。")) {
            std::printf("[ measured ] the take failed with the drop message after %.0f restarts of the microphone's "
                        "reading (catch-ups and short input frames): the machine starved the engine\n",
                        inputRestarts());
            return Take::Starved;
        }
        ADD_FAILURE() << "restarts " << inputRestarts() << ": "
                      << qPrintable(QJsonDocument(state.value("tuning").toObject()).toJson());
        return Take::Failed;
    }

    // The microphone channel's chain, made before audio starts (a fresh engine keeps the saved session);
    // false on a refused edit.
    virtual bool prepareChain() { return true; }

    QJsonObject machine;
};

} // namespace

TEST_F(TuningSound, ATakeOnTheEmptyChainIsProposedAppliedAndUndone)
{
    const Take took = judgedTake();
    ASSERT_NE(took, Take::Failed);
    if (took == Take::Starved)
        return;
    const QJsonObject before = state.value("session").toObject();
    EXPECT_FALSE(state.value("tuning").toObject().value("stale").toBool());

    ok("tuningApply");
    ASSERT_TRUE(waitForState([](const QJsonObject &s) {
        return s.value("tuning").toObject().value("status") == QJsonValue("applied");
    }));
    EXPECT_NE(state.value("session").toObject(), before) << "the proposal is the committed document";
    EXPECT_TRUE(state.value("sessionHistory").toObject().value("canUndo").toBool());

    ok("tuningUndo");
    ASSERT_TRUE(waitForState([&](const QJsonObject &s) {
        return s.value("tuning").toObject().value("status") == QJsonValue("ready")
               && s.value("session").toObject() == before;
    }));
    ok("tuningCancel");
    ASSERT_TRUE(waitForState([](const QJsonObject &s) {
        return s.value("tuning").toObject().value("status") == QJsonValue("idle");
    }));
}

namespace {

namespace tt = parv::tuningtest;

// The period of the microphone's speech, and the measured stretch of each recording: six periods. A 3 s
// window of the comparison holds 27 gating blocks of 400 ms, one every 100 ms; a period of 0.9 s gets each of
// its 9 block starts three times into every window, so each window reads both chains' loudness alike wherever
// it starts (a 3 s period leaves three of its 30 block starts out, which ones depending on the start, and the
// match measured on one window missed the next by up to 0.2 LU).
constexpr std::size_t kPeriod = 43200;
constexpr std::size_t kPass = 6 * kPeriod;

using parv::enginetest::recordedFrames;

// Frames [from, from + frames) of a stereo recording, interleaved; empty while it holds fewer.
std::vector<float> recordedWindow(const QString &path, std::size_t from, std::size_t frames)
{
    SF_INFO info{};
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file)
        return {};
    std::vector<float> x(2 * frames);
    const bool read = info.channels == 2 && sf_seek(file, sf_count_t(from), SEEK_SET) == sf_count_t(from)
                      && sf_readf_float(file, x.data(), sf_count_t(frames)) == sf_count_t(frames);
    sf_close(file);
    return read ? x : std::vector<float>{};
}

// The power spectrum (bins of tt::powerSpectrum) of the left channel of a stretch of whole periods of the
// speech, taken circularly: Hann-windowed blocks every 256 frames around the stretch weigh every frame
// alike, so no sibilant counts less for lying near the stretch's ends.
std::vector<double> circularSpectrum(const std::vector<float> &x)
{
    constexpr std::size_t n = tt::kFftFrames, hop = 256;
    const std::size_t frames = x.size() / 2;
    parv::dsp::ComplexFft fft;
    fft.configure(n);
    std::vector<std::complex<double>> in(n), out(n);
    std::vector<double> power(n / 2, 0.0);
    for (std::size_t at = 0; at < frames; at += hop) {
        for (std::size_t i = 0; i < n; ++i)
            in[i] = double(x[2 * ((at + i) % frames)]) * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / n));
        fft.forward(in.data(), out.data());
        for (std::size_t k = 1; k < n / 2; ++k)
            power[k] += std::norm(out[k]);
    }
    return power;
}

// The band [lowHz, highHz) against 700..1500 Hz in dB over a stretch of whole periods of the speech.
double tiltDb(const std::vector<float> &x, double lowHz, double highHz)
{
    const std::vector<double> p = circularSpectrum(x);
    return 10.0 * std::log10(tt::bandPower(p, lowHz, highHz) / tt::bandPower(p, 700.0, 1500.0));
}

// The microphone channel's chain of `document` rendered offline over the microphone's speech: two periods
// after 2 s of settling, as the monitor hears them before its own stage.
std::vector<float> offlineSpeech(const QJsonObject &document)
{
    const std::vector<float> &take = tt::take("en-us+m3");
    parv::SmartTuning::Capture capture;
    for (std::size_t i = 0; i < tt::kTake; ++i)
        capture.samples[2 * i] = capture.samples[2 * i + 1] = take[2 * (tt::kRoom + i % kPeriod)];
    capture.frames = tt::kTake;
    const std::vector<float> y = tt::chainOutput(document, capture);
    return y.size() == 2 * tt::kTake ? std::vector<float>(y.end() - std::ptrdiff_t(2 * kPass), y.end())
                                     : std::vector<float>{};
}

// The octave bands from 63 Hz to 16 kHz of a stretch of whole periods of the speech, in dB: each band an
// octave-wide band-pass run once over the stretch's last period (the one before its start, the speech being
// periodic) and then measured over the stretch, so that every such stretch gives the same, wherever it starts.
std::vector<double> octaveBandsDb(const std::vector<float> &x)
{
    const std::size_t frames = x.size() / 2;
    std::vector<double> bands;
    for (double centre = 62.5; centre < 17000.0; centre *= 2.0) {
        const double w = 2.0 * std::numbers::pi * centre / 48000.0;
        const double alpha = std::sin(w) * std::sinh(std::log(2.0) / 2.0 * w / std::sin(w));
        const double a0 = 1.0 + alpha, b0 = alpha / a0, a1 = -2.0 * std::cos(w) / a0, a2 = (1.0 - alpha) / a0;
        double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0, energy = 0.0;
        for (std::size_t n = frames - kPeriod; n < 2 * frames; ++n) {
            const double in = x[2 * (n % frames)];
            const double y = b0 * (in - x2) - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = in;
            y2 = y1;
            y1 = y;
            if (n >= frames)
                energy += y * y;
        }
        bands.push_back(10.0 * std::log10(energy + 1e-30));
    }
    return bands;
}

class TuningCompareSound : public TuningSound {
protected:
    TuningCompareSound()
    {
        recordOutputs = true;
        // Speech goes on after the take, for the comparison to match and be heard: its first period over and
        // over, so that every window the comparison measures holds the same speech. On the whole sentence the
        // match measured on one part drifts past the comparison's 0.2 LU check on the next.
        voicePeriod = kPeriod;
        voiceFrames = 167 * kPeriod;
    }

    // The committed chain, made on every engine: a fresh one restores the saved chain upgraded to its
    // open-source modules, which is removed first.
    bool prepareChain() override
    {
        const auto edit = [&](const QJsonObject &args) {
            const QJsonObject ack = client.request("sessionEdit", args);
            if (!ack.value("ok").toBool())
                ADD_FAILURE() << qPrintable(ack.value("error").toString());
            return ack.value("ok").toBool();
        };
        for (const QJsonValue &value : state.value("session").toObject().value("channels").toArray()) {
            if (value.toObject().value("id") != "channel-mic")
                continue;
            for (const QJsonValue &effect : value.toObject().value("effects").toArray())
                if (!edit({{"action", "effect.remove"}, {"ownerType", "channel"}, {"ownerId", "channel-mic"},
                           {"id", effect.toObject().value("id")}}))
                    return false;
        }
        for (const QJsonValue &item : chain)
            if (!edit({{"action", "effect.add"}, {"ownerType", "channel"}, {"ownerId", "channel-mic"}, {"item", item}}))
                return false;
        return true;
    }
    // The microphone's committed chain: built-in effects; empty for the open-source path.
    QJsonArray chain{tt::effect("c", "compressor", {{"thresholdDb", 0}}), tt::effect("d", "deesser")};

    // The comparison's state, its last difference between the matched sides noted.
    QJsonObject comparison()
    {
        const QJsonObject c = state.value("tuning").toObject().value("comparison").toObject();
        if (c.contains("differenceLu"))
            differenceLu = c.value("differenceLu").toDouble();
        return c;
    }
    double differenceLu = 0.0;
    QElapsedTimer readySince;

    // Waits for the comparison to be ready in `mode` (false once it or the take failed, or the time is up).
    bool comparing(const char *mode, int ms)
    {
        waitForState([&](const QJsonObject &) {
            const QJsonObject c = comparison();
            return c.value("status") == "failed" || tuningStatus() == "failed"
                   || (c.value("status") == "ready" && c.value("mode") == mode);
        }, ms);
        return comparison().value("status") == "ready" && comparison().value("mode") == mode;
    }

    // One pass: two whole periods of both recordings, the monitor's and "Parv"'s; `lost` when the audio ran
    // short meanwhile (the engine's own counts), which leaves the recordings unjudged.
    struct Pass {
        std::vector<float> monitor, live;
        bool lost = false;
    };
    struct Heard {
        Pass proposed, original;
    };

    // How a comparison ended: heard whole (each pass recorded); its take cancelled after "ready" because the
    // starved machine restarted the microphone's reading (the engine's counters show it); or failed, its failure
    // added. A comparison is asked once.
    enum class Compared { Heard, TakeBroken, Failed };

    // Whether the take itself was cancelled after it was ready because the microphone's reading restarted
    // (a stalled producer's catch-up or a short input block: a drop of the take): printed.
    bool takeBrokenByInput()
    {
        const QJsonObject t = state.value("tuning").toObject();
        if (t.value("status") != "failed" || !t.value("message").toString().startsWith(QStringLiteral("分析已取消"))
            || inputRestarts() <= restartsAtReady)
            return false;
        std::printf("[ measured ] the ready take was cancelled by a restart of the microphone's reading "
                    "(catch-ups and short input frames %.0f, %.0f when ready)\n",
                    inputRestarts(), restartsAtReady);
        return true;
    }

    // Why the comparison is not where it should be: a broken take, or a failure with what the state shows.
    Compared ended(const QString &what)
    {
        followState(300); // the state as of the end
        if (takeBrokenByInput())
            return Compared::TakeBroken;
        ADD_FAILURE() << qPrintable(what) << ": " << qPrintable(QJsonDocument(comparison()).toJson())
                      << " last difference " << differenceLu << " LU; tuning " << qPrintable(tuningStatus())
                      << "; recovery "
                      << qPrintable(QJsonDocument(state.value("autoRecovery").toObject()).toJson(QJsonDocument::Compact));
        return Compared::Failed;
    }

    // "tuningCompare" with "proposed" to "ready" within 20 s, a pass of each side heard, then "original"; the
    // comparison stays "ready" throughout, for 20 s at least.
    Compared compare(Heard &heard)
    {
        QElapsedTimer clock;
        clock.start();
        if (const QJsonObject ack = client.request("tuningCompare", {{"mode", "proposed"}}); !ack.value("ok").toBool())
            return ended("tuningCompare refused: " + ack.value("error").toString());
        if (!comparing("proposed", 20000))
            return ended("\"proposed\" not ready within 20 s");
        std::printf("[ measured ] \"tuningCompare\" to \"ready\" in %.1f s\n", double(clock.elapsed()) / 1000.0);
        readySince.start();
        heard.proposed = nextPass();
        if (const QJsonObject ack = client.request("tuningCompare", {{"mode", "original"}}); !ack.value("ok").toBool())
            return ended("tuningCompare refused: " + ack.value("error").toString());
        if (!comparing("original", 5000))
            return ended("\"original\" not ready");
        heard.original = nextPass(); // the state as of its end
        // Ready for 20 s from the first "ready" at least, whatever the passes took.
        waitForState([&](const QJsonObject &) {
            return comparison().value("status") != "ready" || readySince.elapsed() >= 20000;
        }, 30000);
        std::printf("[ measured ] the comparison's difference between its matched sides %.3f LU, \"ready\" for %.1f s\n",
                    differenceLu, double(readySince.elapsed()) / 1000.0);
        if (comparison().value("status") != "ready")
            return ended("the comparison left \"ready\"");
        for (const Pass *pass : {&heard.proposed, &heard.original})
            if (!pass->lost && (pass->monitor.empty() || pass->live.empty())) {
                ADD_FAILURE() << "a pass was not recorded";
                return Compared::Failed;
            }
        return Compared::Heard;
    }

    // Two whole periods of both recordings from about now on (a quarter second after the call). Audio that ran
    // short meanwhile marks the pass lost: that is the machine's doing only when the engine's lateness figures
    // show it held the audio threads back, else a failure is added.
    // The take, a pass of "Parv" alone surely past the room noise, and the comparison: false, with any failure
    // added, when nothing more is to be judged (a take or comparison the starved machine broke is judged so).
    bool tookAndCompared(Pass &alone, Heard &heard)
    {
        const Take took = judgedTake();
        if (took != Take::Ready)
            return false;
        if (!waitForState([&](const QJsonObject &) { return recordedFrames(livePath()) >= 5 * 48000; })) {
            ADD_FAILURE() << "\"Parv\" recorded " << recordedFrames(livePath()) << " frames";
            return false;
        }
        alone = nextPass();
        return compare(heard) == Compared::Heard;
    }

    Pass nextPass()
    {
        const double lostBefore = losses();
        const parv::testing::hostsound::Lateness before = lateness();
        const std::size_t monitorFrom = recordedFrames(monitorPath()) + 12000;
        const std::size_t liveFrom = recordedFrames(livePath()) + 12000;
        waitForState([&](const QJsonObject &) {
            comparison();
            return recordedFrames(monitorPath()) >= monitorFrom + kPass && recordedFrames(livePath()) >= liveFrom + kPass;
        }, 30000);
        const parv::testing::hostsound::Lateness after = lateness(); // the counts as of the pass's end
        comparison();
        Pass pass;
        if (losses() != lostBefore) {
            pass.lost = true;
            const QString why = parv::testing::hostsound::heldBack(before, after);
            if (why.isEmpty())
                ADD_FAILURE() << losses() - lostBefore << " frames lost while the machine kept the audio threads on "
                              << "time: " << qPrintable(parv::testing::hostsound::describe(after));
            else
                std::printf("[ measured ] %.0f frames lost during a pass, not judged: %s\n", losses() - lostBefore,
                            qPrintable(why));
            return pass;
        }
        pass.monitor = recordedWindow(monitorPath(), monitorFrom, kPass);
        pass.live = recordedWindow(livePath(), liveFrom, kPass);
        return pass;
    }

    // "Parv": the committed chain throughout, band by band, against the pass before the comparison.
    void expectParvKeptItsChain(const Pass &alone, const Heard &heard)
    {
        if (alone.lost)
            return;
        const std::vector<double> bandsAlone = octaveBandsDb(alone.live);
        for (const Pass *during : {&heard.proposed, &heard.original}) {
            if (during->lost)
                continue;
            const char *side = during == &heard.proposed ? "proposed" : "original";
            const std::vector<double> bands = octaveBandsDb(during->live);
            std::printf("[ measured ] \"Parv\" while the monitor hears \"%s\", per octave from 63 Hz, dB:", side);
            for (std::size_t b = 0; b < bands.size(); ++b) {
                EXPECT_NEAR(bands[b], bandsAlone[b], 0.3) << "octave " << b << " (" << side << ")";
                std::printf(" %+.2f", bands[b] - bandsAlone[b]);
            }
            std::printf("\n");
        }
    }
};

// The proposal's equalizer in the committed document: its low shelf and high shelf gains in dB.
bool proposedShelves(const QJsonObject &document, double &lowDb, double &highDb)
{
    for (const QJsonValue &channel : document.value("channels").toArray()) {
        if (channel.toObject().value("id") != "channel-mic")
            continue;
        for (const QJsonValue &effect : channel.toObject().value("effects").toArray()) {
            const QJsonObject e = effect.toObject();
            if (e.value("type") != "free.equalizer8")
                continue;
            const QJsonArray gains = e.value("parameters").toObject().value("eqDb").toArray();
            lowDb = gains.at(0).toDouble();
            highDb = gains.at(4).toDouble();
            return gains.size() == 8;
        }
    }
    return false;
}

} // namespace

TEST_F(TuningCompareSound, TheMonitorComparesTheProposalAtMatchedLoudnessAndParvKeepsTheCommittedChain)
{
    Pass alone;
    Heard heard;
    if (!tookAndCompared(alone, heard))
        return;
    ok("tuningCompare", {{"mode", "off"}});
    ASSERT_TRUE(waitForState([&](const QJsonObject &) { return comparison().value("mode") == "off"; }));

    // Applied, the proposal is the committed document: its equalizer is what the monitor heard.
    const QJsonObject committed = state.value("session").toObject();
    ok("tuningApply");
    ASSERT_TRUE(waitForState([](const QJsonObject &s) {
        return s.value("tuning").toObject().value("status") == QJsonValue("applied");
    }));
    double lowDb = 0.0, highDb = 0.0;
    ASSERT_TRUE(proposedShelves(state.value("session").toObject(), lowDb, highDb))
        << qPrintable(QJsonDocument(state.value("session").toObject()).toJson());

    // The monitor: the two sides at one loudness, apart in balance by the proposed shelves.
    if (!heard.proposed.lost && !heard.original.lost) {
        const std::vector<float> &proposed = heard.proposed.monitor, &original = heard.original.monitor;
        const double originalLufs = tt::loudness(original.data(), kPass).integrated;
        const double proposedLufs = tt::loudness(proposed.data(), kPass).integrated;
        EXPECT_NEAR(proposedLufs, originalLufs, 0.5);
        // The low band moves by the shelf; the top band further (the proposal's lower threshold takes more from
        // the loud vowels than from the quiet fricatives that carry it): both as the offline render of the two
        // documents over the same speech has them.
        const std::vector<float> before = offlineSpeech(committed);
        const std::vector<float> after = offlineSpeech(state.value("session").toObject());
        ASSERT_FALSE(before.empty());
        ASSERT_FALSE(after.empty());
        const double low = tiltDb(proposed, 20, 120) - tiltDb(original, 20, 120);
        const double high = tiltDb(proposed, 9000, 20000) - tiltDb(original, 9000, 20000);
        const double offlineLow = tiltDb(after, 20, 120) - tiltDb(before, 20, 120);
        const double offlineHigh = tiltDb(after, 9000, 20000) - tiltDb(before, 9000, 20000);
        EXPECT_NEAR(low, lowDb, 0.75);
        EXPECT_NEAR(low, offlineLow, 0.5);
        EXPECT_NEAR(high, offlineHigh, 0.5);
        std::printf("[ measured ] monitor: original %.2f LUFS, proposed %.2f LUFS; low %+.2f dB (shelf %+.2f, "
                    "offline %+.2f), high %+.2f dB (shelf %+.2f, offline %+.2f)\n",
                    originalLufs, proposedLufs, low, lowDb, offlineLow, high, highDb, offlineHigh);
    }

    expectParvKeptItsChain(alone, heard);
}

// The empty chain's proposal is an open-source chain (an automatic gain, an equalizer and a compressor): the
// monitor compares it with the committed chain as it does a built-in one.
class TuningCompareOpenSourceSound : public TuningCompareSound {
protected:
    TuningCompareOpenSourceSound() { chain = {}; }
};

TEST_F(TuningCompareOpenSourceSound, TheMonitorComparesTheOpenSourceProposalAtMatchedLoudness)
{
    Pass alone;
    Heard heard;
    if (!tookAndCompared(alone, heard))
        return;
    if (!heard.proposed.lost && !heard.original.lost) {
        const double originalLufs = tt::loudness(heard.original.monitor.data(), kPass).integrated;
        const double proposedLufs = tt::loudness(heard.proposed.monitor.data(), kPass).integrated;
        EXPECT_NEAR(proposedLufs, originalLufs, 0.5);
        std::printf("[ measured ] monitor: original %.2f LUFS, proposed %.2f LUFS\n", originalLufs, proposedLufs);
    }
    expectParvKeptItsChain(alone, heard);
}
