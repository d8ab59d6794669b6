/*
 * Checks the session document model: the default document, its compilation into an engine
 * configuration, the checks on payload values, and what a load repairs, forces or refuses. A
 * document is a JSON object whose arrays hold items that refer to each other by id. The load tests
 * edit a copy of a document through the shared helpers, pass it to load, and then read back
 * document(), a routing answer or the compiled configuration. Several assertions pick items by
 * position, so they rest on the order of default objects that the first test fixes.
 */
#include "QtPrinters.h"
#include "SessionTestDocuments.h"
#include "session/tests/MaximalDocument.h"

#include "effects/BusSettings.h"
#include "session/PayloadChecks.h"
#include "session/SessionConfig.h"
#include "session/SessionModel.h"
#include "session/WorkspaceDefaults.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include <cmath>

using namespace parv;
using namespace parv::engine;
using parv::testing::findById;
using parv::testing::json;

namespace {

// Collects the item ids in array order, so comparing with a list checks order and count as well as
// membership. A missing array reads as empty, and an item without an id contributes an empty
// string.
QStringList ids(const QJsonObject &document, const QString &array)
{
    QStringList result;
    for (const QJsonValue &value : document.value(array).toArray())
        result.append(value.toObject().value("id").toString());
    return result;
}

// Fixes the ids, their order and the starting levels. Later tests address items by index, for
// example sends 4 for send-mic-live, so reordering the defaults breaks them too.
TEST(SessionModelDefaults, DocumentHasTheDefaultObjectsInOrder)
{
    const QJsonObject document = SessionModel::defaults();
    // Two calls must agree, and a new model must start from the same document, so the defaults
    // cannot contain anything that differs from call to call, such as a random id.
    EXPECT_EQ(document, SessionModel::defaults());
    EXPECT_EQ(SessionModel().document(), document);
    EXPECT_EQ(document.value("schema"), QJsonValue(5));
    EXPECT_EQ(ids(document, "sources"),
              (QStringList{"source-mic", "source-music", "source-system", "source-effects"}));
    EXPECT_EQ(ids(document, "channels"),
              (QStringList{"channel-mic", "channel-music", "channel-system", "channel-effects"}));
    EXPECT_EQ(ids(document, "mixes"), (QStringList{"mix-monitor", "mix-capture", "mix-live"}));
    EXPECT_EQ(ids(document, "sends"),
              (QStringList{"send-mic-monitor", "send-music-monitor", "send-system-monitor", "send-effects-monitor",
                           "send-mic-live", "send-music-live", "send-system-live", "send-effects-live"}));

    const QJsonObject effects = findById(document, "sources", "source-effects");
    EXPECT_EQ(effects.value("identity").toString(), "builtin:effects");
    EXPECT_EQ(findById(document, "sources", "source-music").value("kind").toString(), "application");
    EXPECT_TRUE(findById(document, "sources", "source-mic").value("microphone").toBool());
    EXPECT_EQ(findById(document, "channels", "channel-system").value("icon").toString(), "system");

    // Mix gain: 20*log10 of the float nearest 0.8, not of 0.8 itself.
    EXPECT_EQ(findById(document, "mixes", "mix-monitor").value("gainDb").toDouble(), -1.9382001307312877);
    EXPECT_EQ(findById(document, "mixes", "mix-capture").value("gainDb").toDouble(), 0.0);
    // The factor 0.5 is exact in single precision, so this is plainly 20*log10(0.5), with no
    // offset from rounding to float.
    EXPECT_EQ(findById(document, "sends", "send-music-live").value("gainDb").toDouble(), -6.020599913279624);
    // Corresponds to the float nearest 0.7, which lies slightly below 0.7: the level comes out
    // about 1.5e-7 dB under the -3.0980392 that 0.7 itself gives. The comparison is exact, so
    // computing in double from 0.7 would fail here.
    EXPECT_EQ(findById(document, "sends", "send-system-monitor").value("gainDb").toDouble(), -3.0980393476346837);

    const QJsonArray voice = findById(document, "sends", "send-mic-live").value("effects").toArray();
    // Ends the test on a wrong size, because at(0) below needs an existing element.
    ASSERT_EQ(voice.size(), 1);
    EXPECT_EQ(voice.at(0).toObject().value("id").toString(), "voice-live");
    EXPECT_EQ(voice.at(0).toObject().value("type").toString(), "voice");
}

// Compares whole objects, so an added, missing or renamed key fails as surely as a changed value.
TEST(SessionModelDefaults, NewMixesCarryProductProtectionAndDuck)
{
    const QJsonObject mix = findById(SessionModel::defaults(), "mixes", "mix-live");
    EXPECT_EQ(mix.value("protection").toObject(),
              json(R"({"enabled":true,"ceilingDb":-1,"releaseMs":80,"truePeak":true,"lookaheadMs":2})"));
    EXPECT_EQ(mix.value("duck").toObject(),
              json(R"({"enabled":false,"triggerChannelId":"channel-mic","thresholdDb":-32,"attenuationDb":-6,
                       "attackMs":25,"holdMs":200,"releaseMs":400,"music":true,"system":false,"hysteresisDb":3,
                       "sidechainHPHz":80,"detector":0,"mode":0,"onlyVoice":false})"));
    // The bus form of the duck widens the single-precision defaults.
    const QJsonObject busDuck = duck(BusSettings());
    // The duck in a mix above has fourteen keys, this form twelve, and the levels differ as well:
    // -32.04 dB against -32, and -10.46 dB against -6. The two sets of defaults are not
    // interchangeable.
    EXPECT_EQ(busDuck.size(), 12);
    EXPECT_EQ(busDuck.value("thresholdDb").toDouble(), -32.04119873046875);
    EXPECT_EQ(busDuck.value("attenuationDb").toDouble(), -10.457574844360352);
}

// Follows the defaults through both paths: compilation to a configuration, then a load of the
// model's own document.
TEST(SessionModelDefaults, DefaultDocumentCompilesAndSurvivesLoad)
{
    SessionModel model;
    session::Config config;
    QString error;
    ASSERT_TRUE(model.toGraphConfig(config, error)) << error.toStdString();
    EXPECT_EQ(config.sources.size(), 4u);
    EXPECT_EQ(config.channels.size(), 4u);
    EXPECT_EQ(config.sends.size(), 8u);
    EXPECT_EQ(config.mixes.size(), 3u);
    EXPECT_TRUE(config.sinkBindings.empty());
    // The configuration refers to objects by the 64-bit hash of their document id, so string ids
    // are compared through graphId.
    EXPECT_EQ(config.monitorMixId, SessionModel::graphId("mix-monitor"));
    EXPECT_EQ(config.microphoneSourceId, SessionModel::graphId("source-mic"));
    // Compiled items keep document order, so mixes[0] is mix-monitor. Its stored level of about
    // -1.938 dB converts back to the linear factor 0.8.
    EXPECT_FLOAT_EQ(config.mixes[0].linearGain, 0.8f);
    EXPECT_FLOAT_EQ(config.mixes[0].ceilingDb, -1.0f);
    EXPECT_TRUE(config.mixes[0].openSourceDynamics);
    EXPECT_FALSE(config.mixes[0].duckSettings.enabled);
    EXPECT_FLOAT_EQ(config.mixes[0].duckSettings.sidechainHPHz, 80.0f);
    // The music send into a mix whose duck ducks music is a duck target.
    EXPECT_TRUE(config.sends[1].duckTarget);
    // Index 2 is the system send. The duck defaults have music true and system false, so only the
    // former kind is marked, and the mark is set although the duck itself is disabled.
    EXPECT_FALSE(config.sends[2].duckTarget);
    ASSERT_EQ(config.sends[0].effects.size(), 1u);
    EXPECT_EQ(config.sends[0].effects[0].type, session::EffectType::Voice);

    // Loading a document that is already normalised must change nothing. If a repair in load
    // altered its own result, every save and reload could drift.
    const QJsonObject before = model.document();
    ASSERT_TRUE(model.load(before, error)) << error.toStdString();
    EXPECT_EQ(model.document(), before);
    EXPECT_TRUE(error.isEmpty());
}

// The compilation a load keeps must be what compiling the loaded document gives, including the mixes
// whose protection the load switches on.
TEST(SessionModelDefaults, CompilationKeptByLoadEqualsAFreshOne)
{
    QJsonObject document = parv::enginetest::maximalDocument();
    // Qt's JSON containers are values, so each nested copy has to be written back outwards:
    // protection into the mix, the mix into the array, the array into the document. Skipping one
    // step would lose the edit.
    QJsonArray mixes = document.value("mixes").toArray();
    QJsonObject mix = mixes.at(0).toObject();
    QJsonObject protection = mix.value("protection").toObject();
    protection.insert("enabled", false);
    mix.insert("protection", protection);
    mixes.replace(0, mix);
    document.insert("mixes", mixes);

    SessionModel model;
    QString error;
    ASSERT_TRUE(model.load(document, error)) << error.toStdString();
    session::Config kept;
    session::Config fresh;
    ASSERT_TRUE(model.toGraphConfig(kept, error)) << error.toStdString();
    ASSERT_TRUE(SessionModel::decode(model.document(), fresh, error)) << error.toStdString();

    // Compares identity, kind, timing and the number of parameter events, not every setting of the
    // effect. The size test comes first because the loop indexes both vectors with the length of
    // a.
    auto sameEffects = [](const std::vector<session::Effect> &a, const std::vector<session::Effect> &b) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i].id != b[i].id || a[i].type != b[i].type || a[i].bypass != b[i].bypass || a[i].gain != b[i].gain
                || a[i].latencyFrames != b[i].latencyFrames || a[i].tailFrames != b[i].tailFrames
                || a[i].parameterEvents.size() != b[i].parameterEvents.size())
                return false;
        return true;
    };
    // The sizes are asserted, not merely expected, since the loops below index fresh with the
    // bounds of kept.
    ASSERT_EQ(kept.sources.size(), fresh.sources.size());
    ASSERT_EQ(kept.channels.size(), fresh.channels.size());
    ASSERT_EQ(kept.sends.size(), fresh.sends.size());
    ASSERT_EQ(kept.mixes.size(), fresh.mixes.size());
    EXPECT_EQ(kept.monitorMixId, fresh.monitorMixId);
    EXPECT_EQ(kept.microphoneSourceId, fresh.microphoneSourceId);
    for (std::size_t i = 0; i < kept.channels.size(); ++i) {
        EXPECT_EQ(kept.channels[i].nodeId, fresh.channels[i].nodeId);
        EXPECT_EQ(kept.channels[i].sourceIds, fresh.channels[i].sourceIds);
        // Exact float equality is intended: both values come from the same stored decibel number
        // through the same conversion.
        EXPECT_EQ(kept.channels[i].linearGain, fresh.channels[i].linearGain);
        EXPECT_TRUE(sameEffects(kept.channels[i].effects, fresh.channels[i].effects)) << "channel " << i;
    }
    for (std::size_t i = 0; i < kept.sends.size(); ++i) {
        EXPECT_EQ(kept.sends[i].nodeId, fresh.sends[i].nodeId);
        EXPECT_EQ(kept.sends[i].linearGain, fresh.sends[i].linearGain);
        EXPECT_EQ(kept.sends[i].duckTarget, fresh.sends[i].duckTarget);
        EXPECT_TRUE(sameEffects(kept.sends[i].effects, fresh.sends[i].effects)) << "send " << i;
    }
    for (std::size_t i = 0; i < kept.mixes.size(); ++i) {
        // Covers mix 0, whose input had protection off: the kept configuration has to show the
        // value after load switched it on.
        EXPECT_TRUE(kept.mixes[i].protectionEnabled);
        EXPECT_EQ(kept.mixes[i].ceilingDb, fresh.mixes[i].ceilingDb);
        EXPECT_EQ(kept.mixes[i].duckSettings.enabled, fresh.mixes[i].duckSettings.enabled);
        EXPECT_TRUE(sameEffects(kept.mixes[i].effects, fresh.mixes[i].effects)) << "mix " << i;
    }
}

// Graph ids follow the 64-bit FNV-1a hash, so equal document ids give equal graph ids in every
// run.
TEST(SessionModelGraphId, IsFnv1aOfUtf8)
{
    EXPECT_EQ(SessionModel::graphId(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(SessionModel::graphId("a"), 0xaf63dc4c8601ec8cULL);
    // "é" hashes its two UTF-8 bytes, not its one UTF-16 unit.
    std::uint64_t expected = 0xcbf29ce484222325ULL;
    // FNV-1a combines the byte first and multiplies afterwards; the reverse order is FNV-1 and
    // gives other ids. The unsigned product wraps modulo 2^64, which the algorithm relies on.
    for (unsigned char byte : {0xc3, 0xa9}) {
        expected ^= byte;
        expected *= 0x100000001b3ULL;
    }
    EXPECT_EQ(SessionModel::graphId(QString::fromUtf8("é")), expected);
}

TEST(PayloadChecks, ShapeNamesTheFirstUnknownKeyOrAMissingOne)
{
    QString error;
    // QJsonObject iterates its keys in sorted order, so beta is reported although zeta is written
    // first. Unknown keys are refused even with the last argument false.
    EXPECT_FALSE(payload::shape(json(R"({"id":1,"zeta":1,"beta":2})"), {"id"}, error, false));
    EXPECT_EQ(error, "未知字段：beta");
    error.clear();
    EXPECT_FALSE(payload::shape(QJsonObject(), {"id", "patch"}, error, true));
    EXPECT_EQ(error, "对象缺少必需字段");
    // The last argument decides whether every listed key must be present. With false an empty
    // object passes, and success leaves the caller's error text untouched.
    error = "kept";
    EXPECT_TRUE(payload::shape(QJsonObject(), {"id", "patch"}, error, false));
    EXPECT_EQ(error, "kept");
}

// Runs both checks over tables of values, expecting an empty error on success and one fixed
// message for every refusal.
TEST(PayloadChecks, NumberAndTextRefuseWrongTypesAndBounds)
{
    struct Case {
        QJsonValue value;
        bool integer;
        bool ok;
    };
    // The range is 0 to 10 with both a type and a bound check: 10 passes and 11 fails. With the
    // integer flag 2.0 passes because its value is whole, while 2.5 fails. Strings, booleans and
    // null are not converted to numbers.
    const Case numbers[] = {
        {QJsonValue("2"), false, false}, {QJsonValue(true), false, false}, {QJsonValue(), false, false},
        {QJsonValue(2.5), true, false},  {QJsonValue(2.0), true, true},    {QJsonValue(11), false, false},
        {QJsonValue(-0.5), false, false}, {QJsonValue(10), true, true},
    };
    for (const Case &c : numbers) {
        QString error;
        // The value is wrapped in an array because a QJsonDocument holds an array or an object at
        // its top level, not a bare value.
        EXPECT_EQ(payload::number(c.value, 0, 10, error, c.integer), c.ok) << QJsonDocument(QJsonArray{c.value}).toJson().toStdString();
        EXPECT_EQ(error, c.ok ? QString() : QString("数值类型或范围无效"));
    }
    struct TextCase {
        QJsonValue value;
        bool blank;
        bool ok;
    };
    // Length 96 is the last one accepted. The blank flag admits empty and all-space text, but it
    // does not excuse an embedded NUL character or a value that is not a string.
    const TextCase texts[] = {
        {QString(96, 'a'), false, true}, {QString(97, 'a'), false, false}, {QString("   "), false, false},
        {QString("   "), true, true},    {QString(""), true, true},        {QString("a") + QChar(0), true, false},
        {QJsonValue(5), true, false},
    };
    for (const TextCase &c : texts) {
        QString error;
        EXPECT_EQ(payload::text(c.value, 96, error, c.blank), c.ok);
        EXPECT_EQ(error, c.ok ? QString() : QString("文字字段无效或过长"));
    }
}

TEST(PayloadChecks, CollectionAndIndexOf)
{
    EXPECT_EQ(payload::collection("mix"), "mixes");
    EXPECT_EQ(payload::collection("source"), "sources");
    // Only the exact singular, lower-case name maps to an array. Plurals, other capitalisation and
    // effect, which lives inside an owner and not in a document array, give an empty string.
    EXPECT_EQ(payload::collection("sources"), "");
    EXPECT_EQ(payload::collection("Channel"), "");
    EXPECT_EQ(payload::collection("effect"), "");
    // Items are matched by their id member, so bare strings never match. With y present at 1 and
    // 2, the first position wins.
    EXPECT_EQ(payload::indexOf(QJsonArray{"a", "b"}, "a"), -1);
    EXPECT_EQ(payload::indexOf(QJsonArray{json(R"({"id":"x"})"), json(R"({"id":"y"})"), json(R"({"id":"y"})")}, "y"), 1);
}

// Three loads in turn: a wrongly typed system source, a system channel with no source, and the
// same channel with its empty binding declared explicit.
TEST(SessionModelLoad, RepairsTheLegacySystemSourceAndChannel)
{
    // An older document: the system source as an application, a channel named the old way.
    QJsonObject document = parv::testing::withItem(SessionModel::defaults(), "sources", 2, [](QJsonObject &source) {
        source.insert("kind", "application");
        source.insert("identity", "builtin:system");
        source.insert("name", "系统声音");
    });
    document = parv::testing::withItem(document, "channels", 2, [](QJsonObject &c) { c.insert("name", "系统声音"); });
    SessionModel model;
    QString error;
    ASSERT_TRUE(model.load(document, error)) << error.toStdString();
    const QJsonObject source = findById(model.document(), "sources", "source-system");
    EXPECT_EQ(source.value("kind").toString(), "system");
    EXPECT_EQ(source.value("identity").toString(), "");
    EXPECT_EQ(source.value("name").toString(), "系统音源");
    EXPECT_EQ(findById(model.document(), "channels", "channel-system").value("name").toString(), "系统音源");

    // A system channel left without sources gets the system source back, appended when missing,
    // unless its empty binding was explicit.
    QJsonObject unbound = parv::testing::withArray(SessionModel::defaults(), "sources",
                                                   [](QJsonArray &sources) { sources.removeAt(2); });
    unbound = parv::testing::withArray(unbound, "sends", [](QJsonArray &sends) {
        // Walks backwards so that removing an element does not shift those still to be visited. In
        // the defaults this removes the sends at 6 and then 2.
        for (qsizetype i = sends.size() - 1; i >= 0; --i)
            if (sends.at(i).toObject().value("channelId") == "channel-system")
                sends.removeAt(i);
    });
    unbound = parv::testing::withItem(unbound, "channels", 2, [](QJsonObject &c) { c.insert("sourceIds", QJsonArray()); });
    ASSERT_TRUE(model.load(unbound, error)) << error.toStdString();
    // The restored source goes to the end, not back to its former index 2.
    EXPECT_EQ(ids(model.document(), "sources").last(), "source-system");
    EXPECT_EQ(findById(model.document(), "channels", "channel-system").value("sourceIds").toArray(),
              QJsonArray{"source-system"});

    // Edits the input document again, not the model's repaired one, so the channel still has no
    // sources. The source restored by the previous load must vanish, which shows that load
    // replaces the document and does not merge into it.
    unbound = parv::testing::withItem(unbound, "channels", 2, [](QJsonObject &c) { c.insert("sourceBindingExplicit", true); });
    ASSERT_TRUE(model.load(unbound, error)) << error.toStdString();
    EXPECT_FALSE(ids(model.document(), "sources").contains("source-system"));
}

TEST(SessionModelLoad, ForcesProtectionOnAndKeepsTheDocumentOnFailure)
{
    SessionModel model;
    const QJsonObject document = parv::testing::withItem(SessionModel::defaults(), "mixes", 0, [](QJsonObject &mix) {
        QJsonObject protection = mix.value("protection").toObject();
        protection.insert("enabled", false);
        mix.insert("protection", protection);
    });
    QString error;
    ASSERT_TRUE(model.load(document, error));
    EXPECT_TRUE(model.document().value("mixes")[0]["protection"]["enabled"].toBool());

    const QJsonObject before = model.document();
    // Differs from the document just accepted only in its schema number, so the refusal can come
    // from nothing else.
    QJsonObject schema3 = document;
    schema3.insert("schema", 3);
    EXPECT_FALSE(model.load(schema3, error));
    EXPECT_EQ(error, "数值类型或范围无效");
    // A refused load must leave the earlier document in place, including the protection that had
    // been forced on.
    EXPECT_EQ(model.document(), before);
}

// A source counts as routed to a mix when its channel has an enabled send there. An empty source
// id or an empty mix list gives false.
TEST(SessionModelLoad, SourceRoutedToFollowsEnabledSends)
{
    SessionModel model;
    EXPECT_TRUE(model.sourceRoutedTo("source-mic", {"mix-live"}));
    // The default sends lead only to mix-monitor and mix-live, so nothing reaches mix-capture.
    EXPECT_FALSE(model.sourceRoutedTo("source-mic", {"mix-capture"}));
    EXPECT_FALSE(model.sourceRoutedTo("", {"mix-live"}));
    EXPECT_FALSE(model.sourceRoutedTo("source-mic", {}));
    QString error;
    const QJsonObject disabled = parv::testing::withItem(model.document(), "sends", 4, [](QJsonObject &send) {
        send.insert("enabled", false);
    });
    ASSERT_TRUE(model.load(disabled, error)) << error.toStdString();
    EXPECT_FALSE(model.sourceRoutedTo("source-mic", {"mix-live"}));
    // Starts from the document with the send disabled, so it must be enabled again before muting.
    // Muting silences a route without removing it, and the answer stays true.
    const QJsonObject muted = parv::testing::withItem(model.document(), "sends", 4, [](QJsonObject &send) {
        send.insert("enabled", true);
        send.insert("muted", true);
    });
    ASSERT_TRUE(model.load(muted, error)) << error.toStdString();
    EXPECT_TRUE(model.sourceRoutedTo("source-mic", {"mix-live"}));
}

} // namespace
