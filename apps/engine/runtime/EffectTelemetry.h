#pragma once

// What the effect telemetry keeps between state packets: the equalizer curves by (kind, parameters) and the
// curve exchange of the LSP-backed kinds, whose one background job is never cancelled and never waited for;
// the next telemetry build harvests what it delivered. Main thread, except the job itself.

#include "devices/BackgroundJob.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <array>
#include <optional>

namespace parv::engine {

struct EffectCurves {
    QString eqCurveType;
    QJsonObject eqCurveParameters;
    QJsonArray eqCurveResponse;
    QJsonArray eqCurveBands;

    BackgroundJob<QJsonObject> openSourceResponseJob;
    std::optional<QJsonObject> openSourceResponseDelivered; // finished, not yet harvested
    QJsonObject openSourceResponsePending;                  // the request the running job computes
    QJsonObject openSourceResponseRequest;                  // the request the cached result belongs to
    QJsonObject openSourceResponse;
    quint64 deliveries = 0; // advanced by every delivery, so that the state builds the block again
};

// The adaptive equalizer as applied: three sections {b0, b1, b2, a1, a2} (a0 = 1), a gain and a wet share,
// on the 128-point response grid at 48000 Hz.
QJsonArray adaptiveLiveResponse(const std::array<std::array<double, 5>, 3> &sections, double gain, double mix);

} // namespace parv::engine
