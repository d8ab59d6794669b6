/*
 * Checks the ownership record that marks an equalizer as placed by the system and decides whether
 * automatic tuning may change it. ownTuningEq stamps an effect with an origin and a fingerprint of
 * its content, validEqOwnership checks the shape of that record, and mayTuneEq accepts the effect
 * while the content still matches the stamp and the other conditions hold. unownedEqEffects takes
 * the records off a whole chain. The order matters throughout: an edit made after stamping breaks
 * the match, while one made before it becomes part of the fingerprint.
 */
#include "session/EqOwnership.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace parv::engine;

namespace {

QJsonObject freeEq()
{
    // Inserted out of order on purpose: the text is written with sorted keys.
    return {{"type", "free.equalizer8"},
            {"parameters", QJsonObject{{"values", QJsonArray{1, 2.25, -6}},
                                       {"q", static_cast<double>(0.707f)},
                                       {"gainDb", -3.5},
                                       {"enabled", true}}},
            {"lockedParameterIds", QJsonArray{}},
            {"id", "eq-1"},
            {"enabled", true}};
}

// The smallest effect that can be stamped here: it has no parameters and no lock list, so its
// fingerprint text is short.
QJsonObject lspEq(bool enabled) { return {{"id", "e"}, {"type", "oss.equalizer"}, {"enabled", enabled}}; }

// Builds a valid record and applies the changes to it, so that each case states just its
// difference. Passing version 2 replaces the 1, passing a null origin gives a record without that
// member, and an empty object gives the valid record itself.
QJsonObject withRecord(QJsonObject record)
{
    QJsonObject valid{{"version", 1}, {"origin", "factory"}, {"fingerprint", QString(64, u'a')}};
    for (auto it = record.begin(); it != record.end(); ++it) {
        if (it.value().isNull()) // null marks a member to leave out
            valid.remove(it.key());
        else
            valid[it.key()] = it.value();
    }
    return valid;
}

} // namespace

// The hashes are written out because fingerprints are stored in documents. A change in key order,
// spacing or number format would alter the hash and make equalizers stamped earlier look edited.
TEST(EqOwnership, FingerprintIsTheHashOfTheSortedCompactText)
{
    // sha256 of {"enabled":true,"id":"eq-1","lockedParameterIds":[],"parameters":{"enabled":true,
    // "gainDb":-3.5,"q":0.7070000171661377,"values":[1,2.25,-6]},"type":"free.equalizer8"}
    EXPECT_EQ(eqOwnershipFingerprint(freeEq()), "58fc970933dadaf798862caefe60054b3b46fc0357918a81353200108159683a");
    // sha256 of {"enabled":true,"id":"e","type":"oss.equalizer"}
    QJsonObject owned = ownTuningEq(lspEq(true), "factory", false);
    // The hash is that of the three plain members, though the object now carries a record as well:
    // the record is left out of its own fingerprint.
    EXPECT_EQ(eqOwnershipFingerprint(owned), "df4175929d9d61cb60f48c35ddd72c16577b2569c05612027ba9a882d7e41742");
    // Stamping again replaces the whole record. The fingerprint stays the same because the content
    // did, while origin and pause flag take the new values.
    EXPECT_EQ(ownTuningEq(owned, "smartTuning", true)["eqOwnership"].toObject(),
              (QJsonObject{{"version", 1},
                           {"origin", "smartTuning"},
                           {"fingerprint", "df4175929d9d61cb60f48c35ddd72c16577b2569c05612027ba9a882d7e41742"},
                           {"pausedByMatcher", true}}));
}

TEST(EqOwnership, OnlyUntouchedSystemEqualizersMayBeTuned)
{
    EXPECT_TRUE(mayTuneEq(ownTuningEq(freeEq(), "factory", false)));
    EXPECT_TRUE(mayTuneEq(ownTuningEq(freeEq(), "smartTuning", false)));
    // A well-formed record is not enough; the origin counts too. "user" passes the shape check and
    // is still refused for tuning.
    QJsonObject const other = ownTuningEq(freeEq(), "user", false);
    EXPECT_TRUE(validEqOwnership(other["eqOwnership"]));
    EXPECT_FALSE(mayTuneEq(other));
    EXPECT_FALSE(mayTuneEq(freeEq())); // never stamped

    QJsonObject changed = ownTuningEq(freeEq(), "factory", false);
    QJsonObject parameters = changed["parameters"].toObject();
    parameters["gainDb"] = -3.0;
    changed["parameters"] = parameters;
    EXPECT_FALSE(mayTuneEq(changed));
    // Putting the old value back makes the effect tunable again, since the fingerprint depends on
    // the content and not on whether there was an edit.
    parameters["gainDb"] = -3.5;
    changed["parameters"] = parameters;
    EXPECT_TRUE(mayTuneEq(changed));

    struct Edit {
        const char *key;
        QJsonValue value;
    };
    // All four edits come after the stamp, so each one also breaks the fingerprint, whatever other
    // rule it touches.
    for (Edit const &edit : {Edit{"enabled", false}, Edit{"lockedParameterIds", QJsonArray{"eqDb"}},
                             Edit{"lockedParameterIds", "eqDb"}, Edit{"id", "eq-2"}}) {
        QJsonObject e = ownTuningEq(freeEq(), "factory", false);
        e[edit.key] = edit.value;
        EXPECT_FALSE(mayTuneEq(e)) << edit.key;
    }
    // Here the switch is turned off before the stamp, so the fingerprint matches. The refusal
    // comes from the parameter "enabled" itself, although the effect's own "enabled" is still
    // true.
    QJsonObject switchedOff = freeEq();
    QJsonObject p = switchedOff["parameters"].toObject();
    p["enabled"] = false;
    switchedOff["parameters"] = p;
    EXPECT_FALSE(mayTuneEq(ownTuningEq(switchedOff, "factory", false)));
}

// A switched-off equalizer is normally not tunable. The pause flag lifts that for oss.equalizer,
// but not for free.equalizer8, as the third check shows.
TEST(EqOwnership, MatcherPauseKeepsAnLspEqualizerTunable)
{
    EXPECT_TRUE(mayTuneEq(ownTuningEq(lspEq(false), "smartTuning", true)));
    EXPECT_FALSE(mayTuneEq(ownTuningEq(lspEq(false), "smartTuning", false)));
    QJsonObject freeOff = freeEq();
    freeOff["enabled"] = false;
    EXPECT_FALSE(mayTuneEq(ownTuningEq(freeOff, "smartTuning", true)));
    // Stamping again ignores the record already there.
    QJsonObject once = ownTuningEq(lspEq(true), "factory", false);
    EXPECT_EQ(ownTuningEq(once, "factory", false), once);
}

TEST(EqOwnership, RecordShape)
{
    QJsonValue const absent(QJsonValue::Null);
    struct Case {
        QJsonObject changes;
        bool valid;
    };
    // The rows sit on both sides of the limits: version is a whole number from 1 to 1000, origin
    // has 1 to 64 characters, and the fingerprint has 64 characters with no capital A. The pause
    // flag is either true or absent, so an explicit false is refused.
    const Case cases[] = {
        {{}, true},
        {{{"pausedByMatcher", true}}, true},
        {{{"version", 2}}, true},
        {{{"version", 1000}}, true},
        {{{"origin", QString(64, u'o')}}, true},
        {{{"pausedByMatcher", false}}, false},
        {{{"extra", 1}}, false},
        {{{"origin", absent}}, false},
        {{{"fingerprint", QString(63, u'a') + "A"}}, false},
        {{{"fingerprint", QString(63, u'a')}}, false},
        {{{"version", 0}}, false},
        {{{"version", 1.5}}, false},
        {{{"version", 1001}}, false},
        {{{"version", "1"}}, false},
        {{{"origin", ""}}, false},
        {{{"origin", QString(65, u'o')}}, false},
    };
    for (auto const &c : cases)
        EXPECT_EQ(validEqOwnership(withRecord(c.changes)), c.valid)
            << QJsonDocument(c.changes).toJson(QJsonDocument::Compact).toStdString();
    EXPECT_FALSE(validEqOwnership(QJsonValue("record")));

    // Version 2 has a valid shape but does not permit tuning. The fingerprint cannot be the cause,
    // since the record is not part of the hashed text.
    QJsonObject version2 = ownTuningEq(freeEq(), "factory", false);
    QJsonObject record = version2["eqOwnership"].toObject();
    record["version"] = 2;
    version2["eqOwnership"] = record;
    EXPECT_FALSE(mayTuneEq(version2));
}

TEST(EqOwnership, StrippingKeepsOtherElements)
{
    QJsonObject const plain = lspEq(true);
    // Numbers and text in the chain are not effects, yet they must come through unchanged and in
    // place, so that stripping does not shift the positions of the effects.
    QJsonArray const chain{3, ownTuningEq(plain, "factory", false), "text", plain};
    EXPECT_EQ(unownedEqEffects(chain), (QJsonArray{3, plain, "text", plain}));
}
