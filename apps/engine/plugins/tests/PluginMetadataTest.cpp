// What a worker's parameter snapshot becomes in the document: the revision rule, the checks of each entry,
// the edit that replaces one effect's parameters, the size limit of the metadata text and the evidence a
// retiring run leaves in its journal.

#include "plugins/PluginMetadata.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <limits>

using namespace parv;
using engine::parameterObservations;
using engine::readParameterMetadata;

namespace {

// Builds an entry that passes the checks by default, so a test changes just the field it is about.
// id is a double because JSON numbers are, which lets a row ask for 1.5 or 2^32.
QJsonObject entry(double id, double value, bool readOnly = false, bool valid = true)
{
    return {{"id", id}, {"value", value}, {"readOnly", readOnly}, {"valueValid", valid},
            {"valueSource", "controller"}, {"pending", false}};
}

QJsonObject snapshot(const QJsonArray &parameters, const QJsonValue &revision = "7")
{
    return {{"parameterRevision", revision}, {"parameters", parameters}};
}

} // namespace

// Only one spelling of a revision is accepted: "07", "+7" and "7 " would all read as 7 but are
// refused, as is the JSON number 7. The range is that of an unsigned 64-bit number, so 2^64 - 1
// passes and 2^64 fails.
TEST(PluginMetadata, ParameterRevisionAcceptsOnlyCanonicalDecimalText)
{
    const struct
    {
        QJsonValue value;
        bool ok;
    } cases[] = {{"7", true}, {"0", true}, {"18446744073709551615", true}, {"07", false}, {"+7", false},
                 {"7 ", false}, {" 7", false}, {7, false}, {"18446744073709551616", false}, {"", false}};
    for (const auto &c : cases) {
        std::uint64_t revision = 99;
        EXPECT_EQ(engine::parameterRevision(c.value, revision), c.ok) << c.value.toVariant().toString().toStdString();
    }
    // The overload that takes the whole snapshot returns the number itself and has no separate
    // failure result: a revision it cannot accept, such as the number 42, comes back as 0.
    EXPECT_EQ(engine::parameterRevision(QJsonObject{{"parameterRevision", "42"}}), 42u);
    EXPECT_EQ(engine::parameterRevision(QJsonObject{{"parameterRevision", 42}}), 0u);
}

// Read-only entries are let through without a usable value but never recorded: id 2 with value 9
// and valueValid false passes, while the same flaw in a writable entry rejects the whole snapshot.
// One bad entry is enough to reject, so no partial set of values is returned.
TEST(PluginMetadata, ObservationsCheckEveryEntryAndRecordOnlyWritableValues)
{
    QJsonObject duplicate = entry(3, 0.5);
    QJsonObject badSource = entry(3, 0.5);
    badSource["valueSource"] = "editor";
    QJsonObject badRequested = entry(3, 0.5);
    // The entry's own value, 0.5, stays in range, so only requestedValue can cause the refusal,
    // which has its own message.
    badRequested["requestedValue"] = 1.5;
    const QString snapshotInvalid = "插件参数快照或版本无效，请重新读取插件状态";
    const QString identity = "插件参数标识或读取结果无效，未应用该快照";
    const QString range = "插件参数值不可用或超出 0～1 范围，未应用该快照";
    const QString missing = "所选插件参数不存在或为只读，未应用更改";
    // Undefined means that no particular parameter was asked for. With an id instead, that
    // parameter must be present and writable, or the call fails even though the snapshot itself is
    // good.
    const QJsonValue none(QJsonValue::Undefined);
    const struct
    {
        const char *name;
        QJsonObject metadata;
        QJsonValue requested;
        QString error; // empty: accepted
        QJsonObject values;
    } cases[] = {
        {"empty", snapshot({}), none, "", {}},
        {"revision as a number", snapshot({}, 7), none, snapshotInvalid, {}},
        {"revision with a leading zero", snapshot({}, "07"), none, snapshotInvalid, {}},
        {"parameters not an array", {{"parameterRevision", "7"}, {"parameters", QJsonObject{}}}, none, snapshotInvalid, {}},
        {"an entry that is no object", snapshot({1}), none, "插件参数条目无效，未应用该快照", {}},
        {"two entries with one id", snapshot({duplicate, duplicate}), none, identity, {}},
        {"an id above 32 bits", snapshot({entry(4294967296.0, 0.5)}), none, identity, {}},
        {"a fractional id", snapshot({entry(1.5, 0.5)}), none, identity, {}},
        {"another value source", snapshot({badSource}), none, identity, {}},
        {"writable without a valid value", snapshot({entry(3, 0.5, false, false)}), none, range, {}},
        {"a value above 1", snapshot({entry(3, 1.25)}), none, range, {}},
        {"an invalid requested value", snapshot({badRequested}), none, "请求的插件参数值无效，未应用更改", {}},
        {"read-only, invalid and unrecorded", snapshot({entry(2, 9, true, false), entry(3, 0.25)}), none, "",
         {{"3", 0.25}}},
        {"the requested parameter", snapshot({entry(3, 0.25), entry(4, 1)}), 3, "", {{"3", 0.25}, {"4", 1}}},
        {"a requested read-only parameter", snapshot({entry(3, 0.25, true)}), 3, missing, {}},
        {"a requested parameter that is not there", snapshot({entry(3, 0.25)}), 5, missing, {}},
    };
    for (const auto &c : cases) {
        // The marker shows what happens to the caller's object. A refusal leaves it untouched;
        // success replaces the whole object and does not merge, since the "empty" row expects {}
        // with the marker gone.
        QJsonObject values{{"kept", true}};
        QString error;
        const bool ok = parameterObservations(c.metadata, values, error, c.requested);
        EXPECT_EQ(ok, c.error.isEmpty()) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        const QJsonObject expected = ok ? c.values : QJsonObject{{"kept", true}}; // written only on success
        EXPECT_EQ(values, expected) << c.name;
    }
}

// The effect "fx" sits under both a send and a mix, and the send wins. QJsonObject keeps its keys
// sorted, which puts mixes before sends, so the answer comes from a fixed search order and not
// from walking the document's keys.
TEST(PluginMetadata, UpdateArgumentsNameTheFirstOwnerOfTheEffect)
{
    const QJsonObject effect{{"id", "fx"}};
    const QJsonObject document{
        {"channels", QJsonArray{QJsonObject{{"id", "ch"}, {"effects", QJsonArray{QJsonObject{{"id", "other"}}}}}}},
        {"sends", QJsonArray{QJsonObject{{"id", "s1"}, {"effects", QJsonArray{effect}}}}},
        {"mixes", QJsonArray{QJsonObject{{"id", "m1"}, {"effects", QJsonArray{effect}}}}}};
    const QJsonObject parameters{{"values", QJsonObject{}}};
    EXPECT_EQ(engine::updateArguments(document, "fx", parameters),
              (QJsonObject{{"ownerType", "send"}, {"ownerId", "s1"}, {"id", "fx"},
                           {"patch", QJsonObject{{"parameters", parameters}}}}));
    // An effect without an owner gives an empty object, which the caller can test for before
    // sending an edit.
    EXPECT_TRUE(engine::updateArguments(document, "nowhere", parameters).isEmpty());
}

TEST(PluginMetadata, ReadingRefusesTooLongOrMalformedTextAndKeepsThePreviousMetadata)
{
    const QJsonObject previous{{"previous", true}};
    // A valid document padded with blanks to exactly the limit, and one byte more.
    std::string text = QJsonDocument(snapshot({entry(1, 0.5)})).toJson(QJsonDocument::Compact).toStdString();
    // 2097152 bytes is 2 MiB. JSON allows trailing blanks, so the padding changes the length and
    // nothing else, and the limit itself still counts as allowed.
    text.resize(2097152, ' ');
    QJsonObject metadata = previous;
    QString error;
    EXPECT_TRUE(readParameterMetadata(text, metadata, error, QJsonValue(QJsonValue::Undefined))) << error.toStdString();
    EXPECT_EQ(metadata.value("parameterRevision"), "7");

    text.push_back(' ');
    // The successful read above replaced metadata, so it is set back before checking that a
    // refusal leaves it alone.
    metadata = previous;
    EXPECT_FALSE(readParameterMetadata(text, metadata, error, QJsonValue(QJsonValue::Undefined)));
    EXPECT_EQ(error, "插件元数据超出宿主缓存上限，未应用该快照");
    EXPECT_EQ(metadata, previous);

    // This is valid JSON, but its top level is an array; only an object can become metadata.
    EXPECT_FALSE(readParameterMetadata("[1,2]", metadata, error, QJsonValue(QJsonValue::Undefined)));
    EXPECT_EQ(error, "插件元数据格式无效，请重新读取插件状态");
    EXPECT_EQ(metadata, previous);

    // Parsed but invalid: the object is kept, the step still fails.
    EXPECT_FALSE(readParameterMetadata(R"({"parameterRevision":"07","parameters":[]})", metadata, error,
                                       QJsonValue(QJsonValue::Undefined)));
    // Unlike the two refusals above, this one has overwritten the previous metadata. A caller must
    // go by the returned bool, not by whether metadata changed.
    EXPECT_EQ(metadata.value("parameterRevision"), "07");
}

// cause is taken from faultStatus and observedStatus from status, so a run that was cancelled
// after an overload still names the overload as its reason.
TEST(PluginMetadata, RetirementEvidenceNamesTheHardFaultAndKeepsCountersExact)
{
    plugins::PluginSnapshot s;
    s.status = plugins::PluginStatus::Cancelled;
    s.faultStatus = plugins::PluginStatus::DeadlineOverload;
    s.streamGeneration = std::numeric_limits<std::uint64_t>::max();
    s.workerPid = 4294967295u;
    // 2^53 + 1 is the first whole number a double cannot hold; as a JSON number it could come back
    // as 9007199254740992. The 64-bit counters checked here are therefore text, while the 32-bit
    // workerPid fits a double exactly and stays a number.
    s.lateBlocks = 9007199254740993ull; // above 2^53
    const QJsonObject evidence = engine::retirementEvidence(s);
    // The count pins the whole set of keys, so adding or dropping a field has to be matched here.
    EXPECT_EQ(evidence.size(), 20);
    EXPECT_EQ(evidence.value("version"), 1);
    EXPECT_EQ(evidence.value("cause"), "deadline-overload");
    EXPECT_EQ(evidence.value("observedStatus"), "cancelled");
    EXPECT_EQ(evidence.value("streamGeneration"), "18446744073709551615");
    EXPECT_EQ(evidence.value("lateBlocks"), "9007199254740993");
    EXPECT_EQ(evidence.value("workerPid").toDouble(), 4294967295.0);

    s.status = plugins::PluginStatus::Crashed;
    s.faultStatus = plugins::PluginStatus::Ready; // the fault not yet recorded: the observation decides
    EXPECT_EQ(engine::retirementEvidence(s).value("cause"), "crashed");
    EXPECT_EQ(engine::retirementEvidence(s).value("observedStatus"), "crashed");
}

TEST(PluginMetadata, AnImportedInstanceConfirmsEveryRequestedValueWithinAMillionth)
{
    const QJsonObject metadata{{"parameters", QJsonArray{QJsonObject{{"id", 7}, {"value", 0.5000001}},
                                                         QJsonObject{{"id", 9}, {"value", 0.25}},
                                                         QJsonObject{{"id", 11}, {"value", QJsonValue()}}}}};
    const struct {
        QJsonObject requested;
        bool confirmed;
    } cases[] = {
        {{}, true},
        {{{"7", 0.5}}, true},
        {{{"7", 0.5}, {"9", 0.25}}, true},
        {{{"7", 0.50001}}, false},
        {{{"8", 0.5}}, false},    // not reported
        {{{"11", 0.0}}, false},   // reported without a number
        {{{"7", "0.5"}}, false},  // a requested value that is not a number
        {{{"07", 0.5}}, false},   // keys are canonical decimals
    };
    for (const auto &c : cases)
        EXPECT_EQ(engine::parametersConfirmed(c.requested, metadata), c.confirmed)
            << QJsonDocument(c.requested).toJson(QJsonDocument::Compact).constData();
}
