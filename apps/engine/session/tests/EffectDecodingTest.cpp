/*
 * Checks the decoding of an effect's parameters from JSON into a typed record: what is accepted,
 * which message a refusal gives and which values are stored. A table drives the first test; a case
 * takes a kind's base parameters, applies its changes and states the message expected, or none.
 * The remaining tests look at the record itself: which block a kind fills, what it leaves
 * untouched, how older documents are completed, and that a refused voice changer alters nothing.
 * Several set values in the record beforehand to see whether decoding replaces them.
 */
#include "session/EffectDecoding.h"

#include "session/Effect.h"
#include "session/EffectDefaults.h"

#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

using parv::engine::decodeModule;
using parv::engine::moduleDefaults;
using parv::session::Effect;
using parv::session::EffectType;

namespace {

// 32 hexadecimal digits in mixed case, so that the lower and upper case forms are both different
// texts from this one.
const char *kClassId = "0123456789abcdefABCDEF0123456789";

QJsonObject vst3Parameters()
{
    QJsonObject p = moduleDefaults("vst3");
    p["modulePath"] = "/Library/Audio/Plug-Ins/VST3/Gate.vst3";
    p["classId"] = kClassId;
    return p;
}

// Kinds other than vst3 start from their plain defaults; vst3 gets a module path and class ID
// first, since a blank path or a malformed ID is refused.
QJsonObject base(QString const &kind) { return kind == "vst3" ? vst3Parameters() : moduleDefaults(kind); }

// The class ID is an argument because acceptance depends on it: the state must name the upper case
// form of the effect's class ID, whatever case the effect itself uses. The 64 letters have the
// length of a SHA-256 in hexadecimal.
QJsonObject referenceState(QString const &classId)
{
    return {{"version", 1},
            {"kind", "parv-plugin-state"},
            {"purpose", "vst3-opaque-state"},
            {"classId", classId},
            {"byteLength", 100},
            {"sha256", QString(64, u'a')}};
}

// The nodes are valid one by one, so only their count can cause a refusal: 8 are accepted, 9 are
// not.
QJsonArray nodes(int count)
{
    QJsonArray array;
    for (int i = 0; i < count; ++i)
        array.append(QJsonObject{{"enabled", true}, {"frequencyHz", 1000}, {"sensitivityDb", 0}, {"q", 2}});
    return array;
}

QJsonArray bools(int count, bool value)
{
    QJsonArray array;
    for (int i = 0; i < count; ++i)
        array.append(value);
    return array;
}

// Marks a key for removal. Undefined is no JSON value, so it cannot be mistaken for one under
// test; null could be, as the table sets state to null as a real change.
const QJsonValue kRemove(QJsonValue::Undefined);

// One change to a kind's valid parameters (a key set, replaced or removed).
struct Change {
    const char *key;
    QJsonValue value;
};

struct Case {
    const char *kind;
    std::vector<Change> changes;
    const char *message; // null when the change must be accepted
};

// Works on fresh base parameters, so cases do not affect one another. A key that the base does not
// have is added, which is how the unknown-field cases arise.
bool decode(Case const &c, Effect &effect, QString &error)
{
    QJsonObject p = base(c.kind);
    for (auto const &change : c.changes) {
        if (change.value.isUndefined())
            p.remove(change.key);
        else
            p[change.key] = change.value;
    }
    return decodeModule(c.kind, p, effect, error);
}

// These four messages stay the same whichever field is wrong, while the general range message in
// the table ends in the name of the key.
const char *kKeySet = "效果器参数必须完整且无未知字段";
const char *kVst3 = "VST3 身份、状态、参数或延迟无效";
const char *kPitch = "音高校正参数、十二音级或自定义音阶无效";
const char *kResonance = "共振抑制参数、节点或侧链引用无效";

const std::vector<Case> &cases()
{
    // A compressor with ratio 0.5 and attackMs 0 breaks two ranges and names attackMs, which sorts
    // before ratio. Makeup gain is linear: 10^(24/20), about 15.849, is accepted, 16 is not. A
    // dynamic band of type 3 is refused even while that band is off. Twelve notes set to false are
    // refused with scale 3 but accepted with scale 0. Keys in the VST3 values are decimal numbers
    // without leading zeros, up to 4294967295 (2^32 - 1), and their values run from 0 to 1.
    static const std::vector<Case> table = {
        // key sets
        {"compressor", {{"extra", 1}}, kKeySet},
        {"compressor", {{"ratio", kRemove}}, kKeySet},
        {"stereo", {{"Mode", 0}}, kKeySet},
        {"denoise", {{"gateRatio", kRemove}}, kKeySet},
        {"vst3", {{"values", kRemove}}, kKeySet},
        // built-in voice stages: the first failing key in key order is named
        {"compressor", {{"ratio", 0.5}, {"attackMs", 0}}, "效果器参数类型或范围无效：attackMs"},
        {"compressor", {{"makeupGain", 15.848931924611133}}, nullptr},
        {"compressor", {{"makeupGain", 16}}, "效果器参数类型或范围无效：makeupGain"},
        {"compressor", {{"compressorAutoMakeup", 0}}, "效果器参数类型或范围无效：compressorAutoMakeup"},
        {"compressor", {{"compressorDetector", 0.5}}, "效果器参数类型或范围无效：compressorDetector"},
        {"reverb", {{"preDelayMs", 150}}, nullptr},
        {"reverb", {{"preDelayMs", 201}}, "效果器参数类型或范围无效：preDelayMs"},
        {"reverb", {{"reverbModRateHz", 0.04}}, "效果器参数类型或范围无效：reverbModRateHz"},
        {"reverb", {{"reverbSeconds", 10}}, nullptr},
        {"reverb", {{"reverbLowCutHz", 1000}, {"reverbHighCutHz", 1000}}, "混响低切必须低于高切"},
        {"expander", {{"gateThresholdDb", -80}}, nullptr},
        {"expander", {{"gateThresholdDb", 0.5}}, "效果器参数类型或范围无效：gateThresholdDb"},
        {"expander", {{"gateRatio", "2"}}, "效果器参数类型或范围无效：gateRatio"},
        {"expander", {{"gateSidechainHPHz", 1000}, {"gateSidechainLPHz", 1000}}, "侧链低切必须低于高切"},
        {"deesser", {{"deessRelative", 1}}, "效果器参数类型或范围无效：deessRelative"},
        {"equalizer", {{"linearPhase", 0}}, "效果器参数类型或范围无效：linearPhase"},
        {"equalizer", {{"eqQ", QJsonArray{18, 0.1, 1, 1, 1, 1}}}, nullptr},
        {"equalizer", {{"eqQ", QJsonArray{1, 1, 1, 1, 1}}}, "效果器参数类型或范围无效：eqQ"},
        {"equalizer", {{"eqQ", QJsonArray{1, 1, 1, 1, 1, 18.5}}}, "效果器参数类型或范围无效：eqQ"},
        {"equalizer",
         {{"eqDynamic", QJsonArray{false, false, true, false, false, false}},
          {"eqType", QJsonArray{0, 0, 3, 0, 0, 0}},
          {"eqBandEnabled", QJsonArray{true, true, false, true, true, true}}},
         "动态均衡仅支持钟形与搁架"},
        {"equalizer",
         {{"eqDynamic", QJsonArray{false, true, false, false, false, false}}, {"linearPhase", true}},
         "线性相位均衡不能与动态频段同时启用"},
        {"equalizer", {{"eqDynamic", QJsonArray{false, true, false, false, false, false}}}, nullptr},
        // noise suppression: one message, its expander part included
        {"denoise", {{"mode", 2}}, "降噪参数类型或范围无效"},
        {"denoise", {{"gateEnabled", 1}}, "降噪参数类型或范围无效"},
        {"denoise", {{"gateSidechainHPHz", 1000}, {"gateSidechainLPHz", 1000}}, "降噪参数类型或范围无效"},
        {"denoise", {{"gateRatio", 10.5}}, "降噪参数类型或范围无效"},
        {"transform", {{"semitones", 12.5}}, "人声变形参数类型或范围无效"},
        {"transform", {{"wet", true}}, "人声变形参数类型或范围无效"},
        {"pitch", {{"key", 11.0}}, nullptr},
        {"pitch", {{"key", 11.5}}, kPitch},
        {"pitch", {{"scale", 3}, {"notes", bools(12, false)}}, kPitch},
        {"pitch", {{"scale", 0}, {"notes", bools(12, false)}}, nullptr},
        {"pitch", {{"notes", bools(11, true)}}, kPitch},
        {"pitch", {{"notes", QJsonArray{1, true, true, true, true, true, true, true, true, true, true, true}}}, kPitch},
        {"pitch", {{"referenceHz", 429.99}}, kPitch},
        {"stereo", {{"mode", 5}}, nullptr},
        {"stereo", {{"mode", 6}}, "立体声参数类型或范围无效"},
        {"stereo", {{"swap", 0}}, "立体声参数类型或范围无效"},
        {"softclip", {{"oversample", 8}}, nullptr},
        {"softclip", {{"oversample", 3}}, "软削波参数或过采样倍数无效"},
        {"softclip", {{"ceilingDb", 0.1}}, "软削波参数或过采样倍数无效"},
        {"adaptiveeq", {{"bands", QJsonArray{true, true}}}, "自适应均衡参数或目标曲线无效"},
        {"adaptiveeq", {{"targetDb", QJsonArray{0, -8, 21}}}, "自适应均衡参数或目标曲线无效"},
        {"adaptiveeq", {{"bands", QJsonArray{true, 1, true}}}, "自适应均衡参数或目标曲线无效"},
        {"adaptiveeq", {{"learnSeconds", 0.05}}, "自适应均衡参数或目标曲线无效"},
        {"resonance", {{"nodes", QJsonArray{}}}, nullptr},
        {"resonance", {{"nodes", nodes(8)}}, nullptr},
        {"resonance", {{"nodes", nodes(9)}}, kResonance},
        {"resonance",
         {{"nodes", QJsonArray{QJsonObject{
                        {"enabled", true}, {"frequencyHz", 1000}, {"sensitivityDb", 0}, {"q", 2}, {"gain", 1}}}}},
         kResonance},
        {"resonance", {{"nodes", QJsonArray{QJsonObject{{"enabled", true}, {"frequencyHz", 19}, {"sensitivityDb", 0}, {"q", 2}}}}},
         kResonance},
        {"resonance", {{"sidechainChannelId", QString(96, u'c')}}, nullptr},
        {"resonance", {{"sidechainChannelId", QString(97, u'c')}}, kResonance},
        {"resonance", {{"quality", 3}}, kResonance},
        // VST3 identity, values and state
        {"vst3", {{"classId", QString(kClassId).toLower()}}, nullptr},
        {"vst3", {{"classId", QString(kClassId).left(31)}}, kVst3},
        {"vst3", {{"classId", QString(kClassId).left(31) + "g"}}, kVst3},
        {"vst3", {{"modulePath", "   "}}, kVst3},
        {"vst3", {{"name", ""}}, kVst3},
        {"vst3", {{"latencyFrames", 192001}}, kVst3},
        {"vst3", {{"tailFrames", -1}}, kVst3},
        {"vst3", {{"values", QJsonObject{{"4294967295", 1}, {"0", -0.0}, {"17", 0.5}}}}, nullptr},
        {"vst3", {{"values", QJsonObject{{"4294967296", 0.5}}}}, kVst3},
        {"vst3", {{"values", QJsonObject{{"01", 0.5}}}}, kVst3},
        {"vst3", {{"values", QJsonObject{{"-1", 0.5}}}}, kVst3},
        {"vst3", {{"values", QJsonObject{{"3", 1.5}}}}, kVst3},
        {"vst3", {{"values", QJsonObject{{"3", -0.1}}}}, kVst3},
        {"vst3", {{"values", QJsonObject{{"3", true}}}}, kVst3},
        {"vst3", {{"state", QJsonValue::Null}}, kVst3},
        {"vst3", {{"state", "not json"}}, kVst3},
        {"vst3", {{"state", referenceState(QString(kClassId).toUpper())}}, nullptr},
        {"vst3", {{"classId", QString(kClassId).toUpper()}, {"state", referenceState(QString(kClassId).toUpper())}}, nullptr},
        {"vst3", {{"state", referenceState(QString(kClassId).toLower())}}, kVst3},
        // kinds this decoder does not know
        {"voice", {}, kKeySet},
        {"gain", {}, kKeySet},
        {"voicechanger", {{"wet", 2}}, "变声参数必须完整、有限且在有效范围内"},
        {"oss.limiter", {{"th", "0.5"}}, "效果器参数类型、范围或字段无效"},
    };
    return table;
}

} // namespace

TEST(EffectDecoding, AcceptsOrRefusesWithTheKindsMessage)
{
    for (auto const &c : cases()) {
        Effect effect;
        // Equals none of the expected messages, so the check for accepted cases can tell an
        // untouched text from one that was cleared or overwritten.
        QString error = "previous";
        bool const ok = decode(c, effect, error);
        std::string const label = std::string(c.kind) + " " + (c.changes.empty() ? "" : c.changes[0].key);
        if (c.message) {
            EXPECT_FALSE(ok) << label;
            EXPECT_EQ(error, QString::fromUtf8(c.message)) << label;
        } else {
            EXPECT_TRUE(ok) << label << " " << error.toStdString();
            // Unlike a document load, an accepted decoding does not clear the error text, so
            // callers have to go by the return value.
            EXPECT_EQ(error, "previous") << label;
        }
    }
}

TEST(EffectDecoding, FillsTheKindsBlockAndType)
{
    Effect e;
    QString error;
    QJsonObject p = moduleDefaults("resonance");
    p["nodes"] = nodes(2);
    // Naming a channel is enough to set the sidechain flag checked below.
    p["sidechainChannelId"] = "mic";
    p["quality"] = 1;
    p["outputDb"] = 0.1;
    ASSERT_TRUE(decodeModule("resonance", p, e, error));
    EXPECT_EQ(e.type, EffectType::Resonance);
    EXPECT_EQ(e.resonance.nodeCount, 2u);
    EXPECT_TRUE(e.resonance.sidechain);
    EXPECT_EQ(e.resonance.quality, parv::effects::ResonanceQuality::Medium);
    EXPECT_EQ(e.resonance.outputDb, 0.1f); // stored in single precision
    EXPECT_EQ(e.resonance.nodes[2].frequencyHz, 1000.0f); // beyond the array: untouched

    Effect v;
    QJsonObject vp = vst3Parameters();
    // Both at their upper end: 192001 frames of latency are refused in the table, and 2147483647
    // is the largest signed 32-bit integer, so the tail must not pass through single precision on
    // its way.
    vp["latencyFrames"] = 192000;
    vp["tailFrames"] = 2147483647;
    ASSERT_TRUE(decodeModule("vst3", vp, v, error));
    EXPECT_EQ(v.type, EffectType::Vst3);
    EXPECT_EQ(v.latencyFrames, 192000);
    EXPECT_EQ(v.tailFrames, 2147483647);

    Effect s;
    QJsonObject sp = moduleDefaults("softclip");
    sp["oversample"] = 2;
    ASSERT_TRUE(decodeModule("softclip", sp, s, error));
    EXPECT_EQ(s.type, EffectType::SoftClip);
    EXPECT_EQ(s.softClip.oversample, 2u);
    EXPECT_EQ(s.softClip.knee, 0.5f);

    Effect t;
    // Transform fills the morph block and pitch the correction block, and decoding leaves the
    // filled block switched on.
    ASSERT_TRUE(decodeModule("transform", moduleDefaults("transform"), t, error));
    EXPECT_TRUE(t.morph.enabled);
    Effect q;
    ASSERT_TRUE(decodeModule("pitch", moduleDefaults("pitch"), q, error));
    EXPECT_TRUE(q.correction.enabled);
    EXPECT_EQ(q.correction.speedMs, 150.0f);
}

TEST(EffectDecoding, VoiceStagesWriteVoiceAndOptions)
{
    Effect r;
    QString error;
    // The reverb's keys are split over two blocks: modulation depth goes to voiceOptions, mix and
    // time go to voice. The values 1.5 and 0.25 are exact in single precision, so they can be
    // compared without a tolerance.
    QJsonObject p = moduleDefaults("reverb");
    p["reverbModDepthMs"] = 1.5;
    p["reverbMix"] = 0.25;
    ASSERT_TRUE(decodeModule("reverb", p, r, error));
    EXPECT_EQ(r.type, EffectType::Reverb);
    EXPECT_EQ(r.voiceOptions.reverbModDepthMs, 1.5f);
    EXPECT_EQ(r.voice.reverbMix, 0.25f);
    EXPECT_EQ(r.voice.reverbSeconds, 0.7f);
    EXPECT_EQ(r.voice.gateRatio, 4.0f); // outside the kind's keys: untouched

    Effect c;
    QJsonObject cp = moduleDefaults("compressor");
    // The compressor is split in the same way: auto makeup goes to voiceOptions, detector and knee
    // to voice. The latter two keep their defaults here, 1 and 9.
    cp["compressorAutoMakeup"] = true;
    ASSERT_TRUE(decodeModule("compressor", cp, c, error));
    EXPECT_TRUE(c.voiceOptions.compressorAutoMakeup);
    EXPECT_EQ(c.voice.compressorDetector, 1);
    EXPECT_EQ(c.voice.kneeDb, 9.0f);
}

TEST(EffectDecoding, MigratesOlderEqualizerAndNoiseSuppression)
{
    QString error;
    QJsonObject eq = moduleDefaults("equalizer");
    eq.remove("linearPhase");
    Effect e;
    // Set beforehand so that the false below has to come from decoding. An equalizer without this
    // key is completed with linearPhase off, whereas a compressor without its ratio is refused.
    e.linearPhase = true;
    ASSERT_TRUE(decodeModule("equalizer", eq, e, error));
    EXPECT_FALSE(e.linearPhase);

    // A noise suppression saved before the gate: only its four own keys.
    QJsonObject old{{"mode", 1}, {"strength", 0.5}, {"preserveNatural", true}, {"preserveHigh", false}};
    Effect d;
    // These values differ from the expected ones: a decoder that only filled in the four given
    // keys would leave the gate on, the ratio at 9 and the mix at 0.9.
    d.gateEnabled = true;
    d.voice.gateRatio = 9;
    d.voice.reverbMix = 0.9f;
    ASSERT_TRUE(decodeModule("denoise", old, d, error)) << error.toStdString();
    EXPECT_EQ(d.type, EffectType::Denoise);
    EXPECT_FALSE(d.gateEnabled);
    EXPECT_EQ(d.denoise.mode, 1u);
    EXPECT_EQ(d.denoise.strength, 0.5f);
    EXPECT_TRUE(d.denoise.preserveNatural);
    EXPECT_EQ(d.voice.gateRatio, 4.0f);    // the expander's default
    EXPECT_EQ(d.voice.reverbMix, 0.15f);   // the whole voice block is replaced

    old["gateEnabled"] = true; // a gate without its keys is not an older document
    // Five keys are neither the older set of four nor the complete one, so the key-set message
    // applies.
    EXPECT_FALSE(decodeModule("denoise", old, d, error));
    EXPECT_EQ(error, kKeySet);
}

TEST(EffectDecoding, RefusedVoiceChangerLeavesTheRecordAlone)
{
    Effect e;
    // A value to recognise: 3 must survive the refusal, so nothing may be written to the record
    // before the parameters have passed their check.
    e.voiceChanger.semitones = 3;
    QString error;
    QJsonObject p = moduleDefaults("voicechanger");
    p["semitones"] = 30;
    EXPECT_FALSE(decodeModule("voicechanger", p, e, error));
    // Voice is the type of a fresh record, so the type was not switched ahead of the refusal
    // either.
    EXPECT_EQ(e.type, EffectType::Voice);
    EXPECT_EQ(e.voiceChanger.semitones, 3.0f);
    p["semitones"] = -7;
    ASSERT_TRUE(decodeModule("voicechanger", p, e, error));
    EXPECT_EQ(e.type, EffectType::VoiceChanger);
    EXPECT_EQ(e.voiceChanger.semitones, -7.0f);
}
