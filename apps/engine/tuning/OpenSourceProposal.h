#pragma once

// The open-source path's pieces that tests reach: the room's loudness and the boost it allows, and the
// automatic gain and compressor written into a working chain. The proposal builder's thread.

#include "tuning/TuningProposalSteps.h"

namespace parv::engine::tuning {

constexpr double kSilenceFloorDb = -84.0;

// Null from 24,000 voice frames (0.5 s) on; below, the refusal naming the seconds heard.
QString tooLittleVoice(std::uint64_t voiceFrames);
// clamp(loudness + 6, -84, -36); -84 for a loudness that is not finite.
double silenceThreshold(double environmentLufs);
// 0 above a room of -42 LUFS; else what brings the peak, with the EQ's boost, to -3 dB, within 0..6 dB.
double maximumBoost(double environmentLufs, double peakDb, double eqBoostDb);
// Boost already given by the chain's smart-tuned LSP equalizers, in dB.
double eqBoost(QJsonArray const &working);
// The silence threshold within the automatic gain's parameter range (the range's floor is -72 LUFS).
double autogainSilence(double silenceDb);
// Writes or inserts the automatic gain, orders it before the compressor and writes or inserts the
// compressor; returns the compressor's position.
qsizetype placeDynamics(QJsonArray &working, double maximumBoostDb, double silenceDb, std::uint64_t generation);
// Whether a final trial's 90th percentile is close enough to 3 dB (the difference taken in 32-bit floats).
bool acceptedReduction(float measuredDb, float peakDb);

} // namespace parv::engine::tuning
