#pragma once

// Plug-in effects backed by the scripted plug-in double, for graph tests that switch or move them.

#include "BlockTestGraphs.h"

#include "parv/testing/ScriptedPlugin.h"

#include <cstdint>
#include <memory>

namespace parv::session::blocktest {

// A plug-in double that delays by `latency` frames.
inline std::shared_ptr<testing::ScriptedPlugin> plugin(std::uint32_t latency)
{
    testing::ScriptedPlugin::Options options;
    options.latencyFrames = latency;
    return std::make_shared<testing::ScriptedPlugin>(options);
}

// A plug-in effect reporting the double's latency.
inline Effect pluginEffect(std::uint64_t id, const std::shared_ptr<testing::ScriptedPlugin> &p, bool bypass = false)
{
    Effect effect = effectOf(EffectType::Vst3, id, bypass);
    effect.plugin = p;
    effect.latencyFrames = std::int32_t(p->latencyFrames());
    return effect;
}

} // namespace parv::session::blocktest
