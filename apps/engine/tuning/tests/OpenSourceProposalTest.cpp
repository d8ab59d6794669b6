// The open-source chain path: its pure steps (silence threshold, boost, EQ boost, where the dynamics go,
// the acceptance of the final trial), the voice detector's refusal, the room's loudness against libebur128,
// and an empty chain tuned on speech.

#include "tuning/OpenSourceProposal.h"
#include "tuning/ReferenceMatcher.h"
#include "tuning/TuningDomain.h"
#include "tuning/tests/TuningMeasures.h"

#include "session/EqOwnership.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace parv;
using namespace parv::engine::tuning;
using namespace parv::tuningtest;
using parv::engine::buildTuningProposal;
using parv::engine::TuningProposalResult;

namespace {

// Reduces a chain to its effect types in order, so that placement can be compared as a plain list.
QStringList kinds(const QJsonArray &chain)
{
    QStringList out;
    for (const QJsonValue &e : chain)
        out << e.toObject().value("type").toString();
    return out;
}

// An empty array means either that the channel has no effects or that the document has no
// channel-mic.
QJsonArray micChain(const QJsonObject &doc)
{
    for (const QJsonValue &c : doc.value("channels").toArray())
        if (c.toObject().value("id") == "channel-mic")
            return c.toObject().value("effects").toArray();
    return {};
}

// The expected silence threshold is the room's loudness plus 6 dB, held between -84 and -36: -60
// gives -54, -42 gives exactly -36, and -30 would give -24 but stays at -36. A silent room of
// minus infinity lands on the floor. The boost never exceeds 6 dB in these rows. In the third, a
// peak of -10 dB with 2 dB of EQ boost reaches -8, and the 5 dB allowed bring it to -3. A loud
// room or a peak at -1 dB leaves no boost.
TEST(OpenSourceProposal, RoomAndBoost)
{
    struct Row {
        double lufs, peakDb, eqBoost;
        double silence, boost;
    } rows[] = {
        {-30.0, -20.0, 0.0, -36.0, 0.0},
        {-60.0, -20.0, 0.0, -54.0, 6.0},
        {-60.0, -10.0, 2.0, -54.0, 5.0},
        {-42.0, -20.0, 0.0, -36.0, 6.0},
        {-HUGE_VAL, -20.0, 0.0, -84.0, 6.0},
        {-100.0, -1.0, 0.0, -84.0, 0.0},
    };
    for (const Row &row : rows) {
        EXPECT_DOUBLE_EQ(silenceThreshold(row.lufs), row.silence) << row.lufs;
        EXPECT_DOUBLE_EQ(maximumBoost(row.lufs, row.peakDb, row.eqBoost), row.boost) << row.lufs;
    }
}

// The limit is counted in frames, not in the rounded seconds of the message: 23,999 frames print
// as 0.5 s and are still refused, while 24,000 pass. A null string means there is enough voice.
TEST(OpenSourceProposal, HalfASecondOfVoiceIsEnough)
{
    EXPECT_EQ(tooLittleVoice(23999), "有效人声不足：仅识别到 0.5 秒人声；请在提示后按平时音量说话或唱歌，再重新分析。");
    EXPECT_EQ(tooLittleVoice(0), "有效人声不足：仅识别到 0.0 秒人声；请在提示后按平时音量说话或唱歌，再重新分析。");
    EXPECT_TRUE(tooLittleVoice(24000).isNull());
}

// The automatic gain accepts a narrower range than silenceThreshold produces, so its value is
// clamped once more to -72 through -24. The -84 of a silent room therefore becomes -72.
TEST(OpenSourceProposal, AutogainSilenceStaysInItsRange)
{
    EXPECT_EQ(autogainSilence(-84.0), -72.0);
    EXPECT_EQ(autogainSilence(-54.0), -54.0);
    EXPECT_EQ(autogainSilence(-36.0), -36.0);
    EXPECT_EQ(autogainSilence(-10.0), -24.0);
}

// Band gains are linear factors: 2.0 is about 6.02 dB, and the cut of 0.5 must not cancel it. The
// same bands count as nothing when the factory owns the equalizer or when it carries no ownership.
TEST(OpenSourceProposal, EqBoostCountsOnlySmartTunedBoosts)
{
    QJsonObject eq = effect("eq", "oss.equalizer", {{"g_0", 2.0}, {"g_1", 0.5}, {"g_2", 1.0}});
    const QJsonObject owned = engine::ownTuningEq(eq, "smartTuning", false);
    const QJsonObject factory = engine::ownTuningEq(eq, "factory", false);
    EXPECT_NEAR(eqBoost({owned}), 20.0 * std::log10(2.0), 1e-9);
    EXPECT_EQ(eqBoost({factory}), 0.0);
    EXPECT_EQ(eqBoost({eq}), 0.0);
}

// placeDynamics edits the chain in place and returns the compressor's index in the edited chain.
// Missing stages are created, the gain ends up ahead of the compressor, and both go before a
// limiter.
TEST(OpenSourceProposal, WhereTheDynamicsGo)
{
    QJsonObject lateGain = effect("ag2", "oss.autogain", {{"max_amp", 10}});
    QJsonObject lockedGain = effect("ag", "oss.autogain", {{"max_amp", 1.5}});
    lockedGain.insert("lockedParameterIds", QJsonArray{"max_amp"});
    struct Row {
        const char *name;
        QJsonArray chain;
        QStringList kinds;
        // Index after placement. With two denoisers in front, the gain takes index 2 and the
        // compressor index 3. In the last row a compressor that was first moves to 1, because the
        // gain now precedes it.
        qsizetype compressor;
    } rows[] = {
        {"empty", {}, {"oss.autogain", "oss.compressor"}, 1},
        {"denoisers then a limiter", {effect("n1", "oss.denoise"), effect("n2", "oss.denoise"), effect("l", "oss.limiter")},
         {"oss.denoise", "oss.denoise", "oss.autogain", "oss.compressor", "oss.limiter"}, 3},
        {"gain after the compressor", {effect("ag1", "oss.autogain"), effect("c", "oss.compressor"), lateGain},
         {"oss.autogain", "oss.compressor", "oss.autogain"}, 1},
        {"a gain after the compressor alone", {effect("c", "oss.compressor"), lateGain},
         {"oss.autogain", "oss.compressor"}, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QJsonArray working = row.chain;
        const qsizetype c = placeDynamics(working, 4.0, -50.0, 7);
        EXPECT_EQ(kinds(working), row.kinds);
        EXPECT_EQ(c, row.compressor);
    }
    // The last argument, 7, becomes part of the ids of created effects, and the second argument
    // becomes max_amp.
    QJsonArray empty;
    placeDynamics(empty, 4.0, -50.0, 7);
    EXPECT_EQ(empty.at(0).toObject().value("id").toString(), "tune-7-autogain");
    EXPECT_EQ(empty.at(1).toObject().value("id").toString(), "tune-7-compressor");
    const QJsonObject g = empty.at(0).toObject().value("parameters").toObject();
    EXPECT_EQ(g.value("max_amp").toDouble(), 4.0);
    EXPECT_EQ(g.value("level").toDouble(), -23.0);
    EXPECT_EQ(g.value("max_on"), QJsonValue(true));
    EXPECT_EQ(empty.at(1).toObject().value("parameters").toObject().value("cr").toDouble(), 2.5);

    // Two gain stages: the last one's parameters change; a locked "max_amp" keeps its value.
    QJsonArray two{effect("ag1", "oss.autogain"), lockedGain};
    // The boost passed here is 0, so a max_amp that is still 1.5 can only come from the lock. The
    // silence value beside it is not locked and does follow the argument.
    placeDynamics(two, 0.0, -36.0, 7);
    const QJsonObject last = two.at(1).toObject().value("parameters").toObject();
    EXPECT_EQ(last.value("max_amp").toDouble(), 1.5);
    EXPECT_EQ(last.value("silence").toDouble(), -36.0);
    EXPECT_EQ(last.value("max_on"), QJsonValue(true));
    EXPECT_EQ(two.at(0).toObject(), effect("ag1", "oss.autogain"));
}

// The first argument must lie within 0.35 of 3, on either side, and the second may reach 9 but not
// pass it. 9.01 refuses a trial whose first figure is exactly 3.
TEST(OpenSourceProposal, FinalTrialAcceptance)
{
    EXPECT_TRUE(acceptedReduction(3.34f, 5.0f));
    EXPECT_TRUE(acceptedReduction(3.35f, 5.0f)); // 3.35f - 3 is 0.3499999 in single precision
    EXPECT_FALSE(acceptedReduction(3.36f, 5.0f));
    EXPECT_TRUE(acceptedReduction(2.66f, 9.0f));
    EXPECT_FALSE(acceptedReduction(3.0f, 9.01f));
}

// JSON has no NaN or infinity, so those points become null instead of being dropped. Dropping them
// would shift the later points, and the curves are read side by side by index. An empty row stays
// as an empty array for the same reason.
TEST(OpenSourceProposal, ProfileCurvesKeepRowsAndNullTheNonFinite)
{
    const QJsonArray curves = profileCurves({{1.0f, std::nanf(""), -HUGE_VALF}, {}});
    ASSERT_EQ(curves.size(), 2);
    EXPECT_EQ(curves.at(0).toArray(), (QJsonArray{1.0, QJsonValue(), QJsonValue()}));
    EXPECT_TRUE(curves.at(1).toArray().isEmpty());
    EXPECT_TRUE(profileCurves({}).isEmpty());
}

// Collecting takes the matcher out of the chain and returns both parts. Two matchers are refused,
// since neither can be preferred, and a single locked parameter is enough to refuse the one there
// is.
TEST(OpenSourceProposal, MatcherCollection)
{
    QJsonObject locked = effect("m", "oss.matcher");
    locked.insert("lockedParameterIds", QJsonArray{"blend"});
    MatcherCollection out;
    QString error;
    EXPECT_FALSE(collectMatcher({effect("m1", "oss.matcher"), effect("g", "oss.autogain"), effect("m2", "oss.matcher")}, out, error));
    EXPECT_EQ(error, "当前通道有多个参考匹配器，请先保留一个再分析");
    EXPECT_FALSE(collectMatcher({locked}, out, error));
    EXPECT_EQ(error, "参考匹配器的参数已锁定，保持现有结果；解除锁定后可重新分析");
    ASSERT_TRUE(collectMatcher({effect("g", "oss.autogain"), effect("m1", "oss.matcher")}, out, error));
    EXPECT_EQ(out.matcher.value("id").toString(), "m1");
    EXPECT_EQ(kinds(out.chain), QStringList{"oss.autogain"});
}

TEST(OpenSourceProposal, NoiseBurstsAreNoVoice)
{
    // Bursts of pink noise where the voice should be (0.1 s in every 0.5 s): loud enough for the analyser,
    // not speech.
    const std::vector<float> bursts = pinkNoise(kVoice, -20.0);
    // The period is 24,000 frames with 4,800 of them sounding, so a fifth of the voice part
    // carries noise.
    std::vector<float> voice(kVoice, 0.0f);
    for (std::size_t i = 0; i < kVoice; ++i)
        voice[i] = (i % 24000) < 4800 ? bursts[i] : 0.0f;
    const std::vector<float> x = stereo(pinkNoise(kTake, -60.0), voice);
    const SmartTuning t = analysed(x);
    // The analysis itself must accept the take. Otherwise the refusal below could come from there
    // and would say nothing about the voice detector.
    ASSERT_TRUE(t.result().ok) << t.result().outcome;
    const TuningProposalResult r = buildTuningProposal(document({}), "channel-mic", "source-mic", 7, t, nullptr, {});
    EXPECT_FALSE(r.ok);
    // The start and the end of the message are checked apart because the detector may take a
    // little of the noise for voice, and the exact tenth is not fixed. The leading 0 still keeps
    // it under one second.
    EXPECT_TRUE(r.error.startsWith("有效人声不足：仅识别到 0.")) << r.error.toStdString();
    EXPECT_TRUE(r.error.endsWith(" 秒人声；请在提示后按平时音量说话或唱歌，再重新分析。")) << r.error.toStdString();
}

TEST(OpenSourceProposal, EmptyChainOnSpeech)
{
    const std::vector<float> &x = take("en-us+m3");
    ASSERT_FALSE(x.empty()) << "espeak-ng and sox are needed";
    const SmartTuning t = analysed(x);
    const TuningProposalResult r = buildTuningProposal(document({}), "channel-mic", "source-mic", 7, t, nullptr, {});
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    const QJsonArray chain = micChain(r.document);
    const QStringList k = kinds(chain);
    // Only the two ends of the chain are fixed here, as an equalizer may stand between the gain
    // and the compressor.
    ASSERT_GE(k.size(), 2);
    EXPECT_EQ(k.front(), "oss.autogain");
    EXPECT_EQ(k.back(), "oss.compressor");
    EXPECT_EQ(chain.first().toObject().value("id").toString(), "tune-7-autogain");
    EXPECT_EQ(chain.last().toObject().value("id").toString(), "tune-7-compressor");
    const QJsonObject calibration = r.status.value("calibration").toObject();
    EXPECT_EQ(calibration.size(), 9);
    EXPECT_EQ(r.status.size(), 9);
    // No reference file was passed, so the matcher report is empty.
    EXPECT_EQ(r.status.value("matcher").toObject(), QJsonObject{});

    // The room's loudness is libebur128's momentary loudness at frame 96,000.
    ebur128_state *st = ebur128_init(2, 48000, EBUR128_MODE_M);
    // Momentary loudness covers the last 400 ms fed in. Feeding exactly the room's frames makes
    // the window end where the voice begins.
    ebur128_add_frames_float(st, t.capture->samples.data(), kRoom);
    double momentary = 0.0;
    ebur128_loudness_momentary(st, &momentary);
    ebur128_destroy(&st);
    EXPECT_NEAR(calibration.value("environmentLufs").toDouble(), momentary, 0.05);

    // The search may end without an accepted threshold, and then there is no reduction to hold it
    // to. When it does succeed, the compressor of the finished document is measured again and must
    // meet the 3 dB goal within the same 0.35 that acceptedReduction allows.
    if (calibration.value("compressionTuned").toBool()) {
        engine::tuning::Reduction reduction;
        ASSERT_TRUE(reductionOf(r.document, "tune-7-compressor", *t.capture, reduction));
        EXPECT_NEAR(reduction.p90(), 3.0f, 0.35f);
    }
    std::printf("[ measured ] room %.2f LUFS (libebur128 %.2f), compressor tuned %d at %.2f dB, p90 %.3f dB, "
                "boost %.2f dB\n",
                calibration.value("environmentLufs").toDouble(), momentary,
                int(calibration.value("compressionTuned").toBool()), calibration.value("thresholdDb").toDouble(),
                calibration.value("measuredReductionDb").toDouble(),
                calibration.value("maximumAutomaticBoostDb").toDouble());
}

} // namespace

namespace {

// The take's voice scaled to peak at peakDb (the room stays), re-analysed.
std::vector<float> voicePeakingAt(const std::vector<float> &x, double peakDb)
{
    std::vector<float> y = x;
    // The added 12 assumes that the take's voice peaks at -12 dBFS. A request for -18 therefore
    // gives -6 dB, a factor of about 0.5, and one for -9 gives +3 dB, about 1.41.
    const float gain = float(std::pow(10.0, (peakDb + 12.0) / 20.0));
    // Samples are interleaved, so the voice starts at index 2 * kRoom; everything before it is
    // left untouched.
    for (std::size_t i = 2 * kRoom; i < y.size(); ++i)
        y[i] *= gain;
    return y;
}

// Gives the same document with another boost limit, so two renders can differ in that one setting.
// Objects taken from a QJsonArray are copies, hence the write back at each level.
QJsonObject withAutogain(const QJsonObject &doc, double maxAmp)
{
    QJsonArray chain = micChain(doc);
    for (qsizetype i = 0; i < chain.size(); ++i) {
        QJsonObject e = chain.at(i).toObject();
        if (e.value("type") != "oss.autogain")
            continue;
        QJsonObject p = e.value("parameters").toObject();
        p.insert("max_amp", maxAmp);
        e.insert("parameters", p);
        chain.replace(i, e);
    }
    return setChain(doc, "channel-mic", chain);
}

TEST(OpenSourceProposal, EmptyChainKeepsPeaksDownAndTheRoomUnboosted)
{
    const std::vector<float> &x = take("en-us+m3");
    ASSERT_FALSE(x.empty()) << "espeak-ng and sox are needed";
    for (double peakDb : {-18.0, -9.0}) {
        SCOPED_TRACE(peakDb);
        const SmartTuning t = analysed(voicePeakingAt(x, peakDb));
        ASSERT_TRUE(t.result().ok);
        const TuningProposalResult r = buildTuningProposal(document({}), "channel-mic", "source-mic", 7, t, nullptr, {});
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        const std::vector<float> out = chainOutput(r.document, *t.capture);
        // A limit of 0 dB forbids boost, which makes this render the baseline for the room's
        // level.
        const std::vector<float> still = chainOutput(withAutogain(r.document, 0.0), *t.capture);
        ASSERT_FALSE(out.empty() || still.empty());
        const double truePeak = loudness(out.data(), kTake).truePeakDb;
        EXPECT_LE(truePeak, -2.0);
        const double room = loudness(out.data(), kRoom).integrated, roomStill = loudness(still.data(), kRoom).integrated;
        // The room at -60 dBFS stays above the measurement's -70 LUFS gate, boosted or not.
        ASSERT_TRUE(std::isfinite(room) && std::isfinite(roomStill)) << room << " " << roomStill;
        // The two documents differ only in max_amp, so a larger gap here would mean that the
        // automatic gain lifts the room's noise along with the voice.
        EXPECT_NEAR(room, roomStill, 0.5);
        std::printf("[ measured ] voice peaking at %.0f dBFS: true peak %.2f dBTP, room %.2f vs %.2f LUFS without "
                    "boost\n",
                    peakDb, truePeak, room, roomStill);
    }
}

// Third-octave levels (dB) from 100 Hz to 10 kHz over the voice part, their mean removed.
std::vector<double> spectralShape(const std::vector<float> &y)
{
    std::vector<double> shape;
    // The centres are 100 * 2^(k/3), which gives 20 bands; the last is near 8,063 Hz because the
    // next, near 10,159, is past the limit. Each band reaches a sixth of an octave to either side,
    // so neighbours meet without overlapping. The tiny 1e-20 keeps an empty band finite, at -200
    // dB.
    for (double centre = 100.0; centre <= 10000.0; centre *= std::pow(2.0, 1.0 / 3.0))
        shape.push_back(10.0 * std::log10(bandPower(y, kRoom, kTake, centre / std::pow(2.0, 1.0 / 6.0),
                                                    centre * std::pow(2.0, 1.0 / 6.0)) + 1e-20));
    // Without its mean the shape no longer depends on overall level, so a louder or quieter voice
    // with the same tone compares as equal.
    double mean = 0.0;
    for (double v : shape)
        mean += v / double(shape.size());
    for (double &v : shape)
        v -= mean;
    return shape;
}

// Root mean square difference in dB across the bands. Both shapes must have the same length and at
// least one band, which holds for results of spectralShape.
double distance(const std::vector<double> &a, const std::vector<double> &b)
{
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
        sum += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(sum / double(a.size()));
}

TEST(OpenSourceProposal, ReferenceMatcherBringsTheVoiceTowardsTheReference)
{
    const std::vector<float> &x = take("en-us+m3");
    const std::vector<float> &reference = take("en+f3");
    ASSERT_FALSE(x.empty() || reference.empty()) << "espeak-ng and sox are needed";
    namespace fs = std::filesystem;
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    const fs::path dir = fs::temp_directory_path() / ("parv-tuning-reference-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        std::ofstream raw(dir / "r.f32", std::ios::binary);
        // Only the voice part is written, as the room in front of it would colour the learned
        // reference. The size is in bytes: 4 per float, 2 channels, kVoice frames. The enclosing
        // scope closes the stream so that sox reads a complete file.
        raw.write(reinterpret_cast<const char *>(reference.data() + 2 * kRoom), std::streamsize(4 * 2 * kVoice));
    }
    const std::string wav = (dir / "reference.wav").string();
    ASSERT_EQ(std::system(("sox -t f32 -r 48000 -c 2 '" + (dir / "r.f32").string() + "' '" + wav + "'").c_str()), 0);

    const SmartTuning t = analysed(x);
    // A blend of 30 differs from the 50 of a newly learned matcher, so the check further down can
    // tell a kept setting from a replaced one.
    QJsonObject collected = effect("m1", "oss.matcher", {{"blend", 30}});
    struct Row {
        const char *name;
        QJsonArray chain;
        QString id;
        bool added;
    } rows[] = {{"a new matcher", {}, "tune-7-matcher", true}, {"the chain's matcher", {collected}, "m1", false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const TuningProposalResult r =
            buildTuningProposal(document(row.chain), "channel-mic", "source-mic", 7, t, nullptr, QString::fromStdString(wav));
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        const QJsonObject report = r.status.value("matcher").toObject();
        EXPECT_EQ(report.value("effectId").toString(), row.id);
        EXPECT_EQ(report.value("ready"), QJsonValue(true));
        // Compared as a JSON value on purpose: a missing key would also turn into false through
        // toBool, but it does not equal a stored false.
        EXPECT_EQ(report.value("enabled"), QJsonValue(false));
        EXPECT_EQ(report.value("sampleRate").toInt(), 48000);
        // The learned profiles: frequency, the voice's level and the reference's, each against its mean.
        const QJsonArray curves = report.value("profileCurves").toArray();
        ASSERT_EQ(curves.size(), 3);
        for (const QJsonValue &row : curves)
            EXPECT_EQ(row.toArray().size(), 640);
        const QJsonArray hz = curves.at(0).toArray(), voice = curves.at(1).toArray(), ref = curves.at(2).toArray();
        EXPECT_NEAR(hz.first().toDouble(), 10.0, 1e-3);
        EXPECT_NEAR(hz.last().toDouble(), 24000.0, 1.0);
        for (qsizetype i = 0; i < hz.size(); ++i)
            if (hz.at(i).toDouble() >= 100.0 && hz.at(i).toDouble() <= 10000.0)
                EXPECT_TRUE(voice.at(i).isDouble() && ref.at(i).isDouble()) << hz.at(i).toDouble() << " Hz";
        // They differ as the two voices do, third octave by third octave.
        std::vector<double> learned;
        // Uses the same centres and band edges as spectralShape, so learned[i] and the measured
        // shapes describe the same third octave. A band holding no points counts as 0.
        for (double centre = 100.0; centre <= 10000.0; centre *= std::pow(2.0, 1.0 / 3.0)) {
            double sum = 0.0;
            int count = 0;
            for (qsizetype i = 0; i < hz.size(); ++i) {
                const double f = hz.at(i).toDouble();
                if (f >= centre / std::pow(2.0, 1.0 / 6.0) && f < centre * std::pow(2.0, 1.0 / 6.0)) {
                    sum += ref.at(i).toDouble() - voice.at(i).toDouble();
                    ++count;
                }
            }
            learned.push_back(count ? sum / count : 0.0);
        }
        const std::vector<double> voiceShape = spectralShape(x), refShape = spectralShape(reference);
        double sxy = 0.0, sxx = 0.0, syy = 0.0, mx = 0.0, my = 0.0;
        // Computes the correlation between the learned differences and those measured on the two
        // takes. Subtracting the means and dividing by the spreads removes any constant offset and
        // any scale, so 0.9 judges the form of the curve and not its size.
        for (std::size_t i = 0; i < learned.size(); ++i) {
            mx += learned[i] / double(learned.size());
            my += (refShape[i] - voiceShape[i]) / double(learned.size());
        }
        for (std::size_t i = 0; i < learned.size(); ++i) {
            const double a = learned[i] - mx, b = refShape[i] - voiceShape[i] - my;
            sxy += a * b;
            sxx += a * a;
            syy += b * b;
        }
        EXPECT_GE(sxy / std::sqrt(sxx * syy), 0.9);
        const QJsonObject matcher = parv::engine::tuning::find(micChain(r.document), row.id);
        EXPECT_EQ(matcher.value("enabled"), QJsonValue(false));
        // The learned result travels in nativeState, which is why a copy of this effect can be
        // used on its own further down.
        EXPECT_FALSE(matcher.value("nativeState").toString().isEmpty());
        bool listed = false;
        for (const QJsonValue &change : r.status.value("parameterChanges").toArray())
            if (change.toObject().value("effectId").toString() == row.id) {
                listed = true;
                EXPECT_EQ(change.toObject().value("added").toBool(), row.added);
            }
        EXPECT_TRUE(listed);
        if (!row.added)
            EXPECT_EQ(matcher.value("parameters").toObject().value("blend").toDouble(), 30.0);
        // The rest concerns the newly added matcher alone; the existing one has been checked for
        // its kept id and blend.
        if (!row.added)
            continue;

        // Switched on as the user would: the smart EQ pauses, and the voice moves towards the reference.
        engine::SessionModel model;
        QString error;
        ASSERT_TRUE(model.load(r.document, error)) << error.toStdString();
        // Enabling goes through the session model rather than by editing the JSON, because it is
        // the model's update that pauses the smart EQ checked next.
        ASSERT_TRUE(model.apply("effect.update",
                                QJsonObject{{"ownerType", "channel"}, {"ownerId", "channel-mic"}, {"id", row.id},
                                            {"patch", QJsonObject{{"enabled", true}}}},
                                error))
            << error.toStdString();
        const QJsonObject eq = find(micChain(model.document()), "tune-7-lsp-eq");
        EXPECT_EQ(eq.value("enabled"), QJsonValue(false));
        EXPECT_EQ(eq.value("eqOwnership").toObject().value("pausedByMatcher"), QJsonValue(true));
        const std::vector<float> matched = chainOutput(model.document(), *t.capture);
        ASSERT_FALSE(matched.empty());
        const std::vector<double> source = spectralShape(x), target = spectralShape(reference);
        const double before = distance(source, target), after = distance(spectralShape(matched), target);
        EXPECT_LT(after, before);
        // The learned matcher goes half way ("blend" 50) over differences limited to 6 dB a band: that rule
        // applied exactly to each third octave (the bound printed) shrinks the distance by little more than
        // a quarter on these voices, and the matcher's smoothing of its curve over a third of an octave gives
        // up some of it. The same learned matcher taking all of each difference goes well past a quarter.
        std::vector<double> ruled = source;
        // Applies the rule to each band: a difference of 10 dB is limited to 6 and moves the voice
        // by 3, while one of -4 dB moves it by -2. The result is used only for the printed bound.
        for (std::size_t i = 0; i < ruled.size(); ++i)
            ruled[i] += 0.5 * std::clamp(target[i] - source[i], -6.0, 6.0);
        QJsonObject whole = matcher;
        QJsonObject p = whole.value("parameters").toObject();
        p.insert("blend", 100);
        p.insert("limit", false);
        whole.insert("parameters", p);
        whole.insert("enabled", true);
        // The matcher stands alone in this chain, so neither the gain nor the compressor can add
        // to or hide its effect on the spectrum.
        const std::vector<float> fully = chainOutput(setChain(r.document, "channel-mic", {whole}), *t.capture);
        ASSERT_FALSE(fully.empty());
        const double full = distance(spectralShape(fully), target);
        EXPECT_LE(full, 0.75 * before);
        std::printf("[ measured ] third-octave distance to the reference %.2f dB -> %.2f dB (shrinks %.0f %%; the "
                    "learned rule's bound %.0f %%; the learned matcher alone at full blend without limits %.0f %%)\n",
                    before, after, 100.0 * (1.0 - after / before), 100.0 * (1.0 - distance(ruled, target) / before),
                    100.0 * (1.0 - full / before));
    }

    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The flag is set from another thread, as a cancelling caller would, but joined before the
    // call so that the outcome does not depend on timing.
    std::thread setter([flag] { flag->store(true); });
    setter.join();
    const TuningProposalResult cancelled =
        buildTuningProposal(document({}), "channel-mic", "source-mic", 7, t, flag, QString::fromStdString(wav));
    EXPECT_EQ(cancelled.error, "分析已取消");
    fs::remove_all(dir);
}

} // namespace

namespace {

// A compressor with ratio 1 reduces nothing at any threshold, so there is nothing to search for.
// The proposal must still succeed, with the calibration marked as not tuned and its figures at 0.
TEST(OpenSourceProposal, CalibrationOfUnsearchedCompressorsAndSilentRooms)
{
    const std::vector<float> &x = take("en-us+m3");
    ASSERT_FALSE(x.empty()) << "espeak-ng and sox are needed";
    // The same voice over digital silence: no room loudness to report.
    std::vector<float> silentRoom = x;
    // Only the room is zeroed. Its loudness becomes minus infinity, which the calibration reports
    // as null, while the voice remains loud enough for the analysis to pass.
    std::fill(silentRoom.begin(), silentRoom.begin() + 2 * kRoom, 0.0f);
    struct Row {
        const char *name;
        std::vector<float> take;
        QJsonArray chain;
        bool lufsNull;
    } rows[] = {
        {"a compressor with ratio 1", x, {effect("c", "oss.compressor", {{"cr", 1}})}, false},
        {"a silent room", silentRoom, {effect("c", "oss.compressor", {{"cr", 1}})}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const SmartTuning t = analysed(row.take);
        ASSERT_TRUE(t.result().ok) << t.result().outcome;
        const TuningProposalResult r = buildTuningProposal(document(row.chain), "channel-mic", "source-mic", 7, t, nullptr, {});
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        const QJsonObject calibration = r.status.value("calibration").toObject();
        EXPECT_EQ(calibration.value("compressionTuned"), QJsonValue(false));
        EXPECT_EQ(calibration.value("thresholdDb").toDouble(), 0.0);
        EXPECT_EQ(calibration.value("measuredReductionDb").toDouble(), 0.0);
        EXPECT_EQ(calibration.value("environmentLufs").isNull(), row.lufsNull);
        EXPECT_EQ(calibration.value("implementation").toString(), "LSP 1.2.35 production NativeModule");
        if (row.lufsNull) {
            // The row's chain held only a compressor, so this gain is one the proposal created,
            // and it shows the clamped silence value in a full run.
            const QJsonObject gain = find(micChain(r.document), "tune-7-autogain");
            // -84 lies below the automatic gain's range: it takes the range's floor, and the document loads.
            EXPECT_EQ(gain.value("parameters").toObject().value("silence").toDouble(), -72.0);
        }
    }
}

} // namespace
