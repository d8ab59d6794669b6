/*
 * Pins down the built-in presets, with their names, order and parameter values, for the effect
 * modules and for the voice changer. Small helpers pull a column of names or one parameter set out
 * of a preset array; the tests compare these with the modules' defaults and run the sets through
 * the decoders. Position matters throughout, since presets are looked up by index and the first
 * one is expected to equal the defaults.
 */
#include "effects/VoiceChangerSettings.h"
#include "session/Effect.h"
#include "session/EffectDecoding.h"
#include "session/EffectDefaults.h"
#include "session/ModulePresets.h"
#include "session/VoiceChangerParameters.h"
#include "session/VoiceChangerPresets.h"
#include "session/tests/QtPrinters.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

using namespace parv::engine;

namespace {

QStringList names(const QJsonArray &presets, const char *key = "name")
{
    QStringList out;
    for (const QJsonValue &p : presets)
        out << p.toObject().value(key).toString();
    return out;
}

// An index past the end gives an empty object instead of an error, so a missing preset shows up as
// a mismatch in the caller's comparison.
QJsonObject parametersAt(const QJsonArray &presets, int index)
{
    return presets.at(index).toObject().value("parameters").toObject();
}

} // namespace

TEST(ModulePresets, NamesInTheirFixedPositions)
{
    const struct {
        const char *kind;
        QStringList names;
    } cases[] = {
        {"denoise", {"默认参数", "保守唱歌", "轻度讲话降噪", "环境降噪（讲话）"}},
        {"resonance", {"默认参数", "轻度共振控制", "较强窄峰控制"}},
        {"expander", {"默认参数", "轻度环境衰减", "较强空闲衰减"}},
        {"equalizer", {"默认参数", "80 Hz 低切", "轻度清晰度"}},
        {"compressor", {"默认参数", "轻压缩 2:1", "快速控制 4:1"}},
        {"deesser", {"默认参数", "温和分频", "全频短促控制"}},
        {"reverb", {"默认参数", "短房间", "宽阔调制空间", "板式风格", "大厅"}},
        {"stereo", {"默认参数", "左声道复制", "单声道合并", "宽度 125%"}},
        {"softclip", {"默认参数", "温和驱动 6 dB", "强驱动 12 dB"}},
        {"adaptiveeq", {"默认参数", "流行目标", "电台目标"}},
        {"transform", {"默认参数", "低沉角色", "明亮角色", "粗粝角色"}},
        {"pitch", {"默认参数", "自然 C 大调", "快速 C 大调", "轻度半音校正"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        const QJsonArray presets = modulePresets(c.kind);
        EXPECT_EQ(names(presets), c.names);
        EXPECT_EQ(parametersAt(presets, 0), moduleDefaults(c.kind));
        for (int i = 0; i < presets.size(); ++i) {
            SCOPED_TRACE(i);
            // keys() returns sorted names, so this fixes the exact set of fields, whatever order
            // they were inserted in.
            EXPECT_EQ(presets.at(i).toObject().keys(), (QStringList{"name", "parameters"}));
            // Every preset is a complete parameter set that the decoder takes as it is.
            const QJsonObject parameters = parametersAt(presets, i);
            // A preset that lacks a key, or has one the defaults lack, is caught here even if the
            // decoder would tolerate it.
            EXPECT_EQ(parameters.keys(), moduleDefaults(c.kind).keys());
            parv::session::Effect effect;
            QString error;
            EXPECT_TRUE(decodeModule(c.kind, parameters, effect, error)) << error.toStdString();
        }
    }
}

TEST(ModulePresets, OverridesReplaceOnlyTheirKeys)
{
    const QJsonArray eq = modulePresets("equalizer");
    // The expected set is built from the defaults with two arrays swapped whole: band 0 gets type
    // 3 and slope 24, the other five have 0 and 12. The frequencies are not touched, so the preset
    // relies on the default ones.
    QJsonObject lowCut = moduleDefaults("equalizer");
    lowCut.insert("eqType", QJsonArray{3, 0, 0, 0, 0, 0});
    lowCut.insert("eqSlope", QJsonArray{24, 12, 12, 12, 12, 12});
    EXPECT_EQ(parametersAt(eq, 1), lowCut);

    const QJsonArray compressor = modulePresets("compressor");
    // The second compressor preset differs from the first in name only; its parameters are the
    // defaults.
    EXPECT_EQ(parametersAt(compressor, 1), parametersAt(compressor, 0));
    EXPECT_EQ(parametersAt(compressor, 2).value("ratio"), QJsonValue(4));

    const QJsonObject speech = parametersAt(modulePresets("denoise"), 2);
    EXPECT_EQ(speech.value("gateEnabled"), QJsonValue(false));
    EXPECT_EQ(speech.value("gateThresholdDb"), QJsonValue(-60));
    EXPECT_EQ(speech.value("mode"), QJsonValue(0));
    EXPECT_EQ(speech.value("preserveHigh"), QJsonValue(false));

    const QJsonObject hall = parametersAt(modulePresets("reverb"), 4);
    EXPECT_EQ(hall.value("reverbSeconds"), QJsonValue(3.0));
    EXPECT_EQ(hall.value("reverbMix"), QJsonValue(0.2));
    EXPECT_EQ(parametersAt(modulePresets("softclip"), 2).value("oversample"), QJsonValue(8));
}

TEST(ModulePresets, OtherKindsGetOnlyTheirDefaults)
{
    // Kinds are matched exactly: "Equalizer" with a capital gets a single preset with empty
    // parameters, while "vst3" and "oss.reverb" have defaults to offer.
    for (const char *kind : {"voice", "gain", "vst3", "oss.equalizer", "oss.reverb", "free.equalizer8", "Equalizer",
                             "unknown"}) {
        SCOPED_TRACE(kind);
        const QJsonArray presets = modulePresets(kind);
        ASSERT_EQ(presets.size(), 1);
        EXPECT_EQ(names(presets), QStringList{"默认参数"});
        EXPECT_EQ(parametersAt(presets, 0), moduleDefaults(kind));
    }
    EXPECT_TRUE(parametersAt(modulePresets("Equalizer"), 0).isEmpty());
    EXPECT_EQ(parametersAt(modulePresets("vst3"), 0).value("latencyFrames"), QJsonValue(1024));
    EXPECT_EQ(parametersAt(modulePresets("oss.reverb"), 0).value("wet"), QJsonValue(0.5));

    // Changing a returned array must not reach later calls; if callers shared one editable table,
    // the last check would fail.
    QJsonArray first = modulePresets("reverb");
    first[0] = QJsonObject();
    EXPECT_EQ(modulePresets("reverb"), modulePresets("reverb"));
    EXPECT_NE(first, modulePresets("reverb"));
}

TEST(VoiceChangerPresets, ElevenCompleteRowsInOrder)
{
    const QJsonArray presets = voiceChangerPresets();
    // The general lookup must give the same rows for "voicechanger" as the dedicated function.
    EXPECT_EQ(modulePresets("voicechanger"), presets);
    EXPECT_EQ(names(presets, "id"),
              (QStringList{"spectral.default", "spectral.subtle-brighten", "spectral.thick-low", "spectral.chipmunk",
                           "spectral.deep-monster", "spectral.shimmer", "spectral.higher-voice",
                           "spectral.lower-voice", "parv.robot", "parv.metal-radio", "parv.alien"}));
    EXPECT_EQ(names(presets), (QStringList{"默认", "轻度明亮", "厚实声线", "花栗鼠", "低沉怪兽", "闪耀", "更高声线",
                                           "更低声线", "机器人", "金属电台", "外星来客"}));
    EXPECT_EQ(parametersAt(presets, 0), voiceChangerDefaults());

    for (int i = 0; i < presets.size(); ++i) {
        SCOPED_TRACE(i);
        const QJsonObject row = presets.at(i).toObject();
        EXPECT_EQ(row.keys(), (QStringList{"category", "id", "name", "originalName", "parameters", "provenance"}));
        parv::effects::VoiceChangerSettings settings;
        QString error;
        EXPECT_TRUE(decodeVoiceChangerParameters(row.value("parameters").toObject(), settings, error))
            << error.toStdString();

        const QJsonObject provenance = row.value("provenance").toObject();
        // Rows 0 to 7 are the "spectral." ids and rows 8 to 10 the "parv." ones. The latter use
        // mode 1 and have only an origin as provenance, so the source checks below do not apply to
        // them.
        if (i >= 8) {
            EXPECT_EQ(row.value("category"), QJsonValue("fun"));
            EXPECT_EQ(provenance, (QJsonObject{{"origin", "Parv original"}}));
            EXPECT_EQ(row.value("parameters").toObject().value("mode"), QJsonValue(1));
            continue;
        }
        EXPECT_EQ(row.value("category"), QJsonValue("ordinary"));
        EXPECT_EQ(provenance.size(), 7);
        EXPECT_EQ(provenance.value("formantBaseEffectiveHz"), QJsonValue(0));
        EXPECT_EQ(provenance.value("audioParityVerified"), QJsonValue(false));
        // The source values mirror the parameters, switches as 1 or 0.
        const QJsonObject p = row.value("parameters").toObject();
        const QJsonObject s = provenance.value("sourceValues").toObject();
        // Each of the ten entries is checked below, so an added source value needs a check of its
        // own.
        EXPECT_EQ(s.size(), 10);
        EXPECT_EQ(s.value("PITCH_SEMITONES"), p.value("semitones"));
        EXPECT_EQ(s.value("PITCH_CENTS"), p.value("cents"));
        EXPECT_EQ(s.value("FORMANT_SEMITONES"), p.value("formantSemitones"));
        EXPECT_EQ(s.value("FORMANT_CENTS"), p.value("formantCents"));
        // QJsonValue does not treat true and 1 as equal, so the switch is turned into a number
        // before comparing.
        EXPECT_EQ(s.value("FORMANT_COMPENSATION"), QJsonValue(p.value("formantCompensation").toBool() ? 1 : 0));
        EXPECT_EQ(s.value("TONALITY_HZ"), p.value("tonalityHz"));
        EXPECT_EQ(s.value("FORMANT_BASE_HZ"), QJsonValue(0));
        EXPECT_EQ(s.value("TILT_GAIN_DB"), p.value("tiltDb"));
        EXPECT_EQ(s.value("TILT_CENTRE_HZ"), p.value("tiltCentreHz"));
        EXPECT_EQ(s.value("TILT_CENTRE_AUTO"), QJsonValue(p.value("tiltAutomatic").toBool() ? 1 : 0));
        // These two have no entry in the source values, so they are held to one fixed value across
        // the ordinary rows.
        EXPECT_EQ(p.value("ringHz"), QJsonValue(60));
        EXPECT_EQ(p.value("lowpassHz"), QJsonValue(20000));
    }

    // The loop compares two copies inside the same row, which would agree even if both were wrong.
    // These samples tie a few rows to literal numbers, among them row 9, whose ring and tilt
    // values the loop skips.
    const QJsonObject thick = parametersAt(presets, 2);
    EXPECT_EQ(thick.value("semitones"), QJsonValue(7));
    EXPECT_EQ(thick.value("formantSemitones"), QJsonValue(-5));
    const QJsonObject monster = parametersAt(presets, 4);
    EXPECT_EQ(monster.value("tiltAutomatic"), QJsonValue(false));
    EXPECT_EQ(monster.value("tiltCentreHz"), QJsonValue(200));
    const QJsonObject radio = parametersAt(presets, 9);
    EXPECT_EQ(radio.value("ringMix"), QJsonValue(0.75));
    EXPECT_EQ(radio.value("tiltDb"), QJsonValue(2));
}
