/*
 * Checks how voice changer parameters in JSON become a VoiceChangerSettings record. The tests
 * start from the object voiceChangerDefaults returns, change single keys and pass it to
 * decodeVoiceChangerParameters, which needs the full set of keys. A refusal must give one fixed
 * message and leave the record as it was. The metadata that describes the same parameters is
 * checked separately.
 */
#include "session/VoiceChangerParameters.h"

#include "effects/VoiceChangerProcessor.h"

#include <QJsonObject>
#include <gtest/gtest.h>

using parv::effects::VoiceChangerSettings;
using parv::engine::decodeVoiceChangerParameters;
using parv::engine::voiceChangerDefaults;
using parv::engine::voiceChangerParameterMetadata;

namespace {
// The decoder gives this one text for each kind of refusal, so the tests stream the key to show
// which row failed.
const char *kMessage = "变声参数必须完整、有限且在有效范围内";
}

TEST(VoiceChangerParameters, DefaultsDecodeToTheRecordDefaults)
{
    VoiceChangerSettings s;
    // Semitones and the error text start with leftovers, so the decoder has to overwrite the one
    // and clear the other.
    s.semitones = 5;
    QString error = "previous";
    ASSERT_TRUE(decodeVoiceChangerParameters(voiceChangerDefaults(), s, error));
    EXPECT_TRUE(error.isEmpty());
    VoiceChangerSettings const d;
    EXPECT_EQ(s.mode, d.mode);
    EXPECT_EQ(s.semitones, d.semitones);
    EXPECT_EQ(s.tonalityHz, d.tonalityHz);
    EXPECT_EQ(s.formantCompensation, d.formantCompensation);
    EXPECT_EQ(s.lowpassHz, d.lowpassHz);
    EXPECT_TRUE(parv::effects::VoiceChangerProcessor::valid(s));
}

TEST(VoiceChangerParameters, AcceptsOrRefusesEachValue)
{
    struct Case {
        const char *key;
        QJsonValue value;
        bool accepted;
    };
    // Whole-number fields accept 1.0 but not 1.5, and numbers and switches do not convert into
    // each other: formantCompensation refuses 1 and wet refuses true. Undefined marks a key to be
    // removed, which tests a missing parameter, while extra tests an unknown one.
    const Case cases[] = {
        {"mode", 1, true},          {"mode", 1.0, true},        {"mode", 1.5, false},
        {"mode", 2, false},         {"mode", -1, false},        {"semitones", 24, true},
        {"semitones", 24.5, false}, {"tonalityHz", 199, false}, {"ringHz", 0, true},
        {"outputDb", 12, true},     {"outputDb", 12.5, false},  {"formantCompensation", 1, false},
        {"wet", true, false},       {"cents", "5", false},      {"highpassHz", 20000, false},
        {"outputDb", QJsonValue::Undefined, false}, {"extra", 0, false},
    };
    for (auto const &c : cases) {
        QJsonObject p = voiceChangerDefaults();
        if (c.value.isUndefined())
            p.remove(c.key);
        else
            p[c.key] = c.value;
        VoiceChangerSettings s;
        // A marker that a decoder writing fields before the whole object is checked would lose.
        s.ringMix = 0.25f;
        QString error;
        bool const ok = decodeVoiceChangerParameters(p, s, error);
        EXPECT_EQ(ok, c.accepted) << c.key;
        if (!ok) {
            EXPECT_EQ(error, kMessage) << c.key;
            EXPECT_EQ(s.ringMix, 0.25f) << c.key; // untouched on refusal
        }
    }
}

TEST(VoiceChangerParameters, HighPassMustStayBelowLowPass)
{
    // Each value is in range alone; the pair decides. 1000 with 1000 is refused, 999 with 1000 is
    // accepted.
    QJsonObject p = voiceChangerDefaults();
    p["highpassHz"] = 1000;
    p["lowpassHz"] = 1000;
    VoiceChangerSettings s;
    QString error;
    EXPECT_FALSE(decodeVoiceChangerParameters(p, s, error));
    p["highpassHz"] = 999;
    EXPECT_TRUE(decodeVoiceChangerParameters(p, s, error));
    EXPECT_EQ(s.highpassHz, 999.0f);
}

TEST(VoiceChangerParameters, MetadataDescribesNumbersAndSwitches)
{
    QJsonObject const m = voiceChangerParameterMetadata();
    EXPECT_EQ(m.size(), 16);
    // Whole objects are compared, so a switch may carry only default and type, without min, max or
    // unit.
    QJsonObject const sw = m["tiltAutomatic"].toObject();
    EXPECT_EQ(sw, (QJsonObject{{"default", true}, {"type", "boolean"}}));
    EXPECT_EQ(m["mode"].toObject(),
              (QJsonObject{{"default", 0}, {"type", "number"}, {"min", 0}, {"max", 1}, {"unit", ""}, {"integer", true}}));
    EXPECT_EQ(m["ringMix"].toObject().value("unit"), QJsonValue(""));
    EXPECT_EQ(m["tonalityHz"].toObject().value("unit"), QJsonValue("Hz"));
    // An absent integer key also reads as false, so this accepts both ways of describing a
    // fractional number.
    EXPECT_FALSE(m["wet"].toObject().value("integer").toBool());
}
