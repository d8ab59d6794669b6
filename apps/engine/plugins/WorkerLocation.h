#pragma once

#include <QString>

namespace parv::plugins {

// The worker program beside the engine in programDirectory when it is there, else its place in a build tree
// ("apps/plugin-worker/ParvPluginWorker" under that directory), returned whether or not that exists.
QString workerPath(const QString &programDirectory);

} // namespace parv::plugins
