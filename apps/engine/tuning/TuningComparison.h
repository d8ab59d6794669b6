#pragma once

// The comparison chain's build on its own plug-in control thread: the running plug-ins checked against
// the baseline, a new isolated instance for every VST3 effect loaded with its captured state and
// journaled, fresh native modules, and the independent session graph. Ends the job.

#include "session/SessionModel.h"
#include "session/SessionConfig.h"

#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace parv::plugins {
class ControlWorker;
class IsolatedPlugin;
struct PrepareOptions;
} // namespace parv::plugins

namespace parv::engine {

struct TuningGraphJob;

// How an independent instance is made: the isolated plug-in's own preparation in the engine.
using ComparisonPluginPrepare =
    std::function<std::unique_ptr<plugins::IsolatedPlugin>(const plugins::PrepareOptions &, std::string &)>;

struct TuningComparisonBuild {
    std::shared_ptr<TuningGraphJob> job;
    std::shared_ptr<plugins::ControlWorker> worker;
    session::Config config; // the other document, materialised
    SessionModel model;
    QString workerPath;
    QString safetyRoot;
    QString quarantine;
    ComparisonPluginPrepare prepare;
};

// Runs on the comparison's control thread; the build and its configuration die there with it.
void runTuningComparisonBuild(TuningComparisonBuild &build);

// Whether a VST3 effect of the other document is the instance a baseline target read: its key names the
// effect's graph id, directly or as "runtime:" and the id in decimal.
bool comparisonTargetMatches(const QString &key, std::uint64_t effectId);

namespace detail {
// Empty in the engine; a test sets it to make the independent instances without worker processes.
extern ComparisonPluginPrepare comparisonPluginPrepare;
} // namespace detail

} // namespace parv::engine
