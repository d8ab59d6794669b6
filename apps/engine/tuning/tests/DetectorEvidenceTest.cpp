// The de-esser's detector evidence: when it is unavailable and why, what it measures on spoken takes
// (sibilant speech against sustained vowels), its keys, the prefix latency it removes and its refusals.

#include "tuning/DetectorEvidence.h"
#include "tuning/tests/TuningGraphs.h"
#include "tuning/tests/TuningTakes.h"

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

TEST(DetectorEvidence, SibilantSpeechAgainstVowels)
{
    for (const Speaker &s : speakers()) {
        SCOPED_TRACE(s.name);
        const std::vector<float> &sibilant = take(s.name, kSibilant);
        const std::vector<float> &vowels = take(s.name, kVowels);
        ASSERT_FALSE(sibilant.empty() || vowels.empty()) << "espeak-ng and sox are needed";
        const QJsonArray chain{effect("c", "compressor", {{"thresholdDb", 0}}), effect("d", "deesser")};
        QString error;
        const QJsonObject a = evidence(chain, *captureOf(sibilant), error);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        const QJsonObject b = evidence(chain, *captureOf(vowels), error);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        const auto events = [](const QJsonObject &e) {
            return e.value("candidateAnalysis").toObject().value("events").toArray().size();
        };
        EXPECT_GE(events(a), 5);
        EXPECT_LE(events(b), 1);
        // The breathy en+f3 voice keeps more of its vowels in the band: about 4 dB apart, printed below.
        EXPECT_GE(a.value("voiceBandToInputDb").toDouble() - b.value("voiceBandToInputDb").toDouble(),
                  std::string(s.name) == "en+f3" ? 3.5 : 5.0);
        std::printf("[ measured ] %s: %lld vs %lld events, band to input %.2f vs %.2f dB\n", s.name,
                    (long long)events(a), (long long)events(b), a.value("voiceBandToInputDb").toDouble(),
                    b.value("voiceBandToInputDb").toDouble());
    }
}

} // namespace
