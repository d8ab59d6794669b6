/*
 * Checks how a stored routing is matched to the devices now connected: which bindings stay as they
 * are, which move to a substitute device and which are dropped. The fixtures build an inventory
 * and a routing state; endpointReady then judges one binding, and resolveAvailable turns the whole
 * state into a plan or an error. The plan holds both the routing to use now and the untouched
 * preferences, plus a notice of what changed. Change records are compared as whole JSON values, so
 * an extra or missing key fails a case just as a wrong value does.
 */
#include "RoutingFixtures.h"

#include <QRandomGenerator>

#include <set>

using namespace parv::engine;
using namespace routing_fixtures;
using routing::endpointReady;
using routing::resolveAvailable;

namespace {

QJsonArray changesOf(const StartupRoutingPlan &plan)
{
    // A plan without a "changes" entry gives an empty array here, not an error.
    return plan.autoResolved.value("changes").toArray();
}

QJsonObject change(const char *role, const QString &from, const QString &to, const char *reason,
                   const char *sourceId = nullptr, const char *bindingId = nullptr)
{
    // An empty "to" stands for a binding that was dropped without a substitute.
    QJsonObject record{{"role", role}, {"fromEndpointId", from}, {"toEndpointId", to}, {"reason", reason}};
    // An absent id leaves its key out instead of storing null, because QJsonObject equality counts
    // keys: input records carry "sourceId", output and monitor records "bindingId", preview
    // records neither.
    if (sourceId)
        record.insert("sourceId", sourceId);
    if (bindingId)
        record.insert("bindingId", bindingId);
    return record;
}

std::set<QString> keysOf(const QJsonObject &object)
{
    // The list needs a name: calling keys() once for begin and once for end would pair iterators
    // of two different lists.
    const QStringList keys = object.keys();
    return {keys.begin(), keys.end()};
}

} // namespace

TEST(EndpointResolution, ReadinessOfOneBinding)
{
    const QJsonObject inventory = machine({mic}, {phones}, true);
    // An empty binding selects no device, so there is nothing to wait for and it counts as ready.
    EXPECT_TRUE(endpointReady({}, inventory, true, true));
    EXPECT_TRUE(endpointReady(in("s", id("mic"), 1, 1), inventory, true, true));
    // Channel indexes start at 0 and both sides are checked: 1 and 1 pass on this microphone,
    // while 2 is past its last channel and -1 is below the first. A binding with no "right" at all
    // is not ready either.
    EXPECT_FALSE(endpointReady(in("s", id("mic"), 2, 0), inventory, true, false));
    EXPECT_FALSE(endpointReady(in("s", id("mic"), -1, 0), inventory, true, false));
    EXPECT_FALSE(endpointReady(QJsonObject{{"endpointId", id("mic")}, {"left", 0}}, inventory, true, false));
    EXPECT_FALSE(endpointReady(in("s", id("mic")), inventory, false, false)); // looked up among outputs

    // A virtual device counts 2 channels whatever its format says.
    const QJsonObject liveSix = withDeviceValue(inventory, "outputs", 1, "preferredFormat", 6, "channels");
    // Index 2 would fit the six channels written into the format, but not the two that are
    // counted.
    EXPECT_FALSE(endpointReady(out("b", "m", id("io.parv.live.v1"), 2), liveSix, false, false));
    EXPECT_TRUE(endpointReady(out("b", "m", id("io.parv.live.v1"), 0), liveSix, false, false));

    // Listed twice: not ready.
    const QJsonObject twice = machine({mic}, {phones, phones});
    EXPECT_FALSE(endpointReady(out("b", "m", id("phones")), twice, false, false));

    // Format required only when asked.
    const QJsonObject unconfirmed = withDeviceValue(inventory, "outputs", 0, "supportsEngineFormat", false);
    EXPECT_TRUE(endpointReady(out("b", "m", id("phones")), unconfirmed, false, false));
    EXPECT_FALSE(endpointReady(out("b", "m", id("phones")), unconfirmed, false, true));
    QString error;
    StartupRoutingPlan plan;
    // The same unconfirmed headphones go through the whole resolution: with the last argument true
    // the plan is refused with a message, with false the device is accepted as it stands.
    const StartupRoutingState s = state({}, {out("binding-monitor", "mix-monitor", id("phones"))});
    EXPECT_FALSE(resolveAvailable(s, unconfirmed, plan, error, true));
    EXPECT_EQ(error, QStringLiteral("自动启动等待所选设备格式确认，可手动尝试原设备"));
    EXPECT_TRUE(resolveAvailable(s, unconfirmed, plan, error, false));
}

TEST(EndpointResolution, Substitutions)
{
    const QString M = id("mic");
    const QString M2 = id("mic2");
    const QString P = id("phones");
    const QString S = id("speakers");
    const QString gone = id("gone");
    const QJsonObject mics = machine({mic}, {phones, speakers});

    struct Case {
        const char *name;
        StartupRoutingState state;
        QJsonObject inventory;
        QJsonArray inputs;
        QJsonArray outputs;
        QJsonObject preview;
        QJsonArray changes;
        const char *error = "";
    };
    // Both sources are offline and only one microphone is connected. The channel of source-mic is
    // muted, so the guitar gets the microphone although source-mic comes first in the list.
    StartupRoutingState audibleGuitar = state({in("source-mic", gone), in("source-guitar", id("gone2"))});
    audibleGuitar.session.insert("channels", QJsonArray{QJsonObject{{"id", "ch-mic"}, {"sourceIds", QJsonArray{"source-mic"}}, {"muted", true}},
                                                        QJsonObject{{"id", "ch-guitar"}, {"sourceIds", QJsonArray{"source-guitar"}}}});
    const QJsonObject preview{{"endpointId", gone}, {"left", 0}, {"right", 1}};
    const QJsonObject atPhones{{"endpointId", P}, {"left", 0}, {"right", 1}};

    // Each row gives the state and inventory, then the expected inputs, outputs, preview and
    // changes; a non-empty error means the resolution must fail. Bindings with an unknown source
    // or mix pass through even when their device is gone. A device can also be replaced by itself:
    // channel 5 does not exist on the microphone, so the source moves from M to M with the default
    // channels, and that is recorded as a change.
    const std::vector<Case> cases{
        {"all present", state({in("source-mic", M)}, {out("binding-live", "mix-live", S)}), mics,
         {in("source-mic", M)}, {out("binding-live", "mix-live", S)}, {}, {}},
        {"untested kinds", state({in("ghost", gone)}, {out("b", "mix-9", gone)}), mics,
         {in("ghost", gone)}, {out("b", "mix-9", gone)}, {}, {}},
        {"offline mic moves", state({in("source-mic", gone, 1, 1)}), mics, {in("source-mic", M)}, {}, {},
         {change("input", gone, M, "preferred-input-offline-unique-physical", "source-mic")}},
        {"audible source wins", audibleGuitar, mics, {in("source-guitar", M)}, {}, {},
         {change("input", gone, "", "preferred-input-offline", "source-mic"),
          change("input", id("gone2"), M, "preferred-input-offline-unique-physical", "source-guitar")}},
        {"working source keeps others out", state({in("source-mic", gone), in("source-guitar", M2)}), machine({mic, mic2}, {}),
         {in("source-guitar", M2)}, {}, {},
         {change("input", gone, "", "preferred-input-offline-existing-source", "source-mic")}},
        {"placeholder headphones absent", state({}, {out("binding-monitor", "mix-monitor", "parv-default:headphones")}),
         machine({}, {speakers}), {}, {}, {},
         {change("monitor", "parv-default:headphones", "", "default-headphones-unavailable", nullptr, "binding-monitor")}},
        {"offline output left out", state({}, {out("binding-live", "mix-live", gone)}), mics, {}, {}, {},
         {change("output", gone, "", "preferred-output-offline", nullptr, "binding-live")}},
        {"offline monitor to headphones", state({}, {out("binding-monitor", "mix-monitor", gone, 2)}), mics, {},
         {out("binding-monitor", "mix-monitor", P)}, {},
         {change("monitor", gone, P, "preferred-monitor-offline", nullptr, "binding-monitor")}},
        {"same mix on the headphones is replaced", state({}, {out("extra", "mix-monitor", P), out("binding-monitor", "mix-monitor", gone)}),
         mics, {}, {out("binding-monitor", "mix-monitor", P)}, {},
         {change("monitor", gone, P, "preferred-monitor-offline", nullptr, "binding-monitor")}},
        {"other mix on the headphones", state({}, {out("binding-live", "mix-live", P), out("binding-monitor", "mix-monitor", gone)}),
         mics, {}, {}, {}, {}, "没有空闲且可确认的已连接耳机输出；原设备偏好已保留"},
        {"no headphones", state({}, {out("binding-monitor", "mix-monitor", gone)}), machine({}, {speakers}), {}, {}, {}, {},
         "没有空闲且可确认的已连接耳机输出；原设备偏好已保留"},
        {"offline preview to headphones", state({}, {}, preview), mics, {}, {}, atPhones,
         {change("preview", gone, P, "preferred-preview-offline")}},
        {"preview pair taken", state({}, {out("binding-live", "mix-live", P)}, preview), mics, {}, {}, {}, {},
         "独立监听设备离线，尚无可确认的已连接耳机输出"},
        {"channel out of range moves", state({in("source-mic", M, 0, 5)}), machine({mic}, {}), {in("source-mic", M)}, {}, {},
         {change("input", M, M, "preferred-input-offline-unique-physical", "source-mic")}},
    };
    for (const Case &c : cases) {
        StartupRoutingPlan plan;
        // Marker values put in before the call show whether the resolution wrote to the plan: a
        // failure must leave both alone, and a success without changes must leave autoResolved
        // alone.
        plan.input = QStringLiteral("given");
        plan.autoResolved = QJsonObject{{"kept", true}};
        const StartupRoutingPlan given = plan;
        QString error;
        const bool ok = resolveAvailable(c.state, c.inventory, plan, error, false);
        // An empty expected error means success. A mismatch ends the whole test, so the later rows
        // do not run.
        ASSERT_EQ(ok, QByteArray(c.error).isEmpty()) << c.name << " " << qPrintable(error);
        if (!ok) {
            EXPECT_EQ(error, QString::fromUtf8(c.error)) << c.name;
            EXPECT_EQ(plan.input, given.input) << c.name; // left exactly as given
            EXPECT_EQ(plan.autoResolved, given.autoResolved) << c.name;
            continue;
        }
        EXPECT_EQ(plan.inputs, c.inputs) << c.name;
        EXPECT_EQ(plan.outputs, c.outputs) << c.name;
        EXPECT_EQ(plan.preview, c.preview) << c.name;
        // The preferences repeat the given state even where a device was replaced or dropped, so a
        // substitute never overwrites the user's choice in the plan.
        EXPECT_EQ(plan.preferredInputs, c.state.inputs) << c.name;
        EXPECT_EQ(plan.preferredOutputs, c.state.outputs) << c.name;
        EXPECT_EQ(plan.preferredPreview, c.state.preview) << c.name;
        if (c.changes.isEmpty()) {
            EXPECT_EQ(plan.autoResolved, given.autoResolved) << c.name;
            continue;
        }
        EXPECT_EQ(changesOf(plan), c.changes) << c.name;
        // The exact key set also shows that the notice replaces the earlier object instead of
        // merging into it: "kept" must be gone.
        EXPECT_EQ(keysOf(plan.autoResolved),
                  (std::set<QString>{"status", "message", "reason", "inputName", "outputName", "changes"}))
            << c.name;
        EXPECT_EQ(plan.autoResolved.value("message").toString(), QStringLiteral("将自动使用可用设备，离线设备卡片和偏好保留"));
    }
}

TEST(EndpointResolution, NoticeNamesTheDevicesUsed)
{
    // One input and one monitor are offline, and the inventory has one replacement for each. The
    // notice must carry the names of the replacements, and the plan their endpoint ids.
    StartupRoutingPlan plan;
    QString error;
    const StartupRoutingState s = state({in("source-mic", id("gone"))}, {out("binding-monitor", "mix-monitor", id("gone"))});
    ASSERT_TRUE(resolveAvailable(s, machine({mic}, {phones}), plan, error, false)) << qPrintable(error);
    EXPECT_EQ(plan.input, id("mic"));
    EXPECT_EQ(plan.monitor, id("phones"));
    EXPECT_EQ(plan.autoResolved.value("inputName"), QJsonValue("Device mic"));
    EXPECT_EQ(plan.autoResolved.value("outputName"), QJsonValue("Device phones"));
}
