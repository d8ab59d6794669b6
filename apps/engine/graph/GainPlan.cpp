// Control side: turns a configuration into the gain plan the producer thread applies.
#include "graph/GainPlan.h"

#include "session/SessionConfig.h"

#include <cstddef>

namespace parv::session {

namespace {

// Copies each item to the same position in entries and stops at the first zero id or invalid gain.
// It doesn't compare items.size() with N, so the caller must have done so, or entries[i] would run
// past the array.
template <typename Item, std::size_t N>
bool fill(const std::vector<Item> &items, std::array<GainEntry, N> &entries)
{
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item &item = items[i];
        if (item.nodeId == 0 || !validGain(item.linearGain))
            return false;
        entries[i] = {item.nodeId, item.linearGain, item.muted};
    }
    return true;
}

} // namespace

bool prepareGains(const Config &config, GainPlan &plan)
{
    // All three sizes are checked before any write: 33 channels against 32 entries leave the plan
    // untouched.
    if (config.channels.size() > plan.channels.size() || config.sends.size() > plan.sends.size()
        || config.mixes.size() > plan.mixes.size())
        return false;
    plan.channelCount = config.channels.size();
    plan.sendCount = config.sends.size();
    plan.mixCount = config.mixes.size();
    return fill(config.channels, plan.channels) && fill(config.sends, plan.sends) && fill(config.mixes, plan.mixes);
}

} // namespace parv::session
