// The refusals of an instance without worker control, which the worker-backed handle overrides all, and the
// whole-block answer shares of an instance without a transport of its own.
#include "plugins/IsolatedPlugin.h"

#include <algorithm>

namespace parv::plugins {

namespace {

bool refuse(std::string &error)
{
    error = "插件实例不提供控制操作";
    return false;
}

} // namespace

RenderResult IsolatedPlugin::renderAnswered(float const *input, float const *sidechain, float *output,
    float *answered, std::uint32_t frames, std::uint64_t expectedStreamGeneration)
{
    RenderResult const result = render(input, sidechain, output, frames, expectedStreamGeneration);
    std::fill_n(answered, frames, result == kRenderOk ? 1.0f : 0.0f);
    return result;
}

bool IsolatedPlugin::parameter(std::uint32_t, double, std::int32_t, std::string &error) { return refuse(error); }
bool IsolatedPlugin::metadataJson(std::string &, std::string &error, bool) { return refuse(error); }
bool IsolatedPlugin::saveState(std::string &, std::string &error) { return refuse(error); }
bool IsolatedPlugin::snapshotActiveState(ActivePluginState &, std::string &error) { return refuse(error); }
bool IsolatedPlugin::saveRetiringState(std::string &, std::string &, std::string &error) { return refuse(error); }
bool IsolatedPlugin::openEditor(unsigned long, std::string &error) { return refuse(error); }
bool IsolatedPlugin::closeEditor(std::string &error) { return refuse(error); }
bool IsolatedPlugin::reconfigure(std::string &error) { return refuse(error); }
bool IsolatedPlugin::resume(std::string &error) { return refuse(error); }

} // namespace parv::plugins
