#pragma once

// Control thread: the plug-in and native module instances two session graphs would use side by side.
// A comparison renders both graphs in the same block, so no instance may serve both.

#include "plugins/IsolatedPlugin.h"

#include <vector>

namespace parv::session {
struct Config;
}

namespace parv::engine {

struct ComparedPlugin {
    plugins::IsolatedPlugin *plugin = nullptr;
    plugins::PluginSnapshot snapshot; // taken now: the producer judges the instance against it
};

// Walks the channels, sends and mixes of `candidate`, then of `formal`. False when an isolated plug-in or
// a native module instance occurs twice; otherwise `plugins` lists every isolated plug-in once.
bool collectComparedInstances(const session::Config &candidate, const session::Config &formal,
                              std::vector<ComparedPlugin> &plugins);

} // namespace parv::engine
