/*
 * Checks what loadImported does to documents that hold voice changers with retired parameters or
 * equalizers with ownership records. The helpers put a single effect on the first channel of the
 * default document, import it and read the effect back from channel-mic. Old voice changers are
 * either converted to the current parameter set or refused as a whole, in which case the model
 * keeps its previous document. The last argument of loadImported decides whether ownership records
 * may stay, and even then a record survives only while its fingerprint fits the equalizer.
 */
#include "QtPrinters.h"
#include "SessionTestDocuments.h"

#include "session/EffectDefaults.h"
#include "session/EqOwnership.h"
#include "session/SessionModel.h"

#include <gtest/gtest.h>

#include <functional>

using namespace parv::engine;
using parv::testing::findById;
using parv::testing::json;
using parv::testing::withItem;

namespace {

// Builds a complete old parameter set: the current defaults plus the retired members. Semitones is
// set to 3, away from its default of 0, so that a test can tell whether the import kept the value
// or reset it.
QJsonObject legacyParameters(int mode)
{
    QJsonObject p = moduleDefaults("voicechanger");
    p.insert("mode", mode);
    p.insert("semitones", 3);
    const QJsonObject retired = json(R"({"correctionPreserveFormants":true,"correctionKey":2,"correctionScale":1,
        "correctionReferenceHz":440,"correctionSpeedMs":40,"correctionStrength":1,"correctionHysteresisCents":10,
        "correctionToleranceCents":5,"correctionMinConfidence":0.8,"harmonyVoices":0,"leadDb":0,
        "correctionNotes":[true,false,true,false,true,true,false,true,false,true,false,true],
        "harmonySemitones":[0,4,7],"harmonyDb":[-6,-6,-6]})");
    for (auto it = retired.begin(); it != retired.end(); ++it)
        p.insert(it.key(), it.value());
    return p;
}

// The default document with one voice changer on the microphone channel.
QJsonObject documentWith(const QJsonObject &parameters, bool enabled = true, QJsonArray locked = {})
{
    QJsonObject effect{{"id", "vc"}, {"type", "voicechanger"}, {"enabled", enabled}, {"parameters", parameters}};
    // An empty list is left out rather than written, so the usual test document has no lock member
    // at all.
    if (!locked.isEmpty())
        effect.insert("lockedParameterIds", locked);
    return withItem(SessionModel::defaults(), "channels", 0, [&](QJsonObject &c) { c.insert("effects", QJsonArray{effect}); });
}

// Looks the channel up by id while documentWith writes to index 0; the two meet because the first
// default channel is channel-mic.
QJsonObject importedEffect(const SessionModel &model)
{
    return findById(model.document(), "channels", "channel-mic").value("effects")[0].toObject();
}

// Mode 1 still exists, so mode and semitones carry over and the effect stays on. Comparing with
// the exact current set also proves that the retired members are gone.
TEST(ImportedDocuments, CurrentModesKeepTheirValues)
{
    SessionModel model;
    QString error;
    ASSERT_TRUE(model.loadImported(documentWith(legacyParameters(1)), error, false)) << error.toStdString();
    const QJsonObject effect = importedEffect(model);
    EXPECT_TRUE(effect.value("enabled").toBool());
    QJsonObject expected = moduleDefaults("voicechanger");
    expected.insert("mode", 1);
    expected.insert("semitones", 3);
    EXPECT_EQ(effect.value("parameters").toObject(), expected);
}

// Mode 3 has no current counterpart. The effect stays in the chain but is switched off with plain
// defaults, so semitones falls from 3 back to 0.
TEST(ImportedDocuments, RetiredModesBecomeSwitchedOffDefaults)
{
    SessionModel model;
    QString error;
    ASSERT_TRUE(model.loadImported(documentWith(legacyParameters(3), true, {"correctionKey", "semitones"}), error, false))
        << error.toStdString();
    const QJsonObject effect = importedEffect(model);
    EXPECT_FALSE(effect.value("enabled").toBool());
    EXPECT_EQ(effect.value("parameters").toObject(), moduleDefaults("voicechanger"));
    // The lock on correctionKey goes because that parameter no longer exists, while the lock on
    // semitones stays, although its value was reset.
    EXPECT_EQ(effect.value("lockedParameterIds").toArray(), QJsonArray{"semitones"});

    // Mode 4 is accepted when the set also has aiVoice. The first row of the next test sends mode
    // 4 without it and gets a range error.
    QJsonObject ai = legacyParameters(4);
    ai.insert("aiVoice", 2);
    ASSERT_TRUE(model.loadImported(documentWith(ai), error, false)) << error.toStdString();
    EXPECT_FALSE(importedEffect(model).value("enabled").toBool());
}

// Retired members are validated even though the import then discards them: a missing, unknown or
// out-of-range one refuses the whole document.
TEST(ImportedDocuments, LegacyParametersAreCheckedWhole)
{
    using Edit = std::function<void(QJsonObject &)>;
    struct Case {
        Edit edit;
        const char *error;
    };
    // Each row breaks one rule of an otherwise valid set and names the message expected for it.
    // For the notes, eleven entries give the scale error, while twelve entries with the number 1
    // among them give the switch error.
    const Case cases[] = {
        {[](QJsonObject &p) { p.insert("mode", 4); }, "数值类型或范围无效"},
        {[](QJsonObject &p) { p.remove("leadDb"); }, "旧变声参数必须是完整的已知版本"},
        {[](QJsonObject &p) { p.insert("other", 1); }, "旧变声参数必须是完整的已知版本"},
        {[](QJsonObject &p) { p.insert("correctionPreserveFormants", 1); }, "开关必须为布尔值"},
        {[](QJsonObject &p) { p.insert("correctionNotes", QJsonArray{true, true, true, true, true, true, true, true, true, true, true}); },
         "旧变声音阶参数无效"},
        {[](QJsonObject &p) { p.insert("correctionNotes", QJsonArray{1, true, true, true, true, true, true, true, true, true, true, true}); },
         "开关必须为布尔值"},
        {[](QJsonObject &p) {
             // Scale 3 takes its notes from the list, so a list without a single true entry leaves
             // nothing to correct to and is refused.
             p.insert("correctionScale", 3);
             p.insert("correctionNotes", QJsonArray{false, false, false, false, false, false, false, false, false, false, false, false});
         },
         "旧变声自定义音阶不能为空"},
        {[](QJsonObject &p) { p.insert("harmonyDb", QJsonArray{0, 0}); }, "旧变声声部参数无效"},
        {[](QJsonObject &p) { p.insert("harmonyDb", QJsonArray{0, 0, 13}); }, "数值类型或范围无效"},
        {[](QJsonObject &p) { p.insert("correctionReferenceHz", 429); }, "数值类型或范围无效"},
    };
    for (const Case &c : cases) {
        QJsonObject parameters = legacyParameters(1);
        c.edit(parameters);
        // A new model for each row, and a snapshot taken before the import, show that a refused
        // document leaves the model exactly as it was.
        SessionModel model;
        const QJsonObject before = model.document();
        QString error;
        EXPECT_FALSE(model.loadImported(documentWith(parameters), error, false));
        EXPECT_EQ(error, QString::fromUtf8(c.error));
        EXPECT_EQ(model.document(), before);
    }
    // A custom scale of 2 may have no notes; a non-voice-changer carrying "aiVoice" is left alone.
    QJsonObject parameters = legacyParameters(1);
    parameters.insert("correctionScale", 2);
    parameters.insert("correctionNotes", QJsonArray{false, false, false, false, false, false, false, false, false, false, false, false});
    SessionModel model;
    QString error;
    EXPECT_TRUE(model.loadImported(documentWith(parameters), error, false)) << error.toStdString();

    QJsonArray locked;
    // The 257 entries are also duplicates, yet the error is the one for an invalid list: the list
    // as a whole is checked before its entries. Two equal entries, as below, reach the duplicate
    // check.
    for (int i = 0; i < 257; ++i)
        locked.append("mode");
    EXPECT_FALSE(model.loadImported(documentWith(legacyParameters(1), true, locked), error, false));
    EXPECT_EQ(error, "锁定参数列表无效");
    EXPECT_FALSE(model.loadImported(documentWith(legacyParameters(1), true, {"mode", "mode"}), error, false));
    EXPECT_EQ(error, "锁定参数不存在或重复");
}

TEST(ImportedDocuments, OwnershipSurvivesOnlyOnUnchangedOwnedEqualizers)
{
    SessionModel model;
    QString error;
    // Adding the equalizer through the model lets it fill in whatever this short item leaves out,
    // so the stamp below is made over the finished effect.
    ASSERT_TRUE(model.apply("effect.add", json(R"({"ownerType":"channel","ownerId":"channel-mic","item":{"id":"eq","type":"oss.equalizer"}})"), error))
        << error.toStdString();
    const QJsonObject owned = withItem(model.document(), "channels", 0, [](QJsonObject &channel) {
        QJsonArray chain = channel.value("effects").toArray();
        // toArray() and toObject() return copies, so the stamped effect has to go back into the
        // array and the array back into the channel.
        chain.replace(0, ownTuningEq(chain.at(0).toObject(), "smartTuning", false));
        channel.insert("effects", chain);
    });
    // An ordinary load accepts the record, so the differences below come from the import.
    ASSERT_TRUE(model.load(owned, error)) << error.toStdString();

    // Each variant imports into its own copy of the model, so no result depends on an earlier
    // import.
    SessionModel keep = model;
    ASSERT_TRUE(keep.loadImported(owned, error, true)) << error.toStdString();
    EXPECT_TRUE(importedEffect(keep).contains("eqOwnership"));

    SessionModel drop = model;
    ASSERT_TRUE(drop.loadImported(owned, error, false)) << error.toStdString();
    EXPECT_FALSE(importedEffect(drop).contains("eqOwnership"));

    // Switching the equalizer off after the stamp makes the fingerprint stale. The import still
    // succeeds, but the record is dropped even though the last argument allows records.
    const QJsonObject changed = withItem(owned, "channels", 0, [](QJsonObject &channel) {
        QJsonArray chain = channel.value("effects").toArray();
        QJsonObject eq = chain.at(0).toObject();
        eq.insert("enabled", false);
        chain.replace(0, eq);
        channel.insert("effects", chain);
    });
    SessionModel edited = model;
    ASSERT_TRUE(edited.loadImported(changed, error, true)) << error.toStdString();
    EXPECT_FALSE(importedEffect(edited).contains("eqOwnership"));
}

} // namespace
