#pragma once

// The body of a plug-in job, run on the instance's control thread from copies the main thread made when it
// launched the job: it never reads the instance record or the runtime. Whatever happens, it ends with the
// job's `done` set last.

#include "plugins/IsolatedPlugin.h"

#include <QJsonObject>
#include <QPromise>
#include <QString>

#include <memory>
#include <string>

namespace parv::plugins {
class ControlWorker;
}

namespace parv::engine {

class PluginRunSafety;
struct PluginJob;

struct PluginJobInputs
{
    std::shared_ptr<PluginJob> job;
    QJsonObject effect;
    std::shared_ptr<plugins::IsolatedPlugin> plugin;
    std::shared_ptr<PluginRunSafety> runSafety;
    std::shared_ptr<plugins::ControlWorker> worker;
    QString workerPath;
    QString instanceId;
    QString runSafetyRoot;
    QString quarantineRoot;
    QString stateStoreRoot;
    std::shared_ptr<QPromise<void>> promise; // "pluginParameter" and "parameterRefresh" only, already started
};

// Runs the job's kind and publishes its result. Never throws.
void runPluginJob(PluginJobInputs &inputs);

// The kinds that need no live instance, run by runPluginJob. Each writes the job's results and its
// operation text; a false return means the body already set `done` and must not reach the common ending.
bool runPrepareJob(PluginJobInputs &inputs, std::string &operation);
void runDuplicateStoredJob(PluginJobInputs &inputs);

// The preparation's settings (48000 Hz, 256 frames a block, 64 a packet, 15000 ms) and the effect's
// values and side-chain; state and the job's flags are the caller's.
plugins::PrepareOptions preparationOptions(const PluginJobInputs &inputs);

} // namespace parv::engine
