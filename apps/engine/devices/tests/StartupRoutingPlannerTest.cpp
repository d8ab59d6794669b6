/*
 * Exercises planStartupRouting, the pickers of automatic endpoints, the choice of the primary
 * microphone source and pendingDefaultOutputsArrived against small device inventories built by the
 * fixtures. A planner case combines a saved state, a JSON request made with intent or replace and
 * a machine, then checks the returned bool, the plan and the exact error text. saved() and twoMics
 * are the common baseline: its bindings stand at revision 1, so a request has to carry revision 1
 * to get past the revision check. Messages are compared literally, so rewording one in the planner
 * needs the same edit here.
 */
#include "RoutingFixtures.h"

using namespace parv::engine;
using namespace routing_fixtures;

namespace {

// Undefined as the default keeps "replaceRoles" out of the object altogether, which is a different
// error from an empty array: the first is an invalid field set, the second asks the user to pick a
// role. The revision is a double so that a fractional 3.5 can be sent too.
QJsonObject intent(const char *name, double revision, const QJsonValue &roles = QJsonValue::Undefined)
{
    QJsonObject routing{{"intent", name}, {"revision", revision}};
    if (!roles.isUndefined())
        routing.insert("replaceRoles", roles);
    return routing;
}

// The choices sit at the top level of the request, beside "routing", under the role names "input",
// "monitor" and "output". The revision is fixed at 1, so this helper fits only states that still
// have the revision of saved().
QJsonObject replace(const QJsonArray &roles, const QJsonObject &choices = {})
{
    QJsonObject args = choices;
    args.insert("routing", intent("replace", 1, roles));
    return args;
}

// Neither microphone is the default, so this machine has no automatic microphone; the final true
// adds the virtual live device.
const QJsonObject twoMics = machine({mic, mic2}, {phones, speakers}, true);

// The order of the outputs matters to the tests below: the monitor binding is at index 0 and the
// live binding at index 1. The three endpoints all exist in twoMics, so restoring this state there
// needs no substitute.
StartupRoutingState saved()
{
    return state({in("source-mic", id("mic"))},
                 {out("binding-monitor", "mix-monitor", id("phones")), out("binding-live", "mix-live", id("speakers"))});
}

} // namespace

TEST(StartupRoutingPlan, DefaultsAndCopies)
{
    // A default state is valid although it is not initialized: the two flags are independent, and
    // an untouched state must not be reported as damaged.
    const StartupRoutingState s;
    EXPECT_FALSE(s.initialized);
    EXPECT_TRUE(s.valid);
    // Counting starts at 1, the revision that the requests in this file carry.
    EXPECT_EQ(s.revision, 1u);
    EXPECT_TRUE(s.error.isEmpty() && s.session.isEmpty() && s.inputs.isEmpty() && s.outputs.isEmpty() && s.preview.isEmpty());
    const StartupRoutingPlan p;
    EXPECT_TRUE(p.inputs.isEmpty() && p.outputs.isEmpty() && p.preferredInputs.isEmpty() && p.preferredOutputs.isEmpty());
    EXPECT_TRUE(p.preview.isEmpty() && p.preferredPreview.isEmpty() && p.autoResolved.isEmpty());
    EXPECT_TRUE(p.input.isEmpty() && p.monitor.isEmpty() && p.output.isEmpty());

    // The JSON arrays share their data until one is written to; removing from the copy must detach
    // it and leave both outputs in the original.
    const StartupRoutingState first = saved();
    StartupRoutingState copy = first;
    copy.outputs.removeAt(0);
    EXPECT_EQ(first.outputs.size(), 2);
}

// Where a request breaks two rules, the expected message shows which check runs first. For
// example, intent "sideways" with revision 0 reports the outdated revision, and only with revision
// 1 does it report the unknown intent.
TEST(StartupRoutingPlanner, RefusalsInStepOrder)
{
    // Both parts are needed for a first start: the flag is off and no binding is stored.
    // uninitializedWithBindings below turns off the flag alone, and is refused so that stored
    // bindings are not overwritten.
    StartupRoutingState fresh = saved();
    fresh.inputs = {};
    fresh.outputs = {};
    fresh.initialized = false;
    // At revision 4, the requests with 3, 3.5 and the string "4" all count as outdated: the number
    // must match and must be a JSON number.
    StartupRoutingState newer = saved();
    newer.revision = 4;
    // With an application as the only source and no channels, there is no microphone source to
    // bind. The replacement asks for a microphone that is present, so the error can only come from
    // the missing source.
    StartupRoutingState noMic = saved();
    noMic.inputs = {};
    noMic.session.insert("sources", QJsonArray{QJsonObject{{"id", "source-app"}, {"kind", "application"}}});
    noMic.session.insert("channels", QJsonArray());
    // The stored outputs go as well as the mixes, so no leftover binding refers to a mix that is
    // gone.
    StartupRoutingState noMixes = saved();
    noMixes.outputs = {};
    noMixes.session.insert("mixes", QJsonArray());
    StartupRoutingState uninitializedWithBindings = saved();
    uninitializedWithBindings.initialized = false;

    // An automatic start has to name the automatic endpoints exactly. This one names a microphone
    // where twoMics offers none automatically, since it has two and neither is the default, and it
    // leaves the monitor and output empty.
    const QJsonObject automaticWrong{{"input", id("mic")},
                                     {"monitor", ""},
                                     {"output", ""},
                                     {"routing", QJsonObject{{"intent", "initialize"}, {"revision", 1}, {"automatic", true}}}};
    // Each row stands alone, with its own state and request against twoMics; the name is printed
    // on failure to identify the row.
    const struct {
        const char *name;
        StartupRoutingState state;
        QJsonObject args;
        const char *error;
    } cases[] = {
        {"routing not an object", saved(), {{"routing", QJsonArray()}}, "启动路由意图必须为对象"},
        {"unknown key", saved(), {{"device", "x"}}, "设备启动参数无效"},
        {"input not a string", saved(), {{"input", 3}}, "设备启动参数无效"},
        {"mode not a string", saved(), {{"mode", true}}, "设备启动参数无效"},
        {"older revision", newer, {{"routing", intent("restore", 3)}}, "设备绑定已改变，请刷新后重新选择"},
        {"fractional revision", newer, {{"routing", intent("restore", 3.5)}}, "设备绑定已改变，请刷新后重新选择"},
        {"revision as string", newer, {{"routing", QJsonObject{{"intent", "restore"}, {"revision", "4"}}}},
         "设备绑定已改变，请刷新后重新选择"},
        {"revision before intent", saved(), {{"routing", intent("sideways", 0)}}, "设备绑定已改变，请刷新后重新选择"},
        {"unknown intent", saved(), {{"routing", intent("sideways", 1)}}, "未知启动路由意图"},
        {"replace without roles", saved(), {{"routing", intent("replace", 1)}}, "启动路由意图字段无效"},
        {"restore with roles", saved(), {{"routing", intent("restore", 1, QJsonArray{"input"})}}, "启动路由意图字段无效"},
        {"automatic not bool", saved(), {{"routing", QJsonObject{{"intent", "restore"}, {"revision", 1}, {"automatic", 1}}}},
         "自动启动标记必须为布尔值"},
        {"initialize when initialized", saved(), {{"routing", intent("initialize", 1)}}, "已有确认设备绑定，不能重新初始化"},
        {"restore uninitialized", fresh, {{"routing", intent("restore", 1)}}, "设备绑定尚未初始化"},
        {"initialize over saved bindings", uninitializedWithBindings, {}, "未初始化状态含有保存绑定，未覆盖"},
        {"automatic with other choices", fresh, automaticWrong,
         "首次自动启动需要已确认的设备；缺失的麦克风或耳机可在连接后自动恢复"},
        {"empty replace roles", saved(), replace({}), "请选择要替换的设备角色"},
        {"roles not an array", saved(), {{"routing", intent("replace", 1, "input")}}, "请选择要替换的设备角色"},
        {"role twice", saved(), replace({"input", "input"}, {{"input", id("mic2")}}), "替换设备角色无效"},
        {"unknown role", saved(), replace({"preview"}), "替换设备角色无效"},
        {"replace without choice", saved(), replace({"output"}), "替换设备需要明确所选标识"},
        {"2049 characters", saved(), replace({"output"}, {{"output", QString(2049, 'x')}}), "设备标识过长"},
        {"no microphone source", noMic, replace({"input"}, {{"input", id("mic")}}), "主麦克风音源不存在"},
        {"input not present", saved(), replace({"input"}, {{"input", id("ghost")}}), "所选输入设备当前不可用"},
        {"mix missing", noMixes, replace({"output"}, {{"output", id("speakers")}}), "所选设备角色的混音组不存在"},
        {"virtual monitor", saved(), replace({"monitor"}, {{"monitor", "parv-endpoint:mix2"}}), "监听必须使用本机播放设备"},
    };
    for (const auto &c : cases) {
        StartupRoutingPlan plan;
        // Left over from an imagined earlier call: a refusal must clear the plan, not just return
        // false, or a caller could open a device from a previous plan.
        plan.input = QStringLiteral("stale");
        QString error;
        EXPECT_FALSE(planStartupRouting(c.state, c.args, twoMics, plan, error)) << c.name;
        EXPECT_EQ(error, QString::fromUtf8(c.error)) << c.name;
        EXPECT_TRUE(plan.input.isEmpty() && plan.preferredOutputs.isEmpty()) << c.name;
    }
}

TEST(StartupRoutingPlanner, RestoreAndReplace)
{
    // The same plan and error serve every call in this test, so each successful call has to
    // replace the former contents completely.
    StartupRoutingPlan plan;
    QString error;

    // Restored unchanged; an "input" without an intent is ignored.
    ASSERT_TRUE(planStartupRouting(saved(), {{"input", id("mic2")}}, twoMics, plan, error)) << qPrintable(error);
    // The plan holds two sets of bindings: inputs and outputs are those to open now, the preferred
    // ones are those to remember. They are equal here because every saved device is present.
    EXPECT_EQ(plan.inputs, saved().inputs);
    EXPECT_EQ(plan.outputs, saved().outputs);
    EXPECT_EQ(plan.preferredOutputs, saved().outputs);
    // The three single fields repeat the endpoint opened for each role.
    EXPECT_EQ(plan.input, id("mic"));
    EXPECT_EQ(plan.monitor, id("phones"));
    EXPECT_EQ(plan.output, id("speakers"));
    EXPECT_TRUE(plan.autoResolved.isEmpty());

    // An empty live output removes its binding.
    ASSERT_TRUE(planStartupRouting(saved(), replace({"output"}, {{"output", ""}}), twoMics, plan, error));
    // The live binding was at index 1, so only the monitor binding at index 0 remains.
    EXPECT_EQ(plan.outputs, QJsonArray{saved().outputs.at(0)});
    EXPECT_TRUE(plan.output.isEmpty());

    // The same input endpoint leaves its channels alone.
    StartupRoutingState channels = saved();
    // Channels 1/1 differ from the 0/0 a newly chosen microphone gets, so a needless reset would
    // show up.
    channels.inputs = {in("source-mic", id("mic"), 1, 1)};
    ASSERT_TRUE(planStartupRouting(channels, replace({"input"}, {{"input", id("mic")}}), twoMics, plan, error));
    EXPECT_EQ(plan.inputs, channels.inputs);

    // Another microphone takes the first position of the source's bindings, channels 0 and 0.
    channels.inputs = {in("source-guitar", id("mic"), 0, 0), in("source-mic", id("mic"), 1, 1)};
    // The guitar source holds 0/0 on the old microphone and source-mic holds 1/1. Moving
    // source-mic to mic2 leaves the guitar entry alone, keeps source-mic at index 1 and resets it
    // to 0/0, the default of in().
    ASSERT_TRUE(planStartupRouting(channels, replace({"input"}, {{"input", id("mic2")}}), twoMics, plan, error));
    EXPECT_EQ(plan.inputs, (QJsonArray{in("source-guitar", id("mic")), in("source-mic", id("mic2"))}));

    // A replaced monitor keeps its binding's position and id.
    ASSERT_TRUE(planStartupRouting(saved(), replace({"monitor", "output"}, {{"monitor", id("speakers")}, {"output", "parv-endpoint:live"}}),
                                   twoMics, plan, error))
        << qPrintable(error);
    // Both roles change in one request. The virtual slot is accepted for the live output, although
    // the same kind of endpoint is refused for the monitor.
    EXPECT_EQ(plan.preferredOutputs, (QJsonArray{out("binding-monitor", "mix-monitor", id("speakers")),
                                                 out("binding-live", "mix-live", "parv-endpoint:live")}));

    // A selection of exactly 2048 characters passes the length rule (and then fails as an absent device).
    EXPECT_FALSE(planStartupRouting(saved(), replace({"input"}, {{"input", QString(2048, 'x')}}), twoMics, plan, error));
    EXPECT_EQ(error, QStringLiteral("所选输入设备当前不可用"));
}

TEST(StartupRoutingPlanner, InitializeWithPlaceholders)
{
    // No automatic endpoint in an empty machine: the placeholders are preferred, only ready devices opened.
    StartupRoutingState fresh = state({}, {}, {}, false);
    // The request names no devices at all, just the intent, so the planner has to fill in the
    // three roles itself.
    StartupRoutingPlan plan;
    QString error;
    ASSERT_TRUE(planStartupRouting(fresh, {{"routing", intent("initialize", 1)}}, machine({}, {}), plan, error))
        << qPrintable(error);
    EXPECT_EQ(plan.preferredInputs, QJsonArray{in("source-mic", "parv-default:microphone")});
    // The monitor waits for a generic headphone placeholder, while the live output waits for one
    // specific device, whose id is pinned two lines below.
    EXPECT_EQ(plan.preferredOutputs, (QJsonArray{out("binding-monitor", "mix-monitor", "parv-default:headphones"),
                                                 out("binding-live", "mix-live", routing::liveDeviceEndpoint())}));
    EXPECT_EQ(routing::liveDeviceEndpoint(), id("io.parv.live.v1"));
    // Planning succeeds with nothing to open; absent devices leave the preferred bindings in place
    // and the opened list empty.
    EXPECT_TRUE(plan.outputs.isEmpty());

    // The automatic first start takes exactly the automatic endpoints.
    const QJsonObject simple = machine({mic}, {phones}, true);
    const QJsonObject args{{"input", id("mic")},
                           {"monitor", id("phones")},
                           {"output", id("io.parv.live.v1")},
                           {"routing", QJsonObject{{"intent", "initialize"}, {"revision", 1}, {"automatic", true}}}};
    ASSERT_TRUE(planStartupRouting(fresh, args, simple, plan, error)) << qPrintable(error);
    EXPECT_EQ(plan.input, id("mic"));
    EXPECT_EQ(plan.monitor, id("phones"));
    EXPECT_EQ(plan.output, id("io.parv.live.v1"));
}

TEST(AutomaticEndpoints, OnlyUnambiguousChoices)
{
    using routing::automaticEndpoint;
    using routing::automaticMicrophone;
    using routing::automaticMonitor;
    using routing::automaticLiveEndpoint;
    // Changed on a copy, since the shared fixture device has to stay without the default flag for
    // the other cases.
    Dev defaultMic = mic2;
    defaultMic.isDefault = true;
    Dev line{"line", DeviceRole::LineLevel};
    // The last two values are whether the jack state is known and whether something is plugged in.
    // This device is known to be unplugged; the next one cannot tell.
    Dev unplugged{"unplugged", DeviceRole::Headphones, 2, true, true, false};
    Dev jackUnknown{"jackless", DeviceRole::Headphones, 2, true, false, false};
    Dev mono{"mono", DeviceRole::Headphones, 1};

    // With several candidates the default flag decides, but only if exactly one has it: none or
    // two defaults give an empty string, not the first device in the list.
    EXPECT_EQ(automaticMicrophone(machine({mic, defaultMic}, {})), id("mic2"));
    EXPECT_EQ(automaticMicrophone(machine({mic, mic2}, {})), QString());
    Dev defaultMic1 = mic;
    defaultMic1.isDefault = true;
    EXPECT_EQ(automaticMicrophone(machine({defaultMic1, defaultMic}, {})), QString());
    // A line-level input serves as the microphone when it is the only input.
    EXPECT_EQ(automaticMicrophone(machine({line}, {})), id("line"));
    // Asked directly for headphones, automaticEndpoint passes over the line output;
    // automaticMonitor still accepts it when there is nothing else.
    EXPECT_EQ(automaticEndpoint(machine({}, {line}), "outputs", "headphones", 2, true), QString());
    EXPECT_EQ(automaticMonitor(machine({}, {line})), id("line"));
    // An unknown jack state counts as usable, and only a known unplugged jack rules the device
    // out.
    EXPECT_EQ(automaticMonitor(machine({}, {jackUnknown})), id("jackless"));
    EXPECT_EQ(automaticMonitor(machine({}, {unplugged})), QString());
    // The monitor needs two channels, so a single-channel device is not offered.
    EXPECT_EQ(automaticMonitor(machine({}, {mono})), QString());
    // Virtual devices never qualify.
    EXPECT_EQ(automaticMicrophone(machine({}, {}, true)), QString());
    // Engine channel counts out of range or fractional.
    for (const QJsonValue &channels : {QJsonValue(33), QJsonValue(2.5), QJsonValue("2")})
        EXPECT_EQ(automaticMonitor(withDeviceValue(machine({}, {phones}), "outputs", 0, "engineFormat", channels, "channels")),
                  QString());
    // JSON numbers are doubles; 2.0 is a whole number and must pass where 2.5 fails.
    EXPECT_EQ(automaticMonitor(withDeviceValue(machine({}, {phones}), "outputs", 0, "engineFormat", 2.0, "channels")),
              id("phones"));

    // The live device needs both sides; then the legacy aggregate; then the virtual slot.
    const QJsonObject live = machine({}, {}, true);
    EXPECT_EQ(automaticLiveEndpoint(live), id("io.parv.live.v1"));
    // The live device stays among the outputs, but without its input side it is not chosen.
    QJsonObject outputOnly = live;
    outputOnly.insert("inputs", QJsonArray());
    EXPECT_EQ(automaticLiveEndpoint(outputOnly), QString());
    // A block on the first output entry alone is enough to leave the live role empty.
    EXPECT_EQ(automaticLiveEndpoint(withDeviceValue(live, "outputs", 0, "routingBlocked", true)), QString());
}

TEST(AutomaticEndpoints, PrimaryMicrophoneSource)
{
    const auto doc = [](const char *json) { return QJsonDocument::fromJson(json).object(); };
    // The id "source-mic" wins over a source flagged as a microphone, even though it has no such
    // flag itself.
    EXPECT_EQ(macPrimaryMicrophoneSource(doc(R"({"sources": [{"id": "a", "kind": "device", "microphone": true},
        {"id": "source-mic", "kind": "device"}], "channels": [{"sourceIds": ["a", "source-mic"]}]})")),
              QStringLiteral("source-mic"));
    // A flagged source that no channel uses does not count; the next case differs only in that a
    // channel lists it.
    EXPECT_EQ(macPrimaryMicrophoneSource(doc(R"({"sources": [{"id": "a", "kind": "device", "microphone": true}],
        "channels": [{"sourceIds": []}]})")),
              QString());
    EXPECT_EQ(macPrimaryMicrophoneSource(doc(R"({"sources": [{"id": "a", "kind": "device", "microphone": true}],
        "channels": [{"sourceIds": ["a"]}]})")),
              QStringLiteral("a"));
    // Two flagged sources in use are ambiguous, so the result is empty rather than the first one.
    EXPECT_EQ(macPrimaryMicrophoneSource(doc(R"({"sources": [{"id": "a", "kind": "device", "microphone": true},
        {"id": "b", "kind": "device", "microphone": true}], "channels": [{"sourceIds": ["a", "b"]}]})")),
              QString());
}

// The second argument holds the outputs in use now. The answer is true when the plan would add an
// output that was waiting for its default device.
TEST(AutomaticEndpoints, PendingDefaultOutputsArrived)
{
    const QJsonObject inventory = machine({}, {phones}, true);
    const QJsonObject live = out("binding-live", "mix-live", id("io.parv.live.v1"));
    const QJsonObject monitor = out("binding-monitor", "mix-monitor", id("phones"));
    StartupRoutingPlan plan;
    plan.outputs = {monitor, live};
    plan.preferredOutputs = {out("binding-monitor", "mix-monitor", "parv-default:headphones"), live};
    // Works for either role: with only the monitor in use the live device has arrived, and with
    // only the live output in use the headphones have.
    EXPECT_TRUE(pendingDefaultOutputsArrived(plan, {monitor}, inventory));
    EXPECT_TRUE(pendingDefaultOutputsArrived(plan, {live}, inventory));
    EXPECT_FALSE(pendingDefaultOutputsArrived(plan, {monitor, live}, inventory)); // as many as in use
    // One binding is in use and the plan has two, but the one in use is not part of the plan, so
    // this is a different routing and not a late arrival.
    EXPECT_FALSE(pendingDefaultOutputsArrived(plan, {out("binding-x", "mix-live", id("phones"), 2)}, inventory));
    StartupRoutingPlan elsewhere = plan;
    // The extra live output goes to channels 2/3 of the headphones, a device someone chose, not
    // the default live device.
    const QJsonObject otherLive = out("binding-live", "mix-live", id("phones"), 2);
    elsewhere.outputs = {monitor, otherLive};
    elsewhere.preferredOutputs = {monitor, otherLive};
    EXPECT_FALSE(pendingDefaultOutputsArrived(elsewhere, {monitor}, inventory));
    StartupRoutingPlan otherPair = plan;
    // The right device but the wrong pair: 2/3 on the live device is a deliberate choice, and only
    // its first pair counts as the default.
    const QJsonObject highLive = QJsonObject(out("binding-live", "mix-live", id("io.parv.live.v1"), 2));
    otherPair.outputs = {monitor, highLive};
    otherPair.preferredOutputs = {monitor, highLive};
    EXPECT_FALSE(pendingDefaultOutputsArrived(otherPair, {monitor}, inventory));
}
