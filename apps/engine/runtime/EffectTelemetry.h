#pragma once

// What the effect telemetry keeps between state packets: the equalizer curves by (kind, parameters), the
// curve exchange of the LSP-backed kinds, whose one background job is never cancelled and never waited for
// (the next telemetry build harvests what it delivered), and the last text of each waveform envelope and of
// the inspected effect's spectrum (in the effect's block and the audio row), for the packet. Main thread,
// except the job itself.

#include "devices/BackgroundJob.h"
#include "graph/InspectionRecords.h"
#include "session/ObjectText.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace parv::engine {

// The text of an envelope, [[min, max], ...], as the compact writer makes it. The history scrolls between
// packets: the points it shares with the last write keep their text, copied in runs; only new points are
// written.
class EnvelopeText
{
public:
    void write(QByteArray &text, std::span<const session::HistoryPoint> points);

private:
    std::vector<session::HistoryPoint> last_;
    QByteArray pieces_;             // ",[min,max]" for every point of the last write
    std::vector<qsizetype> starts_; // where each point's piece starts, and the end
};

struct EffectCurves {
    QString eqCurveType;
    QJsonObject eqCurveParameters;
    QJsonArray eqCurveResponse;
    QJsonArray eqCurveBands;

    BackgroundJob<QJsonObject> openSourceResponseJob{"parv-fx-curve"};
    std::optional<QJsonObject> openSourceResponseDelivered; // finished, not yet harvested
    QJsonObject openSourceResponsePending;                  // the request the running job computes
    QJsonObject openSourceResponseRequest;                  // the request the cached result belongs to
    QJsonObject openSourceResponse;
    quint64 deliveries = 0; // advanced by every delivery, so that the state builds the block again

    EnvelopeText inputEnvelope, outputEnvelope;
    KeptText<QJsonObject> spectrum; // the audio row's copy of the host's analysis
    KeptText<QJsonArray> spectrumHz, inputSpectrumDb, outputSpectrumDb;
    KeptText<std::pair<QJsonArray, QJsonArray>> spectrumPoints; // by frequencies and input levels
};

struct CoreState;
// The runtime's, made on first use.
EffectCurves &effectCurves(const CoreState &core);

// The adaptive equalizer as applied: three sections {b0, b1, b2, a1, a2} (a0 = 1), a gain and a wet share,
// on the 128-point response grid at 48000 Hz.
QJsonArray adaptiveLiveResponse(const std::array<std::array<double, 5>, 3> &sections, double gain, double mix);

} // namespace parv::engine
