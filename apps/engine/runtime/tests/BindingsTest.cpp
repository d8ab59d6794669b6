// Output and input bindings without an audio host, and the feedback check through loop-back endpoints.

#include "runtime/CoreState.h"
#include "runtime/InputBindings.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/tests/FreshRuntime.h"
#include "runtime/tests/IsolatedStore.h"
#include "session/SessionModel.h"
#include "session/tests/QtPrinters.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace parv::engine;

namespace {

// Endpoint ids are the Base64 text of the device's UTF-8 uid: "mic-1" becomes "bWljLTE=". The
// bindings use this form, while the inventory's native ids stay plain.
QString endpoint(const QString &uid)
{
    return QString::fromLatin1(uid.toUtf8().toBase64());
}

// A non-empty recording uid marks the device as virtual and names the input that hears what is
// played to it. It is a plain native uid, not an encoded id, so the feedback check has to match it
// against nativeId.
QJsonObject device(const QString &uid, int channels, const QString &recording = QString(), bool blocked = false)
{
    return {{"id", endpoint(uid)},          {"nativeId", uid},
            {"virtual", !recording.isEmpty()}, {"routingBlocked", blocked},
            {"preferredFormat", QJsonObject{{"channels", channels}}}, {"recordingEndpointNativeId", recording}};
}

// The legacy live aggregate is built on VB-Cable; both record what is played to them.
const QString vbCable = "com.vbaudio.vbcable:B6E6D02E-CD32-4C95-B60B-2FC2621CA4E0";
// Like the cable, it is listed below as its own recording endpoint, and the duplicate check treats
// its pair 0/1 as the cable's.
const QString liveAggregate = "io.parv.live.vbcable.v1";

// Endpoint and channels are JSON values, so rows can pass a fraction such as 0.5 or the text "0"
// that an int parameter would convert or reject.
QJsonObject output(const QString &id, const QString &mix, const QJsonValue &endpointId, const QJsonValue &left,
                   const QJsonValue &right)
{
    return {{"id", id}, {"mixId", mix}, {"endpointId", endpointId}, {"left", left}, {"right", right}};
}

QJsonObject input(const QString &source, const QString &endpointId, int left, int right)
{
    return {{"sourceId", source}, {"endpointId", endpointId}, {"left", left}, {"right", right}};
}

// Each test starts with the default session document and a hand-made device list. Rules are
// exercised through the runtime's own entry points, and the error text is the result compared.
class Bindings : public ::testing::Test, protected parv::testing::FreshRuntime
{
protected:
    void SetUp() override
    {
        QString error;
        // Mix and source ids in the bindings are looked up in this model, and unknown ones are
        // skipped. Without the load, rows meant to reach a device rule could pass for the wrong
        // reason.
        ASSERT_TRUE(runtime->sessionState().model.load(SessionModel::defaults(), error));
        CoreState &core = runtime->coreState();
        // The hand-made inventory stands for a real machine's: channel counts are read from it.
        core.realDiscovery = true;
        core.inventoryComplete = true;
        // The sizes set the limits tested below: phones has just the pair 0/1, wide reaches 30/31,
        // and cable-out is heard by cable-in. The entry blocked-in has routingBlocked set, for the
        // refusal of a conflicting device.
        core.deviceCache = QJsonObject{
            {"inputs", QJsonArray{device("mic-1", 2), device("cable-in", 2), device("blocked-in", 2, "", true),
                                  device("wide-in", 8)}},
            {"outputs", QJsonArray{device("phones", 2), device("wide", 32), device("cable-out", 2, "cable-in"),
                                   device(vbCable, 2, vbCable), device(liveAggregate, 2, liveAggregate)}},
            {"endpointService", false}};
    }
    // Returns an empty string when the bindings are accepted and the runtime's error otherwise, so
    // one comparison checks both result and reason. An accepted call changes the runtime's state,
    // which later calls in the same test then see.
    QString configure(const QJsonArray &bindings, const QJsonObject *preview = nullptr)
    {
        QString error;
        return runtime->configureBindings(bindings, error, preview, QString()) ? QString() : error;
    }
};

} // namespace

TEST_F(Bindings, OutputBindingRules)
{
    const QString wide = endpoint("wide");
    const QString phones = endpoint("phones");
    QJsonArray many;
    // Each entry has its own id and an absent device, so nothing collides and the count is the one
    // rule the 33 can break.
    for (int i = 0; i < 33; ++i)
        many.append(output(QString("b%1").arg(i), "mix-live", QString("nowhere%1").arg(i), 0, 1));
    QJsonArray thirtyTwo = many;
    thirtyTwo.removeLast();
    QJsonObject extraKey = output("b", "mix-live", wide, 0, 1);
    extraKey.insert("name", "x");
    struct Case
    {
        const char *name;
        QJsonArray bindings;
        // Empty means the bindings must be accepted.
        QString error;
    };
    const QString pairError = "请选择有效立体声声道对";
    const QString twice = "同一输出声道对只能绑定一个混音组";
    // The left channel must be an even whole number up to 30 with right one above it; "0" as text
    // is not converted. A repeated id is refused even on separate pairs. Two endpoint ids can
    // still be one pair, as with the aggregate and its cable. Phones lacks pair 2/3 and is
    // refused, but an absent device has no channel count to check, so its binding stays.
    const Case cases[] = {
        {"empty", {}, ""},
        {"32 absent devices", thirtyTwo, ""},
        {"33", many, "输出绑定数量超限"},
        {"highest pair", {output("b", "mix-live", wide, 30, 31)}, ""},
        {"left 32", {output("b", "mix-live", wide, 32, 33)}, pairError},
        {"odd left", {output("b", "mix-live", wide, 1, 2)}, pairError},
        {"gap", {output("b", "mix-live", wide, 0, 2)}, pairError},
        {"fraction", {output("b", "mix-live", wide, 0.5, 1.5)}, pairError},
        {"text", {output("b", "mix-live", wide, "0", 1)}, pairError},
        {"extra key", {extraKey}, "输出绑定字段无效"},
        {"not an object", {1}, "输出绑定必须为对象"},
        {"same id", {output("b", "mix-live", wide, 0, 1), output("b", "mix-monitor", wide, 2, 3)}, twice},
        {"same pair", {output("a", "mix-live", wide, 0, 1), output("b", "mix-monitor", wide, 0, 1)}, twice},
        {"aggregate pair is the cable's",
         {output("a", "mix-live", endpoint(vbCable), 0, 1), output("b", "mix-monitor", endpoint(liveAggregate), 0, 1)},
         twice},
        {"missing mix skipped", {output("b", "mix-nowhere", wide, 0, 1)}, ""},
        {"device lacks pair", {output("b", "mix-live", phones, 2, 3)}, "所选输出没有该声道对"},
        {"virtual live", {output("b", "mix-live", "parv-endpoint:live", 0, 1)}, ""},
        {"virtual second pair", {output("b", "mix-live", "parv-endpoint:mix2", 2, 3)},
         "虚拟端点只接收正式混音的第一声道对，不能作为本机监听"},
        {"unknown slot", {output("b", "mix-live", "parv-endpoint:mix6", 0, 1)}, "未知虚拟输出槽"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(configure(c.bindings), c.error) << c.name;
}

TEST_F(Bindings, PreviewRulesAndRevision)
{
    const QString phones = endpoint("phones");
    const QJsonObject preview{{"endpointId", phones}, {"left", 0}, {"right", 1}};
    // The formal output and the preview both ask for phones 0/1, and this conflict must be refused
    // rather than resolved by replacing one.
    EXPECT_EQ(configure({output("binding-live", "mix-live", phones, 0, 1)}, &preview),
              "监听声道对已用于正式输出，请明确替换已有绑定");
    const QJsonObject badPreview{{"endpointId", phones}, {"left", 1}, {"right", 2}};
    EXPECT_EQ(configure({}, &badPreview), "监听需要有效的本机输出声道对");
    const QJsonObject virtualPreview{{"endpointId", "parv-endpoint:live"}, {"left", 0}, {"right", 1}};
    EXPECT_EQ(configure({}, &virtualPreview), "监听需要有效的本机输出声道对");

    CoreState &core = runtime->coreState();
    // Taken after the refused calls, so the increase expected below belongs to the accepted one.
    const quint64 revision = core.routingRevision;
    // Apart from the id this is the binding refused above. The id binding-monitor may share its
    // pair with the preview, even though it carries mix-live here.
    ASSERT_EQ(configure({output("binding-monitor", "mix-live", phones, 0, 1)}, &preview), "");
    EXPECT_EQ(core.routingRevision, revision + 1);
    EXPECT_TRUE(core.routingInitialized);
    EXPECT_EQ(core.savedPreviewOutput, preview);
    // The same routing again changes nothing.
    ASSERT_EQ(configure({output("binding-monitor", "mix-live", phones, 0, 1)}, &preview), "");
    // The revision counts changes of routing, not calls, so repeating equal bindings must leave it
    // alone.
    EXPECT_EQ(core.routingRevision, revision + 1);
}

TEST_F(Bindings, FeedbackThroughALoopBackDevice)
{
    CoreState &core = runtime->coreState();
    // The microphone source is recorded from the cable; its channel sends to both mixes.
    core.savedInputBindings = QJsonArray{input("source-mic", endpoint("cable-in"), 0, 1)};
    // The loop runs from cable-out to cable-in, into source-mic and its channel, on to mix-live
    // and back to cable-out. The next call keeps device and pair and swaps in mix-capture, which
    // breaks the loop at the send.
    EXPECT_EQ(configure({output("b", "mix-live", endpoint("cable-out"), 0, 1)}),
              "已识别虚拟端点回送环路；请先移除回传发送或配置 Mix-minus");
    // A mix nothing sends to may be played there.
    EXPECT_EQ(configure({output("b", "mix-capture", endpoint("cable-out"), 0, 1)}), "");
    // The monitor has a stricter rule than other outputs: a device that records what it plays is
    // refused for listening. The preview below gets its own message for the same reason, even with
    // no bindings at all.
    EXPECT_EQ(configure({output("binding-monitor", "mix-monitor", endpoint("cable-out"), 0, 1)}),
              "系统录音线缆不能作为耳机监听，请选择实际耳机输出");
    const QJsonObject preview{{"endpointId", endpoint("cable-out")}, {"left", 0}, {"right", 1}};
    EXPECT_EQ(configure({}, &preview), "系统录音线缆不能作为耳机监听或独立监听，请选择实际耳机输出");

    QString error;
    // Clears the cable input so that the next refusal cannot come from the loop above.
    core.savedInputBindings = QJsonArray();
    // The inputs are passed in directly and the outputs are empty, so the blocked device alone
    // causes the refusal; no complete loop is needed.
    EXPECT_FALSE(runtime->validateEndpointFeedback(QJsonArray{input("source-mic", endpoint("blocked-in"), 0, 1)},
                                                   QJsonArray(), runtime->sessionState().model, error));
    EXPECT_EQ(error, "Parv 设备配置冲突，已拒绝音频路由");
}

TEST_F(Bindings, InputBindingRules)
{
    const QString mic = endpoint("mic-1");
    const QString wide = endpoint("wide-in");
    // All of them take channel 0 of one microphone, yet 64 pass: their sources are not in the
    // model, so they are skipped and never compete for the channel. The limit counts them all the
    // same.
    QJsonArray many;
    for (int i = 0; i < 65; ++i)
        many.append(input(QString("s%1").arg(i), mic, 0, 0));
    QJsonArray sixtyFour = many;
    sixtyFour.removeLast();
    struct Case
    {
        const char *name;
        QJsonArray inputs;
        QString error;
    };
    const QString identity = "输入身份或声道选择无效";
    // An input may use one channel for both sides, as 3/3 does, and need not take an even pair.
    // Channel 32 on the two-channel microphone gives the identity error, so the range is checked
    // before the device's channel count; channel 2 passes the range and fails on the device.
    // Channel 5 of an absent device is accepted because there is no count to compare.
    const Case cases[] = {
        {"64 unknown sources", sixtyFour, ""},
        {"65", many, "输入绑定数量超限"},
        {"both sides one channel", {input("source-mic", wide, 3, 3)}, ""},
        {"unknown source skipped", {input("source-mic", wide, 3, 3), input("source-other", wide, 3, 4)}, ""},
        {"application source", {input("source-music", mic, 0, 1)}, "只有物理音源能绑定输入设备"},
        {"id of 129", {input(QString(129, 'a'), mic, 0, 1)}, identity},
        {"id of 128", {input(QString(128, 'a'), mic, 0, 1)}, ""},
        {"channel 32", {input("source-mic", mic, 0, 32)}, identity},
        {"device lacks channel", {input("source-mic", mic, 0, 2)}, "所选输入没有该声道"},
        {"absent device", {input("source-mic", endpoint("gone"), 0, 5)}, ""},
        {"wrong keys", {QJsonObject{{"sourceId", "source-mic"}}}, "输入绑定字段无效"},
    };
    for (const Case &c : cases) {
        QString error;
        const bool ok = runtime->prepareInputBindings(c.inputs, runtime->sessionState().model, error);
        // The error text is read on refusal alone; an accepted call counts as empty whatever the
        // string holds.
        EXPECT_EQ(ok ? QString() : error, c.error) << c.name;
    }
    // Two device sources on one channel.
    QJsonObject document = SessionModel::defaults();
    // Qt's JSON containers are read out as copies, so the extended array has to be inserted back
    // into the document before loading.
    QJsonArray sources = document.value("sources").toArray();
    // A copy of the first default source with a new id, so both sources are of the same kind and
    // both exist in the model.
    QJsonObject second = sources.at(0).toObject();
    second.insert("id", "source-mic-2");
    sources.append(second);
    document.insert("sources", sources);
    SessionModel twoMics;
    QString error;
    ASSERT_TRUE(twoMics.load(document, error)) << error.toStdString();
    // The selections 3/3 and 3/4 overlap on channel 3 alone, and that is enough to refuse them.
    // The table above accepts the same channels when the second source is unknown.
    EXPECT_FALSE(runtime->prepareInputBindings({input("source-mic", wide, 3, 3), input("source-mic-2", wide, 3, 4)},
                                               twoMics, error));
    EXPECT_EQ(error, "输入声道已由其他音源采集，请复用该音源或选择不同声道");
}

// A scene switch asks whether the document's microphone is fed by any binding; other sources do not count.
TEST(SceneMicrophone, UnboundOnlyWhenNoBindingFeedsTheMicrophone)
{
    const QJsonObject document = SessionModel::defaults();
    const QString mic = endpoint("mic-1");
    // A document without a microphone has nothing to bind, so it must not count as unbound even
    // when the binding list is empty.
    const QJsonObject noSources{{"sources", QJsonArray{}}, {"channels", QJsonArray{}}};
    const struct {
        const char *name;
        QJsonObject document;
        QJsonArray bindings;
        bool unbound;
    } rows[] = {
        {"no bindings", document, {}, true},
        {"microphone bound", document, {input("source-mic", mic, 0, 0)}, false},
        {"another source bound", document, {input("source-other", mic, 0, 0)}, true},
        {"no microphone", noSources, {}, false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(microphoneUnbound(row.bindings, row.document), row.unbound) << row.name;
}

TEST_F(Bindings, MicrophoneMonoMigrationRunsOncePerScene)
{
    // The first input of a two-input interface, bound on both channels of the microphone, becomes mono.
    const QString interface = endpoint("AppleUSBAudioEngine:Yamaha Corporation:AG06/AG03:fixture");
    // The compact bytes are kept because the backup is later compared byte for byte with what was
    // stored.
    const QByteArray stereo = QJsonDocument(QJsonArray{input("source-mic", interface, 0, 1)}).toJson(QJsonDocument::Compact);
    const QString sceneKey = "panelScenes/inputBindingsV1/workspace";
    const QString globalKey = "devices/inputBindingsV1";
    // While this key is absent the scene still awaits migration; the test removes it to make the
    // migration run again.
    const QString marker = "routing/micMonoV39/workspace";
    QSettings store = parv::testing::engineStore();
    // Returns the right channel after a read: 0 means the binding became mono 0/0, 1 means it
    // stayed stereo 0/1. The checks inside are EXPECT because GoogleTest's ASSERT needs a function
    // returning void. The sync brings the store up to date before keys are compared.
    const auto read = [&](bool restoring) {
        QJsonArray inputs;
        QJsonObject selections;
        bool found = false;
        QString error;
        EXPECT_TRUE(runtime->readSceneSources("workspace", runtime->sessionState().model, inputs, selections, found,
                                              error, restoring))
            << error.toStdString();
        store.sync();
        return inputs.at(0).toObject().value("right").toInt();
    };

    store.setValue(sceneKey, stereo);
    EXPECT_EQ(read(false), 0);
    // The bindings from before the change are kept in full, so the user's stereo choice is still
    // on record.
    EXPECT_EQ(store.value("routing/beforeMicMonoV39/workspace").toByteArray(), stereo);
    // Once the scene's marker is stored, a stereo choice made afterwards stays.
    store.setValue(sceneKey, stereo);
    // The first read stored the marker, so this one leaves the same stereo bytes untouched.
    EXPECT_EQ(read(false), 1);

    // The global bindings are rewritten with the scene's when that scene owns them.
    store.remove(marker);
    // The scene's own key still holds stereo from the step above, so both copies start out alike
    // and both need the change.
    store.setValue(globalKey, stereo);
    store.setValue("devices/inputBindingsSceneV1", "workspace");
    // The restoring read must yield mono too, and the ordinary read after it must agree.
    EXPECT_EQ(read(true), 0);
    EXPECT_EQ(read(false), 0);
    // Both keys must end with the same bytes; converting one alone would leave the scene and the
    // global bindings in disagreement.
    EXPECT_EQ(store.value(sceneKey).toByteArray(), store.value(globalKey).toByteArray());

    // Without a stored owner the global bindings belong to the active scene.
    store.remove(marker);
    store.remove("devices/inputBindingsSceneV1");
    // Both keys were made mono by the previous step, so they are set back to stereo to give the
    // migration something to change.
    store.setValue(sceneKey, stereo);
    store.setValue(globalKey, stereo);
    EXPECT_EQ(read(false), 0);
    // Equal bytes after a read of 0 show that the global copy followed the scene although no owner
    // key was stored.
    EXPECT_EQ(store.value(globalKey).toByteArray(), store.value(sceneKey).toByteArray());
}
