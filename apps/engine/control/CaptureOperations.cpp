// The built-in capture operations "externalStart", "externalStop", "systemStart" and "systemStop": the music
// capture feeds the audio host's slot 0, the system capture slot 1. The checks, their order and the
// replies; the capture work itself is ExternalMusic's. Main thread.

#include "runtime/Runtime.h"

#include "audio/WasapiAudio.h"
#include "base/Reply.h"
#include "devices/CaptureSources.h"
#include "runtime/CoreState.h"

namespace parv::engine {

namespace {

// One built-in slot: its capture, the other built-in capture, and where its level and peaks sit in the
// runtime's level record (mic, music, effects, system, monitor, live; then peak pairs of mic, music,
// system, effects).
struct BuiltInSlot {
    std::int32_t slot;
    ExternalMusic *capture;
    const ExternalMusic *other;
    std::size_t level;
    std::size_t peak;
};

BuiltInSlot slotFor(const QString &op, CaptureSources &captures)
{
    if (op.startsWith(QLatin1String("system")))
        return {1, &captures.systemCapture, &captures.externalCapture, 3, 10};
    return {0, &captures.externalCapture, &captures.systemCapture, 1, 8};
}

} // namespace

QJsonObject Runtime::captureCommand(const QString &op, const QJsonObject &args)
{
    CoreState &core = *core_;
    CaptureSources &captures = *core.captures;
    const BuiltInSlot target = slotFor(op, captures);
    QString error;

    if (op.endsWith(QLatin1String("Stop"))) {
        if (core.audioHost && !core.audioHost->source(target.slot, nullptr, error)) {
            fail(error, false);
            return reply(false, error);
        }
        target.capture->stop();
        core.levelSummary[target.level] = 0.0f;
        core.levelSummary[target.peak] = core.levelSummary[target.peak + 1] = 0.0f;
        const bool flushed = flushOutputs(true, true, error, true);
        return reply(flushed, flushed ? QString() : error);
    }

    if (core.settings.emergency)
        return reply(false, QStringLiteral("请先解除紧急静音，再明确启动采集"));
    if (!core.running)
        return reply(false, QStringLiteral("请先启动音频设备"));
    const QString mode = args.value(QLatin1String("mode")).toString();
    if (mode != QLatin1String("process") && !(target.slot == 1 && mode == QLatin1String("system")))
        return reply(false, QStringLiteral("音乐仅允许进程采集；应用通道支持进程或明确设备回环"));
    if (target.other->conflicts(args))
        return reply(false, QStringLiteral("两个采集源包含同一进程树，或设备回环可能重复包含应用；本次未启动"));
    for (const auto &[id, capture] : captures.applications) {
        if (capture->conflicts(args))
            return reply(false, QStringLiteral("采集范围与独立音源重复"));
    }
    // The source is started only while the host does not render it.
    if (core.audioHost && !core.audioHost->source(target.slot, nullptr, error)) {
        fail(error, false);
        return reply(false, error);
    }
    const bool started = target.capture->start(args, outputDeviceIds(), error, false);
    // A start refused by its own checks leaves the running capture as it was: it goes back into its slot,
    // so a source that still shows as playing is still heard.
    if ((started || target.capture->active()) && core.audioHost) {
        QString bindError;
        if (!core.audioHost->source(target.slot, target.capture, bindError)) {
            fail(bindError, false);
            return reply(false, bindError);
        }
    }
    return reply(started, started ? QString() : error);
}

} // namespace parv::engine
