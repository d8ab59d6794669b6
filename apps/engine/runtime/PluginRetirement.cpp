// The records of plug-in instances that a commit replaced or removed. Releasing a record cancels its instance,
// and a cancelled instance is silent at once; the new graph instead keeps such an instance playing until it
// has crossfaded to what follows it. So the records wait a moment here and are released on the plug-in poll.
// Main thread.

#include "runtime/PluginHost.h"

#include "plugins/IsolatedPlugin.h"

#include <QDeadlineTimer>

#include <algorithm>

namespace parv::engine {

namespace {

// Longer than a fresh instance takes to answer and the crossfade after it, and no longer: a commit a moment
// keeps its old worker alive, and a run of quick commits would keep several.
constexpr qint64 kHandOverHoldMs = 250;

qint64 nowMs()
{
    return QDeadlineTimer::current().deadline();
}

} // namespace

void PluginHost::holdReleasedPlugins(std::map<QString, PluginInstance> &released)
{
    auto kept = [this](const std::shared_ptr<plugins::IsolatedPlugin> &plugin) {
        auto holds = [&plugin](const auto &entry) { return entry.second.plugin == plugin; };
        return std::any_of(instances_.begin(), instances_.end(), holds)
            || std::any_of(retiring_.begin(), retiring_.end(), holds);
    };
    const qint64 until = nowMs() + kHandOverHoldMs;
    for (auto &[key, instance] : released)
        if (instance.plugin && !kept(instance.plugin))
            retiring_.emplace_back(until, std::move(instance));
}

void PluginHost::releaseRetiringPlugins(bool all)
{
    std::vector<std::pair<qint64, PluginInstance>> &retiring = retiring_;
    const qint64 now = nowMs();
    retiring.erase(std::remove_if(retiring.begin(), retiring.end(),
                                  [&](const auto &entry) { return all || entry.first <= now; }),
                   retiring.end());
}

} // namespace parv::engine
