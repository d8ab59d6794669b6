#pragma once

// The plug-in steps of a session rebuild: the measured latency and tail of running document instances written
// back into their effects, and the instance tables seen as stage graph id to plug-in for the transition proofs.
// Main thread.

#include "graph/NativeTransitionVerifier.h"
#include "runtime/PluginInstance.h"

#include <QJsonObject>
#include <QString>

#include <map>
#include <memory>

namespace parv::engine {

class SessionModel;

using PluginInstanceTable = std::map<QString, Runtime::PluginInstance>;

// Writes each running document instance's "latencyFrames" and "tailFrames" into model where they differ, and
// into the instance's effect; false with the model's refusal.
bool writePluginTiming(SessionModel &model, PluginInstanceTable &instances, QString &error);

// Every VST3 effect of the document, muted or disabled ones too, has an instance record.
bool documentPluginsHosted(const QJsonObject &document, const PluginInstanceTable &instances);

struct PluginJob;

// A plug-in job an audio (re)start waits for: with strict every one, else any but a "prepare" without an
// "enableIntent".
bool pluginJobsPending(const std::map<quint64, std::shared_ptr<PluginJob>> &jobs, const PluginInstanceTable &instances,
                       bool strict);

// "runtime:<decimal>" keys by that number (0 when it is none), document keys by their graph id.
PluginInstanceMap pluginStages(const PluginInstanceTable &instances);

} // namespace parv::engine
