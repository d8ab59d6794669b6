#pragma once

// What the channel's de-esser would see in the take: its input and its detection band over the room and
// the voice, measured through an offline render of the real chain up to the de-esser. Evidence only; no
// parameter changes on its account. The proposal builder's thread.

#include "tuning/OfflineChain.h"

namespace parv::engine::tuning {

// Three outcomes: a failure (error set, empty object), the "unavailable" object or the "measured" one
// (error left empty). An exception of the candidate analysis passes through.
QJsonObject tuningDetectorEvidence(QJsonObject const &document, QString const &channelId, QString const &sourceId,
                                   SmartTuning::Capture const &take, CancelFlag const &cancel, QString &error,
                                   NativeModuleSources const *modules = nullptr);

} // namespace parv::engine::tuning
