#pragma once

// Producer thread: whether an isolated plug-in used by a running loudness comparison still renders the
// stream it rendered when the comparison was installed. Reads the instance's lock-free snapshot only.

#include "plugins/IsolatedPlugin.h"

namespace parv::engine::private_audio {

enum class PluginHealthVerdict { Steady, Changed, Failed };

// Failed: the instance cannot render, renders another stream or latency, or reports a fault. Changed: a
// change is pending (restart flags, a new parameter revision or tail); `recorded` then takes the new
// snapshot, so the next block compares against it.
PluginHealthVerdict judgePluginHealth(const plugins::IsolatedPlugin &plugin, plugins::PluginSnapshot &recorded);

} // namespace parv::engine::private_audio
