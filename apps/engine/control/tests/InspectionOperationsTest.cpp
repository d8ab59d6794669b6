// "effectInspect", "effectAudition" and "duckInspect" through the dispatcher: the arguments and preconditions
// each refuses with its exact text, and what a success keeps (selection, audition, spectrum, plug-in views).

#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "session/DocumentItems.h"
#include "session/EffectDefaults.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace parv::engine;

namespace {

// Runs each request through an in-process Runtime's command() and compares the exact reply text,
// then reads CoreState to see what was kept. SetUp loads a document whose first channel holds four
// effects with fixed ids, so the requests have real instances to name. States that would need
// running audio or a microphone lock are written straight into core. One runtime lives for one
// test, so the steps inside a test build on each other: what is inspected decides which audition
// refusal comes next.
class InspectionOperations : public ::testing::Test {
protected:
    void SetUp() override
    {
        // QJson values are copies, so each changed level goes back into its parent, effects into
        // first, first into channels and channels into document, before load() can see the change.
        QJsonObject document = runtime.sessionState().model.document();
        QJsonArray channels = document.value("channels").toArray();
        QJsonObject first = channels.first().toObject();
        QJsonObject changer = makeEffect("fx-changer", "voicechanger");
        // A disabled voice changer lets the audition test reach the refusal that asks for it to be
        // enabled.
        changer.insert("enabled", false);
        first.insert("effects", QJsonArray{makeEffect("fx-comp", "compressor"), makeEffect("fx-deess", "deesser"),
                                           makeEffect("fx-denoise", "denoise"), changer});
        channels.replace(0, first);
        document.insert("channels", channels);
        QString error;
        ASSERT_TRUE(runtime.sessionState().model.load(document, error)) << qPrintable(error);
        // Both ids come from one send, so together they name a target that exists in that mix.
        const QJsonObject send = document.value("sends").toArray().first().toObject();
        mix = send.value("mixId").toString();
        channel = send.value("channelId").toString();
    }

    QString error(const char *op, const QJsonObject &args)
    {
        const QJsonObject reply = runtime.command(op, args);
        // Holds for each call made through this helper: ok is true exactly when the error text is
        // empty. A reply that lacks the error key reads as empty too.
        EXPECT_EQ(reply.value("ok").toBool(), reply.value("error").toString().isEmpty()) << op;
        return reply.value("error").toString();
    }

    Runtime runtime{nullptr, false};
    // Refers into runtime, so it has to stay declared after it: members are initialised in
    // declaration order.
    CoreState &core = runtime.coreState();
    QString mix;
    QString channel;
};

struct Refusal {
    const char *op;
    QJsonObject args;
    const char *error; // empty: accepted
};

} // namespace

TEST_F(InspectionOperations, ArgumentsAreCheckedExactly)
{
    const QString tooLong(97, QChar('a'));
    // The rows share one runtime and none of them gets fx-deess inspected, so its audition rows
    // show that arguments are checked before the inspected effect. An id and its mode go together:
    // an empty id takes only mode 0, and fx-deess with mode 0 is as malformed as an empty id with
    // mode 2.
    const Refusal cases[] = {
        {"effectInspect", {{"id", "fx-comp"}}, ""},
        {"effectInspect", {{"id", ""}}, ""},
        {"effectInspect", {{"id", "fx-comp"}, {"extra", 1}}, "效果器实例不存在或检查参数无效"},
        {"effectInspect", {{"id", "missing"}}, "效果器实例不存在或检查参数无效"},
        {"effectInspect", {{"id", 7}}, "效果器实例不存在或检查参数无效"},
        {"effectInspect", {{"id", tooLong}}, "效果器实例不存在或检查参数无效"},
        {"effectInspect", {}, "效果器实例不存在或检查参数无效"},
        {"effectInspect", {{"pluginView", "yes"}, {"id", "fx-comp"}}, "插件检查参数无效"},
        {"effectInspect", {{"pluginView", true}}, "插件检查参数无效"},
        {"effectInspect", {{"pluginView", true}, {"id", ""}}, "插件检查参数无效"},
        {"effectInspect", {{"pluginView", true}, {"id", "fx-comp"}, {"x", 1}}, "插件检查参数无效"},
        {"effectInspect", {{"pluginView", true}, {"id", "fx-comp"}}, "插件实例不存在"},
        {"effectInspect", {{"pluginView", false}, {"id", "never-opened"}}, ""},
        {"effectAudition", {{"id", ""}, {"mode", 0}}, ""},
        {"effectAudition", {{"id", "fx-deess"}, {"mode", 0}}, "试听参数无效"},
        {"effectAudition", {{"id", ""}, {"mode", 2}}, "试听参数无效"},
        {"effectAudition", {{"id", "fx-deess"}, {"mode", 2.5}}, "试听参数无效"},
        {"effectAudition", {{"id", "fx-deess"}, {"mode", 6}}, "试听参数无效"},
        {"effectAudition", {{"id", "fx-deess"}, {"mode", "2"}}, "试听参数无效"},
        {"effectAudition", {{"id", "fx-deess"}}, "试听参数无效"},
        {"effectAudition", {{"id", "fx-deess"}, {"mode", 2}, {"x", 0}}, "试听参数无效"},
        {"duckInspect", {{"mixId", ""}, {"targetChannelId", ""}}, ""},
        {"duckInspect", {{"mixId", "missing"}, {"targetChannelId", ""}}, "闪避混音或目标发送不存在"},
        {"duckInspect", {{"mixId", ""}, {"targetChannelId", "x"}}, "闪避混音或目标发送不存在"},
        {"duckInspect", {{"mixId", 1}, {"targetChannelId", ""}}, "闪避混音或目标发送不存在"},
        {"duckInspect", {{"mixId", ""}}, "闪避混音或目标发送不存在"},
    };
    for (const Refusal &c : cases)
        EXPECT_EQ(error(c.op, c.args), QString::fromUtf8(c.error)) << c.op << " " << qPrintable(QJsonDocument(c.args).toJson());
    // An empty target is accepted beside a real mix; a target that is given has to be a send of
    // the document.
    EXPECT_EQ(error("duckInspect", {{"mixId", mix}, {"targetChannelId", ""}}), QString());
    EXPECT_EQ(error("duckInspect", {{"mixId", mix}, {"targetChannelId", channel}}), QString());
    EXPECT_EQ(error("duckInspect", {{"mixId", mix}, {"targetChannelId", "no-such-send"}}),
              QStringLiteral("闪避混音或目标发送不存在"));
    // A refusal keeps the last accepted pair.
    EXPECT_EQ(core.duckMixId, mix);
    // The refused request named the same mix, so the target is the half that would show a partial
    // store: it must still be channel, not no-such-send.
    EXPECT_EQ(core.duckTargetChannelId, channel);
}

TEST_F(InspectionOperations, AuditionPreconditionsInTheirOrder)
{
    const auto audition = [&](const char *id, int mode) { return error("effectAudition", {{"id", id}, {"mode", mode}}); };
    // Not inspected, or a mode the type does not take.
    EXPECT_EQ(audition("fx-deess", 2), QStringLiteral("此实例不支持该试听模式或编辑器未打开"));
    ASSERT_EQ(error("effectInspect", {{"id", "fx-deess"}}), QString());
    // Mode 1 is a well-formed argument, so the refusal now comes from the effect type and no
    // longer from the missing inspection.
    EXPECT_EQ(audition("fx-deess", 1), QStringLiteral("此实例不支持该试听模式或编辑器未打开"));
    // The mutes come before audio: a muted microphone refuses even the right effect and mode.
    core.settings.micMuted = true;
    EXPECT_EQ(audition("fx-deess", 2), QStringLiteral("静音锁定期间不能开启效果试听"));
    core.settings.micMuted = false;
    // Both mute flags have to be off before the audio check can answer; with either left to chance
    // the next text would not prove the order.
    core.settings.emergency = false;
    EXPECT_EQ(audition("fx-deess", 2), QStringLiteral("请先启动音频并绑定本机监听输出"));
    // Auditions follow the inspected effect, so the inspection moves to the voice changer before
    // its modes are tried.
    ASSERT_EQ(error("effectInspect", {{"id", "fx-changer"}}), QString());
    EXPECT_EQ(audition("fx-changer", 5), QStringLiteral("请先启用变声，再试听效果"));
    // The changer is still disabled, yet mode 3 gets as far as the audio check: of the two modes
    // tried, only 5 asks for an enabled changer.
    EXPECT_EQ(audition("fx-changer", 3), QStringLiteral("请先启动音频并绑定本机监听输出"));
    // Nothing was stored by a refusal.
    EXPECT_TRUE(core.auditionEffectId.isEmpty());
    // With no audition the snapshot still carries the object, with an empty id and mode 0, so a
    // reader need not handle a missing key.
    EXPECT_EQ(runtime.snapshot().value("effectAudition").toObject(), (QJsonObject{{"id", ""}, {"mode", 0}}));
}

TEST_F(InspectionOperations, InspectingAnotherEffectEndsTheAuditionAndEmptiesTheSpectrum)
{
    ASSERT_EQ(error("effectInspect", {{"id", "fx-deess"}}), QString());
    // As an accepted audition leaves it (it needs running audio to be accepted).
    core.auditionEffectId = QStringLiteral("fx-deess");
    core.auditionMode = 2;
    // A recognisable value, so that both keeping it and emptying it can be seen below.
    core.spectrum = QJsonObject{{"available", true}};
    // Inspecting the id that is already inspected is accepted but resets nothing.
    ASSERT_EQ(error("effectInspect", {{"id", "fx-deess"}}), QString());
    EXPECT_EQ(core.auditionEffectId, QStringLiteral("fx-deess")) << "the same effect keeps its audition";
    EXPECT_EQ(core.spectrum, (QJsonObject{{"available", true}}));
    EXPECT_EQ(runtime.snapshot().value("effectAudition").toObject(), (QJsonObject{{"id", "fx-deess"}, {"mode", 2}}));

    // A different id drops the audition, its mode and the spectrum together, since all three
    // belonged to the effect inspected before.
    ASSERT_EQ(error("effectInspect", {{"id", "fx-comp"}}), QString());
    EXPECT_TRUE(core.auditionEffectId.isEmpty());
    EXPECT_EQ(core.auditionMode, 0);
    EXPECT_EQ(core.spectrum, QJsonObject{});
    EXPECT_EQ(core.inspectedEffectId, QStringLiteral("fx-comp"));

    // The previous step emptied the spectrum. Without filling it again, the check after the empty
    // id would pass even if nothing were cleared.
    core.spectrum = QJsonObject{{"available", true}};
    ASSERT_EQ(error("effectInspect", {{"id", ""}}), QString());
    EXPECT_TRUE(core.inspectedEffectId.isEmpty());
    EXPECT_EQ(core.spectrum, QJsonObject{});
}

TEST_F(InspectionOperations, PluginViewsAreForgottenWithTheController)
{
    QJsonObject document = runtime.sessionState().model.document();
    QJsonArray channels = document.value("channels").toArray();
    QJsonObject first = channels.first().toObject();
    QJsonArray effects = first.value("effects").toArray();
    // The defaults supply the remaining parameters; the module path and class ID are the ones this
    // instance sets itself.
    QJsonObject parameters = moduleDefaults("vst3");
    parameters["modulePath"] = "/Library/Audio/Plug-Ins/VST3/Gate.vst3";
    parameters["classId"] = "0123456789abcdefABCDEF0123456789";
    const QJsonObject plugin{{"id", "fx-plugin"}, {"type", "vst3"}, {"enabled", true}, {"parameters", parameters}};
    effects.append(plugin);
    first.insert("effects", effects);
    channels.replace(0, first);
    document.insert("channels", channels);
    // Not called error like the string in SetUp, because a local of that name would hide the
    // helper that is called further down.
    QString failure;
    ASSERT_TRUE(runtime.sessionState().model.load(document, failure)) << qPrintable(failure);
    ASSERT_EQ(error("effectInspect", {{"pluginView", true}, {"id", "fx-plugin"}}), QString());
    EXPECT_TRUE(core.pluginViewIds.contains("fx-plugin"));
    ASSERT_EQ(error("effectInspect", {{"pluginView", false}, {"id", "fx-plugin"}}), QString());
    EXPECT_FALSE(core.pluginViewIds.contains("fx-plugin"));
    // Opened again after the close, so the set holds an id when the controller is lost and the
    // final check has something to clear.
    ASSERT_EQ(error("effectInspect", {{"pluginView", true}, {"id", "fx-plugin"}}), QString());
    runtime.controllerLost();
    EXPECT_TRUE(core.pluginViewIds.isEmpty());
}
