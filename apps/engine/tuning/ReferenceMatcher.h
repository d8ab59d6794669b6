#pragma once

// With a reference recording, the open-source path proposes an LSP reference matcher learned from the
// take: the chain's own matcher is collected before the EQ is written, and a fresh one learned after the
// compressor's threshold search. The proposal builder's thread.

#include "tuning/TuningProposalSteps.h"

#include <vector>

namespace parv::engine::tuning {

struct MatcherCollection {
    QJsonArray chain;    // the chain without its matcher
    QJsonObject matcher; // the collected matcher, or empty
};

// False with one message when the chain has two matchers or its matcher has locked parameters.
bool collectMatcher(QJsonArray const &chain, MatcherCollection &out, QString &error);

// The rows of a curve set as JSON, a value that is not finite as null.
QJsonArray profileCurves(std::vector<std::vector<float>> const &rows);

// Learns a matcher from the voice as it reaches position `position` of `working` and inserts it there,
// switched off; the report goes to `report`. False with one message.
bool learnMatcher(ProposalInputs const &in, QJsonArray &working, qsizetype position, QJsonObject const &collected,
                  QJsonObject &report, QString &error);

} // namespace parv::engine::tuning
