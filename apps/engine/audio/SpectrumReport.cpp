// Control thread: turns a spectrum record into JSON. Allocates freely; never touches the analysis thread.

#include "audio/SpectrumReport.h"

#include <QJsonArray>
#include <QString>

namespace parv::engine {

namespace {

QJsonArray bandArray(const std::array<float, private_audio::kSpectrumBands> &bands)
{
    QJsonArray out;
    for (float db : bands)
        out.append(static_cast<double>(db));
    return out;
}

QJsonObject busObject(const private_audio::SpectrumRecord &record, std::size_t first)
{
    return QJsonObject{{QStringLiteral("inputDb"), bandArray(record.bands[first])},
                       {QStringLiteral("outputDb"), bandArray(record.bands[first + 1])},
                       {QStringLiteral("deessDb"), bandArray(record.bands[first + 2])}};
}

} // namespace

QJsonObject describeSpectrum(const private_audio::SpectrumRecord &newest, const SpectrumContext &context)
{
    const bool available = newest.sequence != 0;
    QJsonObject out{{QStringLiteral("available"), available},
                    {QStringLiteral("fftSize"), static_cast<int>(private_audio::kSpectrumSize)},
                    {QStringLiteral("sampleRate"), static_cast<int>(private_audio::kSpectrumRate)},
                    {QStringLiteral("dropped"), static_cast<double>(context.dropped)}};
    // With a session graph only a window of the effect inspected now may be shown: a stale one would
    // present another effect's (or a muted microphone's) sound as this one's.
    const bool current = newest.effectId != 0 && newest.effectId == context.inspectedEffect
                         && newest.generation == context.inspectionGeneration;
    if (context.graphRegistered && !current)
        return QJsonObject{{QStringLiteral("available"), false},
                           {QStringLiteral("reason"), QStringLiteral("等待当前效果器的实际频谱")}};
    if (!available)
        return out;
    QJsonArray frequencies;
    for (std::size_t b = 0; b < private_audio::kSpectrumBands; ++b)
        frequencies.append(private_audio::bandFrequency(b));
    out.insert(QStringLiteral("frequencies"), frequencies);
    if (newest.effectId != 0) {
        out.insert(QStringLiteral("effectId"), QString::number(newest.effectId));
        out.insert(QStringLiteral("inputDb"), bandArray(newest.bands[0]));
        out.insert(QStringLiteral("outputDb"), bandArray(newest.bands[1]));
    } else {
        out.insert(QStringLiteral("monitor"), busObject(newest, 0));
        out.insert(QStringLiteral("live"), busObject(newest, 3));
    }
    return out;
}

} // namespace parv::engine
