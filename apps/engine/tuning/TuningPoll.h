#pragma once

// The parts of the tuning poll that need no audio host: feeding a take, judging a finished one, starting
// the proposal job on the global thread pool and adopting its result, or building it on the spot. Main thread.

#include "tuning/SmartTuning.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace parv::engine {

struct TuningState;
struct TuningWatch;
struct TuningProposalResult;

// The user's message for a take that cannot be used, by its outcome; with its numbers added to the status.
QJsonObject unusableTakeStatus(const SmartTuning::Result &result);

// Copies the job's inputs (the take shared read-only), arms a fresh cancel flag and starts the builder on
// the global thread pool; the status shows "processing".
void startTuningProposalJob(TuningState &tuning);

// Adopts a finished job's result when the take it was made for still stands; false with the message.
bool publishTuningResult(TuningState &tuning, const TuningProposalResult &result, std::uint64_t generation,
                         const TuningWatch &now, QString &error);

// The take's proposal built on the calling thread from the take's own inputs, without a cancel flag or a
// reference, and adopted without the publication gates (the engine's self test): false with the message when
// the summary is not usable or the builder refuses.
bool makeTuningProposal(TuningState &tuning, const SmartTuning::Result &summary, QString &error);

// Cancellation's own part: the jobs told to stop and the take dropped as its status asks. True when the
// caller must still end calibration on the audio host, forgetting its source.
bool cancelTuningTake(TuningState &tuning);

} // namespace parv::engine
