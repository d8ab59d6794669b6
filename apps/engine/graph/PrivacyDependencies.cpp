// Pure and allocation-free: runs on the producer thread inside the graph and on the main thread.
#include "graph/PrivacyDependencies.h"

#include "session/SessionConfig.h"

#include <cstddef>

namespace parv::session {

namespace {

constexpr std::size_t kMaxSources = 64;

// True when one of the effects takes its sidechain from a marked channel; unknown channels are ignored.
bool keyedByMarked(const std::vector<Effect> &effects, const Config &config, const std::array<bool, 32> &marked)
{
    for (const Effect &effect : effects) {
        if (effect.sidechainChannel == 0)
            continue;
        for (std::size_t c = 0; c < config.channels.size(); ++c)
            if (config.channels[c].nodeId == effect.sidechainChannel && marked[c])
                return true;
    }
    return false;
}

bool channelMarked(std::uint64_t channelId, const Config &config, const std::array<bool, 32> &marked)
{
    if (channelId == 0)
        return false;
    for (std::size_t c = 0; c < config.channels.size(); ++c)
        if (config.channels[c].nodeId == channelId)
            return marked[c];
    return false;
}

} // namespace

PrivacyDependencies privacyDependencies(const Config &config, const std::array<bool, 64> *privateSources)
{
    PrivacyDependencies d;
    if (config.channels.size() > d.channels.size() || config.sources.size() > kMaxSources
        || config.sends.size() > d.sends.size() || config.mixes.size() > d.mixes.size()) {
        d.channels.fill(true);
        d.sends.fill(true);
        d.mixes.fill(true);
        return d;
    }

    std::array<bool, kMaxSources> microphone{};
    for (std::size_t s = 0; s < config.sources.size(); ++s)
        microphone[s] = config.sources[s].microphone || (privateSources && (*privateSources)[s]);

    const std::size_t channelCount = config.channels.size();
    for (std::size_t c = 0; c < channelCount; ++c)
        for (std::uint64_t id : config.channels[c].sourceIds)
            for (std::size_t s = 0; s < config.sources.size() && !d.channels[c]; ++s)
                d.channels[c] = microphone[s] && config.sources[s].nodeId == id;

    // A sidechain can name a channel listed after it: repeat until nothing changes, one pass per channel
    // at most, since each pass that changes anything marks at least one more channel.
    bool changed = true;
    for (std::size_t pass = 0; changed && pass < channelCount; ++pass) {
        changed = false;
        for (std::size_t c = 0; c < channelCount; ++c)
            if (!d.channels[c] && keyedByMarked(config.channels[c].effects, config, d.channels))
                d.channels[c] = changed = true;
    }

    for (std::size_t i = 0; i < config.sends.size(); ++i) {
        const Send &send = config.sends[i];
        if (!channelMarked(send.channelId, config, d.channels) && !keyedByMarked(send.effects, config, d.channels))
            continue;
        d.sends[i] = true;
        for (std::size_t m = 0; m < config.mixes.size(); ++m)
            if (config.mixes[m].nodeId == send.mixId)
                d.mixes[m] = true;
    }

    for (std::size_t m = 0; m < config.mixes.size(); ++m) {
        const Mix &mix = config.mixes[m];
        d.mixes[m] = d.mixes[m] || keyedByMarked(mix.effects, config, d.channels)
            || (mix.duckSettings.enabled && channelMarked(mix.duckSettings.triggerChannelId, config, d.channels));
    }
    return d;
}

} // namespace parv::session
