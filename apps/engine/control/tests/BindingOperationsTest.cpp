// The binding, monitor and preview operations through the dispatcher on a simulated machine: every refusal
// changes nothing, the binding edit keeps ids and names the holder of a pair before taking it, and what is
// accepted reaches the settings store and the state's binding blocks.

#include "BindingMachine.h"
#include "EngineProcess.h"

#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "effects/Settings.h"
#include "runtime/tests/EngineStore.h"
#include "session/SessionModel.h"
#include "session/tests/QtPrinters.h"
#include "sim/Simulator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSettings>

#include <gtest/gtest.h>

#include <memory>

using namespace parv::engine;
using namespace parv::enginetest;

namespace {

// Built from the header's inline UID constants, which are defined earlier in this translation unit
// and are therefore initialised first.
const QString phones = endpointOf(kPhonesUid);
const QString usb = endpointOf(kInterfaceUid);
const QString mic = endpointOf(kMicUid);

// Most parameters are QJsonValue so that a case can pass a wrong type, such as the text "true" for
// replace. The result has exactly five keys; the refusal table adds or removes one to test that
// count.
QJsonObject bind(const QString &mix, const QJsonValue &endpoint, const QJsonValue &left, const QJsonValue &right,
                 const QJsonValue &replace = false)
{
    return {{"endpointId", endpoint}, {"left", left}, {"mixId", mix}, {"replace", replace}, {"right", right}};
}

// Same five keys as bind, but typed: a case that needs a wrong type overwrites the key afterwards.
// An empty endpoint asks the preview to follow the main monitor.
QJsonObject preview(const QString &mix, const QString &endpoint, int left, int right, bool replace = false)
{
    return {{"endpointId", endpoint}, {"left", left}, {"mixId", mix}, {"replace", replace}, {"right", right}};
}

// Four keys and no replace flag, since a new input binding replaces the source's earlier one
// without asking. The one-channel microphone is bound with left and right both 0.
QJsonObject inputBind(const QString &source, const QJsonValue &endpoint, int left, int right)
{
    return {{"endpointId", endpoint}, {"left", left}, {"right", right}, {"sourceId", source}};
}

// Compared against whole replies, so a refusal that also carried a "code" or "existing" key would
// not match.
QJsonObject refused(const QString &error)
{
    return {{"ok", false}, {"error", error}};
}

// Gives each test a fresh runtime over an emptied settings store, the simulated machine and the
// default session document. Tests act through run and accept, then compare the runtime's live
// state with what the store holds.
class BindingOperations : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The store is emptied and the machine loaded before the runtime exists, so the runtime
        // starts from neither an earlier test's bindings nor another device list.
        parv::testing::clearEngineStore();
        QString error;
        ASSERT_TRUE(parv::platform::sim::loadMachineJson(bindingMachine(), error)) << error.toStdString();
        runtime = std::make_unique<Runtime>(nullptr, false);
        // The operations accept only devices the runtime has listed, so no test may start before
        // the inventory is complete. A fatal failure here makes GoogleTest skip the test body but
        // still run TearDown.
        ASSERT_TRUE(pumpUntil([this] { return core().inventoryComplete; }, 10000)) << "no complete inventory";
        // The default document: three mixes, a microphone and an application source.
        accept("sessionCommit", {{"document", SessionModel::defaults()}, {"schemaVersion", 5}});
    }
    void TearDown() override
    {
        // The runtime goes first, so none is alive while the store is emptied and the machine
        // swapped. If SetUp stopped early the pointer is null and reset does nothing.
        runtime.reset();
        parv::testing::clearEngineStore();
        parv::platform::sim::loadDefaultMachine();
    }

    // A reference into the live runtime, not a copy: tests also write through it to switch
    // discovery off or to install a hook. It is valid only until TearDown.
    CoreState &core() { return runtime->coreState(); }
    QJsonObject run(const QString &op, const QJsonObject &args) { return runtime->command(op, args); }
    // The assertion returns from this helper only; the calling test carries on after a refusal,
    // with the failure recorded.
    void accept(const QString &op, const QJsonObject &args)
    {
        const QJsonObject answer = run(op, args);
        ASSERT_TRUE(answer.value("ok").toBool()) << op.toStdString() << ": " << answer.value("error").toString().toStdString();
    }
    // What the store holds under a key, parsed as JSON text.
    static QJsonValue stored(const QString &key)
    {
        // QSettings can be neither copied nor moved, so the object is constructed in place from
        // the call. Opening it anew on each call reads the store rather than a value kept by the
        // test.
        const QSettings store = parv::testing::engineStore();
        // A missing key gives Undefined, which differs from an empty array: a list that was
        // emptied and one that was never written can be told apart.
        if (!store.contains(key))
            return QJsonValue(QJsonValue::Undefined);
        // Text that is neither a JSON array nor an object ends up as an empty object, so plain
        // string keys are read from the store directly instead.
        const QJsonDocument json = QJsonDocument::fromJson(store.value(key).toByteArray());
        return json.isArray() ? QJsonValue(json.array()) : QJsonValue(json.object());
    }
    // "mix@endpoint:left" of every stored output binding, in order.
    QStringList pairs()
    {
        // A binding of mix-live to channels 2 and 3 reads "mix-live@<endpoint>:2". The right
        // channel and the id are left out, so tests that care about them compare the whole object.
        QStringList list;
        for (const QJsonValue &value : core().savedOutputBindings) {
            const QJsonObject b = value.toObject();
            list << b.value("mixId").toString() + "@" + b.value("endpointId").toString() + ":"
                        + QString::number(b.value("left").toInt());
        }
        return list;
    }
    // Returns a copy, so a holder read before an operation can still be compared after that
    // operation has removed it. An index out of range gives an empty object.
    QJsonObject binding(int index) { return core().savedOutputBindings.at(index).toObject(); }

    // Held by pointer so that it can be created after the machine is loaded and destroyed before
    // the store is cleared.
    std::unique_ptr<Runtime> runtime;
};

// One row of the refusal table: the name labels a failure, and the reply must match the answer in
// full.
struct Refusal
{
    const char *name;
    const char *op;
    QJsonObject args;
    QJsonObject reply;
};

} // namespace

TEST_F(BindingOperations, EachRefusalNamesItsCheckAndChangesNothing)
{
    // A real input binding is made first, so the checks on inputs below have something that a
    // faulty refusal could lose.
    accept("sourceInputBind", inputBind("source-mic", mic, 0, 0));
    // Read after the bind above, so it is the baseline for both the token and the
    // unchanged-revision check.
    const quint64 revision = core().routingRevision;
    // A token that would be current as it stands. The revision is a double because JSON numbers
    // are.
    const QJsonObject token{{"intent", "replace"}, {"replaceRoles", QJsonArray{"monitor"}}, {"revision", double(revision)}};
    // Changes one key of the valid token, or adds one it lacks such as "scene", so each case fails
    // for a single reason.
    const auto withToken = [&](const char *key, const QJsonValue &value) {
        QJsonObject changed = token;
        changed.insert(key, value);
        return QJsonObject{{"endpointId", phones}, {"routing", changed}};
    };
    // Valid bindings with one key too many or too few: the values are all acceptable, so only the
    // set of keys can cause the refusal.
    QJsonObject sixth = bind("mix-live", phones, 0, 1);
    sixth.insert("name", "x");
    QJsonObject fifthMissing = bind("mix-live", phones, 0, 1);
    fifthMissing.remove("replace");
    QJsonObject extraInput = inputBind("source-mic", mic, 0, 0);
    extraInput.insert("gain", 1);

    const QString bindArgs = "输出绑定参数无效";
    const QString absent = "所选输出设备当前不可用";
    const QString slotOnly = "虚拟槽仅用于正式输出；请先启动音频设备";
    const QString monitorArgs = "监听选择参数无效";
    const QString stale = "监听选择已过期，请刷新后重试";
    const QString noInput = "请选择当前可用的输入设备";
    // The rows do not depend on their order, since none may change state. Close neighbours mark
    // boundaries: "parv-endpoint:mix3" is recognised as a slot and refused for lack of audio,
    // while the bare prefix and "Parv-Endpoint:live" count as absent devices, so the prefix is
    // matched case-sensitively and needs a name after it.
    const Refusal cases[] = {
        {"bind: a key missing", "sessionBind", fifthMissing, refused(bindArgs)},
        {"bind: a sixth key", "sessionBind", sixth, refused(bindArgs)},
        {"bind: replace as text", "sessionBind", bind("mix-live", phones, 0, 1, "true"), refused("替换输出需明确布尔确认")},
        {"bind: absent device", "sessionBind", bind("mix-live", endpointOf("Gone"), 0, 1), refused(absent)},
        {"bind: start-up placeholder", "sessionBind", bind("mix-live", "parv-default:headphones", 0, 1), refused(absent)},
        {"bind: bare slot prefix", "sessionBind", bind("mix-live", "parv-endpoint:", 0, 1), refused(absent)},
        {"bind: slot id in another case", "sessionBind", bind("mix-live", "Parv-Endpoint:live", 0, 1), refused(absent)},
        {"bind: slot without audio", "sessionBind", bind("mix-live", "parv-endpoint:mix3", 0, 1), refused(slotOnly)},
        {"bind: unknown mix", "sessionBind", bind("mix-nowhere", phones, 0, 1), refused("混音组不存在")},
        {"bind: mix not text", "sessionBind", [&] {
             QJsonObject a = bind("", phones, 0, 1);
             a.insert("mixId", 7);
             return a;
         }(), refused("混音组不存在")},
        {"unbind: no id", "sessionUnbind", {}, refused("移除输出需要绑定标识")},
        {"unbind: id not text", "sessionUnbind", {{"id", 3}}, refused("移除输出需要绑定标识")},
        {"unbind: unknown id", "sessionUnbind", {{"id", "binding-x"}}, refused("输出绑定不存在")},
        {"monitor: a pair given", "monitorSelect", {{"endpointId", phones}, {"left", 0}}, refused(monitorArgs)},
        {"monitor: no endpoint", "monitorSelect", {}, refused(monitorArgs)},
        {"monitor: replace as text", "monitorSelect", {{"endpointId", phones}, {"replace", "yes"}},
         refused("替换监听输出需明确布尔确认")},
        {"monitor: live slot", "monitorSelect", {{"endpointId", "parv-endpoint:live"}}, refused(slotOnly)},
        {"monitor: endpoint not text", "monitorSelect", {{"endpointId", 5}}, refused(absent)},
        {"monitor: older revision", "monitorSelect", withToken("revision", double(revision - 1)), refused(stale)},
        {"monitor: revision as text", "monitorSelect", withToken("revision", QString::number(revision)), refused(stale)},
        {"monitor: automatic", "monitorSelect", withToken("automatic", true), refused(stale)},
        {"monitor: other intent", "monitorSelect", withToken("intent", "restore"), refused(stale)},
        {"monitor: more roles", "monitorSelect", withToken("replaceRoles", QJsonArray{"monitor", "live"}), refused(stale)},
        {"monitor: extra token key", "monitorSelect", withToken("scene", "radio"), refused(stale)},
        {"monitor: token not an object", "monitorSelect", {{"endpointId", phones}, {"routing", "current"}}, refused(stale)},
        {"preview: replace as text", "previewSelect", [] {
             QJsonObject a = preview("mix-monitor", "", 0, 1);
             a.insert("replace", "no");
             return a;
         }(), refused(monitorArgs)},
        {"preview: endpoint not text", "previewSelect", [] {
             QJsonObject a = preview("mix-monitor", "", 0, 1);
             a.insert("endpointId", 1);
             return a;
         }(), refused(monitorArgs)},
        {"preview: unknown mix", "previewSelect", preview("mix-nowhere", phones, 0, 1), refused("监听混音组不存在")},
        {"preview: absent device", "previewSelect", preview("mix-monitor", endpointOf("Gone"), 0, 1),
         refused("请选择当前存在的本机监听设备")},
        {"preview: following with another pair", "previewSelect", preview("mix-monitor", "", 2, 3),
         refused("跟随主监听时使用其原有声道对")},
        {"input: no source", "sourceInputBind", inputBind("", mic, 0, 0), refused("请选择物理音源")},
        {"input: an extra key", "sourceInputBind", extraInput, refused(noInput)},
        {"input: start-up placeholder", "sourceInputBind", inputBind("source-mic", "parv-default:microphone", 0, 0),
         refused(noInput)},
        {"input: an output", "sourceInputBind", inputBind("source-mic", phones, 0, 1), refused(noInput)},
        {"input: application source", "sourceInputBind", inputBind("source-music", mic, 0, 0), refused("物理音源不存在")},
        {"input: unknown source", "sourceInputBind", inputBind("source-x", mic, 0, 0), refused("物理音源不存在")},
        {"input unbind: no source", "sourceInputUnbind", {{"sourceId", ""}}, refused("请选择物理音源")},
        {"input unbind: an extra key", "sourceInputUnbind", {{"sourceId", "source-mic"}, {"left", 0}},
         refused("解除输入参数无效")},
        {"input unbind: not bound", "sourceInputUnbind", {{"sourceId", "source-effects"}}, refused("输入绑定不存在")},
    };
    // Taken after the microphone was bound; both the live list and its stored text must come out
    // of every case the same.
    const QJsonArray inputs = core().savedInputBindings;
    const QJsonValue storedInputs = stored("devices/inputBindingsV1");
    for (const Refusal &c : cases) {
        EXPECT_EQ(run(c.op, c.args), c.reply) << c.name;
        // No output or preview was ever accepted in this test, so both must still be empty,
        // whereas the inputs are compared with the snapshot.
        EXPECT_EQ(core().savedOutputBindings, QJsonArray()) << c.name;
        EXPECT_EQ(core().savedPreviewOutput, QJsonObject()) << c.name;
        EXPECT_EQ(core().savedInputBindings, inputs) << c.name;
        EXPECT_EQ(core().routingRevision, revision) << c.name;
        EXPECT_EQ(stored("devices/inputBindingsV1"), storedInputs) << c.name;
    }
}

// Under isolation the runtime lists no physical device: every physical endpoint is refused.
TEST_F(BindingOperations, AnIsolatedRunRefusesEveryPhysicalEndpoint)
{
    // Switched off after the inventory has completed. The same headphones and microphone are
    // accepted in other tests, so this flag alone causes the refusals.
    core().realDiscovery = false;
    EXPECT_EQ(run("sessionBind", bind("mix-live", phones, 0, 1)), refused("所选输出设备当前不可用"));
    EXPECT_EQ(run("monitorSelect", {{"endpointId", phones}}), refused("所选输出设备当前不可用"));
    EXPECT_EQ(run("previewSelect", preview("mix-monitor", phones, 0, 1)), refused("请选择当前存在的本机监听设备"));
    EXPECT_EQ(run("sourceInputBind", inputBind("source-mic", mic, 0, 0)), refused("请选择当前可用的输入设备"));
    // Following the main monitor names no device.
    accept("previewSelect", preview("mix-capture", "", 0, 1));
}

TEST_F(BindingOperations, TheSameBindingMadeAgainKeepsItsId)
{
    const QJsonObject first = run("sessionBind", bind("mix-live", phones, 0, 1));
    ASSERT_TRUE(first.value("ok").toBool()) << first.value("error").toString().toStdString();
    // The key must be present and empty on success; a missing key would be Undefined and fail
    // here.
    EXPECT_EQ(first.value("error"), QJsonValue(""));
    EXPECT_EQ(first.value("startupRouting"), QJsonValue(runtime->startupRouting()));
    const QString id = binding(0).value("id").toString();
    // A generated id is "binding-" followed by a lower-case UUID without braces. The monitor and
    // preview use fixed ids instead.
    EXPECT_TRUE(QRegularExpression("^binding-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$").match(id).hasMatch())
        << id.toStdString();
    // 0.0 is the pair 0: the same binding again.
    accept("sessionBind", bind("mix-live", phones, 0.0, 1));
    // Still one entry, so repeating a binding neither appends a second one nor replaces it with a
    // newly numbered one.
    ASSERT_EQ(core().savedOutputBindings.size(), 1);
    EXPECT_EQ(binding(0).value("id").toString(), id);
    // The store must hold the same array as the live state, ids included.
    EXPECT_EQ(stored("devices/bindingsV1"), QJsonValue(core().savedOutputBindings));
    EXPECT_EQ(parv::testing::engineStore().value("devices/routingInitializedV1").toBool(), true);
    EXPECT_EQ(runtime->snapshot().value("sessionBindings").toArray().size(), 1);
}

// Each step of a user's session: what the reply says and which mix holds which pair afterwards.
TEST_F(BindingOperations, ConflictsNameTheHolderOnceAndAConfirmationTakesThePair)
{
    const QString mixConflict = "该声道对已有混音组，请明确确认替换";
    accept("sessionBind", bind("mix-live", phones, 0, 1));
    // Copied before the conflict, because the reply must return the holder's whole object, id
    // included.
    const QJsonObject live = binding(0);

    struct Step
    {
        const char *name;
        const char *op;
        QJsonObject args;
        QJsonObject existing; // empty: accepted
        QString error;
        QStringList pairs;
    };
    // The preview is not among the output bindings and its saved form has only an endpoint and a
    // pair. In a conflict it is described as a binding, with a fixed id and the monitor mix.
    const QJsonObject previewHolder{{"id", "binding-preview"}, {"mixId", "mix-monitor"}, {"endpointId", usb},
                                    {"left", 2}, {"right", 3}};
    // A lambda because the binding does not exist yet: the last step below appends it, and it is
    // read after the loop.
    const auto usbLive = [&] { return core().savedOutputBindings.last().toObject(); };
    // Each step starts from the state the previous one left. The refused step leaves mix-live on
    // the headphones; the confirmed one gives that pair to mix-capture, leaving mix-live with
    // none; the last puts mix-live on channels 2 and 3 of the interface.
    const Step steps[] = {
        {"another mix on the pair", "sessionBind", bind("mix-capture", phones, 0, 1), live, mixConflict,
         {"mix-live@" + phones + ":0"}},
        {"confirmed", "sessionBind", bind("mix-capture", phones, 0, 1, true), {}, "", {"mix-capture@" + phones + ":0"}},
        {"a second pair", "sessionBind", bind("mix-live", usb, 2, 3), {}, "",
         {"mix-capture@" + phones + ":0", "mix-live@" + usb + ":2"}},
    };
    for (const Step &s : steps) {
        const QJsonObject answer = run(s.op, s.args);
        if (s.existing.isEmpty()) {
            EXPECT_TRUE(answer.value("ok").toBool()) << s.name << ": " << answer.value("error").toString().toStdString();
        } else {
            // The extra parentheses keep the commas inside the braces from being read as further
            // macro arguments.
            EXPECT_EQ(answer, (QJsonObject{{"ok", false}, {"code", "bindingConflict"}, {"existing", s.existing}, {"error", s.error}}))
                << s.name;
        }
        // Checked after refusals as well, so a conflict that was reported but still moved the pair
        // would show.
        EXPECT_EQ(pairs(), s.pairs) << s.name;
    }

    // The formal output on the interface's second pair is named before the preview takes it.
    const QJsonObject formal = usbLive();
    EXPECT_EQ(run("previewSelect", preview("mix-monitor", usb, 2, 3)),
              (QJsonObject{{"ok", false}, {"code", "bindingConflict"}, {"existing", formal},
                           {"error", "该声道对用于正式混音输出，确认后改为本机监听"}}));
    // The unconfirmed request must leave the preview unset.
    EXPECT_EQ(core().savedPreviewOutput, QJsonObject());
    EXPECT_EQ(run("previewSelect", preview("mix-monitor", usb, 2, 3, true)), (QJsonObject{{"ok", true}, {"error", ""}}));
    // Confirming removes the formal binding from channels 2 and 3 and leaves the one on the
    // headphones alone.
    EXPECT_EQ(pairs(), QStringList{"mix-capture@" + phones + ":0"});
    EXPECT_EQ(core().savedPreviewOutput, (QJsonObject{{"endpointId", usb}, {"left", 2}, {"right", 3}}));
    EXPECT_EQ(stored("devices/previewOutputV1"), QJsonValue(core().savedPreviewOutput));

    // Another mix onto the preview's pair names the preview; the local monitor mix never does.
    EXPECT_EQ(run("sessionBind", bind("mix-live", usb, 2, 3)),
              (QJsonObject{{"ok", false}, {"code", "bindingConflict"}, {"existing", previewHolder},
                           {"error", "该声道对用于本机监听，确认后改为正式混音输出"}}));
    // Only the absence of a conflict code is checked, not whether the bind succeeds. The confirmed
    // bind that follows must leave mix-live as the pair's sole holder.
    EXPECT_NE(run("sessionBind", bind("mix-monitor", usb, 2, 3)).value("code"), QJsonValue("bindingConflict"));
    accept("sessionBind", bind("mix-live", usb, 2, 3, true));
    // An empty saved output is how following the monitor is represented.
    EXPECT_EQ(core().savedPreviewOutput, QJsonObject()) << "a confirmed preview conflict makes the preview follow the monitor";
    EXPECT_EQ(pairs(), (QStringList{"mix-capture@" + phones + ":0", "mix-live@" + usb + ":2"}));
    EXPECT_TRUE(runtime->previewSelection().value("followsMonitor").toBool());

    // The monitor always takes the first pair under its own id, and names another mix there first.
    const QJsonObject capture = binding(0);
    EXPECT_EQ(run("monitorSelect", {{"endpointId", phones}}),
              (QJsonObject{{"ok", false}, {"code", "bindingConflict"}, {"existing", capture}, {"error", mixConflict}}));
    const QJsonObject selected = run("monitorSelect", {{"endpointId", phones}, {"replace", true}});
    ASSERT_TRUE(selected.value("ok").toBool()) << selected.value("error").toString().toStdString();
    EXPECT_TRUE(selected.contains("startupRouting"));
    // mix-capture's entry is gone and the monitor's is appended, which is why the monitor is found
    // at index 1 next.
    EXPECT_EQ(pairs(), (QStringList{"mix-live@" + usb + ":2", "mix-monitor@" + phones + ":0"}));
    EXPECT_EQ(binding(1), (QJsonObject{{"id", "binding-monitor"}, {"mixId", "mix-monitor"}, {"endpointId", phones},
                                       {"left", 0}, {"right", 1}}));
    EXPECT_EQ(core().monitorId, phones);
    // No confirmation is needed: mix-live holds channels 2 and 3 of the interface, so 0 and 1 are
    // free. The monitor's headphone binding moves instead of a second one being added.
    accept("monitorSelect", {{"endpointId", usb}});
    EXPECT_EQ(pairs(), (QStringList{"mix-live@" + usb + ":2", "mix-monitor@" + usb + ":0"}));
    EXPECT_EQ(core().monitorId, usb);
    // A current token passes, "automatic" false included.
    accept("monitorSelect", {{"endpointId", usb},
                             {"routing", QJsonObject{{"intent", "replace"}, {"replaceRoles", QJsonArray{"monitor"}},
                                                     {"revision", double(core().routingRevision)}, {"automatic", false}}}});

    // The preview onto the monitor binding's pair is no conflict.
    accept("previewSelect", preview("mix-capture", usb, 0, 1));
    // The fixed id lets the monitor's binding be removed without looking it up; mix-live's binding
    // must stay.
    accept("sessionUnbind", {{"id", "binding-monitor"}});
    EXPECT_EQ(pairs(), QStringList{"mix-live@" + usb + ":2"});
    EXPECT_EQ(stored("devices/bindingsV1"), QJsonValue(core().savedOutputBindings));
    // Stored as plain text rather than JSON, so it is read directly and not through stored().
    EXPECT_EQ(parv::testing::engineStore().value("devices/previewMixV1").toString(), "mix-capture");
}

TEST_F(BindingOperations, APreviewChoiceEndsThePreviewOfTheLiveMix)
{
    // While this setting is on, the selection reports mix-live whatever preview mix was chosen.
    accept("set", {{"path", "previewLive"}, {"value", true}});
    ASSERT_TRUE(runtime->settings().previewLive);
    EXPECT_EQ(runtime->previewSelection().value("mixId"), QJsonValue("mix-live"));
    // An accepted choice must switch the setting off, or the chosen mix would stay hidden behind
    // mix-live.
    accept("previewSelect", preview("mix-capture", "", 0, 1));
    EXPECT_FALSE(runtime->settings().previewLive);
    const QJsonObject selection = runtime->previewSelection();
    EXPECT_EQ(selection.value("mixId"), QJsonValue("mix-capture"));
    EXPECT_TRUE(selection.value("followsMonitor").toBool());
    // A following preview reports no endpoint key at all, rather than an empty one.
    EXPECT_FALSE(selection.contains("endpointId"));
}

TEST_F(BindingOperations, AnInputBindingReplacesTheSourcesEarlierOne)
{
    // The saved entry equals the request's four keys; unlike an output binding, it gains no id.
    const QJsonObject first = inputBind("source-mic", mic, 0, 0);
    const QJsonObject second = inputBind("source-mic", usb, 0, 1);
    struct Step
    {
        const char *op;
        QJsonObject args;
        QJsonArray bindings;
    };
    // Run in order: the second bind must leave one entry, not two, and the unbind none.
    const Step steps[] = {
        {"sourceInputBind", first, {first}},
        {"sourceInputBind", second, {second}},
        {"sourceInputUnbind", {{"sourceId", "source-mic"}}, {}},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(run(s.op, s.args), (QJsonObject{{"ok", true}, {"error", ""}})) << s.op;
        EXPECT_EQ(core().savedInputBindings, s.bindings) << s.op;
        // After the unbind this expects an empty array, so the key has to be written as an empty
        // list; removing it would read as Undefined.
        EXPECT_EQ(stored("devices/inputBindingsV1"), QJsonValue(s.bindings)) << s.op;
        // The same list is also kept under the scene's own key, and the key checked next names
        // that scene as "workspace".
        EXPECT_EQ(stored("panelScenes/inputBindingsV1/workspace"), QJsonValue(s.bindings)) << s.op;
        EXPECT_EQ(parv::testing::engineStore().value("devices/inputBindingsSceneV1").toString(), "workspace") << s.op;
    }
    // The source is known but no longer bound, so a second unbind is refused instead of passing
    // silently.
    EXPECT_EQ(run("sourceInputUnbind", {{"sourceId", "source-mic"}}), refused("输入绑定不存在"));
}

// A store whose sync fails: the accepted change stays live and the reply says it was not saved.
TEST_F(BindingOperations, AFailedSyncKeepsTheBindingLiveAndAnswersFalse)
{
    const QString folder = QFileInfo(parv::testing::engineStoreFile()).absolutePath();
    // The hook captures the local folder by reference, so it must be removed before this test
    // returns.
    core().routingWriteBeforeSync = [&](unsigned) {
        QDir().rename(folder, folder + ".away");
        QFile(folder).open(QIODevice::WriteOnly); // a file where the folder was: the sync fails
    };
    const QJsonObject answer = run("sessionBind", bind("mix-live", phones, 0, 1));
    // The hook goes first so that a later write cannot move the folder again. The placeholder file
    // is then deleted before the rename, which would fail while something has that name. TearDown
    // needs the folder back to clear the store.
    core().routingWriteBeforeSync = nullptr;
    QFile::remove(folder);
    QDir().rename(folder + ".away", folder);
    EXPECT_FALSE(answer.value("ok").toBool());
    EXPECT_FALSE(answer.value("error").toString().isEmpty());
    // The binding is live, yet the reply omits the routing that a saved one would carry.
    EXPECT_FALSE(answer.contains("startupRouting"));
    EXPECT_EQ(pairs(), QStringList{"mix-live@" + phones + ":0"});
    EXPECT_EQ(runtime->sessionBindings().size(), 1);
    // Nothing more is written over a store in that state.
    EXPECT_EQ(run("sessionUnbind", {{"id", binding(0).value("id").toString()}}).value("error"), answer.value("error"));
    EXPECT_EQ(pairs(), QStringList{"mix-live@" + phones + ":0"});
}
