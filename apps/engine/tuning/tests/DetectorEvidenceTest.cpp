// The de-esser's detector evidence: when it is unavailable and why, what it measures on spoken takes
// (sibilant speech against sustained vowels), its keys, the prefix latency it removes and its refusals.

#include "tuning/DetectorEvidence.h"
#include "tuning/tests/TuningGraphs.h"
#include "tuning/tests/TuningMeasures.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace parv;
using namespace parv::engine::tuning;
using namespace parv::tuningtest;

namespace {

const QString kSource = "source-mic";
const QString kChannel = "channel-mic";
const QString kNoDeesser = "当前链没有独立去齿音模块，未新增检测或处理链。";
const QString kUpstream = "去齿音上游含第三方、未知处理或外部侧链，没有同步检测证据。";
const QString kBypassed = "去齿音模块已旁路，参数保持原值。";

std::shared_ptr<SmartTuning::Capture> captureOf(const std::vector<float> &x)
{
    auto c = std::make_shared<SmartTuning::Capture>();
    std::copy(x.begin(), x.end(), c->samples.data());
    c->frames = x.size() / 2;
    return c;
}

QJsonObject evidence(const QJsonArray &chain, const SmartTuning::Capture &take, QString &error,
                     CancelFlag cancel = nullptr, ScriptedModules *scripted = nullptr)
{
    ScriptedModules own;
    const engine::NativeModuleSources sources = (scripted ? *scripted : own).sources();
    return tuningDetectorEvidence(document(chain), kChannel, kSource, take, cancel, error, &sources);
}

TEST(DetectorEvidence, UnavailableOutcomes)
{
    auto silent = captureOf(std::vector<float>(2 * kTake, 0.0f));
    QJsonObject noEnabled = effect("d", "deesser");
    noEnabled.remove("enabled");
    QJsonObject sidechained = effect("g", "gain");
    QJsonObject p = sidechained.value("parameters").toObject();
    p.insert("sidechainChannelId", "channel-music");
    sidechained.insert("parameters", p);
    QJsonObject disabled = effect("d", "deesser");
    disabled.insert("enabled", false);
    struct Row {
        const char *name;
        QJsonArray chain;
        QString reason;
    } rows[] = {
        {"no de-esser, unsupported effects", {effect("v", "reverb"), effect("c", "compressor")}, kNoDeesser},
        {"vst3 upstream", {effect("g", "gain"), QJsonObject{{"id", "v"}, {"type", "vst3"}}, effect("d", "deesser")}, kUpstream},
        {"oss.compressor upstream", {effect("o", "oss.compressor"), effect("d", "deesser")}, kUpstream},
        {"an outside side-chain upstream", {sidechained, effect("d", "deesser")}, kUpstream},
        {"disabled", {effect("c", "compressor"), disabled}, kBypassed},
        {"enabled missing", {noEnabled}, kBypassed},
        {"digital silence", {effect("c", "compressor"), effect("d", "deesser")},
         "现有前缀没有足够声段能量，未形成检测频带统计。"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QString error;
        const QJsonObject e = evidence(row.chain, *silent, error);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        EXPECT_EQ(e.value("status").toString(), "unavailable");
        EXPECT_EQ(e.value("classification").toString(), "unclassified_detector_band");
        EXPECT_EQ(e.value("reason").toString(), row.reason);
        EXPECT_EQ(e.value("automaticDeessAmountEnabled"), QJsonValue(false));
        EXPECT_EQ(e.size(), 4);
    }
}

TEST(DetectorEvidence, Failures)
{
    const std::vector<float> &x = take("en-us+m3");
    ASSERT_FALSE(x.empty()) << "espeak-ng and sox are needed";
    const QJsonArray chain{effect("c", "compressor"), effect("d", "deesser")};
    QString error;
    auto shorter = captureOf(std::vector<float>(x.begin(), x.end() - 2));
    EXPECT_TRUE(evidence(chain, *shorter, error).isEmpty());
    EXPECT_EQ(error, "检测频带证据窗口不完整");

    auto whole = captureOf(x);
    error.clear();
    EXPECT_TRUE(evidence(chain, *whole, error, std::make_shared<std::atomic<bool>>(true)).isEmpty());
    EXPECT_EQ(error, "分析已取消");

    // A prefix that cannot be prepared ends the evidence with the preparation's message.
    ScriptedModules late;
    late.script("free.equalizer8").latencyFrames = 192001;
    error.clear();
    EXPECT_TRUE(evidence({effect("e", "free.equalizer8"), effect("d", "deesser")}, *whole, error, nullptr, &late).isEmpty());
    EXPECT_FALSE(error.isEmpty());
}

TEST(DetectorEvidence, MeasuresTheBandAndRemovesThePrefixLatency)
{
    const std::vector<float> &x = take("en-us+m3", kSibilant);
    ASSERT_FALSE(x.empty()) << "espeak-ng and sox are needed";
    auto capture = captureOf(x);
    QString error;
    const QJsonArray chain{effect("e", "free.equalizer8"), effect("d", "deesser")};
    ScriptedModules none, delayed;
    delayed.script("free.equalizer8").latencyFrames = 960;
    const QJsonObject direct = evidence(chain, *capture, error, nullptr, &none);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    const QJsonObject shifted = evidence(chain, *capture, error, nullptr, &delayed);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(direct.value("status").toString(), "measured_unclassified");
    EXPECT_EQ(direct.size(), 24);
    EXPECT_EQ(direct.value("candidateAnalysis").toObject().size(), 21);
    EXPECT_EQ(direct.value("prefixLatencyFrames").toInt(), 0);
    EXPECT_EQ(shifted.value("prefixLatencyFrames").toInt(), 960);
    // The same take measured a latency later: the same figures.
    for (const char *key : {"environmentInputDbFS", "voiceIntervalInputDbFS", "voiceIntervalBandDbFS"})
        EXPECT_NEAR(shifted.value(key).toDouble(), direct.value(key).toDouble(), 0.01) << key;
    EXPECT_DOUBLE_EQ(direct.value("voiceBandToInputDb").toDouble(),
                     direct.value("voiceIntervalBandDbFS").toDouble() - direct.value("voiceIntervalInputDbFS").toDouble());
    EXPECT_EQ(direct.value("effectId").toString(), "d");
    EXPECT_EQ(direct.value("parameters"), chain.at(1).toObject().value("parameters"));
    EXPECT_EQ(direct.value("lockedParameterIds"), QJsonValue(QJsonArray{}));
    EXPECT_EQ(direct.value("sampleRate").toInt(), 48000);
}

// The band the evidence reports is the de-esser's input through its detection band: a one-octave
// band-pass at 6500 Hz, here its analog prototype applied to the take's FFT spectrum. Between sibilant
// speech and sustained vowels that band stands 5 dB apart or more for the low voices. Every voice's vowels
// reach it through the skirts, from below 3 kHz; the higher en+f3 voice's vowels also carry energy of
// their own in the octave (4.6 to 9.2 kHz, printed: about 14 dB more than the others'), so its takes stay
// closer in the band, although the octave alone still parts them by more than 5 dB.
TEST(DetectorEvidence, TheBandIsTheInputThroughTheDetectorsResponse)
{
    const double centre = 6500.0, q = std::sqrt(2.0); // one octave
    const auto response = [&](double hz) {
        const double r = hz / centre - centre / hz;
        return 1.0 / (1.0 + q * q * r * r);
    };
    for (const Speaker &s : speakers()) {
        SCOPED_TRACE(s.name);
        double measured[2] = {}, octave[2] = {};
        for (int v = 0; v < 2; ++v) {
            const std::vector<float> &x = take(s.name, v == 0 ? kSibilant : kVowels);
            ASSERT_FALSE(x.empty()) << "espeak-ng and sox are needed";
            QString error;
            const QJsonObject e = evidence({effect("c", "compressor", {{"thresholdDb", 0}}), effect("d", "deesser")},
                                           *captureOf(x), error);
            ASSERT_TRUE(error.isEmpty()) << error.toStdString();
            const std::vector<double> p = powerSpectrum(x, kRoom, kTake);
            double total = 0.0, band = 0.0;
            for (std::size_t k = 1; k < p.size(); ++k) {
                total += p[k];
                band += response(double(k) * kBinHz) * p[k];
            }
            const qsizetype events = e.value("candidateAnalysis").toObject().value("events").toArray().size();
            if (v == 0)
                EXPECT_GE(events, 5);
            else
                EXPECT_LE(events, 1);
            measured[v] = e.value("voiceBandToInputDb").toDouble();
            octave[v] = 10.0 * std::log10(bandPower(p, centre / std::sqrt(2.0), centre * std::sqrt(2.0)) / total);
            EXPECT_NEAR(measured[v], 10.0 * std::log10(band / total), 0.6) << (v == 0 ? "sibilant" : "vowels");
        }
        EXPECT_GE(octave[0] - octave[1], 5.0);
        if (std::string(s.name) != "en+f3")
            EXPECT_GE(measured[0] - measured[1], 5.0);
        std::printf("[ measured ] %s: band to input %.2f vs %.2f dB (%.2f apart); the octave alone %.2f vs %.2f dB\n",
                    s.name, measured[0], measured[1], measured[0] - measured[1], octave[0], octave[1]);
    }
}

} // namespace
