#pragma once

// Passes 2 and 3 of the state's plug-in "instances": each instance record's own entry (status, control work,
// editor identity and its handle's report), then the mark a failed sound-effect path leaves on the document
// effect it copies. Main thread.

#include <QJsonObject>

namespace parv::engine {

struct CoreState;
class PluginHost;

void addPluginInstances(const PluginHost &host, const CoreState &core, QJsonObject &instances);

} // namespace parv::engine
