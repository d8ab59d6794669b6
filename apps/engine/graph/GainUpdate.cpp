// Producer thread, between blocks: applies a gain plan to the running graph. No allocation, no lock.
#include "graph/GainPlan.h"
#include "graph/SessionGraphImpl.h"

#include <cstddef>

namespace parv::session {

namespace {

// Same length, same ids at the same places, every gain valid.
template <typename Item, std::size_t N>
bool fits(const std::vector<Item> &items, const std::array<GainEntry, N> &entries, std::uint64_t count)
{
    if (count != items.size())
        return false;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (entries[i].id != items[i].nodeId || !validGain(entries[i].gain))
            return false;
    return true;
}

template <typename Item, std::size_t N>
void apply(std::vector<Item> &items, const std::array<GainEntry, N> &entries)
{
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].linearGain = entries[i].gain;
        items[i].muted = entries[i].muted;
    }
}

} // namespace

// Nodes glide to the new gains from the next block on, and a mute or unmute glides to or from silence the
// same way; send delays stay as prepared, so a mute never shifts any other route in time.
bool SessionGraph::updateGains(const GainPlan &plan)
{
    Config &config = d->config;
    if (!fits(config.channels, plan.channels, plan.channelCount) || !fits(config.sends, plan.sends, plan.sendCount)
        || !fits(config.mixes, plan.mixes, plan.mixCount))
        return false;
    apply(config.channels, plan.channels);
    apply(config.sends, plan.sends);
    apply(config.mixes, plan.mixes);
    return true;
}

} // namespace parv::session
