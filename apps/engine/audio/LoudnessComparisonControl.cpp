// Main thread: installing, selecting and clearing a loudness comparison.

#include "audio/realtime/WasapiAudioData.h"
#include "graph/SessionGraph.h"

namespace parv::engine {

std::uint64_t WasapiAudio::comparisonFormalEpoch() const
{
    return d->formalEpoch.load(std::memory_order_acquire);
}

bool WasapiAudio::installComparison(std::unique_ptr<parv::session::SessionGraph> &, const OutputBinding &,
                                    std::uint64_t, std::uint64_t, parv::LoudnessComparison::Side, QString &error)
{
    error = QStringLiteral("原生音频线程未运行");
    return false;
}

bool WasapiAudio::selectComparison(std::uint64_t, ComparisonMode, QString &error)
{
    error = QStringLiteral("原生音频线程未运行");
    return false;
}

bool WasapiAudio::clearComparison(QString &)
{
    return true;
}

WasapiAudio::ComparisonSnapshot WasapiAudio::comparisonSnapshot()
{
    return d->latestComparison;
}

} // namespace parv::engine
