// Proving that a session change is one bypass toggle. Main thread; documents and maps are only read.

#include "graph/NativeTransitionVerifier.h"

#include "plugins/IsolatedPlugin.h"
#include "session/SessionModel.h"

#include <QJsonArray>

#include <functional>

namespace parv::engine {

namespace {

using session::DenoiseTransitionProof;

// Compares a committed session document and its successor together with their module and plug-in
// maps, and answers a filled proof only when they differ in one effect's "enabled" flag. Each
// check first refuses serial 0 and differing instances, then hands scanToggle a rule that says
// which effect may be toggled. scanToggle walks these three arrays, undoes the one toggle in its
// copy and compares the documents whole, so a difference outside the arrays is caught too.
// prepareBuiltin also runs prepare, to mark a proof that passes both checks.
constexpr QLatin1String kCollections[] = {QLatin1String("channels"), QLatin1String("sends"), QLatin1String("mixes")};

// A missing or non-string value reads as an empty string, which matches none of the type names
// compared below.
QString text(QJsonObject const &object, char const *key) { return object.value(QLatin1String(key)).toString(); }

QJsonObject parameters(QJsonObject const &effect) { return effect.value(QLatin1String("parameters")).toObject(); }

// The same module objects with the same kind, parameters and state under the same ids; pending events aside.
bool sameNativeInstances(NativeInstanceMap const &committed, NativeInstanceMap const &next)
{
    // With equal sizes, finding every committed id in `next` proves that both maps hold the same
    // ids, so no second pass from the other side is needed.
    if (committed.size() != next.size())
        return false;
    for (auto const &[id, old] : committed) {
        auto const it = next.find(id);
        if (it == next.end())
            return false;
        NativeInstance const &now = it->second;
        // A null module refuses even when both sides are null: without a module there is nothing
        // that could carry on.
        if (!old.module || now.module != old.module || now.typeId != old.typeId || now.parameters != old.parameters
            || now.nativeState != old.nativeState)
            return false;
    }
    return true;
}

bool samePlugins(PluginInstanceMap const &committed, PluginInstanceMap const &next)
{
    // Must come before the walk: the loop tests only `a` for its end, so a shorter `next` would
    // let `b` run past its own.
    if (committed.size() != next.size())
        return false;
    // std::map iterates in key order, so equal maps line up pair by pair. Two null instances under
    // one id count as the same here; callers that need a live instance test for null themselves.
    for (auto a = committed.begin(), b = next.begin(); a != committed.end(); ++a, ++b)
        if (a->first != b->first || a->second.get() != b->second.get())
            return false;
    return true;
}

// committed effect, new effect, the new node's chain
using ToggleRule = std::function<bool(QJsonObject const &, QJsonObject const &, QJsonArray const &)>;

// Both flags must be real JSON booleans: an effect that merely gains or loses its "enabled" key is
// refused. That the two values differ is not tested here, since scanToggle calls the rule only
// after finding a difference.
bool booleanToggle(QJsonObject const &old, QJsonObject const &now)
{
    return text(old, "id") == text(now, "id") && old.value(QLatin1String("enabled")).isBool()
        && now.value(QLatin1String("enabled")).isBool();
}

// The graph id of the one toggled effect when, with its "enabled" put back, `next` equals `committed`
// whole; else 0. `next` is rewritten on the way.
std::uint64_t scanToggle(QJsonObject const &committed, QJsonObject &next, ToggleRule const &rule)
{
    QString toggled;
    bool found = false;
    for (QLatin1String collection : kCollections) {
        QJsonArray const oldNodes = committed.value(collection).toArray();
        QJsonArray newNodes = next.value(collection).toArray();
        // Nodes and effects are paired by position, so an added or removed one ends the scan. A
        // reordering that keeps the sizes gets past this test and is left to the id test in
        // booleanToggle and the final comparison.
        if (oldNodes.size() != newNodes.size())
            return 0;
        for (qsizetype i = 0; i < oldNodes.size(); ++i) {
            QJsonArray const oldChain = oldNodes.at(i).toObject().value(QLatin1String("effects")).toArray();
            QJsonObject newNode = newNodes.at(i).toObject();
            QJsonArray newChain = newNode.value(QLatin1String("effects")).toArray();
            if (oldChain.size() != newChain.size())
                return 0;
            for (qsizetype j = 0; j < oldChain.size(); ++j) {
                QJsonObject const old = oldChain.at(j).toObject();
                QJsonObject now = newChain.at(j).toObject();
                QJsonValue const enabled = old.value(QLatin1String("enabled"));
                // Two missing flags are equal as well. Other changes to the effect are passed over
                // here and show up in the final comparison.
                if (enabled == now.value(QLatin1String("enabled")))
                    continue;
                // `found` makes a second differing flag refuse the whole change. The rule sees
                // `newChain` with the toggle still in it.
                if (found || !rule(old, now, newChain))
                    return 0;
                found = true;
                toggled = text(old, "id");
                // The JSON containers are values, so `now`, `newChain`, `newNode` and `newNodes`
                // are copies. The restored flag has to be written back through each level up to
                // `next`, or the final comparison would still see the toggle.
                now.insert(QStringLiteral("enabled"), enabled);
                newChain.replace(j, now);
                newNode.insert(QStringLiteral("effects"), newChain);
                newNodes.replace(i, newNode);
                next.insert(collection, newNodes);
            }
        }
    }
    if (!found)
        return 0;
    std::uint64_t const id = SessionModel::graphId(toggled);
    // Example: committed effects A and B are both enabled, and `next` has B disabled. B's flag is
    // put back to true, the documents match and B's graph id is returned. Had a parameter of A
    // changed too, they would still differ and the answer would be 0.
    return id != 0 && committed == next ? id : 0;
}

// Every stage of the committed document can carry on unchanged across a rebuilt graph.
bool builtinEligible(QJsonObject const &committed, NativeInstanceMap const &committedNative,
                     PluginInstanceMap const &nextPlugins)
{
    for (QLatin1String collection : kCollections)
        for (QJsonValue const &node : committed.value(collection).toArray())
            for (QJsonValue const &value : node.toObject().value(QLatin1String("effects")).toArray()) {
                QJsonObject const effect = value.toObject();
                QString const type = text(effect, "type");
                // Applies to disabled effects as well, because it comes before any look at
                // "enabled".
                if (!parameters(effect).value(QLatin1String("sidechainChannelId")).toString().isEmpty())
                    return false;
                if (type == u"vst3") {
                    // Plug-ins are looked up by numeric graph id, while the native map further
                    // down is keyed by the id text itself.
                    auto const plugin = nextPlugins.find(SessionModel::graphId(text(effect, "id")));
                    if (plugin == nextPlugins.end())
                        return false;
                    // Only an explicit false skips the readiness tests below; a plug-in with no
                    // "enabled" key is held to them.
                    if (effect.value(QLatin1String("enabled")) == QJsonValue(false))
                        continue;
                    plugins::IsolatedPlugin const *instance = plugin->second.get();
                    if (!instance || !instance->dryFallbackAllowed()
                        || instance->status() != plugins::PluginStatus::Ready)
                        return false;
                } else if (type == u"voicechanger") {
                    // A missing or non-numeric mode reads as -1 and passes; only exactly 4
                    // refuses.
                    if (parameters(effect).value(QLatin1String("mode")).toDouble(-1.0) == 4.0)
                        return false;
                } else if (type != u"oss.denoise" && committedNative.count(text(effect, "id")) == 0) {
                    return false;
                }
            }
    return true;
}

} // namespace

DenoiseTransitionProof NativeTransitionVerifier::prepare(QJsonObject const &committed, QJsonObject next,
                                                         NativeInstanceMap const &committedNative,
                                                         NativeInstanceMap const &nextNative, std::uint64_t serial)
{
    if (serial == 0 || !sameNativeInstances(committedNative, nextNative))
        return {};
    // The chain test covers only the node that holds the toggled effect, but all of its effects,
    // disabled ones included. A limiter in that chain refuses the toggle; one in another node does
    // not.
    auto const rule = [](QJsonObject const &old, QJsonObject const &now, QJsonArray const &chain) {
        if (text(old, "type") != u"oss.denoise" || text(now, "type") != u"oss.denoise" || !booleanToggle(old, now))
            return false;
        for (QJsonValue const &value : chain) {
            QString const type = text(value.toObject(), "type");
            if (type != u"oss.denoise" && type != u"oss.equalizer" && type != u"oss.compressor")
                return false;
        }
        return true;
    };
    std::uint64_t const id = scanToggle(committed, next, rule);
    // The first pair of the proof stays 0 and the second carries serial and effect id; prepareVst
    // fills them the other way round.
    return id == 0 ? DenoiseTransitionProof{} : DenoiseTransitionProof{0, 0, serial, id, false, false};
}

DenoiseTransitionProof NativeTransitionVerifier::prepareVst(QJsonObject const &committed, QJsonObject next,
                                                            NativeInstanceMap const &committedNative,
                                                            NativeInstanceMap const &nextNative,
                                                            PluginInstanceMap const &committedPlugins,
                                                            PluginInstanceMap const &nextPlugins, std::uint64_t serial)
{
    if (serial == 0 || !samePlugins(committedPlugins, nextPlugins) || !sameNativeInstances(committedNative, nextNative))
        return {};
    auto const rule = [&](QJsonObject const &old, QJsonObject const &now, QJsonArray const &) {
        if (text(old, "type") != u"vst3" || text(now, "type") != u"vst3" || !booleanToggle(old, now))
            return false;
        // booleanToggle has already matched the two ids, so looking up the new one is enough. The
        // null test is needed because samePlugins accepts a null instance present on both sides.
        auto const plugin = nextPlugins.find(SessionModel::graphId(text(now, "id")));
        return plugin != nextPlugins.end() && plugin->second != nullptr;
    };
    std::uint64_t const id = scanToggle(committed, next, rule);
    return id == 0 ? DenoiseTransitionProof{} : DenoiseTransitionProof{serial, id, 0, 0, false, false};
}

DenoiseTransitionProof NativeTransitionVerifier::prepareBuiltin(QJsonObject const &committed, QJsonObject next,
                                                                NativeInstanceMap const &committedNative,
                                                                NativeInstanceMap const &nextNative,
                                                                PluginInstanceMap const &committedPlugins,
                                                                PluginInstanceMap const &nextPlugins,
                                                                std::uint64_t serial)
{
    // builtinEligible reads the committed document but the next plug-in map; samePlugins has run
    // before it, so both plug-in maps hold the same instances by then.
    if (serial == 0 || !samePlugins(committedPlugins, nextPlugins) || !sameNativeInstances(committedNative, nextNative)
        || !builtinEligible(committed, committedNative, nextPlugins))
        return {};
    // `next` is copied into this call, so the rewriting done there leaves the document intact for
    // the scan below.
    DenoiseTransitionProof const denoise = prepare(committed, next, committedNative, nextNative, serial);
    std::uint64_t const denoiseId = denoise.graphSerial == serial && !denoise.builtinBypass ? denoise.effectId : 0;
    auto const rule = [&](QJsonObject const &old, QJsonObject const &now, QJsonArray const &) {
        QString const type = text(old, "type");
        if ((type != u"oss.denoise" && type != u"oss.limiter" && type != u"voicechanger") || text(now, "type") != type
            || !booleanToggle(old, now))
            return false;
        // A denoiser or voice changer needs no native entry of its own, but a limiter must have a
        // live module registered under its id with the matching type.
        if (type != u"oss.limiter")
            return true;
        auto const instance = nextNative.find(text(now, "id"));
        return instance != nextNative.end() && instance->second.typeId == u"oss.limiter" && instance->second.module;
    };
    std::uint64_t const id = scanToggle(committed, next, rule);
    // The last flag says that the narrower denoiser check passed for the same effect. With id 7, a
    // denoiser beside an equalizer gives denoiseId 7 and the flag is true; beside a limiter,
    // prepare refuses, denoiseId is 0 and the flag is false. `id` is not 0 here, so a refused
    // check cannot match by accident.
    return id == 0 ? DenoiseTransitionProof{} : DenoiseTransitionProof{0, 0, serial, id, true, id == denoiseId};
}

// Takes `next` by reference and lets the by-value parameter of the verifier make the working copy,
// so the caller's document is not changed. The two functions below do the same.
DenoiseTransitionProof prepareDenoiseTransition(QJsonObject const &committed, QJsonObject const &next,
                                                NativeInstanceMap const &committedNative,
                                                NativeInstanceMap const &nextNative, std::uint64_t serial)
{
    return NativeTransitionVerifier::prepare(committed, next, committedNative, nextNative, serial);
}

DenoiseTransitionProof prepareVstBypassTransition(QJsonObject const &committed, QJsonObject const &next,
                                                  NativeInstanceMap const &committedNative,
                                                  NativeInstanceMap const &nextNative,
                                                  PluginInstanceMap const &committedPlugins,
                                                  PluginInstanceMap const &nextPlugins, std::uint64_t serial)
{
    return NativeTransitionVerifier::prepareVst(committed, next, committedNative, nextNative, committedPlugins,
                                                nextPlugins, serial);
}

DenoiseTransitionProof prepareBuiltinBypassTransition(QJsonObject const &committed, QJsonObject const &next,
                                                      NativeInstanceMap const &committedNative,
                                                      NativeInstanceMap const &nextNative,
                                                      PluginInstanceMap const &committedPlugins,
                                                      PluginInstanceMap const &nextPlugins, std::uint64_t serial)
{
    return NativeTransitionVerifier::prepareBuiltin(committed, next, committedNative, nextNative, committedPlugins,
                                                    nextPlugins, serial);
}

} // namespace parv::engine
