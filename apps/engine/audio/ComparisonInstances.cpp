// Control thread: instance bookkeeping of a comparison being prepared.

#include "audio/ComparisonInstances.h"

#include "session/SessionConfig.h"

#include <unordered_set>

namespace parv::engine {

namespace {

// Returns false when an effect's instance was seen before.
bool visit(const std::vector<session::Effect> &effects, std::unordered_set<const void *> &seen,
           std::vector<ComparedPlugin> &plugins)
{
    for (const session::Effect &effect : effects) {
        if (effect.plugin) {
            // Identity is the instance's address: insert reports false when the set already holds
            // it, whichever effect or graph put it there.
            if (!seen.insert(effect.plugin.get()).second)
                return false;
            plugins.push_back({effect.plugin.get(), effect.plugin->snapshot()});
        }
        // Native instances share the same set but get no entry in plugins.
        if (effect.native && !seen.insert(effect.native.get()).second)
            return false;
    }
    return true;
}

bool visitConfig(const session::Config &config, std::unordered_set<const void *> &seen,
                 std::vector<ComparedPlugin> &plugins)
{
    for (const auto &channel : config.channels)
        if (!visit(channel.effects, seen, plugins))
            return false;
    for (const auto &send : config.sends)
        if (!visit(send.effects, seen, plugins))
            return false;
    for (const auto &mix : config.mixes)
        if (!visit(mix.effects, seen, plugins))
            return false;
    return true;
}

} // namespace

// One set serves both graphs, so a repeat inside a single graph fails just like one across the
// two. The walk ends at the first repeat and leaves plugins partly filled, so use the list only on
// true. Its entries are plain pointers and do not keep the instances alive.
bool collectComparedInstances(const session::Config &candidate, const session::Config &formal,
                              std::vector<ComparedPlugin> &plugins)
{
    plugins.clear();
    std::unordered_set<const void *> seen;
    return visitConfig(candidate, seen, plugins) && visitConfig(formal, seen, plugins);
}

} // namespace parv::engine
