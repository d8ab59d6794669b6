// The sound-effect keys of the state object: "preparedEffects", "activeEffects", "effectSlots",
// "effectCount" and "effectLoading". Main thread; reads the runtime's records only.

#include "runtime/Runtime.h"

#include "runtime/CoreState.h"
#include "sources/EffectClipState.h"

#include <QJsonArray>

#include <algorithm>

namespace parv::engine {

namespace {

// Ids go out as decimal text because a JSON number is read as a double, which holds whole numbers
// exactly only up to 2^53; a larger 64-bit id would come back changed.
QJsonArray decimalIds(const std::vector<std::uint64_t> &ids)
{
    QJsonArray out;
    for (const std::uint64_t id : ids)
        out.append(QString::number(id));
    return out;
}

} // namespace

// Copies the stored preparation records and corrects the status of each copy against the cache.
// Empty records are skipped, so a record's place in the result need not be its place in the stored
// list.
QJsonArray Runtime::effectPreparationSnapshot() const
{
    const EffectClipState &clips = core_->effectClips;
    QJsonArray out;
    for (const QJsonObject &stored : clips.preparations) {
        if (stored.isEmpty())
            continue;
        QJsonObject r = stored;
        // A ready clip the cache has let go of is shown as unloaded; the stored record stays as it is.
        if (r.value(QStringLiteral("status")).toString() == u"ready") {
            const QString key = r.value(QStringLiteral("sourceKey")).toString();
            // The match is by source key, not by record, so several records of one source stay
            // ready together while a single cache entry serves them.
            const bool cached = std::any_of(clips.cache.begin(), clips.cache.end(),
                                            [&](const EffectCache &e) { return e.sourceKey == key; });
            if (!cached)
                r.insert(QStringLiteral("status"), QStringLiteral("unloaded"));
        }
        out.append(r);
    }
    return out;
}

int Runtime::activeEffects() const
{
    return int(std::count_if(core_->effectVoices.begin(), core_->effectVoices.end(),
                             [](const EffectVoice &v) { return v.active; }));
}

// Voices and routes are reported apart because a route outlives its voice: while a tail rings out
// the slot is missing from "activeEffects" but still in "effectSlots", with "playing" false and
// "tailWaiting" true.
void Runtime::addEffectState(QJsonObject &state) const
{
    const CoreState &core = *core_;
    QJsonArray active, held;
    for (std::size_t slot = 0; slot < 8; ++slot) {
        const EffectVoice &voice = core.effectVoices[slot];
        if (voice.active)
            active.append(QJsonObject{{QStringLiteral("id"), voice.id},
                                      {QStringLiteral("preview"), voice.preview},
                                      {QStringLiteral("slot"), int(slot)}});
        // The id still comes from the voice when only the route is active, so it is whatever the
        // idle voice record holds.
        const EffectRoute &route = core.effectRoutes[slot];
        if (route.active)
            held.append(QJsonObject{{QStringLiteral("slot"), int(slot)},
                                     {QStringLiteral("id"), voice.id},
                                     {QStringLiteral("sourceId"), QString::number(route.source)},
                                     {QStringLiteral("playing"), voice.active},
                                     {QStringLiteral("tailWaiting"), !voice.active},
                                     {QStringLiteral("channels"), decimalIds(route.channels)},
                                     {QStringLiteral("sends"), decimalIds(route.sends)}});
    }
    state.insert(QStringLiteral("preparedEffects"), effectPreparationSnapshot());
    state.insert(QStringLiteral("activeEffects"), active);
    state.insert(QStringLiteral("effectSlots"), held);
    state.insert(QStringLiteral("effectCount"), activeEffects());
    // A count of running loads stands behind this flag, so it stays true until the last of several
    // loads has ended.
    state.insert(QStringLiteral("effectLoading"), core.effectClips.loadsActive > 0);
}

} // namespace parv::engine
