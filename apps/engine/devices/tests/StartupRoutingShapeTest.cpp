/*
 * Table tests for two validators: validateShape for the stored startup bindings, and
 * validateWorkspaceRouting for a workspace's routing object together with the document it refers
 * to. Rows take a passing value and change it, with limits tested on both sides, such as 64 and 65
 * inputs. The two differ in ways a caller must know: on success the first leaves the error text
 * alone while the second empties it, and an input for an unknown source passes the first but not
 * the second. Since the messages are compared literally, they also fix which rule is reported.
 */
#include "RoutingFixtures.h"

#include "devices/WorkspaceRoutingValidation.h"

using namespace parv::engine;
using namespace routing_fixtures;
using routing::validateShape;

namespace {

// All entries use the same channels of one microphone. That passes because the sources are unknown
// to the session, and such sources do not claim a channel; with known sources the overlap rule
// would fail before the count could be tested.
QJsonArray inputs(int count)
{
    QJsonArray list;
    for (int i = 0; i < count; ++i)
        list.append(in(QStringLiteral("unknown-%1").arg(i), id("mic")));
    return list;
}

// Each output gets its own device, because a pair of channels on one device can be bound only
// once. Sharing one mix is allowed.
QJsonArray outputs(int count)
{
    QJsonArray list;
    for (int i = 0; i < count; ++i)
        list.append(out(QStringLiteral("b%1").arg(i), "mix-2", QStringLiteral("dev-%1").arg(i)));
    return list;
}

// Takes the object by value, so the caller's copy stays as it was and calls can be nested to
// change several keys. An existing key is overwritten, a new one added.
QJsonObject with(QJsonObject object, const char *key, const QJsonValue &value)
{
    object.insert(QLatin1String(key), value);
    return object;
}

struct ShapeCase {
    const char *name;
    StartupRoutingState state;
    QString error; // empty: passes
};

} // namespace

TEST(StartupRoutingShape, RulesInOrderWithTheirMessages)
{
    StartupRoutingState invalid = state();
    invalid.valid = false;
    // Copied after the flag was cleared, so the two differ only in the text: an existing reason is
    // kept, and the standard message fills in only for an empty one.
    StartupRoutingState invalidWithText = invalid;
    invalidWithText.error = QStringLiteral("设备绑定版本已耗尽，请重启引擎");
    const QString m = id("mic");
    const QString sp = id("speakers");
    // Hides the fixture device of the same name: in this test mic is an input binding.
    const QJsonObject mic = in("source-mic", m);

    // Input channels are compared one by one, not as pairs: 0/0 and 1/1 use one channel each and
    // pass, while 0/1 and 1/0 both use channels 0 and 1 and clash. Outputs are stricter, with an
    // even left channel and the right one directly after it, so 30/31 is the last pair. A repeated
    // binding id gives the same message as a repeated pair, even on different devices. The
    // separate preview may share a pair with the monitor mix but not with another output.
    const std::vector<ShapeCase> cases{
        {"valid false, no bindings", invalid, "保存的设备绑定无效，未覆盖原配置"},
        {"valid false keeps its text", invalidWithText, "设备绑定版本已耗尽，请重启引擎"},
        {"64 inputs", state(inputs(64)), ""},
        {"65 inputs", state(inputs(65)), "设备绑定数量超限"},
        {"32 outputs", state({}, outputs(32)), ""},
        {"33 outputs", state({}, outputs(33)), "设备绑定数量超限"},
        {"input extra key", state({with(mic, "x", 1)}), "保存的输入绑定字段无效"},
        {"input left 1.5", state({with(mic, "left", 1.5)}), "保存的输入绑定字段无效"},
        {"input left as string", state({with(mic, "left", "0")}), "保存的输入绑定字段无效"},
        {"input left 32", state({with(mic, "left", 32)}), "保存的输入绑定字段无效"},
        {"input right 31", state({with(mic, "right", 31)}), ""},
        {"source id 128", state({in(QString(128, 'a'), m)}), ""},
        {"source id 129", state({in(QString(129, 'a'), m)}), "保存的输入绑定字段无效"},
        {"endpoint 2048", state({in("source-mic", QString(2048, 'e'))}), ""},
        {"endpoint 2049", state({in("source-mic", QString(2049, 'e'))}), "保存的输入绑定字段无效"},
        {"repeated unknown source", state({in("x", m), in("x", id("mic2"))}), "保存的输入绑定字段无效"},
        {"application source", state({in("source-app", m)}), "只有物理音源能绑定输入设备"},
        {"unknown source marks no channel", state({in("ghost", m), mic}), ""},
        {"0/0 and 1/1", state({mic, in("source-guitar", m, 1, 1)}), ""},
        {"0/1 and 1/0", state({in("source-mic", m, 0, 1), in("source-guitar", m, 1, 0)}), "输入声道已由其他音源采集"},
        {"output odd left", state({}, {with(with(out("b", "mix-2", sp), "left", 1), "right", 2)}), "保存的输出绑定字段无效"},
        {"output 30/31", state({}, {out("b", "mix-2", sp, 30)}), ""},
        {"output right 32", state({}, {with(out("b", "mix-2", sp, 30), "right", 32)}), "保存的输出绑定字段无效"},
        {"output missing key", state({}, {QJsonObject{{"id", "b"}, {"mixId", "m"}, {"endpointId", sp}, {"left", 0}}}),
         "保存的输出绑定字段无效"},
        {"same pair other mixes", state({}, {out("a", "mix-2", sp), out("b", "mix-live", sp)}),
         "同一输出声道对只能绑定一个混音组"},
        {"same id other devices", state({}, {out("a", "mix-2", sp), out("a", "mix-2", id("phones"))}),
         "同一输出声道对只能绑定一个混音组"},
        {"virtual slot ok", state({}, {out("binding-live", "mix-live", "parv-endpoint:live")}), ""},
        {"virtual left 2", state({}, {out("b", "mix-2", "parv-endpoint:mix2", 2)}), "虚拟端点绑定无效"},
        {"virtual unknown slot", state({}, {out("b", "mix-2", "parv-endpoint:mix6")}), "虚拟端点绑定无效"},
        {"virtual monitor", state({}, {out("binding-monitor", "mix-monitor", "parv-endpoint:live")}), "虚拟端点绑定无效"},
        {"preview virtual", state({}, {}, QJsonObject{{"endpointId", "parv-endpoint:live"}, {"left", 0}, {"right", 1}}),
         "保存的独立监听绑定无效"},
        {"preview extra key", state({}, {}, QJsonObject{{"endpointId", sp}, {"left", 0}, {"right", 1}, {"x", 1}}),
         "保存的独立监听绑定无效"},
        {"preview on monitor pair", state({}, {out("binding-monitor", "mix-monitor", sp)}, {{"endpointId", sp}, {"left", 0}, {"right", 1}}),
         ""},
        {"preview on live pair", state({}, {out("binding-live", "mix-live", sp)}, {{"endpointId", sp}, {"left", 0}, {"right", 1}}),
         "监听声道对已用于正式输出"},
    };
    for (const ShapeCase &c : cases) {
        // Shows that success does not write to the error, so a caller must go by the return value
        // and not by an empty text.
        QString error = QStringLiteral("untouched");
        const bool passed = validateShape(c.state, error);
        EXPECT_EQ(passed, c.error.isEmpty()) << c.name;
        EXPECT_EQ(error, c.error.isEmpty() ? QStringLiteral("untouched") : c.error) << c.name;
    }
}

TEST(StartupRoutingShape, WholeNumbersAndEndpointText)
{
    using routing::endpointText;
    using routing::integer;
    // Both bounds are included, and a whole number stored as a double counts as an integer.
    EXPECT_TRUE(integer(QJsonValue(2.0), 0, 2));
    EXPECT_FALSE(integer(QJsonValue(2.5), 0, 3));
    EXPECT_FALSE(integer(QJsonValue("2"), 0, 3));
    // Infinity must be refused before any conversion to an integer type, where it has no defined
    // result.
    EXPECT_FALSE(integer(QJsonValue(std::numeric_limits<double>::infinity()), 0, 3));
    EXPECT_FALSE(integer(QJsonValue(-1), 0, 3));
    // This is 2^53 - 1, the top of the range in which a double holds every integer exactly, and it
    // must pass without rounding.
    EXPECT_TRUE(integer(QJsonValue(9007199254740991.0), 1, 9007199254740991ll));
    // An endpoint text must not be empty; the limit at the other end is 2048.
    EXPECT_FALSE(endpointText(QJsonValue("")));
    // UTF-16 code units: 1024 surrogate pairs are 2048 units.
    QString pairs;
    // Each of the 1024 characters takes two UTF-16 units, which brings the text to exactly 2048; a
    // single further letter makes 2049 and fails. A count by visible characters would let both
    // pass.
    for (int i = 0; i < 1024; ++i)
        pairs += QString::fromUtf8("\xF0\x9F\x8E\xA4");
    EXPECT_TRUE(endpointText(QJsonValue(pairs)));
    EXPECT_FALSE(endpointText(QJsonValue(pairs + QLatin1Char('x'))));
}

namespace {

// A routing that passes, with exactly the eight keys the validator wants. The rows below change it
// piece by piece, so if this baseline stops passing, many of them fail for the wrong reason.
QJsonObject workspaceRouting()
{
    return QJsonObject{{"inputs", QJsonArray{in("source-mic", id("mic"))}},
                       {"outputs", QJsonArray{out("binding-monitor", "mix-monitor", id("phones")),
                                              out("binding-live", "mix-live", "parv-endpoint:live")}},
                       {"preview", QJsonObject()},
                       {"previewMix", "mix-monitor"},
                       {"previewLive", false},
                       {"previewGain", 0.8},
                       {"previewMuted", false},
                       {"audioMode", "shared"}};
}

// Works on its own copy, like with(), so the baseline can be reused.
QJsonObject without(QJsonObject object, const char *key)
{
    object.remove(QLatin1String(key));
    return object;
}

QJsonObject withInputs(const QJsonArray &inputs)
{
    return with(workspaceRouting(), "inputs", inputs);
}

// Replaces both baseline outputs, which matters for rows about overlaps: no hidden monitor or live
// binding remains to clash with the tested ones.
QJsonObject withOutputs(const QJsonArray &outputs)
{
    return with(workspaceRouting(), "outputs", outputs);
}

} // namespace

TEST(WorkspaceRoutingValidation, RulesInOrderWithTheirMessages)
{
    // Sources and mixes named in a routing are looked up here, so a row can fail through the
    // routing or through a changed document.
    const QJsonObject doc = document();
    const QString m = id("mic");
    const QString sp = id("speakers");
    // The first pair of the speakers. Whether it is allowed depends on which mix holds the same
    // pair among the outputs.
    const QJsonObject preview{{"endpointId", sp}, {"left", 0}, {"right", 1}};
    QJsonArray many;
    for (int i = 0; i < 65; ++i)
        many.append(QJsonValue(i)); // never examined: the count comes first
    // Thirty-two valid outputs, the most allowed. The row with 33 adds a plain number, which is no
    // binding at all, and still expects the count message, so the count is checked before the
    // entries.
    QJsonArray manyOutputs;
    for (int i = 0; i < 32; ++i)
        manyOutputs.append(out(QStringLiteral("b%1").arg(i), "mix-2", QStringLiteral("dev%1").arg(i)));

    // Some rows change the document too, so that just one rule can fail: the source id of 129
    // characters is also added as a source, leaving its length as the only fault. Clearing the
    // mixes needs the outputs cleared as well, since they refer to mixes; an empty preview mix
    // then passes. The inputs 0/1 and 1/2 overlap because both use channel 1, whereas one input
    // may use 0/0, the same channel for both sides.
    const struct {
        const char *name;
        QJsonObject routing;
        QJsonObject document;
        const char *error; // "" passes
    } cases[] = {
        {"good", workspaceRouting(), doc, ""},
        {"ninth key", with(workspaceRouting(), "x", 1), doc, "Invalid workspace routing fields or values"},
        {"no audio mode", without(workspaceRouting(), "audioMode"), doc, "Invalid workspace routing fields or values"},
        {"gain 1.01", with(workspaceRouting(), "previewGain", 1.01), doc, "Invalid workspace routing fields or values"},
        {"gain -0.5", with(workspaceRouting(), "previewGain", -0.5), doc, "Invalid workspace routing fields or values"},
        {"gain 0", with(workspaceRouting(), "previewGain", 0), doc, ""},
        {"gain 1", with(workspaceRouting(), "previewGain", 1), doc, ""},
        {"muted 0", with(workspaceRouting(), "previewMuted", 0), doc, "Invalid workspace routing fields or values"},
        {"mode case", with(workspaceRouting(), "audioMode", "Shared"), doc, "Invalid workspace routing fields or values"},
        {"exclusive", with(workspaceRouting(), "audioMode", "exclusive-low-latency"), doc, ""},
        {"missing preview mix", with(workspaceRouting(), "previewMix", "mix-9"), doc,
         "Workspace preview references a missing mix"},
        {"empty preview mix, no mixes", with(withOutputs({}), "previewMix", ""), with(doc, "mixes", QJsonArray()), ""},
        {"65 inputs", withInputs(many), doc, "Workspace binding count exceeds limits"},
        {"33 outputs", withOutputs([&] { QJsonArray a = manyOutputs; a.append(1); return a; }()), doc,
         "Workspace binding count exceeds limits"},
        {"32 outputs", withOutputs(manyOutputs), doc, ""},
        {"application source", withInputs({in("source-app", m)}), doc, "Invalid workspace input binding or source reference"},
        {"unknown source", withInputs({in("ghost", m)}), doc, "Invalid workspace input binding or source reference"},
        {"tab in source", withInputs({in("source\tmic", m)}), doc, "Invalid workspace input binding or source reference"},
        {"line feed in endpoint", withInputs({in("source-mic", "a\nb")}), doc,
         "Invalid workspace input binding or source reference"},
        {"129 source id", withInputs({in(QString(129, 's'), m)}),
         with(doc, "sources", QJsonArray{QJsonObject{{"id", QString(129, 's')}, {"kind", "device"}}}),
         "Invalid workspace input binding or source reference"},
        {"128 source id", withInputs({in(QString(128, 's'), m)}),
         with(doc, "sources", QJsonArray{QJsonObject{{"id", QString(128, 's')}, {"kind", "device"}}}), ""},
        {"2049 endpoint", withInputs({in("source-mic", QString(2049, 'e'))}), doc,
         "Invalid workspace input binding or source reference"},
        {"repeated source", withInputs({in("source-mic", m), in("source-mic", id("mic2"))}), doc,
         "Invalid workspace input binding or source reference"},
        {"0/1 and 1/2", withInputs({in("source-mic", m, 0, 1), in("source-guitar", m, 1, 2)}), doc,
         "Overlapping workspace input channels"},
        {"0/0 on one input", withInputs({in("source-mic", m, 0, 0)}), doc, ""},
        {"preview virtual", with(workspaceRouting(), "preview", QJsonObject{{"endpointId", "parv-endpoint:live"}, {"left", 0}, {"right", 1}}),
         doc, "Invalid workspace preview output"},
        {"output 1/2", withOutputs({with(with(out("b", "mix-2", sp), "left", 1), "right", 2)}), doc,
         "Invalid workspace output binding or mix reference"},
        {"output 30/32", withOutputs({with(out("b", "mix-2", sp, 30), "right", 32)}), doc,
         "Invalid workspace output binding or mix reference"},
        {"output 30/31", withOutputs({out("b", "mix-2", sp, 30)}), doc, ""},
        {"output missing mix", withOutputs({out("b", "mix-9", sp)}), doc, "Invalid workspace output binding or mix reference"},
        {"output repeated id", withOutputs({out("b", "mix-2", sp), out("b", "mix-2", id("phones"))}), doc,
         "Invalid workspace output binding or mix reference"},
        {"duplicate pair", withOutputs({out("a", "mix-2", sp), out("b", "mix-live", sp)}), doc, "Duplicate workspace output pair"},
        {"preview on monitor pair", with(withOutputs({out("binding-monitor", "mix-monitor", sp)}), "preview", preview), doc, ""},
        {"preview on other pair", with(withOutputs({out("binding-live", "mix-live", sp)}), "preview", preview), doc,
         "Workspace preview overlaps a formal output"},
    };
    for (const auto &c : cases) {
        // Must be replaced in every row: by the message on a refusal and by an empty text on
        // success.
        QString error = QStringLiteral("stale");
        // The expected text is a plain character pointer, so it is wrapped before asking whether
        // it is empty; an empty text means the row should pass.
        EXPECT_EQ(parv::plugins::validateWorkspaceRouting(c.routing, c.document, error), QByteArray(c.error).isEmpty())
            << c.name;
        EXPECT_EQ(error, QString::fromLatin1(c.error)) << c.name;
    }
}
