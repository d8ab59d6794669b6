#pragma once

// The session graph a configured document needs, built on the main thread before anything is committed,
// and the effect descriptions read from it. Main thread.

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace parv::session {
struct Config;
struct EffectDescription;
class SessionGraph;
} // namespace parv::session

namespace parv::engine {

// Every session graph is prepared for this rate and block capacity, whatever the device runs.
inline constexpr int kSessionGraphRate = 48000;
inline constexpr std::size_t kSessionGraphFrames = 256;

// True when an effect of the channels, sends or mixes is costly or risky to prepare (linear phase, or a
// "transform", "pitch", "denoise" or "resonance" stage): such a document is proven by a graph at once.
bool heavySessionDocument(const QJsonObject &document);

// The graph of a configuration; null with the refusal in `error` (the graph's English text when nothing
// more precise was said).
std::unique_ptr<session::SessionGraph> prepareSessionGraph(const session::Config &config, QString &error);

// Lets the graph drain the finite history of `clearMixes` and removes from `drain` (order kept) every mix
// it can drain, leaving those that still need their endpoints cleared.
void keepUndrainableMixes(session::SessionGraph &graph, const std::vector<std::uint64_t> &clearMixes,
                          std::vector<std::uint64_t> &drain);

// One effect's description as the telemetry reads it; `pairedEffect` is the partner's document id ("" when
// the document has none with the stage's paired graph id).
QJsonObject effectDescriptionJson(const session::EffectDescription &description, const QString &pairedEffect);

// By effect id, the description of every effect of the document that the graph knows.
QJsonObject describeSessionEffects(const session::SessionGraph &graph, const QJsonObject &document);

} // namespace parv::engine
