// Construction of the tuning owner, the queries others put to it, and the runtime's tuning methods, each
// handed to it. Main thread.

#include "runtime/TuningHost.h"

namespace parv::engine {

// Keeps a reference to the runtime, which must therefore outlive this object.
TuningHost::TuningHost(Runtime &runtime) : runtime_(runtime) {}

TuningHost::~TuningHost() = default;

std::uint64_t TuningHost::comparisonId() const
{
    // Stays nonzero while a clearing waits or has been refused, because clearTuningComparison
    // zeroes it only after the host has confirmed.
    return state_.comparisonId;
}

QJsonObject Runtime::tuningCommand(const QString &op, const QJsonObject &args)
{
    // Like the methods below, passes its arguments on unchanged and relies on tuningHost_ being
    // set; there is no null check.
    return tuningHost_->tuningCommand(op, args);
}

bool Runtime::clearTuningComparison(QString &error)
{
    return tuningHost_->clearTuningComparison(error);
}

void Runtime::cancelTuningAnalysis()
{
    // Returns nothing: an error from clearing the comparison is dropped by the host's method, and
    // the comparison poll tries a pending clearing again.
    tuningHost_->cancelTuningAnalysis();
}

void Runtime::pollTuning()
{
    tuningHost_->pollTuning();
}

void Runtime::pollTuningComparison()
{
    tuningHost_->pollTuningComparison();
}

bool Runtime::publishTuningProposal(const TuningProposalResult &result, std::uint64_t generation,
                                    std::uint64_t drops, QString &error)
{
    return tuningHost_->publishTuningProposal(result, generation, drops, error);
}

bool Runtime::beginTuningBaseline(QString &error)
{
    return tuningHost_->beginTuningBaseline(error);
}

bool Runtime::startTuningComparison(const QString &mode, QString &error)
{
    return tuningHost_->startTuningComparison(mode, error);
}

bool Runtime::tuningPluginIdentityMatches(const std::shared_ptr<TuningGraphJob> &job) const
{
    // A null job is allowed and gives false.
    return tuningHost_->tuningPluginIdentityMatches(job);
}

QJsonObject Runtime::tuningSnapshot() const
{
    return tuningHost_->tuningSnapshot();
}

quint64 Runtime::tuningSnapshotChanges() const
{
    return tuningHost_->tuningSnapshotChanges();
}

void Runtime::stopTuning(bool leased)
{
    // With leased true, the take is cancelled but the stopped-audio status is not set.
    tuningHost_->stopTuning(leased);
}

bool Runtime::tuningWorkPending() const
{
    return tuningHost_->tuningWorkPending();
}

} // namespace parv::engine
