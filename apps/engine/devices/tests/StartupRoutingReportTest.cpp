/*
 * Checks the JSON report of startupRoutingSnapshot, first in chosen situations and then, together
 * with planStartupRouting, over 3000 generated ones. The chosen cases start from saved() and take
 * away a device or a flag. In the sweep, Random produces a state, a request and an inventory for
 * each round from a single seeded generator, so adding, removing or reordering a draw changes what
 * all later rounds test. The sweep knows no expected plans; it checks rules that must hold for any
 * success or any refusal.
 */
#include "RoutingFixtures.h"

#include <QRandomGenerator>

#include <set>

using namespace parv::engine;
using namespace routing_fixtures;

namespace {

// Compared as a whole set, so an added key fails the tests as surely as a missing one. Extend this
// list when the report gains a field.
const std::set<QString> reportKeys{"initialized", "valid", "revision", "input", "monitor", "output", "inputReady",
                                   "monitorReady", "outputReady", "ready", "error", "autoResolved", "preferred"};

std::set<QString> keysOf(const QJsonObject &object)
{
    // Kept in a variable because both iterators must come from the same list; calling keys() twice
    // would give iterators into two different temporaries.
    const QStringList keys = object.keys();
    return {keys.begin(), keys.end()};
}

// The monitor is on the speakers, not the headphones, so that a machine with headphones alone can
// show a substitute being found.
StartupRoutingState saved()
{
    return state({in("source-mic", id("mic"))},
                 {out("binding-monitor", "mix-monitor", id("speakers")), out("binding-live", "mix-live", id("io.parv.live.v1"))});
}

} // namespace

TEST(StartupRoutingReport, Outcomes)
{
    // All present.
    QJsonObject report = startupRoutingSnapshot(saved(), machine({mic}, {phones, speakers}, true));
    EXPECT_EQ(keysOf(report), reportKeys);
    EXPECT_TRUE(report.value("ready").toBool());
    // The key must be there with an empty text; a missing key would read as undefined and fail
    // this comparison.
    EXPECT_EQ(report.value("error"), QJsonValue(""));
    // Nothing was moved and nothing failed, so there is nothing to tell the user.
    EXPECT_FALSE(report.value("autoResolved").toObject().contains("message"));
    EXPECT_EQ(report.value("preferred"),
              QJsonValue(QJsonObject{{"inputs", saved().inputs}, {"outputs", saved().outputs}, {"preview", QJsonObject()}}));
    EXPECT_EQ(report.value("output"), QJsonValue(id("io.parv.live.v1")));

    // Monitor offline with free headphones: moved, preference kept.
    report = startupRoutingSnapshot(saved(), machine({mic}, {phones}, true));
    EXPECT_TRUE(report.value("ready").toBool());
    // The saved speakers are missing from this machine, so the monitor role reports the headphones
    // that are opened in their place.
    EXPECT_EQ(report.value("monitor"), QJsonValue(id("phones")));
    const QJsonObject autoResolved = report.value("autoResolved").toObject();
    EXPECT_EQ(autoResolved.value("changes").toArray().at(0).toObject().value("reason"), QJsonValue("preferred-monitor-offline"));
    // The preferred outputs still name the speakers: a substitute is for this start only and must
    // not replace the user's saved choice.
    EXPECT_EQ(report.value("preferred").toObject().value("outputs"), QJsonValue(saved().outputs));

    // Live output absent: pending, still ready.
    report = startupRoutingSnapshot(saved(), machine({mic}, {speakers}));
    EXPECT_TRUE(report.value("ready").toBool());
    // The machine is built without the virtual live device. The role is reported as empty and
    // pending, and preferredOutput names the device still awaited.
    EXPECT_EQ(report.value("output"), QJsonValue(""));
    EXPECT_TRUE(report.value("autoResolved").toObject().value("outputPending").toBool());
    EXPECT_EQ(report.value("autoResolved").toObject().value("preferredOutput"), QJsonValue(id("io.parv.live.v1")));

    // Invalid state.
    StartupRoutingState invalid = saved();
    // The bindings stay as they were and the error text is empty, so the flag alone must cause the
    // refusal and the standard message.
    invalid.valid = false;
    report = startupRoutingSnapshot(invalid, machine({mic}, {speakers}));
    EXPECT_EQ(keysOf(report), reportKeys);
    EXPECT_FALSE(report.value("valid").toBool());
    EXPECT_FALSE(report.value("ready").toBool() || report.value("inputReady").toBool());
    EXPECT_EQ(report.value("error"), QJsonValue("保存的设备绑定无效，未覆盖原配置"));
    EXPECT_EQ(report.value("autoResolved").toObject().value("message"), report.value("error"));
    // Empty although the saved microphone is present: an invalid state reports no device as
    // chosen.
    EXPECT_EQ(report.value("input"), QJsonValue(""));

    // Not initialized: never ready; the readiness flags follow the first-initialization request.
    const StartupRoutingState fresh = state({}, {}, {}, false);
    report = startupRoutingSnapshot(fresh, machine({mic}, {phones}, true));
    // ready and inputReady part ways here: the devices for a first start are all found, but until
    // the state is initialized the whole is not ready.
    EXPECT_FALSE(report.value("ready").toBool());
    EXPECT_TRUE(report.value("inputReady").toBool()) << qPrintable(report.value("error").toString());
    EXPECT_EQ(report.value("input"), QJsonValue(id("mic")));
    // A second microphone, with neither as default, removes the automatic choice; the first-start
    // request then fails and its error ends up in the report.
    report = startupRoutingSnapshot(fresh, machine({mic, mic2}, {phones}, true));
    EXPECT_FALSE(report.value("inputReady").toBool());
    EXPECT_EQ(report.value("error"),
              QJsonValue("首次自动启动需要已确认的设备；缺失的麦克风或耳机可在连接后自动恢复"));
    EXPECT_EQ(keysOf(report), reportKeys);
}

namespace {

// A random routing over a random machine: devices come and go, channels stray, ids repeat.
struct Random {
    QRandomGenerator rng;

    // The upper bound is excluded: below(4) gives 0 to 3, so a test such as below(4) != 0 holds in
    // about three of four draws.
    int below(int n) { return int(rng.bounded(n)); }
    bool coin() { return below(2) == 0; }

    // Three of nine draws give a placeholder or the virtual slot; the other six pick one of six
    // names, so each result has a chance of about one in nine. "gone" is not a device that
    // inventory() adds, which makes bindings to absent devices common.
    QString endpoint()
    {
        static const char *const names[] = {"mic", "mic2", "phones", "speakers", "gone", "io.parv.live.v1"};
        switch (below(9)) {
        case 0:
            return QStringLiteral("parv-default:microphone");
        case 1:
            return QStringLiteral("parv-default:headphones");
        case 2:
            return QStringLiteral("parv-endpoint:live");
        default:
            return id(names[below(6)]);
        }
    }

    QJsonObject inventory()
    {
        std::vector<Dev> inputs;
        std::vector<Dev> outputs;
        for (const Dev &d : {mic, mic2})
            if (coin()) {
                // Copied before changing, because the fixture devices are shared by all rounds.
                Dev copy = d;
                copy.isDefault = coin();
                // One or two channels, so a binding on channel 1 or 2 may lie beyond what the
                // device offers.
                copy.channels = 1 + below(2);
                inputs.push_back(copy);
            }
        for (const Dev &d : {phones, speakers})
            if (coin()) {
                Dev copy = d;
                copy.jackKnown = coin();
                copy.jackConnected = coin();
                // About a quarter of the outputs come without an engine format.
                copy.engineFormat = below(4) != 0;
                outputs.push_back(copy);
            }
        return machine(inputs, outputs, coin());
    }

    // Broken states are wanted here: an unknown source, repeated ids and repeated mixes can all
    // occur, so that the planner's refusals are reached as well as its successes.
    StartupRoutingState routingState()
    {
        static const char *const sources[] = {"source-mic", "source-guitar", "source-app", "ghost"};
        static const char *const mixes[] = {"mix-monitor", "mix-live", "mix-2"};
        static const char *const ids[] = {"binding-monitor", "binding-live", "b2", "b3"};
        StartupRoutingState s = state({}, {}, {}, below(4) != 0);
        s.revision = 1 + below(3);
        // Zero to two inputs with channels from 0 to 2.
        for (int i = below(3); i > 0; --i)
            s.inputs.append(in(sources[below(4)], endpoint(), below(3), below(3)));
        // Zero to three outputs, each on pair 0/1 or 2/3, because the left channel is twice 0 or
        // 1.
        for (int i = below(4); i > 0; --i)
            s.outputs.append(out(ids[below(4)], mixes[below(3)], endpoint(), 2 * below(2)));
        if (below(3) == 0)
            s.preview = QJsonObject{{"endpointId", endpoint()}, {"left", 2 * below(2)}, {"right", 1}};
        // The right channel starts as 1, which makes a mismatched 2/1 when left is 2. In about a
        // quarter of the cases it is set to left + 1, so 2/3 turns up too; for left 0 nothing
        // changes.
        if (below(4) == 0 && !s.preview.isEmpty())
            s.preview.insert("right", s.preview.value("left").toInt() + 1);
        return s;
    }

    // Takes the state because the revision has to match it in most rounds; otherwise nearly every
    // request would stop at the revision check.
    QJsonObject request(const StartupRoutingState &s)
    {
        static const char *const intents[] = {"restore", "initialize", "replace"};
        static const char *const roles[] = {"input", "monitor", "output"};
        QJsonObject args;
        for (const char *role : roles)
            if (below(3) == 0)
                args.insert(role, coin() ? QString() : endpoint());
        if (coin()) {
            // About one request in eight carries a revision that is one too high.
            QJsonObject routing{{"intent", intents[below(3)]}, {"revision", double(s.revision + (below(8) == 0 ? 1 : 0))}};
            if (routing.value("intent") == QJsonValue("replace")) {
                // One or two roles drawn independently, so the same role can come twice, which the
                // planner refuses.
                QJsonArray list;
                for (int i = 1 + below(2); i > 0; --i)
                    list.append(roles[below(3)]);
                routing.insert("replaceRoles", list);
            }
            if (coin())
                routing.insert("automatic", coin());
            args.insert("routing", routing);
        }
        return args;
    }
};

} // namespace

TEST(StartupRoutingInvariants, SeededSweep)
{
    // The fixed seed makes a failing round number, printed with each check, come up again in the
    // same build.
    Random random{QRandomGenerator(20261216)};
    int planned = 0;
    for (int round = 0; round < 3000; ++round) {
        const StartupRoutingState s = random.routingState();
        const QJsonObject args = random.request(s);
        const QJsonObject inventory = random.inventory();
        // Kept to show after the calls that neither of them changed the bindings.
        const StartupRoutingState before = s;

        StartupRoutingPlan plan;
        // Must be gone after a refusal, when the plan is expected to be empty.
        plan.output = QStringLiteral("stale");
        QString error;
        const bool ok = planStartupRouting(s, args, inventory, plan, error);
        // Reads as false when the request has no routing or no such flag.
        const bool automatic = args.value("routing").toObject().value("automatic").toBool();
        if (ok) {
            ++planned;
            // The state as it would be after carrying out the plan: session and revision from the
            // saved state, bindings from the plan. It must pass the shape rules and find every
            // device ready, so a plan can never offer a binding that cannot be opened.
            StartupRoutingState opened = s;
            opened.inputs = plan.inputs;
            opened.outputs = plan.outputs;
            opened.preview = plan.preview;
            QString check;
            EXPECT_TRUE(routing::validateShape(opened, check)) << round << " " << qPrintable(check);
            EXPECT_TRUE(routing::routesReady(opened, inventory, check, automatic)) << round << " " << qPrintable(check);
            EXPECT_TRUE(error.isEmpty()) << round;
            // The preferred bindings are the working state: they pass the shape rules as well.
            StartupRoutingState preferred = s;
            preferred.inputs = plan.preferredInputs;
            preferred.outputs = plan.preferredOutputs;
            preferred.preview = plan.preferredPreview;
            EXPECT_TRUE(routing::validateShape(preferred, check)) << round;
            // A restore, or a request without an intent on an initialized state, may move what is
            // opened but must hand back the saved bindings unchanged as the preferred ones.
            if (args.value("routing").toObject().value("intent").toString() == QLatin1String("restore")
                || (!args.contains("routing") && s.initialized)) {
                EXPECT_EQ(plan.preferredInputs, s.inputs) << round;
                EXPECT_EQ(plan.preferredOutputs, s.outputs) << round;
            }
        } else {
            // A refusal is complete: it gives a reason and leaves no part of a plan behind.
            EXPECT_FALSE(error.isEmpty()) << round;
            EXPECT_TRUE(plan.inputs.isEmpty() && plan.outputs.isEmpty() && plan.preview.isEmpty()) << round;
            EXPECT_TRUE(plan.preferredInputs.isEmpty() && plan.preferredOutputs.isEmpty()) << round;
            EXPECT_TRUE(plan.input.isEmpty() && plan.monitor.isEmpty() && plan.output.isEmpty()) << round;
            EXPECT_TRUE(plan.autoResolved.isEmpty()) << round;
        }
        // Runs in every round, also after a refusal, since the report depends on the state and the
        // inventory and not on the request.
        const QJsonObject report = startupRoutingSnapshot(s, inventory);
        EXPECT_EQ(keysOf(report), reportKeys) << round;
        // Resolved: a message only with a notice of changes; not resolved: the error as the message.
        const QJsonObject autoResolved = report.value("autoResolved").toObject();
        if (report.value("inputReady").toBool())
            EXPECT_EQ(autoResolved.contains("message"), autoResolved.contains("changes")) << round;
        else
            EXPECT_EQ(autoResolved.value("message"), report.value("error")) << round;
        // Arguments are read only.
        EXPECT_EQ(s.inputs, before.inputs);
        EXPECT_EQ(s.outputs, before.outputs);
    }
    // The sweep reaches both outcomes in numbers.
    EXPECT_GT(planned, 300);
    // Between a tenth and nine tenths of the 3000 rounds must give a plan. If a change to the
    // generator pushed nearly all rounds to one side, the checks of the other side would pass
    // without testing much.
    EXPECT_LT(planned, 2700);
}
