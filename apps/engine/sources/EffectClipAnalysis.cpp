/*
 * Turns a clip's samples, or sums gathered while it decoded, into a JSON record of duration,
 * levels, gain and start. Both public analyses end in the same helper; the in-memory one makes a
 * second pass for the first audible frame, which running sums cannot give.
 */
#include "sources/EffectClipAnalysis.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonValue>

#include <algorithm>
#include <cmath>

namespace parv::engine {

namespace {

constexpr double kRate = 48000.0;
constexpr double kPeakCeiling = 0.251188643150958; // -12 dBFS
constexpr double kRmsCeiling = 0.1;                 // -20 dBFS
constexpr std::int64_t kLeadFrames = 240;           // 5 ms before the first audible frame

QJsonValue decibels(double linear)
{
    // The logarithm of 0 is minus infinity, which JSON cannot hold, so silence is written as null.
    return linear > 0 ? QJsonValue(20.0 * std::log10(linear)) : QJsonValue(QJsonValue::Null);
}

QJsonObject analysis(const EffectLevels &levels, double suggestedStart)
{
    const double rms = levels.count > 0 ? std::sqrt(levels.sumSquares / double(levels.count)) : 0.0;
    // Starting at 1 means a quiet clip is never boosted, and the stricter ceiling wins: peak 0.5
    // allows about 0.502 and RMS 0.2 allows 0.5, so the gain is 0.5.
    double gain = 1.0;
    if (levels.peak > 0)
        gain = std::min(gain, kPeakCeiling / levels.peak);
    if (rms > 0)
        gain = std::min(gain, kRmsCeiling / rms);
    return {
        {QStringLiteral("duration"), double(levels.count / 2) / kRate},
        {QStringLiteral("peakDbFS"), decibels(levels.peak)},
        {QStringLiteral("rmsDbFS"), decibels(rms)},
        {QStringLiteral("suggestedGain"), gain},
        {QStringLiteral("suggestedStart"), suggestedStart},
    };
}

} // namespace

QString effectSourceKey(const QString &path)
{
    const QFileInfo info(path);
    const QDateTime modified = info.lastModified();
    const qint64 ms = modified.isValid() ? modified.toMSecsSinceEpoch() : 0;
    return info.canonicalFilePath() + u'|' + QString::number(info.exists() ? info.size() : 0) + u'|'
           + QString::number(ms);
}

QJsonObject analyzeEffectPcm(const std::vector<float> &samples)
{
    EffectLevels levels;
    for (const float s : samples) {
        if (!std::isfinite(s))
            return {};
        const double x = std::fabs(double(s));
        levels.peak = std::max(levels.peak, x);
        levels.sumSquares += double(s) * double(s);
    }
    levels.count = std::int64_t(samples.size());

    const double threshold = std::max(0.001 * levels.peak, 0.00001);
    double start = 0;
    // Needs the peak of the whole clip, hence the second pass; either channel alone can make a
    // frame audible.
    for (std::size_t f = 0; f + 1 < samples.size(); f += 2) {
        if (std::max(std::fabs(samples[f]), std::fabs(samples[f + 1])) >= threshold) {
            // Frame 1000 gives 760 / 48000, about 0.0158 s; a frame before 240 is clamped to 0.
            start = double(std::max<std::int64_t>(0, std::int64_t(f / 2) - kLeadFrames)) / kRate;
            break;
        }
    }
    return analysis(levels, start);
}

QJsonObject streamedEffectAnalysis(const EffectLevels &levels)
{
    QJsonObject out = analysis(levels, 0.0);
    out.insert(QStringLiteral("storage"), QStringLiteral("stream"));
    return out;
}

} // namespace parv::engine
