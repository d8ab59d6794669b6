/*
 * Sorts a document's effects into the facts the control side asks for. addEffectFacts walks one
 * chain and only adds to the accumulator it is given, so documentEffectFacts can pass the same one
 * over every chain, owner by owner.
 */
#include "session/DocumentEffectFacts.h"

#include "session/EffectKinds.h"

#include <algorithm>
#include <iterator>

namespace parv::engine {

namespace {

constexpr QLatin1String kHeavyTypes[] = {QLatin1String("transform"), QLatin1String("pitch"),
                                         QLatin1String("denoise"), QLatin1String("resonance")};

bool heavyEffect(const QJsonObject &effect, const QString &type)
{
    // Only a JSON true counts as linear phase. Missing parameters or a missing key give an
    // undefined value, which compares unequal, so the type list then decides.
    return effect.value(QLatin1String("parameters")).toObject().value(QLatin1String("linearPhase")) == QJsonValue(true)
        || std::any_of(std::begin(kHeavyTypes), std::end(kHeavyTypes), [&type](QLatin1String kind) { return type == kind; });
}

bool nativeModuleEffect(const QString &type)
{
    // "oss.denoise" is the one open-source kind kept out of the natives.
    return type.startsWith(QLatin1String("free.")) || type == u"pro.rirezAvede"
        || (isOpenSourceEffect(type) && type != u"oss.denoise");
}

} // namespace

void addEffectFacts(const QJsonArray &effects, EffectFacts &facts)
{
    for (const QJsonValue &value : effects) {
        const QJsonObject effect = value.toObject();
        const QString type = effect.value(QLatin1String("type")).toString();
        // Once set, the flag stays set for all later effects and chains.
        facts.heavy = facts.heavy || heavyEffect(effect, type);
        if (nativeModuleEffect(type))
            facts.natives.append(effect);
        if (type == u"vst3")
            facts.plugins.append(effect);
    }
}

EffectFacts documentEffectFacts(const QJsonObject &document)
{
    EffectFacts facts;
    for (QLatin1String owners : {QLatin1String("channels"), QLatin1String("sends"), QLatin1String("mixes")})
        for (const QJsonValue &owner : document.value(owners).toArray())
            addEffectFacts(owner.toObject().value(QLatin1String("effects")).toArray(), facts);
    return facts;
}

} // namespace parv::engine
