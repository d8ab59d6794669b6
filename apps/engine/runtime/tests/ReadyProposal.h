#pragma once

// A tuning proposal "ready" for the committed document as it is, without a take: both documents are the
// committed one, so the committed chain counts as the original, and its baseline is begun. For the comparison's
// tests and benchmark. Header only; main thread.

#include "audio/WasapiAudio.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/tests/TuningHostAccess.h"
#include "tuning/TuningState.h"

namespace parv::testing {

inline void fakeReadyProposal(engine::Runtime &runtime)
{
    engine::TuningState &tuning = engine::TuningHost::TestAccess::state(runtime);
    const QJsonObject document = runtime.sessionState().model.document();
    tuning.status = {{"status", "ready"}, {"message", "m"}};
    tuning.baseDocument = document;
    tuning.proposal = document;
    tuning.sourceId = "source-mic";
    tuning.channelId = "channel-mic";
    tuning.sessionRevision = runtime.sessionState().revision;
    tuning.bindings = runtime.coreState().savedInputBindings;
    tuning.audioGeneration = runtime.coreState().audioGeneration;
    tuning.proposalGeneration = tuning.generation;
    tuning.dropsAtStart = runtime.coreState().audioHost->calibrationDrops();
    QString error;
    runtime.beginTuningBaseline(error);
}

} // namespace parv::testing
