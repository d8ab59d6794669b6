// The facts of a document's effects that every change asks for (native modules, VST3 plug-ins, costly
// stages) are gathered from what decoding kept of each element: after any series of edits they must be
// those of the document the model holds, also when the model's document was set without decoding it.

#include "QtPrinters.h"
#include "SessionTestDocuments.h"

#include "session/DocumentEffectFacts.h"
#include "session/DocumentItems.h"
#include "session/EffectDefaults.h"
#include "session/SessionModel.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace parv::engine;
using parv::testing::withArray;
using parv::testing::withItem;

namespace {

// Keeps the order of the array, so comparing the result with a literal list also checks the order
// in which the facts were gathered. An effect without a string id gives an empty entry, not a
// shorter list.
QStringList idsOf(const QJsonArray &effects)
{
    QStringList ids;
    for (const QJsonValue &effect : effects)
        ids.append(effect.toObject().value("id").toString());
    return ids;
}

// Starting from the kind's defaults keeps the parameter set complete, which decoding demands. Only
// the module path and the class ID are replaced, the latter by 32 hexadecimal digits.
QJsonObject vst3Effect(const QString &id)
{
    QJsonObject parameters = moduleDefaults("vst3");
    parameters["modulePath"] = "/Library/Audio/Plug-Ins/VST3/" + id + ".vst3";
    parameters["classId"] = "0123456789abcdefABCDEF0123456789";
    return {{"id", id}, {"type", "vst3"}, {"enabled", true}, {"parameters", parameters}};
}

// The document with the effect appended to the chain of one element.
QJsonObject appended(const QJsonObject &document, const char *collection, qsizetype index, const QJsonObject &effect)
{
    return withItem(document, collection, index, [&](QJsonObject &owner) {
        // toArray() hands out a copy, so the extended chain has to be inserted again; without that
        // the owner would keep its old effects.
        QJsonArray chain = owner.value("effects").toArray();
        chain.append(effect);
        owner.insert("effects", chain);
    });
}

// Checks the gathered facts twice: against the caller's literals and against a fresh walk over the
// model's document. The walk alone would not reveal a mistake that both ways of gathering share,
// and the literals compare only ids, not whole effects.
void expectFacts(const SessionModel &model, bool heavy, const QStringList &natives, const QStringList &plugins)
{
    const std::shared_ptr<const EffectFacts> facts = model.effectFacts();
    const EffectFacts walked = documentEffectFacts(model.document());
    EXPECT_EQ(facts->heavy, heavy);
    EXPECT_EQ(idsOf(facts->natives), natives);
    EXPECT_EQ(idsOf(facts->plugins), plugins);
    EXPECT_EQ(facts->heavy, walked.heavy);
    EXPECT_EQ(facts->natives, walked.natives);
    EXPECT_EQ(facts->plugins, walked.plugins);
}

} // namespace

TEST(DocumentEffectFacts, FollowEveryEditOfTheDocument)
{
    struct Step
    {
        const char *name;
        // Receives the document left by the step before, not the defaults, so the steps build on
        // one another and their order matters. The three fields after it describe the whole
        // document after the edit, not just what the edit changed.
        std::function<QJsonObject(const QJsonObject &)> edit;
        bool heavy;
        QStringList natives;
        QStringList plugins;
    };
    const Step steps[] = {
        {"the default document", [](const QJsonObject &d) { return d; }, false, {}, {}},
        {"a compressor module on the microphone channel",
         [](const QJsonObject &d) { return appended(d, "channels", 0, makeEffect("comp", "oss.compressor")); }, false,
         {"comp"}, {}},
        {"a plug-in on a send", [](const QJsonObject &d) { return appended(d, "sends", 2, vst3Effect("plug")); }, false,
         {"comp"}, {"plug"}},
        {"a limiter module on the music channel",
         [](const QJsonObject &d) { return appended(d, "channels", 1, makeEffect("limit", "oss.limiter")); }, false,
         {"comp", "limit"}, {"plug"}},
        {"a denoiser on the live mix",
         [](const QJsonObject &d) { return appended(d, "mixes", 2, makeEffect("clean", "denoise")); }, true,
         {"comp", "limit"}, {"plug"}},
        {"the microphone channel moved last",
         [](const QJsonObject &d) { return withArray(d, "channels", [](QJsonArray &c) { c.append(c.takeAt(0)); }); },
         true, {"limit", "comp"}, {"plug"}},
        {"the denoiser taken away again",
         [](const QJsonObject &d) {
             // The denoiser was appended last to this chain, so removing the last effect takes
             // away just that one, and heavy must fall back to false.
             return withItem(d, "mixes", 2, [](QJsonObject &mix) {
                 QJsonArray chain = mix.value("effects").toArray();
                 chain.removeLast();
                 mix.insert("effects", chain);
             });
         },
         false, {"limit", "comp"}, {"plug"}},
        {"the plug-in's send taken away",
         [](const QJsonObject &d) { return withArray(d, "sends", [](QJsonArray &s) { s.removeAt(2); }); }, false,
         {"limit", "comp"}, {}},
    };
    SessionModel model;
    QString error;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(model.load(step.edit(model.document()), error)) << error.toStdString();
        expectFacts(model, step.heavy, step.natives, step.plugins);
        // A copy shares them.
        const SessionModel copy = model;
        // Compares the shared pointers, not what they point to: equal contents in a second object
        // would fail here.
        EXPECT_EQ(copy.effectFacts(), model.effectFacts());
    }
}

TEST(DocumentEffectFacts, AreThoseOfADocumentReadFromAFile)
{
    QTemporaryDir folder;
    const QString path = folder.filePath("session.json");
    QString error;
    SessionModel saved;
    ASSERT_TRUE(saved.load(appended(SessionModel::defaults(), "sends", 0, vst3Effect("saved")), error));
    ASSERT_TRUE(saved.saveFile(path, error)) << error.toStdString();

    // The model's own decoding is of another document when the file replaces it.
    SessionModel model;
    // This first document is heavy and has no plug-in, the file's is the reverse, so facts kept
    // from the first would fail the last check in both respects.
    ASSERT_TRUE(model.load(appended(SessionModel::defaults(), "mixes", 0, makeEffect("clean", "denoise")), error));
    expectFacts(model, true, {}, {});
    ASSERT_TRUE(model.loadFile(path, error)) << error.toStdString();
    expectFacts(model, false, {}, {"saved"});
}
