// The documents the engine starts from: fresh workspace, the five scenes and the first-run starter.

#include "session/EqOwnership.h"
#include "session/SessionModel.h"
#include "session/tests/QtPrinters.h"
#include "session/tests/SessionTestDocuments.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using parv::engine::SessionModel;
using parv::testing::findById;

namespace {

// Keeps document order, so comparing the result also checks the order of the items. A missing
// array gives an empty list.
QStringList ids(const QJsonObject &document, const char *array)
{
    QStringList list;
    for (const QJsonValue &item : document.value(array).toArray())
        list.append(item.toObject().value("id").toString());
    return list;
}

// Effect types of the microphone channel in chain order, which is the order the index-based checks
// below depend on.
QStringList chainTypes(const QJsonObject &document)
{
    QStringList types;
    for (const QJsonValue &effect : findById(document, "channels", "channel-mic").value("effects").toArray())
        types.append(effect.toObject().value("type").toString());
    return types;
}

} // namespace

TEST(WorkspaceTemplates, EveryTemplateLoadsWithFactoryVolumes)
{
    // Three starters and the fresh workspace, joined by the five scenes below, make nine
    // documents.
    QList<QJsonObject> documents{SessionModel::freshWorkspace(), SessionModel::starterWorkspace("chat", false),
                                 SessionModel::starterWorkspace("singing", false), SessionModel::starterWorkspace("chat", true)};
    for (const char *scene : {"singing", "chat", "gaming", "sales", "radio"})
        documents.append(SessionModel::sceneWorkspace(scene));
    for (const QJsonObject &document : documents) {
        // A new model for each document, so that no load depends on what an earlier one left
        // behind.
        SessionModel model;
        QString error;
        EXPECT_TRUE(model.load(document, error)) << error.toStdString();
        for (const char *array : {"channels", "sends", "mixes"})
            for (const QJsonValue &item : document.value(array).toArray())
                EXPECT_EQ(item.toObject().value("gainDb").toDouble(), -1.938200260161128) << array;
    }
}

TEST(WorkspaceTemplates, SceneShapes)
{
    struct Case
    {
        const char *scene;
        QStringList sources;
        QStringList mixes;
        // Each row has two sends per source, for example 3 sources and 6 sends in gaming, or 4 and
        // 8 in sales. A third mix therefore does not add sends of its own.
        int sends;
        QStringList chain;
        // Whether the microphone is sent to the monitor mix. It is on in the two scenes without a
        // capture mix and off in the three that have one.
        bool monitorSend;
    };
    // Singing adds reverb at the end of this chain, and gaming leaves the equalizer out.
    const QStringList fullChain{"denoise", "free.equalizer8", "compressor", "deesser"};
    const Case cases[] = {
        {"singing", {"source-mic", "source-effects"}, {"mix-monitor", "mix-live"}, 4,
         fullChain + QStringList{"reverb"}, true},
        {"chat", {"source-mic", "source-effects"}, {"mix-monitor", "mix-live"}, 4, fullChain, true},
        {"gaming", {"source-mic", "source-system", "source-effects"}, {"mix-monitor", "mix-capture", "mix-live"}, 6,
         {"denoise", "compressor", "deesser"}, false},
        {"sales", {"source-mic", "source-music", "source-system", "source-effects"},
         {"mix-monitor", "mix-capture", "mix-live"}, 8, fullChain, false},
        {"radio", {"source-mic", "source-music", "source-effects"}, {"mix-monitor", "mix-capture", "mix-live"}, 6,
         fullChain, false},
    };
    for (const Case &c : cases) {
        const QJsonObject document = SessionModel::sceneWorkspace(c.scene);
        EXPECT_EQ(ids(document, "sources"), c.sources) << c.scene;
        EXPECT_EQ(ids(document, "mixes"), c.mixes) << c.scene;
        EXPECT_EQ(document.value("sends").toArray().size(), c.sends) << c.scene;
        EXPECT_EQ(chainTypes(document), c.chain) << c.scene;
        const QJsonObject monitorSend = findById(document, "sends", "send-mic-monitor");
        EXPECT_EQ(monitorSend.value("enabled").toBool(), c.monitorSend) << c.scene;
        // The processing belongs to the channel; the send itself carries no effects.
        EXPECT_TRUE(monitorSend.value("effects").toArray().isEmpty()) << c.scene;
        // The monitor mix's duck object has 12 entries, while the live mix of the fresh and
        // starter documents has 14, so the two counts cannot be shared.
        EXPECT_EQ(findById(document, "mixes", "mix-monitor").value("duck").toObject().size(), 12) << c.scene;
    }
    // The radio scene ducks its live mix by -4, whereas the radio preset of the engine settings
    // uses -6. The two are separate values, and changing one does not change the other.
    const QJsonObject radioDuck = findById(SessionModel::sceneWorkspace("radio"), "mixes", "mix-live").value("duck").toObject();
    EXPECT_TRUE(radioDuck.value("enabled").toBool());
    EXPECT_EQ(radioDuck.value("attenuationDb").toDouble(), -4.0);
    EXPECT_EQ(radioDuck.value("triggerChannelId").toString(), "channel-mic");
    // Ducking is set per mix: the capture mix of the same scene has its own, deeper attenuation.
    EXPECT_EQ(findById(SessionModel::sceneWorkspace("radio"), "mixes", "mix-capture").value("duck").toObject().value("attenuationDb").toDouble(),
              -10.457574844360352);
}

TEST(WorkspaceTemplates, SceneChainsCarryPresetsOverridesAndFactoryOwnership)
{
    // Effects are addressed by position. In singing, 0 is denoise, 1 the equalizer, 2 the
    // compressor, 3 the deesser and 4 the reverb, so reordering the chain breaks these checks.
    const QJsonArray singing = findById(SessionModel::sceneWorkspace("singing"), "channels", "channel-mic").value("effects").toArray();
    EXPECT_EQ(singing[0].toObject().value("id").toString(), "scene-singing-denoise");
    // The gate threshold depends on the scene: -65 here and -55 in chat, both in the denoise
    // effect.
    EXPECT_EQ(singing[0].toObject().value("parameters").toObject().value("gateThresholdDb").toDouble(), -65.0);
    EXPECT_EQ(singing[0].toObject().value("parameters").toObject().value("mode").toDouble(), 1.0);
    EXPECT_EQ(singing[4].toObject().value("parameters").toObject().value("reverbSeconds").toDouble(), 0.4);

    const QJsonArray chat = findById(SessionModel::sceneWorkspace("chat"), "channels", "channel-mic").value("effects").toArray();
    EXPECT_EQ(chat[0].toObject().value("parameters").toObject().value("gateThresholdDb").toDouble(), -55.0);
    const QJsonObject equalizer = chat[1].toObject();
    // The id joins the scene and the effect type, with the dot of free.equalizer8 turned into a
    // dash.
    EXPECT_EQ(equalizer.value("id").toString(), "scene-chat-free-equalizer8");
    EXPECT_EQ(equalizer.value("eqOwnership").toObject().value("origin").toString(), "factory");
    // A scene's untouched factory equalizer may be tuned; the counterpart is the starter equalizer
    // at the end of this test.
    EXPECT_TRUE(parv::engine::mayTuneEq(equalizer));
    EXPECT_EQ(chat[2].toObject().value("parameters").toObject().value("ratio").toDouble(), 2.0);
    const QJsonArray gaming = findById(SessionModel::sceneWorkspace("gaming"), "channels", "channel-mic").value("effects").toArray();
    // Index 1 is the compressor here, because gaming has no equalizer. Its ratio is 4 where chat
    // has 2.
    EXPECT_EQ(gaming[1].toObject().value("parameters").toObject().value("ratio").toDouble(), 4.0);

    // The starter with its chain at defaults no longer matches the equalizer's ownership.
    const QJsonArray starter = findById(SessionModel::starterWorkspace("chat", true), "channels", "channel-mic").value("effects").toArray();
    EXPECT_FALSE(parv::engine::mayTuneEq(starter[1].toObject()));
}

TEST(WorkspaceTemplates, FreshAndStarterShapes)
{
    const QJsonObject fresh = SessionModel::freshWorkspace();
    EXPECT_EQ(ids(fresh, "sources"), (QStringList{"source-mic", "source-system"}));
    // Only the microphone is routed; the system source is present but has no send.
    EXPECT_EQ(ids(fresh, "sends"), (QStringList{"send-mic-monitor", "send-mic-live"}));
    EXPECT_EQ(ids(fresh, "mixes"), (QStringList{"mix-monitor", "mix-live"}));

    const QJsonObject starter = SessionModel::starterWorkspace("chat", false);
    EXPECT_EQ(ids(starter, "sources"), (QStringList{"source-mic", "source-system", "source-effects"}));
    // Sends are grouped by mix, monitor first and then live. As in the fresh workspace, the system
    // source has none.
    EXPECT_EQ(ids(starter, "sends"),
              (QStringList{"send-mic-monitor", "send-effects-monitor", "send-mic-live", "send-effects-live"}));
    // With false as second argument the microphone chain stays empty; passing true gives the chain
    // read in the ownership test.
    EXPECT_TRUE(findById(starter, "channels", "channel-mic").value("effects").toArray().isEmpty());
    EXPECT_EQ(findById(starter, "mixes", "mix-monitor").value("icon").toString(), "headphones");
    for (const QJsonObject &document : {fresh, starter}) {
        const QJsonObject duck = findById(document, "mixes", "mix-live").value("duck").toObject();
        EXPECT_EQ(duck.size(), 14);
        EXPECT_FALSE(duck.value("enabled").toBool());
        EXPECT_EQ(duck.value("triggerChannelId").toString(), "");
        EXPECT_EQ(duck.value("sidechainHPHz").toDouble(), 80.0);
    }
}

TEST(WorkspaceTemplates, UnknownNamesGiveEmptyObjects)
{
    // Scene names are matched with their case, so Chat is unknown although chat is a scene.
    for (const char *name : {"Chat", "workspace", "", "custom"})
        EXPECT_TRUE(SessionModel::sceneWorkspace(name).isEmpty()) << name;
    // Gaming is a valid scene but not a starter, so the two functions accept different sets of
    // names.
    EXPECT_TRUE(SessionModel::starterWorkspace("gaming", false).isEmpty());
}
