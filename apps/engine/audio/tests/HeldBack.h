#pragma once

// Whether a stretch of real-time audio can be judged at all: how late the machine held the audio threads and
// how much audio ran short, from an audio status (the host's own, or the engine state's "audioIo").

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <algorithm>

namespace parv::testing::hostsound {

// The worst lateness so far of each audio thread, and the frames that ran short so far.
struct Lateness {
    double monitorGapMs = 0, liveGapMs = 0, microphoneGapMs = 0, producerWakeMs = 0, producerOffCoreMs = 0;
    double shortFrames = 0;
    // What the output lanes keep queued beyond one device period: a producer held back longer than this, woken
    // late and then off its core, leaves a device short however well the engine does.
    double outputSlackMs = 0;
    double producerHeldMs() const { return producerWakeMs + producerOffCoreMs; }
};

// The smallest slack of the two outputs, in ms; 0 when the status carries no lane.
inline double outputSlackMsOf(const QJsonObject &audio)
{
    double slack = 0;
    bool any = false;
    for (const char *name : {"monitor", "live"}) {
        const QJsonObject lane = audio.value(QLatin1String(name)).toObject();
        const double rate = lane.value("sampleRate").toDouble();
        if (rate <= 0)
            continue;
        const double ms = (lane.value("outputTargetFrames").toDouble() - lane.value("periodFrames").toDouble())
                          * 1000.0 / rate;
        slack = any ? std::min(slack, ms) : ms;
        any = true;
    }
    return std::max(slack, 0.0);
}

inline Lateness latenessOf(const QJsonObject &audio)
{
    const auto element = [&](const char *name) { return audio.value(QLatin1String(name)).toObject(); };
    const auto deviceGapMs = [&](const char *output) {
        return element(output).value("outputCallbackTiming").toObject().value("worstGapNs").toString().toDouble() / 1e6;
    };
    const QJsonObject worst = element("worstProcessTrace");
    return {deviceGapMs("monitor"), deviceGapMs("live"),
            element("input").value("captureTiming").toObject().value("worstGapUs").toDouble() / 1e3,
            element("producerTiming").value("worstWakeLatenessUs").toDouble() / 1e3,
            // A block whose wall time exceeds its thread's CPU time: the producer was off its core.
            (worst.value("wallUs").toDouble() - worst.value("threadCpuUs").toDouble()) / 1e3,
            element("monitor").value("outputUnderrunFrames").toDouble()
                + element("live").value("outputUnderrunFrames").toDouble()
                + element("input").value("underrunFrames").toDouble(),
            outputSlackMsOf(audio)};
}

// The figures, for a failure message.
inline QString describe(const Lateness &l)
{
    return QStringLiteral("worst gaps: monitor %1 ms, live %2 ms, microphone %3 ms; producer woken %4 ms late, "
                          "off its core %5 ms; outputs' slack %6 ms")
        .arg(l.monitorGapMs)
        .arg(l.liveGapMs)
        .arg(l.microphoneGapMs)
        .arg(l.producerWakeMs)
        .arg(l.producerOffCoreMs)
        .arg(l.outputSlackMs);
}

// Why what was played between `before` and `now` cannot be judged, or empty: a simulated device thread the
// machine held back for several periods, or a producer woken far too late or taken off its core, is late
// hardware, not the engine's fault, and leaves gaps in the audio. The status keeps only the worst lateness so
// far: once the machine has been that late, audio that ran short within the window may have been held back
// again less than the worst, which no worst shows.
inline QString heldBack(const Lateness &before, const Lateness &now)
{
    const bool ranShort = now.shortFrames > before.shortFrames;
    const struct {
        double Lateness::*value;
        double limitMs;
        const char *what;
    } rows[] = {{&Lateness::monitorGapMs, 40, "monitor device thread late"},
                {&Lateness::liveGapMs, 40, "live device thread late"},
                {&Lateness::microphoneGapMs, 40, "microphone thread late"},
                {&Lateness::producerWakeMs, 20, "producer woken late"},
                {&Lateness::producerOffCoreMs, 20, "producer off its core within a block"}};
    QStringList why;
    for (const auto &row : rows) {
        if (now.*row.value >= row.limitMs && (now.*row.value > before.*row.value || ranShort))
            why << QStringLiteral("%1 %2 ms").arg(QLatin1String(row.what)).arg(now.*row.value);
    }
    // Each alone may stay under its limit while together they outlast what the outputs keep queued.
    if (why.isEmpty() && ranShort && now.outputSlackMs > 0 && now.producerHeldMs() >= now.outputSlackMs)
        why << QStringLiteral("producer woken late and off its core %1 ms, past the outputs' %2 ms slack")
                   .arg(now.producerHeldMs())
                   .arg(now.outputSlackMs);
    if (ranShort && !why.isEmpty())
        why << QStringLiteral("%1 frames ran short").arg(now.shortFrames - before.shortFrames);
    return why.join(QStringLiteral(", "));
}

} // namespace parv::testing::hostsound
