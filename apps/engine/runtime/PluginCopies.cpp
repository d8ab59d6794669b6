// Which VST3 effects of a compiled configuration are runtime copies, and of which document effect.

#include "runtime/PluginCopies.h"

#include "session/SessionConfig.h"
#include "session/SessionModel.h"
#include "sources/EffectSlotStageKey.h"

#include <QJsonArray>

#include <algorithm>

namespace parv::engine {

namespace {

// The built-in sound-effect source's graph id; 0 when the document has none.
std::uint64_t builtinEffectsSource(const QJsonObject &document)
{
    std::uint64_t source = 0;
    for (const QJsonValue &value : document.value(QLatin1String("sources")).toArray()) {
        const QJsonObject item = value.toObject();
        // Both kind and identity must match; if several sources do, the last one counts.
        if (item.value(QLatin1String("kind")) == QJsonValue(QStringLiteral("effects"))
            && item.value(QLatin1String("identity")) == QJsonValue(QStringLiteral("builtin:effects")))
            source = SessionModel::graphId(item.value(QLatin1String("id")).toString());
    }
    return source;
}

} // namespace

QString runtimeCopyKey(std::uint64_t copy)
{
    // Copy 42 gets the key "runtime:42".
    return QStringLiteral("runtime:") + QString::number(copy);
}

std::vector<PluginCopy> pluginCopies(const QJsonObject &document, const session::Config &config)
{
    std::vector<PluginCopy> copies;
    // A sourceEffect of 0 marks an effect that is no routed copy, so it is passed over here.
    const auto routed = [&copies](const std::vector<session::Effect> &chain) {
        for (const session::Effect &effect : chain)
            if (effect.type == session::EffectType::Vst3 && effect.sourceEffect != 0)
                copies.push_back({effect.id, effect.sourceEffect});
    };
    for (const session::Channel &channel : config.channels)
        routed(channel.effects);
    for (const session::Send &send : config.sends)
        routed(send.effects);
    // Sound-effect slot 0 plays the built-in source's path through stage copies of its VST3 effects.
    const std::uint64_t source = builtinEffectsSource(document);
    if (source == 0)
        return copies;
    // Takes each VST3 effect of the chain. The copy's id is the graph id of the stage key for slot
    // 0 and that effect, and the effect's own id becomes the source.
    const auto staged = [&copies](const std::vector<session::Effect> &chain) {
        for (const session::Effect &effect : chain)
            if (effect.type == session::EffectType::Vst3)
                copies.push_back({SessionModel::graphId(effectSlotStageKey(0, effect.id)), effect.id});
    };
    // Sends name just their channel, so the channels that take the source are collected first.
    // With source 7, a channel 20 that lists 3 and 7 is staged, and so is a send whose channelId
    // is 20; a send of channel 21, which lists only 3, is not.
    std::vector<std::uint64_t> fed;
    for (const session::Channel &channel : config.channels) {
        if (std::find(channel.sourceIds.begin(), channel.sourceIds.end(), source) == channel.sourceIds.end())
            continue;
        fed.push_back(channel.nodeId);
        staged(channel.effects);
    }
    for (const session::Send &send : config.sends)
        if (std::find(fed.begin(), fed.end(), send.channelId) != fed.end())
            staged(send.effects);
    return copies;
}

} // namespace parv::engine
