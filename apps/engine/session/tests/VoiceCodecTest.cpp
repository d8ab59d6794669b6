/*
 * Checks the conversion between a VoiceSettings record and JSON in both directions. encodeVoice
 * writes the whole record, while setVoiceField reads one key at a time, so a round trip feeds the
 * encoded object back key by key through applyAll. Refusals are checked by encoding the record
 * before and after. Rules that involve several fields are not applied at this level.
 */
#include "session/VoiceCodec.h"

#include "effects/VoiceSettings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <limits>

using parv::VoiceSettings;
using parv::engine::encodeVoice;
using parv::engine::setVoiceField;

namespace {

// Applies every key of an encoded object to a default record, stopping at the first refusal.
bool applyAll(QJsonObject const &object, VoiceSettings &voice, QString &error)
{
    // QJsonObject iterates in key order, not in the order of the record. That works because each
    // key is judged alone; fields set before a refusal stay set.
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!setVoiceField(voice, it.key(), it.value(), error))
            return false;
    }
    return true;
}

// Values away from the defaults, so that a setter which does nothing is noticed. Many, such as
// 0.123456f, have no exact binary form, and eqType and eqSlope run through each value the codec
// tests accept.
VoiceSettings unusualVoice()
{
    VoiceSettings v;
    v.enabled = false;
    v.denoise = true;
    v.limiterTruePeak = true;
    v.gain = 7.3f;
    v.reverbMix = 0.123456f;
    v.limiterCeilingDb = -0.1f;
    v.gateSidechainLPHz = 21600;
    v.gateThresholdDb = -89.99f;
    v.compressorDetector = 1;
    v.deessMode = 1;
    v.eqDb = {-18, -1.1f, 0.3f, 5.5f, 17.9f, 18};
    v.eqQ = {0.1f, 0.333f, 1, 2.5f, 9.99f, 10};
    v.eqType = {0, 1, 2, 3, 4, 5};
    v.eqSlope = {12, 24, 36, 48, 24, 12};
    v.eqBandEnabled = {true, true, false, true, true, false};
    v.eqDynamic = {false, true, false, false, true, false};
    v.eqReleaseMs = {10, 3000, 11.5f, 150, 150, 2999.9f};
    v.reverbWidth = 1.99f;
    v.limiterLookaheadMs = 4.2f;
    return v;
}

} // namespace

TEST(VoiceCodec, EncodesAll65KeysWidenedExactly)
{
    QJsonObject const object = encodeVoice(VoiceSettings{});
    EXPECT_EQ(object.size(), 65);
    // The float 0.707f widened to double. Encoding must not round it back to 0.707, or encoded
    // numbers would no longer equal the stored ones.
    EXPECT_EQ(object.value("eqQ").toArray().at(0).toDouble(), 0.7070000171661377);
    EXPECT_EQ(object.value("limiterCeilingDb").toDouble(), static_cast<double>(-0.44552791f));
    EXPECT_TRUE(object.value("compressorDetector").isDouble());
    EXPECT_TRUE(object.value("eqBandEnabled").toArray().at(0).isBool());

    VoiceSettings v;
    QString error;
    // 0.15 is narrowed to float when stored, so the text shows the widened 0.15000000596046448 and
    // not 0.15.
    ASSERT_TRUE(setVoiceField(v, "reverbMix", 0.15, error));
    QByteArray const text = QJsonDocument(QJsonObject{{"reverbMix", encodeVoice(v).value("reverbMix")}})
                                .toJson(QJsonDocument::Compact);
    EXPECT_EQ(text, QByteArray(R"({"reverbMix":0.15000000596046448})"));
}

TEST(VoiceCodec, EveryKeyRoundTripsThroughSetVoiceField)
{
    for (VoiceSettings const &original : {VoiceSettings{}, unusualVoice()}) {
        QJsonObject const encoded = encodeVoice(original);
        // Starts from defaults, so the pass over a default record alone could not prove that
        // anything was written; unusualVoice does.
        VoiceSettings copy;
        QString error;
        ASSERT_TRUE(applyAll(encoded, copy, error)) << error.toStdString();
        EXPECT_EQ(encodeVoice(copy), encoded);
        // Direct comparisons catch an encoder and a setter that agree with each other on the wrong
        // field, which equal JSON would hide.
        EXPECT_EQ(copy.eqQ, original.eqQ);
        EXPECT_EQ(copy.eqSlope, original.eqSlope);
        EXPECT_EQ(copy.eqDynamic, original.eqDynamic);
        EXPECT_EQ(copy.reverbMix, original.reverbMix);
        EXPECT_EQ(copy.limiterTruePeak, original.limiterTruePeak);
    }
}

TEST(VoiceCodec, RefusesWrongTypesAndRangesWithoutTouchingTheRecord)
{
    struct Case {
        const char *key;
        QJsonValue value;
        bool accepted;
    };
    // Arrays need exactly six elements and each one is checked. A slope of 18 lies between 12 and
    // 24 but is refused, so slopes are a fixed set and not a range.
    const Case cases[] = {
        {"gain", 8, true},
        {"gain", 8.000001, false},
        {"gain", "1", false},
        {"gain", QJsonValue::Null, false},
        {"gain", std::numeric_limits<double>::infinity(), false},
        {"limiterCeilingDb", -0.1, true},
        {"limiterCeilingDb", 0, false},
        {"gateSidechainLPHz", 21600, true},
        {"preDelayMs", 81, false},
        {"compressorDetector", 1.0, true},
        {"compressorDetector", 0.5, false},
        {"compressorDetector", 2, false},
        {"compressorDetector", true, false},
        {"gate", true, true},
        {"gate", 1, false},
        {"eqType", QJsonArray{0, 1, 2, 3, 4, 5}, true},
        {"eqType", QJsonArray{0, 1, 2, 3, 4}, false},
        {"eqType", QJsonArray{0, 1, 2, 3, 4, 5, 0}, false},
        {"eqType", QJsonArray{0, 1, 2, 3, 4, 6}, false},
        {"eqSlope", QJsonArray{12, 24, 36, 48, 24, 12}, true},
        {"eqSlope", QJsonArray{12, 24, 18, 48, 24, 12}, false},
        {"eqSlope", QJsonArray{12, 24, 36, 48, 24, 60}, false},
        {"eqBandEnabled", QJsonArray{true, true, false, true, true, true}, true},
        {"eqBandEnabled", QJsonArray{1, 1, 0, 1, 1, 1}, false},
        {"eqDb", QJsonArray{1, 2, 3, "4", 5, 6}, false},
        {"eqDb", 3, false},
    };
    for (auto const &c : cases) {
        VoiceSettings v;
        // Shows up partial writes: for 1, 2, 3, "4", 5, 6 the fourth element is refused, and a
        // setter that stored as it read would leave 1, 2, 3 in place of the nines.
        v.eqDb = {9, 9, 9, 9, 9, 9};
        VoiceSettings const before = v;
        QString error = "previous";
        bool const ok = setVoiceField(v, c.key, c.value, error);
        EXPECT_EQ(ok, c.accepted) << c.key;
        if (ok) {
            // Success leaves the caller's error text alone, unlike decodeVoiceChangerParameters,
            // which clears it.
            EXPECT_EQ(error, "previous") << c.key;
        } else {
            EXPECT_EQ(error, QStringLiteral("参数类型或范围无效：") + c.key);
            EXPECT_EQ(encodeVoice(v), encodeVoice(before)) << c.key;
        }
    }
}

TEST(VoiceCodec, UnknownKeysAreNamed)
{
    VoiceSettings v;
    QString error;
    // Keys are matched with their case, so gain is known and Gain is not.
    EXPECT_FALSE(setVoiceField(v, "Gain", 1, error));
    EXPECT_EQ(error, "未知处理参数：Gain");
    EXPECT_FALSE(setVoiceField(v, "", 1, error));
    EXPECT_EQ(error, "未知处理参数：");
    EXPECT_FALSE(setVoiceField(v, "linearPhase", false, error)); // an effect key, not a voice key
    EXPECT_EQ(error, "未知处理参数：linearPhase");
}

TEST(VoiceCodec, CrossFieldRulesAreLeftToWholeObjectDecoders)
{
    VoiceSettings v;
    QString error;
    // Equal high-pass and low-pass limits are accepted here, because a caller that sets one key at
    // a time may pass through such a state on its way to a valid pair.
    EXPECT_TRUE(setVoiceField(v, "gateSidechainHPHz", 1000, error));
    EXPECT_TRUE(setVoiceField(v, "gateSidechainLPHz", 1000, error));
    EXPECT_TRUE(setVoiceField(v, "eqDynamic", QJsonArray{true, true, true, true, true, true}, error));
    EXPECT_TRUE(setVoiceField(v, "eqType", QJsonArray{5, 4, 3, 3, 4, 5}, error));
}
