// The refusals of an instance without worker control; the worker-backed handle overrides them all.
#include "plugins/IsolatedPlugin.h"

namespace parv::plugins {

namespace {

bool refuse(std::string &error)
{
    error = "插件实例不提供控制操作";
    return false;
}

} // namespace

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
