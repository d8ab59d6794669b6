#pragma once

// What the engine knows of a prepared sound-effect clip before it plays it. Pure, main thread.

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <vector>

namespace parv::engine {

// One version of one file: "<canonical path>|<size in bytes>|<modification time in ms since 1970 UTC>".
// A missing file has an empty path part; editing or replacing the file changes the key.
QString effectSourceKey(const QString &path);

// The running sums of a clip's samples, gathered while it decodes.
struct EffectLevels {
    std::int64_t count = 0; // samples received
    double peak = 0;        // largest absolute sample
    double sumSquares = 0;
};

// {"duration", "peakDbFS", "rmsDbFS", "suggestedGain", "suggestedStart"} of interleaved stereo samples at
// 48 kHz; the start is 5 ms before the first frame at or above 0.001 × peak (at least 0.00001). Empty when
// any sample is not finite.
QJsonObject analyzeEffectPcm(const std::vector<float> &samples);

// The same record from running sums, for a clip that streams from disk: start 0 and "storage" "stream".
QJsonObject streamedEffectAnalysis(const EffectLevels &levels);

} // namespace parv::engine
