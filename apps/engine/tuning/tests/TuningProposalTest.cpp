// The proposal builder's entry and its built-in chain path: refusals, notes and the message, the status and
// its keys, and what the proposed chain does to each spoken take, measured on a fresh graph of each document.

#include "tuning/TuningProposal.h"
#include "tuning/TuningProposalSteps.h"
#include "tuning/tests/TuningMeasures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace parv;
using namespace parv::tuningtest;
using parv::engine::buildTuningProposal;
using parv::engine::TuningProposalResult;

namespace {

// The opening ends in a space and the later notes start with one, so the tests build the expected
// message by plain concatenation. Comparisons are exact: a changed character or space in the
// builder's text fails them.
const QString kOpening = "已生成本地实测提案；手动EQ与锁定参数保留，应用后可撤销。 ";
const QString kFirstNote = "降噪、扩展器及去齿音缺少独立判别证据，保持原值；压缩检测模式、比率、时间和补偿保持原值。";

// Wraps the chain in a document and asks for a proposal for channel-mic and source-mic, the same
// ids that chainOutput() and reductionOf() look up, so a returned document can be measured
// directly.
TuningProposalResult propose(const QJsonArray &chain, const SmartTuning &t,
                             std::shared_ptr<const std::atomic<bool>> cancel = nullptr)
{
    return buildTuningProposal(document(chain), "channel-mic", "source-mic", 7, t, cancel, {});
}

// Returns the effects of the first channel whose id is channel-mic. A document without that
// channel gives an empty array, which the caller can't tell from a channel with no effects.
QJsonArray micChain(const QJsonObject &doc)
{
    for (const QJsonValue &c : doc.value("channels").toArray())
        if (c.toObject().value("id") == "channel-mic")
            return c.toObject().value("effects").toArray();
    return {};
}

// The document with its microphone compressor's threshold set.
QJsonObject withThreshold(const QJsonObject &doc, double thresholdDb)
{
    // Qt's JSON containers have value semantics, so e and p are copies. The change has to be
    // written back at each level, p into e, e into the chain and the chain into the document;
    // leaving out one step would return the old threshold.
    QJsonArray chain = micChain(doc);
    for (qsizetype i = 0; i < chain.size(); ++i) {
        QJsonObject e = chain.at(i).toObject();
        // The loop doesn't stop at the first match, so a chain with two compressors would get the
        // same threshold on both.
        if (e.value("type") != "compressor")
            continue;
        QJsonObject p = e.value("parameters").toObject();
        p.insert("thresholdDb", thresholdDb);
        e.insert("parameters", p);
        chain.replace(i, e);
    }
    return engine::tuning::setChain(doc, "channel-mic", chain);
}

// A refusal must carry the exact error text of its row and leave both document and status empty,
// so that a caller can't pick up a half-built proposal.
TEST(TuningProposal, EntryRefusals)
{
    const std::vector<float> &x = take("en-us+m3");
    ASSERT_FALSE(x.empty()) << "espeak-ng and sox are needed";
    const SmartTuning good = analysed(x);
    ASSERT_TRUE(good.result().ok);
    SmartTuning shortTake = good;
    // A new Capture replaces the pointer instead of editing the old one, because a copied shared
    // pointer still refers to the capture that good uses in the last row.
    shortTake.capture = std::make_shared<SmartTuning::Capture>();
    // One frame below kTake, the length a full take has to reach. The samples are left empty, so
    // the builder has to judge the length before it reads them.
    shortTake.capture->frames = kTake - 1;
    // Full length but silent: two floats per frame, all zero. Here the analysis result is what
    // rules the take out, not the frame count.
    SmartTuning unusable = analysed(std::vector<float>(2 * kTake, 0.0f));
    const QJsonArray chain{effect("c", "compressor")};
    // The first row combines a raised cancel flag with an unusable take. Both would refuse, so the
    // expected error shows that cancellation is looked at first.
    struct Row {
        const char *name;
        SmartTuning tuning;
        std::shared_ptr<std::atomic<bool>> cancel;
        QJsonObject doc;
        QString error;
    } rows[] = {
        {"cancelled before anything", unusable, std::make_shared<std::atomic<bool>>(true), document(chain), "分析已取消"},
        {"an unusable take", unusable, nullptr, document(chain), "没有完整有效的本地音频证据，保持原效果"},
        {"a capture one frame short", shortTake, nullptr, document(chain), "没有完整有效的本地音频证据，保持原效果"},
        {"outside the domain", good, nullptr, document({QJsonObject{{"id", "v"}, {"type", "vst3"}}, effect("c", "compressor")}),
         "压缩器上游含暂不支持的效果 vst3；保持原参数，不能假定其检测电平"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const TuningProposalResult r =
            buildTuningProposal(row.doc, "channel-mic", "source-mic", 7, row.tuning, row.cancel, {});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, row.error);
        EXPECT_TRUE(r.document.isEmpty() && r.status.isEmpty());
    }
}

// Proposals that succeed while the compressor's threshold stays as it was. The rows differ in the
// reason, which shows in the middle of the message, so the whole text is compared.
TEST(TuningProposal, NotesOfAThresholdKept)
{
    const std::vector<float> &x = take("en-us+m3");
    ASSERT_FALSE(x.empty()) << "espeak-ng and sox are needed";
    const SmartTuning t = analysed(x);
    QJsonObject locked = effect("c", "compressor");
    locked.insert("lockedParameterIds", QJsonArray{"thresholdDb"});
    QJsonObject bypassed = effect("c", "compressor");
    bypassed.insert("enabled", false);
    // The two makeup values bracket the tolerance around unity: 1.00001 counts as makeup gain,
    // 1.0000005 doesn't and goes on to the target. There a ratio of 1.01 stands in the way: on the
    // usual static curve a dB over the threshold yields 1 - 1/1.01, about 0.0099 dB, so 3 dB of
    // reduction would need roughly 303 dB of overshoot.
    struct Row {
        const char *name;
        QJsonArray chain;
        QString note; // empty: the threshold is proposed
    } rows[] = {
        {"no compressor", {effect("g", "gain")}, " 当前没有独立压缩器，仅生成可调整的EQ提案。"},
        {"bypassed", {bypassed}, " 压缩器旁路或阈值已锁定，阈值保持原值。"},
        {"threshold locked", {locked}, " 压缩器旁路或阈值已锁定，阈值保持原值。"},
        {"automatic makeup", {effect("c", "compressor", {{"compressorAutoMakeup", true}})},
         " 补偿增益影响可听输出比值，本次保持压缩阈值，未声称达到衰减目标。"},
        {"makeup 1.00001", {effect("c", "compressor", {{"makeupGain", 1.00001}})},
         " 补偿增益影响可听输出比值，本次保持压缩阈值，未声称达到衰减目标。"},
        {"ratio 1", {effect("c", "compressor", {{"ratio", 1}})}, " 当前压缩比率/混合无法产生目标衰减，阈值保持原值。"},
        {"makeup 1.0000005, target out of reach", {effect("c", "compressor", {{"makeupGain", 1.0000005}, {"ratio", 1.01}})},
         " 在保守阈值范围内无法达到3dB目标，阈值保持原值。"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const TuningProposalResult r = propose(row.chain, t);
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        // None of these chains contains a de-esser; the message then ends with the note on missing
        // sibilance evidence, and the evidence status below reads unavailable.
        EXPECT_EQ(r.status.value("message").toString(),
                  kOpening + kFirstNote + row.note + " 去齿音检测频带证据不可用；去齿音参数未自动修改。");
        EXPECT_EQ(r.status.value("calibration").toObject().value("compressionTuned"), QJsonValue(false));
        // A kept threshold leaves 7 calibration keys; BuiltInChainOnEveryVoice expects 14 when a
        // threshold was found. Adding a key to the calibration means updating these counts.
        EXPECT_EQ(r.status.value("calibration").toObject().size(), 7);
        EXPECT_EQ(r.status.value("sibilanceEvidence").toObject().value("status").toString(), "unavailable");
    }
}

// One effect for each kind of difference: a is unchanged, b is switched off, c gains eqOwnership,
// gone disappears and new appears.
TEST(TuningProposal, ParameterChangesListWhatDiffers)
{
    QJsonObject a = effect("a", "gain"), b = effect("b", "gain"), c = effect("c", "gain");
    QJsonObject bOff = b;
    bOff.insert("enabled", false);
    QJsonObject cOwned = c;
    cOwned.insert("eqOwnership", QJsonObject{{"version", 1}});
    const QJsonArray input{a, b, c, effect("gone", "gain")};
    const QJsonArray proposed{a, bOff, cOwned, effect("new", "gain")};
    // With the last argument false, two entries are expected, b and new. The unchanged a, the
    // ownership mark on c and the removed effect give none.
    const QJsonArray builtIn = engine::tuning::parameterChanges(input, proposed, false);
    ASSERT_EQ(builtIn.size(), 2);
    EXPECT_EQ(builtIn.at(0).toObject().value("effectId").toString(), "b");
    // Switching b off leaves its parameters alone, so before equals after and the difference shows
    // in afterEnabled.
    EXPECT_EQ(builtIn.at(0).toObject().value("before"), builtIn.at(0).toObject().value("after"));
    EXPECT_EQ(builtIn.at(0).toObject().value("afterEnabled"), QJsonValue(false));
    EXPECT_EQ(builtIn.at(1).toObject().value("added"), QJsonValue(true));
    // An added effect has no earlier state, so the key is absent rather than null or empty.
    EXPECT_FALSE(builtIn.at(1).toObject().contains("before"));
    // Passing true lets one more entry through. The count is checked here, not which effect the
    // entry belongs to.
    const QJsonArray whole = engine::tuning::parameterChanges(input, proposed, true);
    EXPECT_EQ(whole.size(), 3);
}

// Every voice with ["compressor" at 0 dB, "deesser"]: a verified threshold, the measured reduction on a
// fresh graph of the proposal, and the EQ heard in the bands.
TEST(TuningProposal, BuiltInChainOnEveryVoice)
{
    for (const Speaker &s : speakers()) {
        SCOPED_TRACE(s.name);
        const std::vector<float> &x = take(s.name);
        ASSERT_FALSE(x.empty()) << "espeak-ng and sox are needed";
        const SmartTuning t = analysed(x);
        const SmartTuning::Result analysis = t.result();
        // Starting at 0 dB gives a known threshold that withThreshold() can put back below to hear
        // the EQ by itself.
        const QJsonArray chain{effect("c", "compressor", {{"thresholdDb", 0}}), effect("d", "deesser")};
        const TuningProposalResult r = propose(chain, t);
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        const QJsonObject calibration = r.status.value("calibration").toObject();
        EXPECT_EQ(calibration.value("compressionTuned"), QJsonValue(true));
        EXPECT_EQ(calibration.size(), 14);
        EXPECT_EQ(calibration.value("safetyVerification").toObject().size(), 15);
        EXPECT_LE(calibration.value("predictionErrorDb").toDouble(), 0.05);
        EXPECT_EQ(r.status.size(), 9);
        const QString message = r.status.value("message").toString();
        EXPECT_TRUE(message.startsWith(kOpening + kFirstNote + " ")) << message.toStdString();
        EXPECT_TRUE(message.endsWith("去齿音参数保持原值。")) << message.toStdString();

        // The proposal on a fresh graph: the compressor's p90 and peak.
        engine::tuning::Reduction reduction;
        // A second measurement, independent of the numbers the builder reports: reductionOf()
        // prepares a new graph from the returned document and renders the take through it. The p90
        // has to land within 0.25 dB of the 3 dB target, with the peak at 9 dB or less.
        ASSERT_TRUE(reductionOf(r.document, "c", *t.capture, reduction));
        const float peak = reduction.peak, p90 = reduction.p90();
        EXPECT_NEAR(p90, 3.0f, 0.25f);
        EXPECT_LE(peak, 9.0f);

        // The bands, proposed minus original, each relative to 700..1500 Hz: over the whole voice part and
        // window by window (the shape whatever each window's level). Beside the proposal: its EQ alone (the
        // threshold as it was) and its threshold alone (no EQ).
        const QJsonObject original = document(chain);
        const double threshold = calibration.value("thresholdDb").toDouble();
        // low and high hold levels over the whole voice part, lowShape and highShape the window
        // averages. In the original's entry they are absolute tilts; in the other three they are
        // differences from it.
        struct Heard {
            const char *name;
            QJsonObject doc;
            std::vector<float> y;
            double low = 0.0, high = 0.0, lowShape = 0.0, highShape = 0.0;
        } heard[] = {{"original", original}, {"proposal", r.document}, {"EQ alone", withThreshold(r.document, 0.0)},
                     {"threshold alone", withThreshold(original, threshold)}};
        // The original must stay at index 0 and be measured first, since the later entries
        // subtract its tilts. If its low band sits at -30 dB against the reference band and the
        // proposal's at -32 dB, the proposal's low becomes -2 dB, which compares directly with
        // lowEqDb.
        for (Heard &h : heard) {
            h.y = chainOutput(h.doc, *t.capture);
            ASSERT_FALSE(h.y.empty()) << h.name;
            const Heard &o = heard[0];
            const bool first = &h == &o;
            h.low = tiltDb(h.y, 20, 120) - (first ? 0.0 : o.low);
            h.high = tiltDb(h.y, 9000, 20000) - (first ? 0.0 : o.high);
            h.lowShape = windowedTiltDb(h.y, *t.capture, 20, 120) - (first ? 0.0 : o.lowShape);
            h.highShape = windowedTiltDb(h.y, *t.capture, 9000, 20000) - (first ? 0.0 : o.highShape);
        }
        const Heard &whole = heard[1], &eq = heard[2], &compressor = heard[3];
        EXPECT_NEAR(whole.low, analysis.lowEqDb, 0.75);
        EXPECT_NEAR(eq.low, analysis.lowEqDb, 0.75);
        EXPECT_NEAR(eq.high, analysis.highEqDb, 0.75);
        EXPECT_NEAR(whole.lowShape, analysis.lowEqDb, 0.75);
        EXPECT_NEAR(whole.highShape, analysis.highEqDb, 0.75);
        // The long-term top band moves further than the EQ asks (printed below): the compressor takes more
        // from the loud vowel windows than from the quiet fricative ones, which carry the top band, so the
        // take's long-term balance tilts while no window's shape changes. The EQ's own move and the
        // compressor's add up.
        EXPECT_LE(std::fabs(compressor.lowShape), 0.1);
        EXPECT_LE(std::fabs(compressor.highShape), 0.1);
        // The separate runs act as a cross-check: with 2 dB from the EQ alone and 0.5 dB from the
        // threshold alone, the proposal has to land between 2.25 and 2.75 dB.
        EXPECT_NEAR(whole.high, eq.high + compressor.high, 0.25);
        // loudness() takes a bare pointer and reads kTake stereo frames from it, so both outputs
        // have to be at least that long.
        const Loudness a = loudness(heard[0].y.data(), kTake), b = loudness(whole.y.data(), kTake);
        // The peak may grow by the larger EQ gain plus 0.5 dB. The 0 in the maximum keeps two cuts
        // from lowering the limit: with gains of -2 and +3 dB and an original peak of -6 dBTP the
        // limit is -2.5 dBTP, with two cuts it is -5.5 dBTP.
        EXPECT_LE(b.truePeakDb, a.truePeakDb + std::max({0.0f, analysis.lowEqDb, analysis.highEqDb}) + 0.5);
        std::printf("[ measured ] %s: threshold %.2f dB (prediction error %.4f dB), p90 %.3f dB, peak %.2f dB; true peak %.2f -> %.2f dBTP\n",
                    s.name, threshold, calibration.value("predictionErrorDb").toDouble(), p90, peak, a.truePeakDb, b.truePeakDb);
        for (const Heard *h : {&whole, &eq, &compressor})
            std::printf("[ measured ]   %-15s low %+.2f high %+.2f (asked %+.2f, %+.2f); window by window low %+.2f high %+.2f\n",
                        h->name, h->low, h->high, analysis.lowEqDb, analysis.highEqDb, h->lowShape, h->highShape);
    }
}

// Speech that drops by about 12 dB halfway through has to come out more even through the proposed
// chain than through the original one.
TEST(TuningProposal, SwingTakeShrinks)
{
    const std::vector<float> &loud = take("en-us+m3");
    ASSERT_FALSE(loud.empty()) << "espeak-ng and sox are needed";
    // 3 s peaking at -6 dBFS, then 3 s at -18 dBFS.
    std::vector<float> x = loud;
    // The scaling works on the copy x, because loud is a const reference to the take. Frames
    // before kRoom keep their level, since the voice part starts there.
    for (std::size_t i = kRoom; i < kTake; ++i) {
        const float gain = i < kRoom + 144000 ? 2.0f : 0.5f; // -12 dBFS speech raised 6 dB, lowered 6 dB
        x[2 * i] *= gain;
        x[2 * i + 1] *= gain;
    }
    const SmartTuning t = analysed(x);
    ASSERT_TRUE(t.result().ok) << t.result().outcome;
    const QJsonArray chain{effect("c", "compressor", {{"thresholdDb", 0}}), effect("d", "deesser")};
    const TuningProposalResult r = propose(chain, t);
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    const std::vector<float> before = chainOutput(document(chain), *t.capture);
    const std::vector<float> after = chainOutput(r.document, *t.capture);
    auto swing = [](const std::vector<float> &y) {
        // Integrated loudness of the first three seconds of voice minus that of the next three
        // (144000 frames at 48 kHz), so a positive result means the first part is louder. The
        // factor 2 turns frames into interleaved sample offsets.
        return loudness(y.data() + 2 * kRoom, 144000).integrated - loudness(y.data() + 2 * (kRoom + 144000), 144000).integrated;
    };
    const double a = swing(before), b = swing(after);
    // The difference has to shrink by at least 1.5 LU; 12 LU before would allow at most 10.5 LU
    // after.
    EXPECT_GE(a - b, 1.5) << a << " -> " << b;
    std::printf("[ measured ] swing %.2f LU -> %.2f LU\n", a, b);
}

// The de-esser's evidence in the proposals of sibilant speech and of sustained vowels, same chain: the
// candidates and the band's share of the input. en+f3's vowels keep the band closer (see the detector
// evidence's tests), so its gap is printed, not held to 5 dB.
TEST(TuningProposal, SibilantSpeechAgainstVowels)
{
    const QJsonArray chain{effect("c", "compressor", {{"thresholdDb", 0}}), effect("d", "deesser")};
    for (const Speaker &s : speakers()) {
        SCOPED_TRACE(s.name);
        QJsonObject evidence[2];
        // Index 0 is the sibilant text, index 1 the vowels. Speaker and chain stay the same, so
        // the spoken material is what differs between the two.
        for (int v = 0; v < 2; ++v) {
            const std::vector<float> &x = take(s.name, v == 0 ? kSibilant : kVowels);
            ASSERT_FALSE(x.empty()) << "espeak-ng and sox are needed";
            const TuningProposalResult r = propose(chain, analysed(x));
            ASSERT_TRUE(r.ok) << r.error.toStdString();
            evidence[v] = r.status.value("sibilanceEvidence").toObject();
            // A missing key reads as an empty object or array in Qt, so absent evidence counts as
            // zero events and selects the first note.
            const qsizetype n = evidence[v].value("candidateAnalysis").toObject().value("events").toArray().size();
            const QString note = n == 0 ? QStringLiteral(" 本次未形成明确的齿音候选片段；去齿音参数保持原值。")
                                        : QStringLiteral(" 分析得到%1段疑似齿音，尚未确认；去齿音参数保持原值。").arg(n);
            EXPECT_TRUE(r.status.value("message").toString().endsWith(note));
        }
        const auto events = [](const QJsonObject &e) {
            return e.value("candidateAnalysis").toObject().value("events").toArray().size();
        };
        // Both levels are in dB relative to their own input, so a difference in loudness between
        // the two takes doesn't by itself open the gap.
        const double gap = evidence[0].value("voiceBandToInputDb").toDouble() - evidence[1].value("voiceBandToInputDb").toDouble();
        // At least 5 candidates in sibilant speech against at most 1 in vowels tolerates a stray
        // detection and still keeps the two cases apart.
        EXPECT_GE(events(evidence[0]), 5);
        EXPECT_LE(events(evidence[1]), 1);
        if (std::string(s.name) != "en+f3")
            EXPECT_GE(gap, 5.0);
        std::printf("[ measured ] %s: %lld vs %lld events, band to input %.2f vs %.2f dB (%.2f apart)\n", s.name,
                    (long long)events(evidence[0]), (long long)events(evidence[1]),
                    evidence[0].value("voiceBandToInputDb").toDouble(), evidence[1].value("voiceBandToInputDb").toDouble(), gap);
    }
}

// Raises the flag from another thread while the proposal is being built. The test relies on the
// work lasting longer than the 50 ms delay; a run that finished earlier would return a proposal
// and fail the expectations.
TEST(TuningProposal, CancelDuringTheSearchRefuses)
{
    const std::vector<float> &x = take("en-us+m3");
    ASSERT_FALSE(x.empty()) << "espeak-ng and sox are needed";
    const SmartTuning t = analysed(x);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The lambda copies the shared pointer, so the thread keeps the flag alive by itself.
    std::thread setter([flag] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        flag->store(true);
    });
    const TuningProposalResult r = propose({effect("c", "compressor", {{"thresholdDb", 0}}), effect("d", "deesser")}, t, flag);
    // Joined before anything can leave the test: destroying a std::thread that is still joinable
    // calls std::terminate.
    setter.join();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "分析已取消");
}

} // namespace
