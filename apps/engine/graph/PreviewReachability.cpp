// Pure and allocation-free; runs on the producer thread and anywhere else.
#include "graph/PreviewReachability.h"

#include "session/SessionConfig.h"

#include <algorithm>

namespace parv::engine {

namespace {

using session::Channel;
using session::Config;
using session::Effect;
using session::Mix;

// A gain counts only when it compares above 0, so NaN is silent.
bool audible(float gain, bool muted)
{
    return !muted && gain > 0.0f;
}

bool carries(const Channel &channel, std::uint64_t sourceId)
{
    return std::find(channel.sourceIds.begin(), channel.sourceIds.end(), sourceId) != channel.sourceIds.end();
}

bool holds(const std::vector<Effect> &effects, std::uint64_t effectId)
{
    return std::any_of(effects.begin(), effects.end(), [&](const Effect &e) { return e.id == effectId; });
}

template <typename Item>
const Item *byId(const std::vector<Item> &items, std::uint64_t id)
{
    auto it = std::find_if(items.begin(), items.end(), [&](const Item &item) { return item.nodeId == id; });
    // Null means no item has that id, and with duplicates the first one wins. The pointer aims
    // into the vector that was passed in, so it lasts only while that vector is left unchanged.
    return it == items.end() ? nullptr : &*it;
}

// One audible channel that carries the source and has one audible send into the mix is enough. A
// null mix gives false, so the result of byId can be passed straight in. With mixGainRequired
// false a mix at gain 0 can still pass, while a muted one cannot.
bool reachesMix(const Config &config, std::uint64_t sourceId, const Mix *mix, bool mixGainRequired)
{
    if (!mix || mix->muted || (mixGainRequired && !(mix->linearGain > 0.0f)))
        return false;
    for (const Channel &channel : config.channels) {
        if (!audible(channel.linearGain, channel.muted) || !carries(channel, sourceId))
            continue;
        for (const session::Send &send : config.sends)
            if (send.channelId == channel.nodeId && send.mixId == mix->nodeId && audible(send.linearGain, send.muted))
                return true;
    }
    return false;
}

} // namespace

bool copiedSourceReachesPreview(const Config &config, std::uint64_t sourceId, std::uint64_t mixId,
    std::uint64_t effectId)
{
    if (sourceId == 0)
        return false;
    // With no effect the mix itself is the point, so its own gain must be above 0 too.
    if (effectId == 0)
        return reachesMix(config, sourceId, byId(config.mixes, mixId), true);

    // The first place holding the effect decides: channels, then sends, then mixes.
    for (const Channel &channel : config.channels)
        if (holds(channel.effects, effectId))
            return !channel.muted && carries(channel, sourceId);
    for (const session::Send &send : config.sends) {
        if (!holds(send.effects, effectId))
            continue;
        const Mix *mix = byId(config.mixes, send.mixId);
        const Channel *channel = byId(config.channels, send.channelId);
        // Of the send and the mix only the mutes are tested, so a send at gain 0 can still give
        // true. An unknown mix is let through, an unknown channel is not.
        if (send.muted || (mix && mix->muted) || !channel || !audible(channel->linearGain, channel->muted))
            return false;
        return carries(*channel, sourceId);
    }
    for (const Mix &mix : config.mixes)
        if (holds(mix.effects, effectId))
            return reachesMix(config, sourceId, &mix, false);
    // An effect found in no chain is reached by nothing, whatever mixId says.
    return false;
}

} // namespace parv::engine
