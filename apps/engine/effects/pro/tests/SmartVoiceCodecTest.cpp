/*
 * Checks that voice settings and control states survive the trip to JSON and back, and that bad
 * input is refused with the right message. Valid records come from the defaults and unusual();
 * changed() edits an encoded default to build each table input, which is then decoded over a
 * target that already holds other values, so a refusal that wrote something would show. The tables
 * also pin the order of the checks: structure before values, and for a control state its envelope,
 * then the locks, then the settings.
 */
#include "effects/pro/SmartVoiceCodec.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace parv::pro;

namespace {

// Compared word for word with what the decoder reports. This one answers a wrong set of keys, a
// wrong schemaVersion or a section that is no object; the next answers bad values inside a sound
// structure.
const char *kFields = "智能人声配置版本或字段无效";
const char *kValues = "智能人声参数类型、范围或音阶无效";
const char *kState = "智能人声控制状态无效";

// A valid record full of awkward numbers: 0.8f, 1.1f and 0.1f have no exact binary form, so a
// lossy conversion would show. Key 11 is the highest the decoder takes.
Settings unusual()
{
    Settings s;
    s.enabled = true;
    s.multibandEnabled = true;
    s.intensity = 0.8f;
    s.eqDb = {-6, 1.1f, 6};
    s.eqSlewDbPerSecond = 0.01f;
    s.saturation = 0.2f;
    s.multibandCount = 4;
    s.crossovers = {100, 1000, 10000};
    s.bands[3].attackMs = 0.1f;
    s.bands[2].ratio = 19.5f;
    s.pitch.scale = 3;
    // Scale 3 needs at least one note: with all twelve false the decoder refuses the record, so
    // one is switched on again.
    s.pitch.notes = {};
    s.pitch.notes[4] = true;
    s.pitch.key = 11;
    s.pitch.referenceHz = 431.5f;
    s.morph.enabled = true;
    s.morph.color = -0.3f;
    return s;
}

// A change at a path of up to two keys ("pitch", "notes"); Undefined removes the key.
struct Change {
    const char *key;
    const char *inner;
    QJsonValue value;
};

QJsonObject changed(QJsonObject object, std::vector<Change> const &changes)
{
    for (auto const &c : changes) {
        if (!c.inner) {
            if (c.value.isUndefined())
                object.remove(c.key);
            else
                object[c.key] = c.value;
            continue;
        }
        // toObject() returns a copy, so the edited section has to be stored back below or the
        // change would be lost.
        QJsonObject inner = object[c.key].toObject();
        if (c.value.isUndefined())
            inner.remove(c.inner);
        else
            inner[c.inner] = c.value;
        object[c.key] = inner;
    }
    return object;
}

// Sees only what encodeSettings writes, so a field left out there would go unnoticed. The round
// trip therefore counts keys and compares two fields directly as well.
bool sameRecord(Settings const &a, Settings const &b) { return encodeSettings(a) == encodeSettings(b); }

} // namespace

TEST(SmartVoiceCodec, RoundTripsRecordsExactly)
{
    for (Settings const &original : {Settings{}, unusual()}) {
        QJsonObject const encoded = encodeSettings(original);
        // The counts pin the sets of keys, with pitch and morph themselves among the 40. A new key
        // has to be counted here too.
        EXPECT_EQ(encoded.size(), 40);
        EXPECT_EQ(encoded["pitch"].toObject().size(), 11);
        EXPECT_EQ(encoded["morph"].toObject().size(), 9);
        // Through text, as the native module stores it.
        QJsonObject const reread = QJsonDocument::fromJson(QJsonDocument(encoded).toJson()).object();
        Settings decoded;
        // The target starts out altered and the error filled, so success has to replace the one
        // and clear the other.
        decoded.tone = 0.9f;
        QString error = "previous";
        ASSERT_TRUE(decodeSettings(reread, decoded, error)) << error.toStdString();
        EXPECT_TRUE(error.isEmpty());
        EXPECT_TRUE(sameRecord(decoded, original));
        EXPECT_EQ(decoded.bands[3].attackMs, original.bands[3].attackMs);
        EXPECT_EQ(decoded.pitch.notes, original.pitch.notes);
    }
    // The encoder widens the float 0.8f to double as it is, which gives 0.800000011920929 and not
    // a rounded 0.8.
    EXPECT_EQ(encodeSettings(Settings{})["pitch"].toObject()["minConfidence"].toDouble(), 0.800000011920929);
    EXPECT_EQ(encodeSettings(Settings{})["bandAttackMs"].toArray().at(0).toDouble(), 15.0);
}

TEST(SmartVoiceCodec, RefusesWithTheStageMessage)
{
    struct Case {
        std::vector<Change> changes;
        const char *message; // null: accepted
    };
    QJsonValue const remove(QJsonValue::Undefined);
    // Many cases sit in pairs around a limit. A crossover must be more than 1.3 times the one
    // before: 250 to 325 is refused, 326 passes. Four bands bring in the third, 3250 against 2500;
    // two bands let 250 and 260 stand close, yet 29 in the unused third place is refused where 30
    // passes. A count of 3.0000001 is 3 once rounded to float and passes, 3.0000003 is not. An
    // attack of 0.1 lies just under 0.1f widened to double, 0.10000000149011612, and is refused.
    const Case cases[] = {
        {{{"extra", nullptr, 1}}, kFields},
        {{{"space", nullptr, remove}}, kFields},
        {{{"pitch", "extra", true}}, kFields},
        {{{"morph", nullptr, QJsonArray{}}}, kFields},
        {{{"schemaVersion", nullptr, 2}}, kFields},
        {{{"schemaVersion", nullptr, "1"}}, kFields},
        {{{"schemaVersion", nullptr, 1.0}}, nullptr},
        {{{"schemaVersion", nullptr, 2}, {"intensity", nullptr, 9}}, kFields}, // structure first
        {{{"enabled", nullptr, 1}}, kValues},
        {{{"intensity", nullptr, "0.5"}}, kValues},
        {{{"intensity", nullptr, 1}}, nullptr},
        {{{"intensity", nullptr, 1.0000001}}, kValues},
        {{{"multibandCount", nullptr, 3.0}}, nullptr},
        {{{"multibandCount", nullptr, 3.0000001}}, nullptr},
        {{{"multibandCount", nullptr, 3.0000003}}, kValues},
        {{{"multibandCount", nullptr, 3.5}}, kValues},
        {{{"multibandCount", nullptr, 5}}, kValues},
        {{{"crossovers", nullptr, QJsonArray{250, 2500}}}, kValues},
        {{{"crossovers", nullptr, QJsonArray{250, 325, 6000}}}, kValues},
        {{{"crossovers", nullptr, QJsonArray{250, 326, 6000}}}, nullptr},
        {{{"multibandCount", nullptr, 4}, {"crossovers", nullptr, QJsonArray{250, 2500, 3250}}}, kValues},
        {{{"multibandCount", nullptr, 4}, {"crossovers", nullptr, QJsonArray{250, 2500, 3251}}}, nullptr},
        {{{"multibandCount", nullptr, 2}, {"crossovers", nullptr, QJsonArray{250, 260, 30}}}, nullptr},
        {{{"multibandCount", nullptr, 2}, {"crossovers", nullptr, QJsonArray{250, 260, 29}}}, kValues},
        {{{"crossovers", nullptr, QJsonArray{250, 2500, 17641}}}, kValues},
        {{{"bandAttackMs", nullptr, QJsonArray{0.1, 15, 15, 15}}}, kValues},
        {{{"bandAttackMs", nullptr, QJsonArray{0.10000000149011612, 15, 15, 15}}}, nullptr},
        {{{"bandRatio", nullptr, QJsonArray{2, 2, 2}}}, kValues},
        {{{"eqSlewDbPerSecond", nullptr, 0.01}}, nullptr},
        {{{"saturation", nullptr, 0.2}}, nullptr},
        {{{"saturation", nullptr, 0.2001}}, kValues},
        {{{"eqDb", nullptr, QJsonArray{0, 6.5, 0}}}, kValues},
        {{{"pitch", "scale", 3}, {"pitch", "notes", QJsonArray{false, false, false, false, false, false, false, false,
                                                               false, false, false, false}}},
         kValues},
        {{{"pitch", "scale", 0}, {"pitch", "notes", QJsonArray{false, false, false, false, false, false, false, false,
                                                               false, false, false, false}}},
         nullptr},
        {{{"pitch", "key", 11}}, nullptr},
        {{{"pitch", "key", 12}}, kValues},
        {{{"pitch", "notes", QJsonArray{true, true, true, true, true, true, true, true, true, true, true}}}, kValues},
        {{{"pitch", "notes", QJsonArray{1, true, true, true, true, true, true, true, true, true, true, true}}}, kValues},
        {{{"morph", "outputDb", 12.5}}, kValues},
        {{{"morph", "enabled", 0}}, kValues},
    };
    for (auto const &c : cases) {
        QJsonObject const input = changed(encodeSettings(Settings{}), c.changes);
        Settings record = unusual();
        QString error = "previous";
        bool const ok = decodeSettings(input, record, error);
        // Names the first change only, so cases that edit the same key share a label.
        std::string const label = std::string(c.changes[0].key) + (c.changes[0].inner ? "." : "")
            + (c.changes[0].inner ? c.changes[0].inner : "");
        if (c.message) {
            EXPECT_FALSE(ok) << label;
            EXPECT_EQ(error, QString::fromUtf8(c.message)) << label;
            EXPECT_TRUE(sameRecord(record, unusual())) << label;
        } else {
            EXPECT_TRUE(ok) << label << " " << error.toStdString();
            EXPECT_TRUE(error.isEmpty()) << label;
        }
    }
}

TEST(SmartVoiceCodec, ControlStateEnvelopeLocksThenSettings)
{
    ControlState state;
    state.settings = unusual();
    state.scene = 4;
    state.frozen = true;
    // The last of the seven locks, so a decoder that stopped one short would be caught.
    state.locks[6] = true;
    ControlState decoded;
    QString error;
    ASSERT_TRUE(decodeControlState(encodeControlState(state), decoded, error)) << error.toStdString();
    EXPECT_EQ(decoded.scene, 4);
    EXPECT_TRUE(decoded.frozen);
    EXPECT_EQ(decoded.locks, state.locks);
    EXPECT_TRUE(sameRecord(decoded.settings, state.settings));

    QJsonObject badSettings = encodeSettings(Settings{});
    badSettings["intensity"] = 2;
    QJsonArray const sixLocks{false, false, false, false, false, false};
    // Seven entries, so the envelope passes and the number in third place is met only when the
    // locks are read. Six entries fail earlier, with kState.
    QJsonArray const numericLock{false, false, 0, false, false, false, false};
    struct Case {
        std::vector<Change> changes;
        const char *message;
    };
    // Unlike the band count, a scene of 3.0000001 is not rounded to 3 but refused. With bad locks
    // and bad settings together the lock message wins, which fixes the order of the two.
    const Case cases[] = {
        {{{"scene", nullptr, 5}}, kState},
        {{{"scene", nullptr, 2.5}}, kState},
        {{{"scene", nullptr, 3.0000001}}, kState},
        {{{"frozen", nullptr, 1}}, kState},
        {{{"locks", nullptr, sixLocks}}, kState},
        {{{"extra", nullptr, 1}}, kState},
        {{{"locks", nullptr, numericLock}}, "锁参状态无效"},
        {{{"locks", nullptr, numericLock}, {"settings", nullptr, badSettings}}, "锁参状态无效"},
        {{{"settings", nullptr, badSettings}}, kValues},
        {{{"settings", nullptr, 3}}, kFields},
    };
    for (auto const &c : cases) {
        ControlState target;
        target.scene = 2;
        QString message;
        EXPECT_FALSE(decodeControlState(changed(encodeControlState(ControlState{}), c.changes), target, message))
            << c.changes[0].key;
        EXPECT_EQ(message, QString::fromUtf8(c.message)) << c.changes[0].key;
        EXPECT_EQ(target.scene, 2);
    }
}
