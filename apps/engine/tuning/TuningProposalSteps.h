#pragma once

// What both proposal paths share: the refusal, the list of parameter changes, and the open-source path's
// entry. The proposal builder's thread.

#include "tuning/OfflineChain.h"
#include "tuning/TuningProposal.h"

#include <QJsonArray>

namespace parv::engine::tuning {

inline TuningProposalResult refusal(QString const &message)
{
    TuningProposalResult result;
    result.error = message;
    return result;
}

// One entry per effect of `proposed` that differs from the effect of the same id in `input` (its
// "parameters" and "enabled", or the whole object when `wholeObject`).
QJsonArray parameterChanges(QJsonArray const &input, QJsonArray const &proposed, bool wholeObject);

// The inputs of a proposal as the entry hands them to a path.
struct ProposalInputs {
    QJsonObject const &document;
    QString const &channelId;
    QString const &sourceId;
    std::uint64_t generation;
    SmartTuning::Result const &result;
    SmartTuning::Capture const &take;
    CancelFlag const &cancel;
    QString const &referencePath;
    QJsonArray const &chain;
    NativeModuleSources const *modules;
};

TuningProposalResult builtInProposal(ProposalInputs const &in);
TuningProposalResult openSourceProposal(ProposalInputs const &in);

} // namespace parv::engine::tuning
