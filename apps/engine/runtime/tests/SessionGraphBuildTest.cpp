// The graph a configured document needs: when one is built, how its refusal reads, which mixes it drains,
// and the effect descriptions read from it.
#include "graph/SessionGraph.h"
#include "runtime/SessionGraphBuild.h"
#include "session/DocumentItems.h"
#include "session/SessionConfig.h"
#include "session/SessionModel.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <cmath>

using namespace parv;
using namespace parv::engine;

namespace {

// The default document with `effects` as the chain of its first owner in `collection`.
QJsonObject withEffects(const QString &collection, const QJsonArray &effects)
{
    // Qt's JSON accessors return copies, so the change is written back level by level: effects
    // into the owner, owner into the array, array into the document. `collection` must name an
    // array that is not empty in the defaults, because replace(0, ...) needs an existing element.
    QJsonObject document = SessionModel::defaults();
    QJsonArray owners = document.value(collection).toArray();
    QJsonObject owner = owners.at(0).toObject();
    owner.insert("effects", effects);
    owners.replace(0, owner);
    document.insert(collection, owners);
    return document;
}

// Overlays `parameters` on what makeEffect provides: a key given here replaces the default value,
// the others stay. With {{"linearPhase", true}} an equalizer changes in that single parameter.
QJsonObject effect(const QString &id, const QString &type, const QJsonObject &parameters = {})
{
    QJsonObject e = makeEffect(id, type);
    for (auto it = parameters.begin(); it != parameters.end(); ++it) {
        QJsonObject p = e.value("parameters").toObject();
        p.insert(it.key(), it.value());
        e.insert("parameters", p);
    }
    return e;
}

// Runs a document through load, conversion and graph preparation, and returns null at the first
// step that fails. Pass an empty `error`: prepareSessionGraph keeps a text that is already there,
// so an old one would hide the graph's reason.
std::unique_ptr<session::SessionGraph> graphOf(const QJsonObject &document, QString &error)
{
    SessionModel model;
    session::Config config;
    if (!model.load(document, error) || !model.toGraphConfig(config, error))
        return nullptr;
    return prepareSessionGraph(config, error);
}

} // namespace

TEST(SessionGraphBuild, HeavyDocumentsAreThoseWithCostlyStagesOnAnyOwner)
{
    struct Row {
        const char *collection;
        QJsonObject effect;
        bool heavy;
    };
    // The equalizer is the one type listed with both results: it becomes heavy through its
    // linearPhase parameter, while for the other rows the type alone decides. Sends and mixes
    // appear as well, so a check that looked at channels alone would fail.
    const Row rows[] = {
        {"channels", effect("e", "compressor"), false},
        {"channels", effect("e", "equalizer"), false},
        {"channels", effect("e", "equalizer", {{"linearPhase", true}}), true},
        {"channels", effect("e", "transform"), true},
        {"channels", effect("e", "pitch"), true},
        {"sends", effect("e", "denoise"), true},
        {"mixes", effect("e", "resonance"), true},
        {"mixes", effect("e", "reverb"), false},
        // A flag outside "parameters" is not the stage's.
        {"channels", QJsonObject{{"id", "e"}, {"type", "equalizer"}, {"linearPhase", true}}, false},
    };
    for (const Row &row : rows) {
        const QJsonObject document = withEffects(row.collection, QJsonArray{row.effect});
        EXPECT_EQ(heavySessionDocument(document), row.heavy)
            << row.collection << " " << row.effect.value("type").toString().toStdString();
    }
    // A document without any of the collections is light, not an error.
    EXPECT_FALSE(heavySessionDocument(QJsonObject{}));
}

TEST(SessionGraphBuild, RefusedConfigurationReadsAsTheGraphsText)
{
    // A second voice transformation in one chain cannot become a graph.
    SessionModel model;
    session::Config config;
    QString error;
    ASSERT_TRUE(model.load(withEffects("channels", QJsonArray{effect("t1", "transform")}), error)
                && model.toGraphConfig(config, error))
        << error.toStdString();
    // Copied by value, since push_back may reallocate the vector and leave a reference to its
    // front dangling. The copy is added to the finished config, after the model's load and
    // conversion, so the graph's own check is what refuses it.
    session::Effect second = config.channels.front().effects.front();
    // A fresh id keeps the second placement of the transformation as the reason for refusal, not a
    // duplicate id. graphId turns the document's text id into the numeric one the graph uses.
    second.id = SessionModel::graphId("t2");
    config.channels.front().effects.push_back(second);
    EXPECT_EQ(prepareSessionGraph(config, error), nullptr);
    EXPECT_EQ(error, session::errorMessage(session::Error::TransformPlacement));

    // A message already given stays.
    error = "earlier";
    // The config is still refused, so the result is null again; just the text differs from the
    // call above.
    EXPECT_EQ(prepareSessionGraph(config, error), nullptr);
    EXPECT_EQ(error, "earlier");
}

TEST(SessionGraphBuild, DescriptionsCoverTheDocumentsStagesByEffectId)
{
    // One chain with every kind of description: a linear-phase equalizer with a response curve, a
    // plain compressor, and a transformation paired with a pitch stage.
    const QJsonObject document =
        withEffects("channels", QJsonArray{effect("eq", "equalizer", {{"linearPhase", true}}), effect("comp", "compressor"),
                                           effect("morph", "transform"), effect("tune", "pitch")});
    QString error;
    const std::unique_ptr<session::SessionGraph> graph = graphOf(document, error);
    ASSERT_TRUE(graph) << error.toStdString();
    const QJsonObject descriptions = describeSessionEffects(*graph, document);

    const QJsonObject eq = descriptions.value("eq").toObject();
    const QJsonArray response = eq.value("response").toArray();
    // An assertion that stops the test, because first() and last() below need a filled array. The
    // 128 points run from 20 Hz to 20 kHz in strictly rising order; the upper end is allowed a
    // tiny rounding error.
    ASSERT_EQ(response.size(), 128);
    EXPECT_DOUBLE_EQ(response.first().toObject().value("hz").toDouble(), 20.0);
    EXPECT_NEAR(response.last().toObject().value("hz").toDouble(), 20000.0, 1e-9);
    for (qsizetype i = 1; i < response.size(); ++i)
        ASSERT_GT(response.at(i).toObject().value("hz").toDouble(), response.at(i - 1).toObject().value("hz").toDouble());
    EXPECT_EQ(eq.value("responseMode"), QJsonValue("linear-phase-fir"));
    EXPECT_GT(eq.value("kernelTaps").toDouble(), 0.0);
    EXPECT_GT(eq.value("stateBytes").toDouble(), 0.0);
    // Checks that a number is present, whatever its size; a missing key would read as undefined
    // and fail.
    EXPECT_TRUE(eq.value("verifiedErrorDb").isDouble());
    EXPECT_GT(eq.value("latencyFrames").toInt(), 0);
    // The description is keyed by the document's text id, the graph by graphId of it; both must
    // report the same latency.
    EXPECT_EQ(eq.value("latencyFrames"), QJsonValue(graph->describeEffect(SessionModel::graphId("eq")).latencyFrames));

    // An ordinary stage: timing only.
    const QJsonObject comp = descriptions.value("comp").toObject();
    // keys() comes back sorted, so the expected list is alphabetical, and a further key on a plain
    // stage would fail here.
    EXPECT_EQ(QStringList(comp.keys()), (QStringList{"latencyFrames", "tailFrames"}));

    // The transformation and its pitch correction name each other and report their analysis.
    const QJsonObject morph = descriptions.value("morph").toObject(), tune = descriptions.value("tune").toObject();
    EXPECT_EQ(morph.value("pairedEffect"), QJsonValue("tune"));
    EXPECT_EQ(tune.value("pairedEffect"), QJsonValue("morph"));
    EXPECT_GT(morph.value("analysisWindowFrames").toInt(), 0);
    EXPECT_TRUE(morph.contains("decisionLatencyFrames"));
    EXPECT_FALSE(morph.contains("response"));

    // A partner the document does not name reads as "".
    QJsonObject partial = document;
    // Drops "tune", the last effect, from a copy of the document while the graph stays as built
    // and still pairs the two stages. Descriptions follow the document, so "tune" gets no entry,
    // and "morph" finds no text id for its partner.
    QJsonArray channels = partial.value("channels").toArray();
    QJsonObject mic = channels.at(0).toObject();
    QJsonArray chain = mic.value("effects").toArray();
    chain.removeLast();
    mic.insert("effects", chain);
    channels.replace(0, mic);
    partial.insert("channels", channels);
    EXPECT_EQ(describeSessionEffects(*graph, partial).value("morph").toObject().value("pairedEffect"), QJsonValue(""));
    EXPECT_FALSE(describeSessionEffects(*graph, partial).contains("tune"));
}

TEST(SessionGraphBuild, OnlyMixesTheGraphCannotDrainStayToBeCleared)
{
    // A stage on the first mix keeps history the graph cannot drain; the plain mixes can.
    QString error;
    const QJsonObject document = withEffects("mixes", QJsonArray{effect("verb", "reverb")});
    const std::unique_ptr<session::SessionGraph> graph = graphOf(document, error);
    ASSERT_TRUE(graph) << error.toStdString();
    // Numeric ids of the mixes in document order; the first is the monitor, which carries the
    // reverb.
    std::vector<std::uint64_t> mixes;
    for (const QJsonValue &mix : document.value("mixes").toArray())
        mixes.push_back(SessionModel::graphId(mix.toObject().value("id").toString()));
    ASSERT_EQ(mixes.size(), 3u);
    // An id that is not among the mixes; it must pass through untouched, in its place.
    const std::uint64_t unknown = 12345;
    std::vector<std::uint64_t> drain = mixes;
    // The list goes in as monitor, 12345, live, capture and must come out as monitor, 12345,
    // capture. keepUndrainableMixes edits it in place, taking out the mixes the graph can drain
    // and keeping the order of the rest.
    drain.insert(drain.begin() + 1, unknown);
    keepUndrainableMixes(*graph, mixes, drain);
    // The live mix drains; the monitor keeps its reverb's history, the capture mix has no send to drain.
    EXPECT_EQ(drain, (std::vector<std::uint64_t>{SessionModel::graphId("mix-monitor"), unknown,
                                                 SessionModel::graphId("mix-capture")}));
}
