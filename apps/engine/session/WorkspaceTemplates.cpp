// The documents the engine starts from: the plain workspace, the five built-in scenes and the first-run
// starter. Pure; each call builds a new document from the default one.

#include "session/SessionModel.h"

#include "effects/BusSettings.h"
#include "session/DocumentItems.h"
#include "session/EffectDefaults.h"
#include "session/EqOwnership.h"
#include "session/ModulePresets.h"
#include "session/WorkspaceDefaults.h"

#include <QJsonArray>

namespace parv::engine {

namespace {

constexpr double factoryGainDb = -1.938200260161128; // 20*log10(0.8) in double precision

// Replaces every gain in the three lists, whatever it was, so it has to be the last step of a
// template. Sources are not touched. The JSON values read out are copies, hence the replace and
// insert calls that put them back.
QJsonObject factoryVolumes(QJsonObject document)
{
    for (const char *name : {"channels", "sends", "mixes"}) {
        QJsonArray items = document.value(QLatin1String(name)).toArray();
        for (qsizetype i = 0; i < items.size(); ++i) {
            QJsonObject item = items.at(i).toObject();
            item.insert(QStringLiteral("gainDb"), factoryGainDb);
            items.replace(i, item);
        }
        document.insert(QLatin1String(name), items);
    }
    return document;
}

struct SceneShape
{
    const char *name;
    QStringList keep;  // source words
    bool monitorSend;  // the microphone reaches the monitor mix
};

// The table is static, so the returned pointer stays valid after the call. Null marks a name that
// is not a built-in scene.
const SceneShape *sceneShape(const QString &scene)
{
    static const SceneShape shapes[] = {
        {"singing", {"mic", "effects"}, true},
        {"chat", {"mic", "effects"}, true},
        {"gaming", {"mic", "system", "effects"}, false},
        {"sales", {"mic", "music", "system", "effects"}, false},
        {"radio", {"mic", "music", "effects"}, false},
    };
    for (const SceneShape &shape : shapes)
        if (scene == QLatin1String(shape.name))
            return &shape;
    return nullptr;
}

// Values win over the target's own, and keys the target lacks are added.
void writeOver(QJsonObject &target, const QJsonObject &values)
{
    for (auto it = values.begin(); it != values.end(); ++it)
        target.insert(it.key(), it.value());
}

// The parameters of the preset at a position: the kind's defaults with the preset's values over them.
QJsonObject presetParameters(const QString &type, int position)
{
    QJsonObject parameters = moduleDefaults(type);
    // Qt's at() gives an undefined value for a position past the end, which turns into an empty
    // object here, so a wrong position silently yields the plain defaults.
    writeOver(parameters, modulePresets(type).at(position).toObject().value(QLatin1String("parameters")).toObject());
    return parameters;
}

// Parameters are built in layers: the preset's full set, or the ones makeEffect gave when preset
// is 0, and then the overrides on top. The id is made from scene and type, so "chat" with
// "free.equalizer8" gives "scene-chat-free-equalizer8"; using one type twice in a chain would
// repeat the id.
QJsonObject chainEffect(const QString &scene, const QString &type, int preset, const QJsonObject &overrides)
{
    QString suffix = type;
    suffix.replace(QLatin1Char('.'), QLatin1Char('-'));
    QJsonObject effect = makeEffect(QStringLiteral("scene-%1-%2").arg(scene, suffix), type);
    QJsonObject parameters = preset > 0 ? presetParameters(type, preset) : effect.value(QLatin1String("parameters")).toObject();
    writeOver(parameters, overrides);
    effect.insert(QStringLiteral("parameters"), parameters);
    return effect;
}

// The microphone chain tuned for a scene.
QJsonArray sceneChain(const QString &scene)
{
    const bool singing = scene == QLatin1String("singing");
    QJsonArray chain;
    // Singing gets a lower gate threshold, a smaller range and a slower release than the other
    // scenes: -65, 8 and 350 against -55, 15 and 250.
    chain.append(chainEffect(scene, QStringLiteral("denoise"), singing ? 1 : 2,
                             {{"gateHoldMs", 120},
                              {"gateEnabled", true},
                              {"gateRatio", 2},
                              {"gateThresholdDb", singing ? -65 : -55},
                              {"gateRangeDb", singing ? 8 : 15},
                              {"gateReleaseMs", singing ? 350 : 250}}));
    // Gaming goes without the equalizer and has three effects. Chat, sales and radio have four,
    // and singing has five because of the reverb at the end.
    if (scene != QLatin1String("gaming")) {
        const QJsonObject equalizer =
            chainEffect(scene, QStringLiteral("free.equalizer8"), 0,
                        {{"eqType", QJsonArray{3, 1, 0, 0, 0, 0, 0, 2}},
                         {"eqDb", QJsonArray{0, -1, -2, -0.5, 0.5, 1, -1, 0.5}}});
        chain.append(ownTuningEq(equalizer, QStringLiteral("factory"), false));
    }
    chain.append(chainEffect(scene, QStringLiteral("compressor"), scene == QLatin1String("gaming") ? 2 : 1,
                             {{"compressorDetector", 0}, {"compressorSidechainHPHz", 0}}));
    chain.append(chainEffect(scene, QStringLiteral("deesser"), 1,
                             {{"deessHz", 5500}, {"deessRatio", 4}, {"deessAttackMs", 1}, {"deessReleaseMs", 80}}));
    // The cast through float gives 0.6499999761581421, the number a single-precision field holding
    // 0.65 has when widened to double. 0.25 is exact in both precisions and needs no cast.
    if (singing)
        chain.append(chainEffect(scene, QStringLiteral("reverb"), 1,
                                 {{"reverbDiffusion", double(0.65f)}, {"reverbHighCutHz", 12000}, {"reverbEarlyMix", 0.25}}));
    return chain;
}

// Cuts the prefix off each id and keeps the item if the rest is a listed word: "source-mic" with
// length 7 leaves "mic". The length must fit the list, 7 for "source-" and 8 for "channel-". The
// original order is kept.
QJsonArray keptItems(const QJsonArray &items, int prefixLength, const QStringList &keep)
{
    QJsonArray kept;
    for (const QJsonValue &item : items)
        if (keep.contains(item.toObject().value(QLatin1String("id")).toString().mid(prefixLength)))
            kept.append(item);
    return kept;
}

// A missing id gives an empty object, which the callers would put into the document as an item
// without fields. They must ask only for ids the searched list contains.
QJsonObject withId(const QJsonArray &items, const QString &id)
{
    for (const QJsonValue &item : items)
        if (item.toObject().value(QLatin1String("id")).toString() == id)
            return item.toObject();
    return {};
}

// The ids are derived from the two words: "mic" and "live" give "send-mic-live", linking
// "channel-mic" to "mix-live". The matching channel and mix must be in the same document for the
// links to resolve.
QJsonObject newSend(const QString &source, const QString &mix)
{
    QJsonObject send = makeSend(QStringLiteral("send-%1-%2").arg(source, mix));
    send.insert(QStringLiteral("channelId"), QStringLiteral("channel-") + source);
    send.insert(QStringLiteral("mixId"), QStringLiteral("mix-") + mix);
    return send;
}

} // namespace

// Starts from the default document and narrows it to the scene's sources, with a tuned microphone
// chain. An unknown scene gives an empty object. The mixes are edited in a local array through
// several steps and reach the document only when inserted after the last of them.
QJsonObject SessionModel::sceneWorkspace(const QString &scene)
{
    const SceneShape *shape = sceneShape(scene);
    if (!shape)
        return {};
    QJsonObject document = defaults();
    QJsonArray mixes = document.value(QLatin1String("mixes")).toArray();
    for (qsizetype i = 0; i < mixes.size(); ++i) {
        QJsonObject mix = mixes.at(i).toObject();
        // Replaces the whole duck object in each mix, so any keys from the default document that
        // duck() does not write are gone.
        mix.insert(QStringLiteral("duck"), duck(BusSettings()));
        mixes.replace(i, mix);
    }

    document.insert(QStringLiteral("sources"), keptItems(document.value(QLatin1String("sources")).toArray(), 7, shape->keep));
    QJsonArray channels = keptItems(document.value(QLatin1String("channels")).toArray(), 8, shape->keep);
    for (qsizetype i = 0; i < channels.size(); ++i) {
        QJsonObject channel = channels.at(i).toObject();
        if (channel.value(QLatin1String("id")).toString() == QLatin1String("channel-mic")) {
            channel.insert(QStringLiteral("effects"), sceneChain(scene));
            channels.replace(i, channel);
        }
    }
    document.insert(QStringLiteral("channels"), channels);

    // The live mix is found by position, so this must stay ahead of the removal below, which would
    // move it from index 2 to 1. Sales and radio lower the other sound by different amounts, -6
    // and -4, and leave the system sound out of ducking.
    if (scene == QLatin1String("sales") || scene == QLatin1String("radio")) {
        QJsonObject live = mixes.at(2).toObject();
        QJsonObject liveDuck = live.value(QLatin1String("duck")).toObject();
        liveDuck.insert(QStringLiteral("enabled"), true);
        liveDuck.insert(QStringLiteral("system"), false);
        liveDuck.insert(QStringLiteral("attenuationDb"), scene == QLatin1String("sales") ? -6 : -4);
        live.insert(QStringLiteral("duck"), liveDuck);
        mixes.replace(2, live);
    }
    // Singing and chat drop the mix at index 1. This relies on the order of the mixes in the
    // default document.
    if (shape->monitorSend)
        mixes.removeAt(1); // "mix-capture"
    document.insert(QStringLiteral("mixes"), mixes);

    QJsonArray sends;
    for (const QJsonValue &value : document.value(QLatin1String("sends")).toArray()) {
        QJsonObject send = value.toObject();
        const QString channel = send.value(QLatin1String("channelId")).toString();
        // A send goes when its channel was not kept: for gaming, "channel-music" leaves "music",
        // which is not in the list. Otherwise the send would point to a channel that is no longer
        // in the document.
        if (!shape->keep.contains(channel.mid(8)))
            continue;
        if (channel == QLatin1String("channel-mic")) {
            send.insert(QStringLiteral("effects"), QJsonArray());
            // Only the monitor send is switched by the scene; the microphone's other sends keep
            // their enabled state.
            if (send.value(QLatin1String("mixId")).toString() == QLatin1String("mix-monitor"))
                send.insert(QStringLiteral("enabled"), shape->monitorSend);
        }
        sends.append(send);
    }
    document.insert(QStringLiteral("sends"), sends);
    return factoryVolumes(document);
}

// Mixes two documents: the microphone and the mixes come from the scene, the system and effects
// items from the defaults. Names other than "chat" and "singing" give an empty object.
QJsonObject SessionModel::starterWorkspace(const QString &scene, bool keepChain)
{
    if (scene != QLatin1String("chat") && scene != QLatin1String("singing"))
        return {};
    const QJsonObject sceneDocument = sceneWorkspace(scene);
    QJsonObject document = defaults();
    const QJsonArray defaultSources = document.value(QLatin1String("sources")).toArray();
    const QJsonArray defaultChannels = document.value(QLatin1String("channels")).toArray();

    // Neither of the two scenes keeps "system", so that source has to come from the defaults;
    // looking it up in the scene document would give an empty object.
    document.insert(QStringLiteral("sources"),
                    QJsonArray{withId(sceneDocument.value(QLatin1String("sources")).toArray(), QStringLiteral("source-mic")),
                               withId(defaultSources, QStringLiteral("source-system")),
                               withId(defaultSources, QStringLiteral("source-effects"))});

    QJsonObject mic = withId(sceneDocument.value(QLatin1String("channels")).toArray(), QStringLiteral("channel-mic"));
    QJsonArray chain;
    // With keepChain the scene's effects stay in number, order and id, but their tuning is
    // replaced by plain defaults. Without it the microphone starts with no effects.
    if (keepChain) {
        for (const QJsonValue &value : mic.value(QLatin1String("effects")).toArray()) {
            QJsonObject effect = value.toObject();
            const QString type = effect.value(QLatin1String("type")).toString();
            effect.insert(QStringLiteral("parameters"),
                          type.startsWith(QLatin1String("free."))
                              ? nativeDescription(type).value(QLatin1String("defaults")).toObject()
                              : moduleDefaults(type));
            chain.append(effect);
        }
    }
    mic.insert(QStringLiteral("effects"), chain);
    document.insert(QStringLiteral("channels"),
                    QJsonArray{mic, withId(defaultChannels, QStringLiteral("channel-system")),
                               withId(defaultChannels, QStringLiteral("channel-effects"))});

    QJsonArray mixes;
    for (const QJsonValue &value : sceneDocument.value(QLatin1String("mixes")).toArray()) {
        QJsonObject mix = value.toObject();
        const QString id = mix.value(QLatin1String("id")).toString();
        if (id == QLatin1String("mix-monitor")) {
            mix.insert(QStringLiteral("name"), QStringLiteral("耳机"));
            mix.insert(QStringLiteral("icon"), QStringLiteral("headphones"));
        }
        QJsonObject mixDuck = mix.value(QLatin1String("duck")).toObject();
        // Overwrites the levels and times but not "music" and "system", which keep the bus
        // defaults set by sceneWorkspace. The two inserts after it turn ducking off and replace
        // the "channel-mic" trigger that duck() wrote.
        writeOver(mixDuck, productDuckDefaults());
        mixDuck.insert(QStringLiteral("enabled"), false);
        mixDuck.insert(QStringLiteral("triggerChannelId"), QString());
        mix.insert(QStringLiteral("duck"), mixDuck);
        if (id == QLatin1String("mix-monitor") || id == QLatin1String("mix-live"))
            mixes.append(mix);
    }
    document.insert(QStringLiteral("mixes"), mixes);

    // Builds four sends in the order mic and effects to monitor, then mic and effects to live. The
    // default sends are discarded as a whole, and the system channel gets none here.
    QJsonArray sends;
    for (const QString mix : {QStringLiteral("monitor"), QStringLiteral("live")})
        for (const QString source : {QStringLiteral("mic"), QStringLiteral("effects")})
            sends.append(newSend(source, mix));
    document.insert(QStringLiteral("sends"), sends);
    return factoryVolumes(document);
}

// Builds the smallest of the documents: two sources, two channels, two mixes and two sends. Items
// are taken by position, while the sends name "mic", "monitor" and "live" outright, so a change in
// the default order would leave sends that link to items not kept.
QJsonObject SessionModel::freshWorkspace()
{
    QJsonObject document = defaults();
    const QJsonArray sources = document.value(QLatin1String("sources")).toArray();
    const QJsonArray channels = document.value(QLatin1String("channels")).toArray();
    const QJsonArray mixes = document.value(QLatin1String("mixes")).toArray();
    document.insert(QStringLiteral("sources"), QJsonArray{sources.at(0), sources.at(2)});
    document.insert(QStringLiteral("channels"), QJsonArray{channels.at(0), channels.at(2)});
    document.insert(QStringLiteral("sends"), QJsonArray{newSend(QStringLiteral("mic"), QStringLiteral("monitor")),
                                                        newSend(QStringLiteral("mic"), QStringLiteral("live"))});
    QJsonArray kept;
    // Unlike the starter, only the trigger and the enabled flag are changed here; the other
    // ducking values stay those of the default document.
    for (const qsizetype at : {0, 2}) {
        QJsonObject mix = mixes.at(at).toObject();
        QJsonObject mixDuck = mix.value(QLatin1String("duck")).toObject();
        mixDuck.insert(QStringLiteral("triggerChannelId"), QString());
        mixDuck.insert(QStringLiteral("enabled"), false);
        mix.insert(QStringLiteral("duck"), mixDuck);
        kept.append(mix);
    }
    document.insert(QStringLiteral("mixes"), kept);
    return factoryVolumes(document);
}

} // namespace parv::engine
