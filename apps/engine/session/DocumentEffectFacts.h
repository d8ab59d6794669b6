#pragma once

// What the control side asks of a document's effects after every change: which are prepared as native
// modules, which are VST3 plug-ins, and whether one is costly or risky to prepare. Gathered per channel,
// send and mix, so an edit gathers again only the elements it changed. A value built once and then only read.

#include <QJsonArray>
#include <QJsonObject>

namespace parv::engine {

struct EffectFacts
{
    bool heavy = false; // linear phase, or a "transform", "pitch", "denoise" or "resonance" stage
    QJsonArray natives; // effects prepared as native modules, in document order
    QJsonArray plugins; // "vst3" effects, in document order
};

// Appends the facts of one effect chain to `facts`.
void addEffectFacts(const QJsonArray &effects, EffectFacts &facts);

// The facts of every effect of the channels, sends and mixes, in that order.
EffectFacts documentEffectFacts(const QJsonObject &document);

} // namespace parv::engine
