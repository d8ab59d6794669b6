// The session graph a configured document needs and the effect descriptions read from it. Main thread.

#include "runtime/SessionGraphBuild.h"

#include "graph/SessionGraph.h"
#include "session/DocumentEffectFacts.h"
#include "session/SessionModel.h"

#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <map>

namespace parv::engine {

namespace {

// The walking order matters: when two effects share a graph id, describeSessionEffects keeps the
// one met first, so channels win over sends and sends over mixes.
constexpr QLatin1String kOwners[] = {QLatin1String("channels"), QLatin1String("sends"), QLatin1String("mixes")};

// Missing or wrongly typed arrays read as empty in Qt's JSON classes and are passed over without
// an error. An entry that is not an object still reaches `visit`, as an empty object.
template <typename Visit> void forEachEffect(const QJsonObject &document, Visit visit)
{
    for (QLatin1String owners : kOwners)
        for (const QJsonValue &owner : document.value(owners).toArray())
            for (const QJsonValue &effect : owner.toObject().value(QLatin1String("effects")).toArray())
                visit(effect.toObject());
}

} // namespace

bool heavySessionDocument(const QJsonObject &document)
{
    return documentEffectFacts(document).heavy;
}

std::unique_ptr<session::SessionGraph> prepareSessionGraph(const session::Config &config, QString &error)
{
    session::Error code = session::Error::Ok;
    std::unique_ptr<session::SessionGraph> graph =
        session::SessionGraph::prepare(config, kSessionGraphRate, kSessionGraphFrames, &code);
    // A text already in `error` wins over the general one, so the caller must clear it beforehand,
    // as configureSession does; otherwise an old message would be reported for this refusal.
    if (!graph && error.isEmpty())
        error = QString::fromLatin1(session::errorMessage(code));
    return graph;
}

void keepUndrainableMixes(session::SessionGraph &graph, const std::vector<std::uint64_t> &clearMixes,
                          std::vector<std::uint64_t> &drain)
{
    // The permission is given before the graph is asked about each mix. With `drain` holding 3, 5,
    // 8 and only 5 drainable, 3 and 8 remain, and configureSession then flushes the endpoints of
    // those two.
    graph.allowFiniteMixDrain(clearMixes);
    drain.erase(std::remove_if(drain.begin(), drain.end(),
                               [&graph](std::uint64_t mix) { return graph.mixCanDrainFiniteHistory(mix); }),
                drain.end());
}

QJsonObject effectDescriptionJson(const session::EffectDescription &d, const QString &pairedEffect)
{
    // Latency and tail are present in each description; the groups below appear only when their
    // leading value is not zero, so a reader must expect them to be absent.
    QJsonObject out{{QStringLiteral("latencyFrames"), d.latencyFrames}, {QStringLiteral("tailFrames"), d.tailFrames}};
    // The key is written even when `pairedEffect` is empty, which tells a partner the document
    // does not have from no partner at all.
    if (d.pairedEffect != 0)
        out.insert(QStringLiteral("pairedEffect"), pairedEffect);
    if (d.analysisWindowFrames != 0) {
        out.insert(QStringLiteral("analysisWindowFrames"), d.analysisWindowFrames);
        out.insert(QStringLiteral("decisionLatencyFrames"), d.decisionLatencyFrames);
    }
    if (d.kernelTaps != 0) {
        // 20 Hz to 20 kHz, logarithmic: the points the graph sampled its kernel at.
        QJsonArray response;
        // The last index is the divisor, so both ends are hit exactly: with three points the
        // frequencies are 20, about 632 and 20000 Hz.
        const int last = int(d.response.size()) - 1;
        for (int i = 0; i <= last; ++i)
            response.append(QJsonObject{{QStringLiteral("hz"), 20.0 * std::pow(1000.0, double(i) / last)},
                                        {QStringLiteral("db"), double(d.response[std::size_t(i)])}});
        out.insert(QStringLiteral("response"), response);
        out.insert(QStringLiteral("responseMode"), QStringLiteral("linear-phase-fir"));
        out.insert(QStringLiteral("kernelTaps"), double(d.kernelTaps));
        out.insert(QStringLiteral("stateBytes"), double(d.stateBytes));
        out.insert(QStringLiteral("verifiedErrorDb"), double(d.verifiedErrorDb));
    }
    return out;
}

QJsonObject describeSessionEffects(const session::SessionGraph &graph, const QJsonObject &document)
{
    std::map<std::uint64_t, QString> ids; // ascending graph id; the first effect of an id keeps it
    forEachEffect(document, [&ids](const QJsonObject &effect) {
        const QString id = effect.value(QLatin1String("id")).toString();
        // emplace does nothing when the key exists, which is what keeps the first id; an
        // assignment would keep the last.
        ids.emplace(SessionModel::graphId(id), id);
    });
    QJsonObject descriptions;
    for (const auto &[graphId, id] : ids) {
        const session::EffectDescription d = graph.describeEffect(graphId);
        // An id of 0 marks an effect the graph has no description for; it is left out instead of
        // being listed with empty values.
        if (d.id == 0)
            continue;
        // With no partner the lookup normally finds nothing and the empty text goes unused,
        // because effectDescriptionJson tests the paired id itself.
        const auto paired = ids.find(d.pairedEffect);
        descriptions.insert(id, effectDescriptionJson(d, paired != ids.end() ? paired->second : QString()));
    }
    return descriptions;
}

} // namespace parv::engine
