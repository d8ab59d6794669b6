/*
 * Feeds hand-built JSON scan results to validateResult and checks both what it refuses and what it
 * lets through. The builders nest: bus and parameter objects go into an effect, effects go into a
 * success envelope, and withClass alters one class that would otherwise pass. The first test reads
 * only the reason of the output, while the second looks at which classes and top-level keys
 * survive. A case isolates one rule only while the unaltered effect stays valid, so a new required
 * field has to be added to the builders first.
 */
#include "plugins/scan/ResultValidation.h"

#include <QJsonArray>
#include <gtest/gtest.h>

#include <functional>

using namespace parv::engine::scan;

namespace {

QJsonObject bus(int index, int channels = 2)
{
    return {{"index", index}, {"name", "Main"}, {"channels", channels}, {"main", true}, {"defaultActive", true}};
}

// The id is a double because JSON numbers are doubles here; that lets a case pass 4294967296.0 or
// 1.44444e21, which no 32-bit integer could carry into the validator.
QJsonObject parameter(double id, double def = 0.5)
{
    return {{"id", id},          {"steps", 0},         {"default", def},   {"title", "Gain"},
            {"shortTitle", "G"}, {"unit", "dB"},       {"automatable", true}, {"readOnly", false},
            {"bypass", false}};
}

// The valid baseline the cases start from. It already sits on some upper edges: one parameter id
// and tailFrames are 4294967295 (2^32 - 1), so acceptance of the largest 32-bit value is covered
// by every case that passes.
QJsonObject effect(const QString &id, const QString &category = "Fx|Delay")
{
    return {{"id", id},
            {"name", "Delay"},
            {"vendor", "V"},
            {"version", "1.0"},
            {"category", category},
            {"format", "VST3"},
            {"architecture", "x64"},
            {"usable", true},
            {"inputs", QJsonArray{bus(0)}},
            {"outputs", QJsonArray{bus(0)}},
            {"parameters", QJsonArray{parameter(1), parameter(4294967295.0)}},
            {"float32", true},
            {"float64", false},
            {"nativeEditor", true},
            {"latencyFrames", 0},
            {"tailFrames", 4294967295.0}};
}

// Pads to 32 upper-case hex digits, so id(10) is 31 zeros followed by "A". Only ids holding a
// letter change under toLower(), which is why the case-difference check uses 10 and not 1.
QString id(int n)
{
    return QStringLiteral("%1").arg(n, 32, 16, QChar(u'0')).toUpper();
}

QJsonObject success(QJsonArray classes)
{
    return {{"protocol", 1}, {"ok", true}, {"reason", ""}, {"classes", classes}};
}

// Applies one change to a fresh valid class with id(1), so a refusal can be traced to that change
// alone. The callback may also replace the whole object, as the "effects unusable" case does.
QJsonObject withClass(std::function<void(QJsonObject &)> change)
{
    QJsonObject c = effect(id(1));
    change(c);
    return success({c});
}

} // namespace

TEST(ScanResultValidation, RefusesTheWholeResultAtTheFirstViolation)
{
    QJsonArray many, tooMany;
    for (int i = 0; i < 513; ++i)
        (i < 512 ? many : tooMany).append(effect(id(i)));
    // many holds the 512 classes with ids 0 to 511. Adding id 600, which is outside that range,
    // makes 513 without repeating an id, so the count is the only rule broken.
    tooMany = many;
    tooMany.append(effect(id(600)));
    // Several rows sit just past a bound or isolate one property. "Fx|" plus 126 letters is a
    // category of 129 characters; replacing the first digit with "G" keeps the length at 32, so
    // only the character is wrong. A class with id "x" spoils the result although its category is
    // no effect, so classes are checked before they are filtered. usable false without an error is
    // a protocol violation, but with an error and no bus or parameter lists it is well formed and
    // ends as "no-usable-effect".
    struct Case {
        const char *name;
        QJsonObject result;
        QString reason; // "" accepted
    } const cases[] = {
        {"protocol as text", {{"protocol", "1"}, {"ok", true}, {"classes", QJsonArray{effect(id(1))}}}, "protocol"},
        {"ok as text", {{"protocol", 1}, {"ok", "true"}}, "protocol"},
        {"blank failure reason", {{"protocol", 1}, {"ok", false}, {"reason", "   "}}, "protocol"},
        {"512 classes", success(many), ""},
        {"513 classes", success(tooMany), "protocol"},
        {"ids differ in case", success({effect(id(10)), effect(id(10).toLower())}), "protocol"},
        {"31 digits", withClass([](QJsonObject &c) { c["id"] = id(1).left(31); }), "protocol"},
        {"letter G", withClass([](QJsonObject &c) { c["id"] = "G" + id(1).mid(1); }), "protocol"},
        {"long category", withClass([](QJsonObject &c) { c["category"] = "Fx|" + QString(126, u'a'); }), "protocol"},
        {"float32 false", withClass([](QJsonObject &c) { c["float32"] = false; }), "protocol"},
        {"latency 2^32", withClass([](QJsonObject &c) { c["latencyFrames"] = 4294967296.0; }), "protocol"},
        {"latency 1.5", withClass([](QJsonObject &c) { c["latencyFrames"] = 1.5; }), "protocol"},
        {"bus index 64", withClass([](QJsonObject &c) { c["inputs"] = QJsonArray{bus(64)}; }), "protocol"},
        {"bus channels 65", withClass([](QJsonObject &c) { c["inputs"] = QJsonArray{bus(0, 65)}; }), "protocol"},
        {"same bus twice", withClass([](QJsonObject &c) { c["inputs"] = QJsonArray{bus(1), bus(1)}; }), "protocol"},
        {"same parameter twice", withClass([](QJsonObject &c) { c["parameters"] = QJsonArray{parameter(3), parameter(3)}; }),
         "protocol"},
        // Refused before the id becomes an integer: no double out of its range is converted.
        {"parameter id 1.4e21", withClass([](QJsonObject &c) { c["parameters"] = QJsonArray{parameter(1.44444e21)}; }),
         "protocol"},
        {"parameter id 2^32", withClass([](QJsonObject &c) { c["parameters"] = QJsonArray{parameter(4294967296.0)}; }),
         "protocol"},
        {"default 1.01", withClass([](QJsonObject &c) { c["parameters"] = QJsonArray{parameter(3, 1.01)}; }), "protocol"},
        {"unusable without error", withClass([](QJsonObject &c) { c["usable"] = false; }), "protocol"},
        {"bad class even when not an effect",
         success({effect(id(1)), effect("x", "Instrument")}), "protocol"},
        {"instruments only", success({effect(id(1), "Instrument|Fx"), effect(id(2), "Fx|Instrument")}), "no-effect-class"},
        {"effects unusable",
         withClass([](QJsonObject &c) { c = QJsonObject{{"id", id(1)}, {"name", "D"}, {"vendor", ""}, {"version", ""},
                                                        {"category", "Fx"}, {"format", "VST3"}, {"architecture", "x64"},
                                                        {"usable", false}, {"error", "setup failed"}}; }),
         "no-usable-effect"},
    };
    for (const Case &c : cases) {
        const QJsonObject out = validateResult(c.result);
        EXPECT_EQ(out.value("reason").toString(), c.reason) << c.name;
    }
}

TEST(ScanResultValidation, KeepsOnlyAudioEffectsAndNormalises)
{
    // Only the first three categories count as audio effects: blanks around "Fx" and the
    // lower-case "fx" are tolerated. An Instrument part, an empty part on either side of the bar,
    // or a non-ASCII letter drops the class quietly, without failing the result.
    QJsonObject result = success({effect(id(1), "Fx|Delay"), effect(id(2), " Fx "), effect(id(3), "EQ|fx"),
                                  effect(id(4), "Instrument|Fx"), effect(id(5), "Fx|"), effect(id(6), "|Fx"),
                                  effect(id(7), QString::fromUtf8("Fx|Hall\u00e9"))});
    result["path"] = "/p/D.vst3";
    result["fingerprint"] = "f";
    result["workerHash"] = "w";
    result["cached"] = true;
    result["disabled"] = true;
    result["quarantined"] = true;
    const QJsonObject out = validateResult(result);
    QStringList ids;
    for (const QJsonValue &c : out.value("classes").toArray())
        ids << c.toObject().value("id").toString();
    EXPECT_EQ(ids, (QStringList{id(1), id(2), id(3)}));
    // A kept class must come back field for field, so the filter may not add, drop or rewrite
    // anything in it.
    EXPECT_EQ(out.value("classes").toArray().at(0).toObject(), effect(id(1), "Fx|Delay"));
    for (const char *key : {"path", "fingerprint", "workerHash", "cached"})
        EXPECT_TRUE(out.contains(key)) << key;
    // These two keys were set to true in the input. They must not pass through, or a scan result
    // could declare its own module disabled.
    EXPECT_FALSE(out.contains("disabled"));
    EXPECT_FALSE(out.contains("quarantined"));

    const QJsonObject failure{{"protocol", 1}, {"ok", false}, {"reason", "load"}, {"error", "no such file"},
                              {"classes", QJsonArray{}}};
    // For a failure the remaining keys are returned untouched and only the classes list is
    // removed, even when it is empty.
    QJsonObject expected = failure;
    expected.remove("classes");
    EXPECT_EQ(validateResult(failure), expected);
}
