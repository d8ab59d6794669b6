#pragma once

// The jobs that read a live instance's state into a stored state value: the ordinary save (audio held), the
// editor-bound and revision-guarded active snapshots (audio running) and the retiring save. Control thread.

#include <QString>

#include <string>

namespace parv::engine {

struct PluginJobInputs;

// "pluginStateSave", "captureState", "duplicateState", "transferState" or "privacyState".
bool captureKind(const QString &kind);
// Needs inputs.plugin. Writes the job's results; the caller's common ending follows.
void runCaptureJob(PluginJobInputs &inputs, std::string &operation);

} // namespace parv::engine
