#pragma once

// What smart tuning keeps in the running engine: the take and where it stands, the proposal, and the
// counters recorded at the start that prove nothing the take rests on has changed since. Owned by the
// tuning host (runtime/TuningHost.h); main thread only. The proposal job shares only its cancel flag and the
// read-only take.

#include "tuning/SmartTuning.h"
#include "tuning/TuningProposal.h"

#include <QFuture>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

namespace parv::engine {

struct TuningGraphJob;

struct TuningState {
    static constexpr std::int64_t kCaptureLimitMs = 15000;

    QJsonObject status{{QStringLiteral("status"), QStringLiteral("idle")}};
    SmartTuning analyser;
    QJsonObject baseDocument;
    QJsonObject proposal;
    QJsonArray bindings; // the source input bindings when the take started
    QString sourceId;
    QString channelId;
    QString referenceFile;
    std::uint64_t generation = 0;
    std::uint64_t proposalGeneration = 0;
    std::uint64_t sessionRevision = 0;
    std::uint64_t audioGeneration = 0;
    std::uint64_t dropsAtStart = 0;
    // Steady device-work ticks of the start and of the calibration begin: a wall-clock step cannot
    // stretch or cut the capture limit.
    std::int64_t startedTicks = 0;
    QFuture<TuningProposalResult> job;
    std::shared_ptr<std::atomic<bool>> jobCancel;
    std::shared_ptr<TuningGraphJob> baselineJob;
    std::shared_ptr<TuningGraphJob> comparisonJob;
    std::uint64_t comparisonId = 0;
    bool comparisonClearing = false;
    QString comparisonMode = QStringLiteral("off");
    QJsonObject comparisonState = offComparison();
    // Advanced by every change of what the state block shows from this record.
    std::uint64_t changes = 0;

    static QJsonObject offComparison()
    {
        return {{QStringLiteral("status"), QStringLiteral("off")}, {QStringLiteral("mode"), QStringLiteral("off")},
                {QStringLiteral("ready"), false}};
    }
    QString statusName() const { return status.value(QLatin1String("status")).toString(); }
    bool statusIn(std::initializer_list<const char *> names) const;
    bool capturing() const { return statusIn({"environment", "voice"}); }
    bool jobRunning() const { return job.isValid() && !job.isFinished(); }
    void setStatus(const QString &name, const QString &message = {});
    // The take's buffers and results dropped: analyser reset, proposal and base document emptied.
    void dropTake();
};

// The failure record of a status: {"status": "failed", "message"}.
QJsonObject failedStatus(const QString &message);

} // namespace parv::engine
