#pragma once

// A finished smart-tuning take and the session document turned into a proposal for the tuned channel's
// chain, every number measured on the take through the channel's real chain rendered off-line, or one
// refusal that leaves the chain as it was. A pure function on one thread: graphs and modules of its own.

#include "tuning/SmartTuning.h"

#include <QJsonObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

namespace parv::engine {

struct NativeModuleSources;

struct TuningProposalResult {
    bool ok = false;
    QJsonObject document; // the proposed session document; empty on refusal
    QJsonObject status;   // what changed, what was measured and what was kept; empty on refusal
    QString error;        // the refusal; null on success
};

// Never throws: a standard exception inside becomes a refusal. An empty cancel flag never cancels.
// `modules` replaces the engine's module constructor (tests).
TuningProposalResult buildTuningProposal(QJsonObject const &document, QString const &channelId,
                                         QString const &sourceId, std::uint64_t generation,
                                         SmartTuning const &tuning,
                                         std::shared_ptr<const std::atomic<bool>> const &cancel,
                                         QString const &referencePath, NativeModuleSources const *modules = nullptr);

} // namespace parv::engine
