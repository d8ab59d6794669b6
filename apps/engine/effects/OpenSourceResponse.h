#pragma once

// Curves of the LSP-backed effects computed from their parameters alone: the equalizer's overall and per-band
// frequency responses, the compressor's and de-esser's static transfer curves. Each call builds, warms up and
// frees a private module; it shares nothing, so any thread may call it. A curve job of the effect telemetry
// runs it off the main thread.

#include <QJsonObject>
#include <QString>

#include <vector>

namespace parv::engine {

// {"response", "bandResponses", "responseMode"} for "oss.equalizer", {"transferCurve", "transferCurveMode"}
// for "oss.compressor" and "oss.deesser"; empty for any other kind and on any failure.
QJsonObject prepareOpenSourceSettingsResponse(const QString &kind, const QJsonObject &parameters);
QJsonObject prepareOpenSourceEqResponse(const QJsonObject &parameters);

namespace detail {
struct CurvePoint {
    double hz;
    float db;
    double u; // ln hz
};
// Keeps the first and last points and every point that lies more than 0.03 dB off the straight line (in log
// frequency) between the points kept around it; points whose frequencies do not strictly rise are all kept.
std::vector<CurvePoint> simplifyCurve(const std::vector<CurvePoint> &points);
} // namespace detail

} // namespace parv::engine
