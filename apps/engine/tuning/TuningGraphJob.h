#pragma once

// One asynchronous job of the tuning comparison: the baseline that reads every plug-in's full state, or the
// comparison chain's build. Shared by the runtime and the job function, so a job the runtime drops runs to
// its end. The main thread writes only `cancelled` while the job runs and reads nothing before it sees
// `done`, which the job's last writer stores with release.

#include "plugins/IsolatedPlugin.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

namespace parv::plugins {
class ControlWorker;
}

namespace parv::session {
class SessionGraph;
}

namespace parv::engine {

struct TuningGraphJob {
    struct Target {
        QJsonObject parameters;                          // the instance record's effect parameters
        std::shared_ptr<plugins::IsolatedPlugin> plugin; // the very instance the formal chain renders
        plugins::ActivePluginState state;
    };

    // The comparison's monitor output.
    struct Monitor {
        QString endpointId;
        std::uint64_t mixId = 0;
        std::int32_t left = 0;
        std::int32_t right = 1;
        bool valid = false;
    };

    std::map<QString, Target> targets; // by instance key
    std::shared_ptr<plugins::ControlWorker> worker;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> done{false};
    bool ok = false;
    QString error;
    QString detail; // the plug-in's own message
    std::unique_ptr<session::SessionGraph> graph;
    QJsonObject document;
    QJsonArray inputBindings;
    QJsonArray sessionBindings;
    std::uint64_t tuningGeneration = 0;
    std::uint64_t audioGeneration = 0;
    std::uint64_t formalEpoch = 0;
    std::uint64_t sessionRevision = 0;
    std::uint64_t routingRevision = 0;
    std::uint64_t comparisonId = 0;
    std::int32_t formalSide = 0;
    Monitor monitor;

    TuningGraphJob();
    ~TuningGraphJob(); // the graph's type is complete only where it dies

    // The job's last write: release, so the fields written before it are seen by whoever reads `done`.
    void finish(bool success, const QString &message = {})
    {
        ok = success;
        if (!message.isEmpty())
            error = message;
        done.store(true, std::memory_order_release);
    }
    bool finished() const { return done.load(std::memory_order_acquire); }
};

// Combined size of captured states that a baseline may hold.
inline constexpr std::uint64_t kTuningBaselineBytes = 67108864;

// The baseline job's work on its control thread: every target's active state, then a second look that
// nothing moved. Ends the job.
void runTuningBaseline(TuningGraphJob &job);

} // namespace parv::engine
